// Reading an ABK file (format/abk.h) through the services, and the loop
// that walks its records. Every function takes the file numbers it works on.
#ifndef ZORVANE_ABK_READER_H_
#define ZORVANE_ABK_READER_H_

#include <cstddef>
#include <cstdint>

#include "convert/batch.h"
#include "format/abk.h"
#include "services/services.h"

namespace zorvane {

// Reads the file-ID block of open file `input` (at position 1) and checks
// its signature. A file shorter than the signature, or one that is not
// open, fails. Leaves the input at the first record.
bool CheckFileId(Services& services, int input);

// Reading one record of `input`, in two steps. First, for the record at the
// 1-based `start`: reads its length word. Returns the record's whole length
// (type byte, length word and data), or 0 with the error state set when
// even its frame is not in the file.
size_t ReadRecordLength(Services& services, int input, int64_t start);
// Then: reads the record of `length` bytes at `start` into `data` and
// leaves the input at the next record. Returns false, with the error state
// set, when it is not wholly in the file; `data` then holds what was.
bool ReadWholeRecord(Services& services, int input, int64_t start, char* data,
                     size_t length);

struct LoopOutcome {
  bool partial = false;        // an entry of an unknown type was passed over
  bool reached_end = false;    // the end record was read
  bool output_failed = false;  // writing a converted entry failed
};

// Reads the records of open file `input`, from its current place, up to the
// end record: converts entries of the convertible types into open file
// `output` (in order, as if one by one), warns about each entry of another
// type, and stops at the first record that cannot be read whole. A failed
// write stops the writing, not the reading. No input can make it run
// forever: every record read consumes at least three bytes.
//
// Worker threads (LoopOptions, BatchTuning) read blocks of `input` at
// places of their own and write `output` at places of their own, through
// the services' positional reader and writer; `output` takes no other
// operation until the call returns, and stands after the records then. A
// failed write is kept by `output` as a failed WriteNext keeps it (told by
// CloseFile); the error state on return tells the last read of `input`.
LoopOutcome RunRecordLoop(Services& services, int input, int output,
                          const LoopOptions& options = {});

}  // namespace zorvane

#endif  // ZORVANE_ABK_READER_H_
