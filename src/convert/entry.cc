/*
 * Checks a record's type byte, then has EncodeEntry write the converted record into the caller's
 * buffer and returns a view of just the bytes written.
 */
#include "convert/entry.h"

#include "convert/encode.h"
#include "convert/text.h"
#include "services/byte_buffer.h"

namespace zorvane {

// The 1 is the space between header and text.
EntryBuffer::EntryBuffer()
    : room_(NewByteBuffer(kMaxHeaderLength + 1 + kMaxEntryText)) {}

std::string_view ConvertEntry(std::string_view record, EntryBuffer& buffer) {
  char* begin = buffer.Data();
  if (record.empty() ||
      !IsConvertibleType(static_cast<unsigned char>(record[0]))) {
    return {};
  }
  char* end = EncodeEntry(record.data(), record.size(),
                          record.data() + record.size(), begin);
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace zorvane
