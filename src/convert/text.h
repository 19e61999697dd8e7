// The entry text of a KESTRIN record, and the record as written.
#ifndef ZORVANE_CONVERT_TEXT_H_
#define ZORVANE_CONVERT_TEXT_H_

#include <cstddef>
#include <string_view>

#include "services/byte_string.h"

namespace zorvane {

// The KESTRIN reader shows a head and the body's first word on one line when
// together they fit this many columns; otherwise the body follows directly.
inline constexpr int kLineWidth = 27;

// The most bytes WriteEntryText can produce for any record: every byte of
// the longest head and body a NUL turned into CR LF, the inserted break and
// the closing CR LF CR LF, plus 8 bytes of slack the writer may scribble.
inline constexpr size_t kMaxEntryText = 2 * (255 + 65535) + 2 + 4 + 8;

// Joins the HeadText and BodyText of `record` (a whole ABK record of a
// convertible type): the head without its "_" mark, a CR LF when the head, one
// separating character and the body's first word fit in 27 columns, the
// body, then CR LF CR LF. Every NUL (the ABK line separator) becomes CR LF,
// so the text holds no zero byte. Lengths reaching past the record's end
// take what is there.
ByteString ComposeEntryText(std::string_view record);
// As ComposeEntryText, written to `to`, which must have room for
// kMaxEntryText bytes. Returns the end of the text.
//
// Runs on worker threads: reads only `record`, writes only `to`.
char* WriteEntryText(std::string_view record, char* to);

// For a record from `begin` to `end`: the new end once a surplus final line
// break is dropped (when it ends in three; done once).
//
// Runs on worker threads: reads and writes only the record's bytes.
char* TrimSurplusLineBreak(const char* begin, char* end);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_TEXT_H_
