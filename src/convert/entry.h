// One ABK entry of a convertible type turned into one KESTRIN record.
#ifndef ZORVANE_CONVERT_ENTRY_H_
#define ZORVANE_CONVERT_ENTRY_H_

#include <memory>
#include <string_view>

#include "services/byte_string.h"

namespace zorvane {

// Working space reused from entry to entry, so that converting a record
// allocates nothing: room for the largest record any entry can give.
class EntryBuffer {
 public:
  EntryBuffer();
  char* Data() { return room_.get(); }

 private:
  std::unique_ptr<char[]> room_;
};

// The KESTRIN record for `record`, a whole ABK record of a convertible type:
// its header, a space and its text, less one surplus final line break. The
// result points into `buffer` and is valid until its next use; empty for a
// record of another type.
//
// Safe on any thread: reads only `record`, writes only `buffer`.
std::string_view ConvertEntry(std::string_view record, EntryBuffer& buffer);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_ENTRY_H_
