// Byte and word access inside records at 1-based positions, and the calendar
// of day numbers. All results are those of signed 16-bit arithmetic. These
// run several times for every record converted, so they are all defined
// here, where the compiler can fold them into their callers.
#ifndef ZORVANE_CONVERT_FIELDS_H_
#define ZORVANE_CONVERT_FIELDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane {

// Days before each month of a common year, for months 1 to 13 (13 is the
// January of the following year).
inline constexpr std::array<int16_t, 13> kCumulativeDays = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

namespace internal {

inline bool Inside(std::string_view s, int pos, int width) {
  return pos >= 1 && static_cast<size_t>(pos) + (width - 1) <= s.size();
}

inline int16_t Wrap16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

}  // namespace internal

// The byte at `pos` (0 to 255), or -1 when `pos` lies outside `s`.
inline int GetByte(std::string_view s, int pos) {
  if (!internal::Inside(s, pos, 1)) return -1;
  return static_cast<unsigned char>(s[pos - 1]);
}

// The little-endian word at `pos`, `pos` + 1; -1 unless both lie inside `s`.
inline int16_t GetWordLE(std::string_view s, int pos) {
  if (!internal::Inside(s, pos, 2)) return -1;
  auto low = static_cast<unsigned char>(s[pos - 1]);
  auto high = static_cast<unsigned char>(s[pos]);
  return internal::Wrap16(low | high << 8);
}

// The big-endian word at `pos`, `pos` + 1; -1 unless both lie inside `s`.
inline int16_t GetWordBE(std::string_view s, int pos) {
  if (!internal::Inside(s, pos, 2)) return -1;
  auto high = static_cast<unsigned char>(s[pos - 1]);
  auto low = static_cast<unsigned char>(s[pos]);
  return internal::Wrap16(low | high << 8);
}

// Stores the low 8 bits of `value` at the 1-based `pos` of `to`. Nothing is
// checked: the caller guarantees that `pos` lies inside the room at `to`
// (a header being built, which has room for its whole length), so that
// building a header costs no check per field.
inline void PutByte(char* to, int pos, int value) {
  to[pos - 1] = static_cast<char>(value & 0xFF);
}

// Stores the low 16 bits of `value` little-endian at `pos` and `pos` + 1 of
// `to`, unchecked as PutByte: the caller guarantees that both lie inside.
inline void PutWord(char* to, int pos, int value) {
  to[pos - 1] = static_cast<char>(value & 0xFF);
  to[pos] = static_cast<char>((value >> 8) & 0xFF);
}

// The day number of a date, 1980-01-01 being day 1; `year` counts from 1900.
// Every year divisible by 4 is a leap year. The day is added unchanged, so
// day 0 is the last of the previous month. A month outside 1 to 13 adds no
// month days. The result wraps to 16 bits (dates after 2069-09-16 are
// negative).
inline int16_t DayNumber(int month, int day, int year) {
  // Every term stays far inside 32 bits for byte-sized arguments; wrapping
  // once at the end gives the same result as 16-bit arithmetic throughout.
  int32_t days = (year - 80) * 365;
  // Leap days before the year. From 1980 on, 1980 itself is the first one
  // counted, for 1981; before 1980 the count runs toward zero.
  days += year >= 80 ? (year - 77) / 4 : (year - 80) / 4;
  if (month >= 1 && month <= 13) days += kCumulativeDays[month - 1];
  days += day;
  if (year % 4 == 0 && month > 2) days += 1;
  return internal::Wrap16(days);
}

namespace internal {

// DayNumber, term by term, for byte-valued fields: the days before each
// year (from 1900 on; negative before 1980), and before each month of a
// common and of a leap year, the leap day included. Months outside 1 to 13
// add no month days, yet a leap year's extra day still counts past
// February, as in DayNumber.
inline constexpr auto kYearDays = [] {
  std::array<int32_t, 256> days{};
  for (int year = 0; year < 256; ++year) {
    days[year] =
        (year - 80) * 365 + (year >= 80 ? (year - 77) / 4 : (year - 80) / 4);
  }
  return days;
}();
inline constexpr auto kMonthDays = [] {
  std::array<std::array<int16_t, 256>, 2> days{};
  for (int leap = 0; leap < 2; ++leap) {
    for (int month = 0; month < 256; ++month) {
      int before = month >= 1 && month <= 13 ? kCumulativeDays[month - 1] : 0;
      days[leap][month] =
          static_cast<int16_t>(before + (leap != 0 && month > 2 ? 1 : 0));
    }
  }
  return days;
}();

}  // namespace internal

// DayNumber(month, day, year) for fields read as bytes (0 to 255 each),
// by table: the same result for every one of them.
inline int16_t DayNumberOfBytes(uint8_t year, uint8_t month, uint8_t day) {
  int32_t days = internal::kYearDays[year] +
                 internal::kMonthDays[year % 4 == 0 ? 1 : 0][month] + day;
  return internal::Wrap16(days);
}

// The day number of the date whose three bytes, year, month, day, start at
// `pos` of `record`.
inline int16_t DayNumberAt(std::string_view record, int pos) {
  return DayNumber(GetByte(record, pos + 1), GetByte(record, pos + 2),
                   GetByte(record, pos));
}

// The weekday of day number `day`: 1 = Sunday to 7 = Saturday.
inline int WeekDay(int day) {
  int remainder = (day + 1) % 7;
  if (remainder < 0) remainder += 7;
  return remainder + 1;
}

// The single-bit value of a BitNumber: 1 shifted left `bit_number` - 1
// places within 16 bits (1 or less gives 1; 17 or more gives 0).
constexpr int BitValue(int bit_number) {
  int shift = bit_number <= 1 ? 0 : (bit_number - 1) & 15;
  return (1 << shift) & -static_cast<int>(bit_number <= 16);
}

// A date of that calendar: `year` counts from 1900.
struct CalendarDate {
  int year;
  int month;
  int day;
};

// The date whose DayNumber is `day`, for any `day`: the calendar runs on
// before 1900-01-01 (DayNumber(1, 1, 0)) with `year` below 0, every fourth
// year still a leap year.
CalendarDate DateOfDayNumber(int day);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_FIELDS_H_
