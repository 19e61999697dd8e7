#ifndef ZORVANE_SERVICES_BYTE_STRING_H_
#define ZORVANE_SERVICES_BYTE_STRING_H_

#include <string>

namespace zorvane {

// A counted string of 8-bit bytes; any value may occur, NUL included.
// Records, headers, texts and file names are all ByteStrings. Read a byte
// through `unsigned char`, since `char` may be signed.
using ByteString = std::string;

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_BYTE_STRING_H_
