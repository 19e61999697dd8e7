// The converter and the inspector read the same formats independently; this
// checks that what the one writes the other reads back as sound. Shared by
// the tests and the converter's fuzz target.
#ifndef ZORVANE_TESTS_ROUND_TRIP_H_
#define ZORVANE_TESTS_ROUND_TRIP_H_

#include <cstddef>
#include <string>

#include "dump/dump.h"

namespace zorvane::testing {

// The inspector's listing of one file, made on the in-memory system; read
// in blocks of `read_block` bytes, and through a buffer as small when it is
// small.
struct InMemoryListing {
  int status = 0;
  std::string out;
};
InMemoryListing ListInMemory(const std::string& file, bool json,
                             size_t read_block = kDumpReadBlock);

// What the converter wrote for `input` on the in-memory system: its output
// (empty when it wrote none).
std::string ConvertInMemory(const std::string& input);

// Returns "" when the inspector lists `output`, what the converter wrote for
// the ABK file `input` (whole or partial), as sound: exit status 0 in both
// forms, no damage, the same listing when read in blocks of a few bytes, one
// KESTRIN record for each whole entry of the six types before the end record in
// the inspector's listing of `input`, each of the kind and header length its
// entry's type makes, and the fields that the conversion copies unchanged (the
// second date of the monthly and weekly entries, ParamByte) the same in both
// listings. Otherwise returns what differs, for a failure message.
std::string RoundTripFault(const std::string& input, const std::string& output);

// Returns "" when the inspector lists the first `cut` bytes of `output`, a
// sound KESTRIN file, as a file cut short there is read: the records wholly
// before the cut as the whole file's listing gives them, then at most one
// record for the bytes after them, itself damaged or as the whole file
// lists it (a text may hold CR LF CR LF, so a cut text can read as whole).
// One or two bytes are told as neither format.
// Otherwise returns what differs.
std::string CutOutputFault(const std::string& output, size_t cut);

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_ROUND_TRIP_H_
