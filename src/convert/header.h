// The KESTRIN record header (format/kestrin.h) built from an ABK entry, the
// fields where format/layout.h places them.
#ifndef ZORVANE_CONVERT_HEADER_H_
#define ZORVANE_CONVERT_HEADER_H_

#include <string_view>

#include "convert/fields.h"
#include "format/abk.h"
#include "format/kestrin.h"
#include "services/byte_string.h"

namespace zorvane {

// The KESTRIN header of `record`, a whole ABK record (type byte, length word
// and data) of a convertible type: exactly the type's header length; empty
// for any other type. Fields that lie beyond the record's end read as -1.
ByteString BuildHeader(std::string_view record);
// As BuildHeader, written to `header`, which must have room for
// kMaxHeaderLength bytes. Returns the end of the header.
//
// Runs on worker threads: reads only `record`, writes only `header`.
char* WriteHeader(std::string_view record, char* header);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_HEADER_H_
