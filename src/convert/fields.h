// Byte and word access inside records at 1-based positions, and the calendar
// of day numbers. All results are those of signed 16-bit arithmetic.
#ifndef ZORVANE_CONVERT_FIELDS_H_
#define ZORVANE_CONVERT_FIELDS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "services/byte_string.h"

namespace zorvane {

// Days before each month of a common year, for months 1 to 13 (13 is the
// January of the following year).
inline constexpr std::array<int16_t, 13> kCumulativeDays = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The byte at `pos` (0 to 255), or -1 when `pos` lies outside `s`.
int GetByte(std::string_view s, int pos);
// Stores the low 8 bits of `value` at `pos`; nothing when outside `s`.
void PutByte(ByteString& s, int pos, int value);
// The little-endian word at `pos`, `pos` + 1; -1 unless both lie inside `s`.
int16_t GetWordLE(std::string_view s, int pos);
// The big-endian word at `pos`, `pos` + 1; -1 unless both lie inside `s`.
int16_t GetWordBE(std::string_view s, int pos);
// Stores `value` little-endian at `pos`; nothing unless both bytes fit.
void PutWord(ByteString& s, int pos, int value);

// The day number of a date, 1980-01-01 being day 1; `year` counts from 1900.
// Every year divisible by 4 is a leap year. The day is added unchanged, so
// day 0 is the last of the previous month. A month outside 1 to 13 adds no
// month days. The result wraps to 16 bits (dates after 2069-09-16 are
// negative).
int16_t DayNumber(int month, int day, int year);
// The weekday of day number `n`: 1 = Sunday to 7 = Saturday.
int WeekDay(int n);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_FIELDS_H_
