#include "convert/entry.h"

#include "convert/header.h"
#include "convert/text.h"

namespace zorvane {

std::string_view EncodeEntry(std::string_view record, EntryBuffers& buffers) {
  BuildHeader(record, buffers.header);
  ComposeEntryText(record, buffers.text);
  FormatOutputRecord(buffers.header, buffers.text, buffers.record);
  return buffers.record;
}

bool ConvertEntry(Services& services, std::string_view record,
                  EntryBuffers& buffers) {
  services.WriteNext(kOutputFile, EncodeEntry(record, buffers));
  return services.ErrorState() == 0;
}

}  // namespace zorvane
