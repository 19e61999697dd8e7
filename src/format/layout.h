// Where each field lies: in the ABK entry of each type, and in the KESTRIN
// header that the entry becomes. The converter builds headers from this
// table and the inspector decodes both formats with it, so the two can
// never disagree.
//
// Every ABK entry has Type at 1, DataLength at 2-3 and Flags at 4
// (format/abk.h). A date is three bytes, year (from 1900), month, day; it is
// stored in KESTRIN as its little-endian day number. SwappedWord is
// big-endian in ABK and little-endian in KESTRIN.
#ifndef ZORVANE_FORMAT_LAYOUT_H_
#define ZORVANE_FORMAT_LAYOUT_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "format/abk.h"
#include "format/kestrin.h"

namespace zorvane {

// A field's 1-based position in the ABK entry and in the KESTRIN header;
// 0 where the type has no such field.
struct FieldPlace {
  int abk = 0;
  int kestrin = 0;
};

struct EntryLayout {
  int kind = 0;           // KESTRIN Kind
  int header_length = 0;  // KESTRIN HeaderLength
  FieldPlace first_date;
  FieldPlace second_date;
  FieldPlace swapped;  // SwappedWord, carried with GateWord
  FieldPlace gate;     // GateWord: the pair is carried when it is positive
  FieldPlace option;   // OptionByte, or 245 when Flags bit 0 is clear
  FieldPlace param;    // ParamByte, carried unchanged
  int weekday = 0;     // ABK Weekday: KESTRIN gets the first such day
  int bit_number = 0;  // ABK BitNumber
  int mask = 0;        // KESTRIN MaskWord
  bool mask_is_bit_value = false;    // MaskWord is the bit value, not 0x0FFF
  int bit_byte = 0;                  // KESTRIN: the bit value's low 8 bits
  int status = 0;                    // KESTRIN StatusCode
  int fixed_seven = 0;               // KESTRIN: the word 7
  bool second_date_flagged = false;  // SecondDate only when Flags bit 1
  int head_length = 0;  // ABK HeadLength; BodyLength and the texts follow
};

// StatusCode looks at the record's 15th byte, where type 6 keeps the first
// byte of HeadText.
inline constexpr int kStatusMarkPosition = 15;

// Indexed by ABK type 1 to 6.
inline constexpr std::array<EntryLayout, 6> kEntryLayouts = {{
    // Type 1: a dated entry.
    {.kind = 1,
     .header_length = 10,
     .first_date = {5, 4},
     .second_date = {},
     .swapped = {8, 6},
     .gate = {10, 8},
     .option = {12, 10},
     .param = {},
     .head_length = 13},
    // Type 2: weekly, from the first wanted weekday on.
    {.kind = 3,
     .header_length = 14,
     .first_date = {8, 11},
     .second_date = {13, 13},
     .swapped = {6, 6},
     .gate = {11, 8},
     .option = {16, 10},
     .param = {},
     .weekday = 5,
     .fixed_seven = 4,
     .head_length = 17},
    // Type 3: monthly, every month.
    {.kind = 4,
     .header_length = 15,
     .first_date = {8, 12},
     .second_date = {13, 14},
     .swapped = {6, 7},
     .gate = {11, 9},
     .option = {16, 11},
     .param = {5, 6},
     .mask = 4,
     .head_length = 17},
    // Type 4: monthly, with a bit number.
    {.kind = 5,
     .header_length = 16,
     .first_date = {9, 13},
     .second_date = {14, 15},
     .swapped = {7, 8},
     .gate = {12, 10},
     .option = {17, 12},
     .param = {6, 7},
     .bit_number = 5,
     .mask = 4,
     .bit_byte = 6,
     .head_length = 18},
    // Type 5: monthly, in the months of a bit.
    {.kind = 4,
     .header_length = 15,
     .first_date = {9, 12},
     .second_date = {14, 14},
     .swapped = {7, 7},
     .gate = {12, 9},
     .option = {17, 11},
     .param = {6, 6},
     .bit_number = 5,
     .mask = 4,
     .mask_is_bit_value = true,
     .head_length = 18},
    // Type 6: a span, with a status.
    {.kind = 1,
     .header_length = 10,
     .first_date = {6, 4},
     .second_date = {9, 8},
     .swapped = {},
     .gate = {},
     .option = {},
     .param = {5, 6},
     .status = 7,
     .second_date_flagged = true,
     .head_length = 12},
}};

// The layout of ABK `type` 1 to 6.
inline const EntryLayout& LayoutForType(int type) {
  return kEntryLayouts[type - 1];
}

// The ABK type whose layout a KESTRIN header of `kind` follows, for the
// kinds that only one layout makes (3 and 5) or that two make alike (4:
// types 3 and 5 differ only in what MaskWord holds). Kind 1 is made by
// types 1 and 6 with different fields, so it has none.
inline std::optional<int> TypeForKind(int kind) {
  switch (kind) {
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      return std::nullopt;
  }
}

// The HeaderLength of KESTRIN `kind`; 0 for a kind that no type makes.
constexpr int HeaderLengthOfKind(int kind) {
  for (const EntryLayout& layout : kEntryLayouts) {
    if (layout.kind == kind) return layout.header_length;
  }
  return 0;
}

// True when `header`, a whole KESTRIN header of kind 1, was made from a span
// (type 6) rather than a dated entry (type 1): a span's StatusCode is one of
// its three codes and its last byte is zero, where a dated entry keeps its
// OptionByte.
inline bool IsSpanHeader(std::string_view header) {
  const EntryLayout& span = LayoutForType(6);
  if (header.size() < static_cast<size_t>(span.header_length)) return false;
  int status = static_cast<unsigned char>(header[span.status - 1]);
  return header[span.header_length - 1] == '\0' &&
         (status == kStatusMarked || status == kStatusOption ||
          status == kStatusPlain);
}

// Where the texts of an ABK entry lie: HeadLength, BodyLength, then HeadText
// and BodyText. Stored lengths that reach past the record's end take what is
// there; the converter and the inspector both find the texts here.
struct EntryTexts {
  bool holds_head_length = false;  // the record reaches HeadLength
  bool holds_body_length = false;  // and BodyLength
  int head_length = 0;             // as stored, the "_" mark included
  int body_length = 0;             // as stored
  std::string_view head;  // HeadText as far as the record holds it, mark
                          // included
  std::string_view body;  // BodyText as far as the record holds it
};

// The texts of `record`, a whole ABK record whose HeadLength lies at the
// 1-based `head_length_position`. The texts point into `record`; where the
// record holds none, at its end.
constexpr EntryTexts FindTextsAt(std::string_view record,
                                 size_t head_length_position) {
  // Each part is worked out as a number first and the views made once at
  // the end, which the converter's compilers keep in registers.
  const size_t at = head_length_position - 1;
  const size_t size = record.size();
  const size_t text_at = std::min(at + 3, size);
  const bool holds_head_length = size > at;
  const bool holds_body_length = size >= at + 3;
  const int head_length =
      holds_head_length ? static_cast<unsigned char>(record[at]) : 0;
  const int body_length =
      holds_body_length ? static_cast<unsigned char>(record[at + 1]) |
                              static_cast<unsigned char>(record[at + 2]) << 8
                        : 0;
  const size_t room = size - text_at;
  const size_t head = std::min(static_cast<size_t>(head_length), room);
  const size_t body = std::min(static_cast<size_t>(body_length), room - head);
  const char* head_text = record.data() + text_at;
  return {holds_head_length,
          holds_body_length,
          head_length,
          body_length,
          std::string_view(head_text, head),
          std::string_view(head_text + head, body)};
}

// The texts of `record`, a whole ABK record of a convertible type.
inline EntryTexts FindTexts(std::string_view record) {
  int type = static_cast<unsigned char>(record[0]);
  return FindTextsAt(record,
                     static_cast<size_t>(LayoutForType(type).head_length));
}

}  // namespace zorvane

#endif  // ZORVANE_FORMAT_LAYOUT_H_
