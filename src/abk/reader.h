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

// The ABK file's number in the services' file table.
inline constexpr int kInputFile = 1;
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

// Reads the whole record at the input's position into `record` (type byte,
// length word and data) and leaves the input at the next record. Returns
// false, with the error state set, when the record is not wholly in the file
// or the read failed; `record` then holds what was delivered.
bool ReadNextRecord(Services& services, ByteString& record);

struct LoopOutcome {
  bool partial = false;        // an entry of an unknown type was passed over
  bool reached_end = false;    // the end record was read
  bool output_failed = false;  // writing a converted entry failed
};

// Reads records up to the end record: converts entries of types 1 to 6 into
// the output file, warns about each entry of another type, and stops at the
// first record that cannot be read whole or the first failed write. No input
// can make it run forever: every turn consumes at least three bytes.
LoopOutcome RunRecordLoop(Services& services);

}  // namespace zorvane

#endif  // ZORVANE_ABK_READER_H_
