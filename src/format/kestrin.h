// The KESTRIN file format: what its bytes mean.
//
// A KESTRIN file is records back to back, with no file header. A record is
// a lead byte 0, its Kind (1, 3, 4 or 5) and HeaderLength, the kind's fields
// (format/layout.h), a space and the entry text, which ends in CR LF CR LF
// and never holds a zero byte.
#ifndef ZORVANE_FORMAT_KESTRIN_H_
#define ZORVANE_FORMAT_KESTRIN_H_

namespace zorvane {

// The longest header of any kind.
inline constexpr int kMaxHeaderLength = 16;

inline constexpr int kNoOption = 245;          // OptionByte when none is given
inline constexpr int kMaskAllMonths = 0x0FFF;  // MaskWord with twelve bits set
// StatusCode by the entry's marks: a head marked with "_", else an option.
inline constexpr int kStatusMarked = 10;
inline constexpr int kStatusOption = 11;
inline constexpr int kStatusPlain = 9;

}  // namespace zorvane

#endif  // ZORVANE_FORMAT_KESTRIN_H_
