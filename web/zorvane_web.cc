// The web edition's entry points, called by the page's worker script. Each
// task works on a folder of its own: the worker resets the folder, puts the
// picked file (or a file made earlier) into it, then converts or lists.
#include <emscripten/emscripten.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "abk_corpus.h"
#include "convert/batch.h"
#include "dump/dump.h"
#include "format/abk.h"
#include "run/convert_file.h"
#include "services/browser_os.h"
#include "services/services.h"

// Hands places of a listing's index, `count` pairs of a row and the file
// offset to list it from (as doubles, the numbers the page keeps them in),
// to the worker's store.
extern "C" void ZorvaneListingPlaces(const double* places, int count);

namespace {

// Gathers the places an index tells and hands them to the worker a block at
// a time.
class PlacesToPage : public zorvane::ListingIndex {
 public:
  ~PlacesToPage() override { Flush(); }
  void Take(int64_t row, int64_t offset) override {
    places_[count_ * 2] = static_cast<double>(row);
    places_[count_ * 2 + 1] = static_cast<double>(offset);
    if (++count_ * 2 == places_.size()) Flush();
  }
  void Flush() {
    if (count_ != 0)
      ZorvaneListingPlaces(places_.data(), static_cast<int>(count_));
    count_ = 0;
  }

 private:
  std::array<double, 2048> places_;
  size_t count_ = 0;
};

std::unique_ptr<zorvane::BrowserOs> folder;
std::string files_text;
std::string index_text;
std::string sample;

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
    // Its reads and writes are copies into and out of the page's buffers,
    // which batches of 1 or 2 MiB made no faster (1.01 and 1.04 times the
    // time of 256 KiB ones).
    options.batch_bytes = size_t{1} << 18;
    zorvane::ConvertFile(services, options);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

// The listings work on a folder of their own, with the one file they list
// (store `store_id` as `name`), so that a table's rows can be listed while
// a task's folder is in use.

// Lists `name` as `zorvane-dump --json` does, to standard output (errors
// to standard error). Returns its exit status, or -1 when it ran out of
// memory.
EMSCRIPTEN_KEEPALIVE int zorvane_list(const char* name, int store_id) {
  try {
    zorvane::BrowserOs os;
    os.AddFile(name, store_id, true);
    zorvane::Services services(os, {});
    return zorvane::RunDump(services, {"--json", "--", name});
  } catch (const std::exception&) {
    return -1;
  }
}

// Indexes `name`'s JSON listing (see IndexListing), telling the worker
// places at least `every` rows apart, reading `read_block` bytes at a
// time; errors go to standard error. Returns "STATUS TAB ROWS TAB FORMAT"
// (status -1 when it ran out of memory), valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* zorvane_index(const char* name, int store_id,
                                               double every, int read_block) {
  int status = -1;
  zorvane::IndexedListing indexed{};
  try {
    zorvane::BrowserOs os;
    os.AddFile(name, store_id, true);
    // Buffers no larger than the reads, so that a probe of a few bytes
    // takes little memory.
    zorvane::Services services(os, {}, static_cast<size_t>(read_block));
    PlacesToPage places;
    indexed = zorvane::IndexListing(services, name, static_cast<int64_t>(every),
                                    places, static_cast<size_t>(read_block));
    status = indexed.status;
  } catch (const std::exception&) {
    status = -1;
  }
  index_text = std::to_string(status) + "\t" + std::to_string(indexed.rows) +
               "\t" + indexed.format;
  return index_text.c_str();
}

// Lists to standard output `rows` rows of `name`'s JSON listing from row
// `first_row`, a place the index told with `offset` (or 0, the start); the
// store holds the listed file's bytes from `offset` on. Reads `read_block`
// bytes at a time. Returns 0, 2 when the file could not be read (told on
// standard error), or -1 when it ran out of memory.
EMSCRIPTEN_KEEPALIVE int zorvane_list_rows(const char* name, int store_id,
                                           const char* format, double first_row,
                                           double offset, int rows,
                                           int read_block) {
  try {
    zorvane::BrowserOs os;
    os.AddFile(name, store_id, true);
    zorvane::Services services(os, {}, static_cast<size_t>(read_block));
    return zorvane::ListRowsFrom(
        services, name, format, static_cast<int64_t>(first_row),
        static_cast<int64_t>(offset), rows, static_cast<size_t>(read_block));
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

// Makes a sample ABK file of about `bytes` bytes, entries of every type as
// an agenda holds them, ending in the end record: what the page converts as
// it starts, so that the browser has compiled the program for full speed
// before the first file. Returns its size; zorvane_sample_data() is where
// it is until the next call (a size of 0 lets go of it).
EMSCRIPTEN_KEEPALIVE int zorvane_sample(int bytes) {
  try {
    sample.clear();
    sample.shrink_to_fit();
    if (bytes <= 0) return 0;
    zorvane::bench::Random random(1);
    sample = std::string(zorvane::kFileIdSignature) + "WARM-UP";
    const std::string end_record{static_cast<char>(zorvane::kEndRecordType), 0,
                                 0};
    for (;;) {
      std::string entry = zorvane::bench::Entry(random);
      if (sample.size() + entry.size() + end_record.size() >
          static_cast<size_t>(bytes)) {
        break;
      }
      sample += entry;
    }
    sample += end_record;
    return static_cast<int>(sample.size());
  } catch (const std::exception&) {
    sample.clear();
    return 0;
  }
}

EMSCRIPTEN_KEEPALIVE const char* zorvane_sample_data() { return sample.data(); }

}  // extern "C"
