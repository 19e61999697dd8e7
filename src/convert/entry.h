// One ABK entry of types 1 to 6 turned into one KESTRIN record.
#ifndef ZORVANE_CONVERT_ENTRY_H_
#define ZORVANE_CONVERT_ENTRY_H_

#include <memory>
#include <string_view>

#include "services/byte_string.h"
#include "services/services.h"

namespace zorvane {

// The KESTRIN file's number in the services' file table.
inline constexpr int kOutputFile = 2;

// Working space reused from entry to entry, so that converting a record
// allocates nothing: room for the largest record any entry can give.
class EntryBuffers {
 public:
  EntryBuffers();
  char* data() { return room_.get(); }

 private:
  std::unique_ptr<char[]> room_;
};

// The KESTRIN record for `record`, a whole ABK record of type 1 to 6. The
// result points into `buffers` and is valid until their next use.
std::string_view EncodeEntry(std::string_view record, EntryBuffers& buffers);

// Appends the KESTRIN record for `record` to the output file. Returns false
// when the write failed (the services' error state tells how).
bool ConvertEntry(Services& services, std::string_view record,
                  EntryBuffers& buffers);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_ENTRY_H_
