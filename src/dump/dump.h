// zorvane-dump: a readable listing of ABK and KESTRIN files, one line (or
// one JSON object) per record, with every field decoded and damage reported
// where it is.
#ifndef ZORVANE_DUMP_DUMP_H_
#define ZORVANE_DUMP_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/services.h"

namespace zorvane {

// Exit statuses of the inspector.
inline constexpr int kDumpClean = 0;    // every file read whole, undamaged
inline constexpr int kDumpDamaged = 1;  // something was damaged
// A usage error, a file that could not be opened or read or is neither
// format, or a listing that could not be written.
inline constexpr int kDumpTrouble = 2;

// The input is read in blocks of this many bytes.
inline constexpr size_t kDumpReadBlock = size_t{1} << 18;

// Lists the files named in `arguments` (the program's arguments after its
// name; options first: --json, --encoding NAME, --help, --version; "-" is
// standard input) and returns the exit status. The listing goes to standard
// output through `services`, in pieces as it is made, in memory bounded
// whatever the files hold; errors go to standard error. Everything is
// flushed before it returns. A listing that cannot be written ends it at
// once: with "zorvane-dump: write error: REASON" on standard error, or
// quietly when the reader has gone (a closed pipe); the status is then 2.
// While it runs, the device-error trap is installed, so that a reader that
// goes away is a failed write and not a signal. `read_block` is for tests,
// which make it small so that records fall across block ends. Memory that
// runs out while a file is listed is that file's failure, told as a read
// that fails ("NAME: cannot be read: REASON"); memory that runs out before
// any file is listed throws std::bad_alloc.
int RunDump(Services& services, const std::vector<std::string>& arguments,
            size_t read_block = kDumpReadBlock);

// Told, as a file is indexed, of places where its JSON listing can be
// resumed: the web page's table keeps a few of them and lists the rows it
// shows from the place before them, instead of keeping the listing.
class ListingIndex {
 public:
  virtual ~ListingIndex() = default;
  // Row `row` of the listing (counted from 0, the file's heading) lists the
  // record at file offset `offset`, and ListRowsFrom lists the rows from it
  // on from there. Told in order.
  virtual void Take(int64_t row, int64_t offset) = 0;
};

// What indexing a file found.
struct IndexedListing {
  // The status RunDump would return for the file alone.
  int status;
  // The listing's word for the file's format ("abk", "kestrin", "empty"),
  // or "" when it is neither or could not be read.
  std::string format;
  // The lines of the file's listing.
  int64_t rows;
};

// Goes through file `name` as RunDump(services, {"--json", "--", name})
// lists it, without making the listing: counts its rows and tells `index`
// of places to resume it, at least `every` rows apart. A file that cannot
// be read or is neither format is told on standard error as RunDump tells
// it. Memory is bounded whatever the file holds.
IndexedListing IndexListing(Services& services, const std::string& name,
                            int64_t every, ListingIndex& index,
                            size_t read_block = kDumpReadBlock);

// Writes to standard output `rows` lines (fewer where the listing ends) of
// RunDump(services, {"--json", "--", name})'s listing of a file, from row
// `first_row` on: 0, the listing's start, or a row that IndexListing told
// with `offset`. File `name` holds the listed file's bytes from `offset` on
// (all of them for row 0); `format` is what IndexListing found. Returns 0,
// or kDumpTrouble when the file could not be read (told on standard error
// as RunDump tells it) or the lines could not be written.
int ListRowsFrom(Services& services, const std::string& name,
                 std::string_view format, int64_t first_row, int64_t offset,
                 int64_t rows, size_t read_block = kDumpReadBlock);

}  // namespace zorvane

#endif  // ZORVANE_DUMP_DUMP_H_
