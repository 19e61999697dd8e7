#include "convert/entry.h"

#include "convert/header.h"
#include "convert/text.h"

namespace zorvane {

EntryBuffers::EntryBuffers()
    : room_(std::make_unique_for_overwrite<char[]>(kMaxHeaderLength + 1 +
                                                   kMaxEntryText)) {}

std::string_view ConvertEntry(std::string_view record, EntryBuffers& buffers) {
  // Header, separator and text go straight into one buffer.
  char* begin = buffers.Data();
  char* end = WriteHeader(record, begin);
  *end++ = ' ';
  end = TrimSurplusLineBreak(begin, WriteEntryText(record, end));
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace zorvane
