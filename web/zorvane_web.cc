// The web edition's entry points, called by the page's worker script. Each
// task works on a folder of its own: the worker resets the folder, puts the
// picked file (or a file made earlier) into it, then converts or lists.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "convert/batch.h"
#include "dump/dump.h"
#include "run/convert_file.h"
#include "services/browser_os.h"
#include "services/services.h"

// Hands the offsets of a listing's line ends (as doubles, the numbers the
// page keeps them in) to the worker's store.
extern "C" void ZorvaneListingLineEnds(const double* ends, int count);

namespace {

// Tells the worker where the listing's lines end, so that it indexes the
// listing without searching it for line feeds.
class LineEndsToPage : public zorvane::ListingLineEnds {
 public:
  void Take(const int64_t* ends, size_t count) override {
    while (count > 0) {
      size_t taken = std::min(count, converted_.size());
      for (size_t i = 0; i < taken; ++i) {
        converted_[i] = static_cast<double>(ends[i]);
      }
      ZorvaneListingLineEnds(converted_.data(), static_cast<int>(taken));
      ends += taken;
      count -= taken;
    }
  }

 private:
  std::array<double, 1024> converted_;
};

std::unique_ptr<zorvane::BrowserOs> folder;
std::string files_text;

zorvane::BrowserOs& Folder() {
  if (!folder) folder = std::make_unique<zorvane::BrowserOs>();
  return *folder;
}

}  // namespace

extern "C" {

// Starts a task with an empty folder.
EMSCRIPTEN_KEEPALIVE void zorvane_reset() {
  folder = std::make_unique<zorvane::BrowserOs>();
}

// Puts the page's store `store_id` into the folder as `name`.
EMSCRIPTEN_KEEPALIVE void zorvane_add_file(const char* name, int store_id,
                                           int read_only) {
  Folder().AddFile(name, store_id, read_only != 0);
}

// Converts `name` as the command-line program would, with the whole name
// as the input's name. The console goes to standard output. Returns 0, or
// 1 when the task ran out of memory (the console then holds what was
// printed so far). With `may_wait`, reads and writes may suspend the run
// until the page is ready: the page then calls this through a wrapper that
// allows it, and calls nothing else in the module until the run is over.
EMSCRIPTEN_KEEPALIVE int zorvane_convert(const char* name, int may_wait) {
  Folder().SetCallsMayWait(may_wait != 0);
  try {
    zorvane::Services services(Folder(), {name},
                               zorvane::Services::kDefaultBufferSize,
                               zorvane::Services::NameRule::kWholeArgument);
    zorvane::LoopOptions options;
    options.workers = 0;  // the page's worker is the one thread
    zorvane::ConvertFile(services, options);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

// Lists `name` as `zorvane-dump --json` does, to standard output (errors
// to standard error), and tells the worker where its lines end. Returns
// its exit status, or -1 when the task ran out of memory.
EMSCRIPTEN_KEEPALIVE int zorvane_list(const char* name) {
  try {
    zorvane::Services services(Folder(), {});
    LineEndsToPage line_ends;
    return zorvane::RunDump(services, {"--json", "--", name},
                            zorvane::kDumpReadBlock, &line_ends);
  } catch (const std::exception&) {
    return -1;
  }
}

// The folder's files, one "STORE-ID TAB NAME" line each; valid until the
// next call.
EMSCRIPTEN_KEEPALIVE const char* zorvane_files() {
  files_text.clear();
  for (const auto& [name, id] : Folder().Files()) {
    files_text += std::to_string(id) + "\t" + name + "\n";
  }
  return files_text.c_str();
}

}  // extern "C"
