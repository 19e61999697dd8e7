// The entry text of a KESTRIN record, and the record as written.
#ifndef ZORVANE_CONVERT_TEXT_H_
#define ZORVANE_CONVERT_TEXT_H_

#include <string_view>

#include "services/byte_string.h"

namespace zorvane {

// Position of HeadLength in the ABK record of `type` 1 to 6; BodyLength
// follows in the next two bytes and HeadText three positions after it.
int HeadLengthPosition(int type);

// Joins the HeadText and BodyText of `record` (a whole ABK record of type 1
// to 6) into `text`: the head without its "_" mark, a CR LF when the head,
// one separating character and the body's first word fit in 27 columns, the
// body, then CR LF CR LF. Every NUL (the ABK line separator) becomes CR LF,
// so `text` holds no zero byte. Lengths reaching past the record's end take
// what is there.
void ComposeEntryText(std::string_view record, ByteString& text);
ByteString ComposeEntryText(std::string_view record);

// Builds into `out` one KESTRIN record: `header`, a space and `text`, less
// one surplus line break when it would end in three.
void FormatOutputRecord(std::string_view header, std::string_view text,
                        ByteString& out);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_TEXT_H_
