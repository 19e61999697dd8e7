// The KESTRIN file format: what its bytes mean.
//
// A KESTRIN file is records back to back, with no file header. One record:
// clang-format off
//   1          lead byte 0 (the text holds no zero byte; header fields may)
//   2          Kind: 1, 3, 4 or 5
//   3          HeaderLength N: header bytes counted from position 1
//   4 .. N     the kind's fields, words little-endian (format/layout.h)
//   N + 1      a space
//   N + 2 ..   the entry text, ending in CR LF CR LF
// clang-format on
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
