// The ABK file and the loop that walks its records.
//
// File layout: a 12-byte file-ID block whose first five bytes are
// FF FF 01 00 01 (the other seven are not examined), then records back to
// back up to the end record. A record is
//   1       Type: 1 to 6 an entry, 50 the end record, anything else an entry
//           this converter cannot convert
//   2-3     DataLength, little-endian, unsigned: the bytes after position 3
//   4 ..    the data, laid out by type
// Nothing after the end record is read.
#ifndef ZORVANE_ABK_READER_H_
#define ZORVANE_ABK_READER_H_

#include <cstddef>
#include <string_view>

#include "services/byte_string.h"
#include "services/services.h"

namespace zorvane {

// The files' numbers in the services' file table.
inline constexpr int kInputFile = 1;
inline constexpr int kOutputFile = 2;
inline constexpr int kEndRecordType = 50;
inline constexpr size_t kFileIdLength = 12;
inline constexpr std::string_view kFileIdSignature("\xFF\xFF\x01\x00\x01", 5);
// Type byte and DataLength.
inline constexpr size_t kRecordFrameLength = 3;

// True when `block`, the file's first bytes, starts with the signature.
bool FileIdMatches(std::string_view block);

// Reads the file-ID block of the input (at position 1) and checks its
// signature. A file shorter than the signature, or one that is not open,
// fails. Leaves the input at the first record.
bool CheckFileId(Services& services);

// Reading one record, in two steps. First, for the record at the 1-based
// `start`: reads its type and length. Returns the record's whole length
// (type byte, length word and data), or 0 with the error state set when
// even its frame is not in the file.
size_t ReadRecordFrame(Services& services, int64_t start);
// Then: reads the record of `length` bytes at `start` into `data` and
// leaves the input at the next record. Returns false, with the error state
// set, when it is not wholly in the file; `data` then holds what was.
bool ReadWholeRecord(Services& services, int64_t start, char* data,
                     size_t length);

struct LoopOutcome {
  bool partial = false;        // an entry of an unknown type was passed over
  bool reached_end = false;    // the end record was read
  bool output_failed = false;  // writing a converted entry failed
};

struct LoopOptions {
  static constexpr unsigned kWorkersFromSystem = ~0u;
  // Input bytes read and converted per batch; 0 leaves it to the batch
  // tuning (convert/batch.h).
  size_t batch_bytes = 0;
  // Threads that convert besides the caller's; kWorkersFromSystem takes as
  // many as the usable processors allow. The output is the same either way.
  unsigned workers = kWorkersFromSystem;
};

// Reads records up to the end record: converts entries of types 1 to 6 into
// the output file (in order, as if one by one), warns about each entry of
// another type, and stops at the first record that cannot be read whole.
// A failed write stops the writing, not the reading. No input can make it run
// forever: every record read consumes at least three bytes.
LoopOutcome RunRecordLoop(Services& services, const LoopOptions& options = {});

}  // namespace zorvane

#endif  // ZORVANE_ABK_READER_H_
