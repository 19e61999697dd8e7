// One ABK entry of types 1 to 6 turned into one KESTRIN record.
#ifndef ZORVANE_CONVERT_ENTRY_H_
#define ZORVANE_CONVERT_ENTRY_H_

#include <memory>
#include <string_view>

#include "services/byte_string.h"

namespace zorvane {

// Working space reused from entry to entry, so that converting a record
// allocates nothing: room for the largest record any entry can give.
class EntryBuffers {
 public:
  EntryBuffers();
  char* Data() { return room_.get(); }

 private:
  std::unique_ptr<char[]> room_;
};

// The KESTRIN record for `record`, a whole ABK record of type 1 to 6: its
// header, a space and its text, less one surplus final line break. The
// result points into `buffers` and is valid until their next use.
std::string_view ConvertEntry(std::string_view record, EntryBuffers& buffers);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_ENTRY_H_
