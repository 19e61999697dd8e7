/*
 * Builds a record's header from the layout of its type. WriteHeader zeroes the header, then fills
 * in the fields whose layout position is not 0, reading the record through the bounds-checked
 * readers of convert/fields.h. The helpers turn a field into its output form and store it
 * unchecked, so the layout's positions must lie within the header length.
 */
#include "convert/header.h"

#include <array>
#include <cstring>

#include "convert/fields.h"
#include "format/layout.h"

namespace zorvane {

namespace {

void PutDate(char* header, int out, std::string_view record, int in) {
  PutWord(header, out, DayNumberAt(record, in));
}

// SwappedWord and GateWord travel together, and only when GateWord is
// positive; otherwise both output words are FF FF.
void PutGatedPair(char* header, int out_swapped, int out_gate,
                  std::string_view record, int in_swapped, int in_gate) {
  // A gate beyond the record's end reads as -1, so it fails the test below just as 0 does.
  int16_t gate = GetWordLE(record, in_gate);
  bool carried = gate > 0;
  PutWord(header, out_swapped, carried ? GetWordBE(record, in_swapped) : -1);
  PutWord(header, out_gate, carried ? gate : -1);
}

void PutOption(char* header, int out, std::string_view record, int in) {
  bool present = (GetByte(record, kFlagsPosition) & kFlagOptionPresent) != 0;
  PutByte(header, out, present ? GetByte(record, in) : kNoOption);
}

// The first day, from FirstDate on, that falls on the wanted weekday. A
// weekday outside 1 to 7 would never match; FirstDate itself is kept then.
int16_t FirstMatchingDay(std::string_view record, int weekday_pos,
                         int date_pos) {
  int16_t day = DayNumberAt(record, date_pos);
  int weekday = GetByte(record, weekday_pos);
  if (weekday < 1 || weekday > 7) return day;
  // Day 1 is a Tuesday (3), so a wanted Sunday (1) moves it on to day 6.
  while (WeekDay(day) != weekday) {
    // Day 32767 is followed by -32768, as in 16-bit arithmetic.
    day = static_cast<int16_t>(static_cast<uint16_t>(day + 1));
  }
  return day;
}

// The head mark is tested first, so a marked record that also has an option gets kStatusMarked.
int StatusCode(std::string_view record) {
  if (GetByte(record, kStatusMarkPosition) == kHeadMark) return kStatusMarked;
  if ((GetByte(record, kFlagsPosition) & kFlagOptionPresent) != 0) {
    return kStatusOption;
  }
  return kStatusPlain;
}

}  // namespace

char* WriteHeader(std::string_view record, char* header) {
  int type = GetByte(record, 1);
  if (!IsConvertibleType(type)) return header;
  const EntryLayout& at = LayoutForType(type);
  int length = at.header_length;
  // Fields skipped below stay 0, and the 0 in byte 1 is the lead byte by which a reader finds a
  // record's start.
  std::memset(header, 0, static_cast<size_t>(length));
  PutByte(header, 2, at.kind);
  PutByte(header, 3, length);
  if (at.first_date.abk != 0) {
    PutWord(header, at.first_date.kestrin,
            at.weekday != 0
                ? FirstMatchingDay(record, at.weekday, at.first_date.abk)
                : DayNumberAt(record, at.first_date.abk));
  }
  bool second_date =
      at.second_date.abk != 0 &&
      (!at.second_date_flagged ||
       (GetByte(record, kFlagsPosition) & kFlagSecondDatePresent) != 0);
  if (second_date)
    PutDate(header, at.second_date.kestrin, record, at.second_date.abk);
  if (at.gate.abk != 0) {
    PutGatedPair(header, at.swapped.kestrin, at.gate.kestrin, record,
                 at.swapped.abk, at.gate.abk);
  }
  if (at.option.abk != 0) {
    PutOption(header, at.option.kestrin, record, at.option.abk);
  }
  if (at.param.abk != 0) {
    PutByte(header, at.param.kestrin, GetByte(record, at.param.abk));
  }
  // Bit number 3 gives 4; one beyond the record's end reads as -1 and gives 1.
  int bit_value =
      at.bit_number != 0 ? BitValue(GetByte(record, at.bit_number)) : 0;
  if (at.mask != 0) {
    PutWord(header, at.mask, at.mask_is_bit_value ? bit_value : kMaskAllMonths);
  }
  // One byte keeps the low 8 bits: bit number 9 gives 256, stored here as 0.
  if (at.bit_byte != 0) PutByte(header, at.bit_byte, bit_value);
  if (at.status != 0) PutByte(header, at.status, StatusCode(record));
  if (at.fixed_seven != 0) PutWord(header, at.fixed_seven, 7);
  return header + length;
}

ByteString BuildHeader(std::string_view record) {
  char header[kMaxHeaderLength];
  return ByteString(header, WriteHeader(record, header));
}

}  // namespace zorvane
