// libFuzzer target for the inspector: any file, listed as text and as JSON
// Lines, must give a listing and one of the three exit statuses, never a
// crash or a hang; the two forms must agree on the number of records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dump/dump.h"
#include "memory_os.h"

namespace {

struct Listing {
  int status;
  std::string out;
};

Listing List(const std::string& file, bool json) {
  zorvane::MemoryOs os;
  os.AddFile("f", file);
  zorvane::Services services(os, {});
  std::vector<std::string> arguments;
  if (json) arguments.emplace_back("--json");
  arguments.emplace_back("f");
  int status = zorvane::RunDump(services, arguments);
  if (os.OpenHandles() != 0) std::abort();
  return {status, os.Console()};
}

size_t CountLines(const std::string& out, char first) {
  size_t count = 0;
  for (size_t at = 0; at < out.size();) {
    if (out[at] == first) ++count;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) std::abort();  // every line is ended
    at = end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  Listing text = List(file, false);
  Listing json = List(file, true);
  if (text.status < 0 || text.status > 2 || text.status != json.status) {
    std::abort();
  }
  if (CountLines(text.out, '@') != CountLines(json.out, '{')) std::abort();
  return 0;
}
