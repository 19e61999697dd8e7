// libFuzzer target for the inspector: any file, listed as text and as JSON
// Lines, must give a listing and one of the three exit statuses, never a
// crash or a hang. The two forms must agree on the number of records; the
// listing must not depend on how the input arrives (whole, or in blocks and
// reads of a few bytes through standard input); no byte of the text
// listing may be a control byte other than its line ends; and the JSON
// listing's index must count its lines, and give its lines again from the
// places it tells, from the file's bytes there on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

struct Places : zorvane::ListingIndex {
  void Take(int64_t row, int64_t offset) override {
    told.emplace_back(row, offset);
  }
  std::vector<std::pair<int64_t, int64_t>> told;
};

// Indexes `file` and lists a few rows from some of the places told (and
// from the start): they must be the lines of `json`, its JSON listing.
void CheckIndex(const std::string& file, const Listing& json) {
  zorvane::MemoryOs os;
  os.AddFile("-f", file);
  zorvane::Services services(os, {});
  Places places;
  zorvane::IndexedListing indexed =
      zorvane::IndexListing(services, "-f", 2, places, 7);
  std::vector<size_t> starts = {0};  // where each line starts in json.out
  for (size_t at = json.out.find('\n'); at != std::string::npos;
       at = json.out.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  auto lines = static_cast<int64_t>(starts.size()) - 1;
  if (indexed.status != json.status || indexed.rows != lines) std::abort();
  if (lines == 0) return;  // neither format, or unreadable
  places.told.insert(places.told.begin(), {0, 0});
  for (size_t i = 0; i < places.told.size(); i += 1 + places.told.size() / 8) {
    auto [row, offset] = places.told[i];
    if (row < 0 || row >= lines || offset < 0 ||
        static_cast<size_t>(offset) > file.size()) {
      std::abort();
    }
    zorvane::MemoryOs rest;
    rest.AddFile("-f", file.substr(static_cast<size_t>(offset)));
    zorvane::Services rest_services(rest, {}, 3);
    if (zorvane::ListRowsFrom(rest_services, "-f", indexed.format, row, offset,
                              3, 5) != 0 ||
        rest.OpenHandles() != 0) {
      std::abort();
    }
    int64_t last = std::min(row + 3, lines);
    if (rest.Console() !=
        json.out.substr(starts[row], starts[last] - starts[row])) {
      std::abort();
    }
  }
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
  CheckIndex(file, json);
  Listing trickled = List(file, false, true);
  if (trickled.status != text.status) std::abort();
  // The same lines, but for the file's name in the heading.
  if (text.out.size() >= 5 && trickled.out.size() >= 4 &&
      text.out.substr(5) != trickled.out.substr(4)) {
    std::abort();
  }
  return 0;
}
