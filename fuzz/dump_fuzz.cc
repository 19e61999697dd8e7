// libFuzzer target for the inspector: any file, listed as text and as JSON
// Lines, must give a listing and one of the three exit statuses, never a
// crash or a hang. The two forms must agree on the number of records; the
// listing must not depend on how the input arrives (whole, or in blocks and
// reads of a few bytes through standard input); and no byte of the text
// listing may be a control byte other than its line ends.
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

Listing List(const std::string& file, bool json, bool trickle) {
  zorvane::MemoryOs os;
  std::vector<std::string> arguments;
  if (json) arguments.emplace_back("--json");
  if (trickle) {
    os.SetStandardInput(file);
    os.SetReadLimit(3);
    arguments.emplace_back("-");
  } else {
    os.AddFile("-f", file);
    arguments.emplace_back("--");
    arguments.emplace_back("-f");
  }
  zorvane::Services services(os, {}, trickle ? 2 : 1 << 16);
  int status = zorvane::RunDump(services, arguments,
                                trickle ? 5 : zorvane::kDumpReadBlock);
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
  Listing text = List(file, false, false);
  Listing json = List(file, true, false);
  if (text.status < 0 || text.status > 2 || text.status != json.status) {
    std::abort();
  }
  // Each record is one "@" line of text and one JSON object; JSON has one
  // more object per file listed, text one heading.
  size_t records = CountLines(text.out, '@');
  size_t objects = CountLines(json.out, '{');
  if (objects != records + (text.out.empty() ? 0 : 1)) std::abort();
  for (char c : text.out) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte >= 0x7F) std::abort();
  }
  Listing trickled = List(file, false, true);
  if (trickled.status != text.status) std::abort();
  // The same lines, but for the file's name in the heading.
  if (text.out.size() >= 5 && trickled.out.size() >= 4 &&
      text.out.substr(5) != trickled.out.substr(4)) {
    std::abort();
  }
  return 0;
}
