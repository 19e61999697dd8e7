// The ABK file format: what its bytes mean.
//
// A file is a 12-byte file-ID block whose first five bytes are
// FF FF 01 00 01 (the other seven are not examined), then records back to
// back up to the end record. A record is
// clang-format off
//   1       Type: 1 to 6 an entry, 50 the end record, anything else an entry
//           that has no KESTRIN counterpart
//   2-3     DataLength, little-endian, unsigned: the bytes after position 3
//   4 ..    the data, laid out by type (format/layout.h)
// clang-format on
// Nothing after the end record belongs to the file's contents.
#ifndef ZORVANE_FORMAT_ABK_H_
#define ZORVANE_FORMAT_ABK_H_

#include <cstddef>
#include <string_view>

namespace zorvane {

inline constexpr size_t kFileIdLength = 12;
inline constexpr std::string_view kFileIdSignature("\xFF\xFF\x01\x00\x01", 5);

// True when `block`, the file's first bytes, starts with the signature.
constexpr bool FileIdMatches(std::string_view block) {
  return block.substr(0, kFileIdSignature.size()) == kFileIdSignature;
}

// Type byte and DataLength.
inline constexpr size_t kRecordFrameLength = 3;
// The longest record: the frame and the largest DataLength.
inline constexpr size_t kMaxRecordLength = kRecordFrameLength + 0xFFFF;

// The whole length (frame and data) of the record whose frame, at least
// kRecordFrameLength bytes, starts at `frame`.
constexpr size_t RecordLength(const char* frame) {
  return kRecordFrameLength +
         (static_cast<unsigned char>(frame[1]) |
          static_cast<size_t>(static_cast<unsigned char>(frame[2])) << 8);
}

inline constexpr int kEndRecordType = 50;

// True for the entry types that have a KESTRIN counterpart.
constexpr bool IsConvertibleType(int type) { return type >= 1 && type <= 6; }

// Every entry has Flags at 4: bit 0 says that OptionByte is present, bit 1
// (type 6 only) that SecondDate is.
inline constexpr int kFlagsPosition = 4;
inline constexpr int kFlagOptionPresent = 1;
inline constexpr int kFlagSecondDatePresent = 2;
// The mark that a HeadText may start with: "_".
inline constexpr int kHeadMark = 95;

}  // namespace zorvane

#endif  // ZORVANE_FORMAT_ABK_H_
