#include "convert/fields.h"

#include <gtest/gtest.h>

#include <string>

#include "convert/header.h"

namespace zorvane {
namespace {

struct DateCase {
  int month, day, year;
  int expected;
};

TEST(DayNumberTest, KnownDays) {
  const DateCase cases[] = {
      {1, 1, 80, 1},         // the epoch
      {12, 31, 79, 0},       // the day before it
      {3, 1, 84, 1522},      // after a leap day
      {3, 1, 100, 7366},     // 2000-03-01
      {2, 29, 100, 7365},    // a leap day itself
      {1, 1, 81, 367},       // 1980 had 366 days
      {13, 1, 80, 367},      // month 13 is January of the next year
      {3, 0, 80, 60},        // day 0 is the last day of February
      {1, 40, 80, 40},       // days run past the month's end
      {1, 1, 0, -29219},     // 1900-01-01: 1900 counts as a leap year
      {9, 16, 169, 32767},   // 2069-09-16, the last positive day
      {9, 17, 169, -32768},  // and the wrap after it
      {0, 5, 80, 5},         // month 0: no month days
      {14, 5, 80, 6},        // month 14: no month days, but > 2 in a leap year
      {-1, -1, -1, -29586},  // every field beyond a record's end
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(DayNumber(c.month, c.day, c.year), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(WeekDayTest, KnownWeekdays) {
  const std::pair<int, int> cases[] = {
      {1, 3},  // 1980-01-01, a Tuesday
      {0, 2},      {-1, 1},    {-2, 7}, {6, 1},
      {7366, 4},   {32767, 2},  // no 16-bit wrap of n + 1 (a wrap would give 7)
      {-32768, 1},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(WeekDay(n), expected) << n;
}

TEST(DateOfDayNumberTest, RoundTripsWithDayNumber) {
  // Every 16-bit day number, 1890 to 2069-09-16: the days back to
  // 1900-01-01 as DayNumber gives them from a year byte, and those before
  // it by the same calendar run backwards.
  for (int n = -32768; n <= 32767; ++n) {
    CalendarDate date = DateOfDayNumber(n);
    ASSERT_GE(date.month, 1);
    ASSERT_LE(date.month, 12);
    ASSERT_GE(date.day, 1);
    if (date.year >= 0) {
      ASSERT_EQ(DayNumber(date.month, date.day, date.year), n) << n;
    }
    if (n > -32768) {
      // One day after the date of n - 1.
      CalendarDate before = DateOfDayNumber(n - 1);
      bool next_day = date.year == before.year && date.month == before.month &&
                      date.day == before.day + 1;
      bool next_month =
          date.day == 1 && (date.month == before.month + 1 ||
                            (date.month == 1 && before.month == 12 &&
                             date.year == before.year + 1));
      ASSERT_TRUE(next_day || next_month) << n;
    }
  }
  const std::pair<int, CalendarDate> known[] = {
      {1, {80, 1, 1}},        {366, {80, 12, 31}},   {6011, {96, 6, 15}},
      {7365, {100, 2, 29}},   {32767, {169, 9, 16}}, {-29219, {0, 1, 1}},
      {-29160, {0, 2, 29}},  // 1900 is a leap year here
      {-29220, {-1, 12, 31}}, {-29279, {-1, 11, 2}}, {-29525, {-1, 3, 1}},
      {-32768, {-10, 4, 14}},  // 1899 is a common year, 1896 a leap year
      {-30621, {-4, 2, 29}},
  };
  for (const auto& [n, date] : known) {
    CalendarDate got = DateOfDayNumber(n);
    EXPECT_EQ(got.year, date.year) << n;
    EXPECT_EQ(got.month, date.month) << n;
    EXPECT_EQ(got.day, date.day) << n;
  }
}

TEST(AccessorsTest, ReadWithinBoundsAndMinusOneOutside) {
  const std::string s("\x01\xFF\x80\x7F", 4);
  EXPECT_EQ(GetByte(s, 0), -1);
  EXPECT_EQ(GetByte(s, 1), 1);
  EXPECT_EQ(GetByte(s, 2), 255);
  EXPECT_EQ(GetByte(s, 4), 127);
  EXPECT_EQ(GetByte(s, 5), -1);
  EXPECT_EQ(GetWordLE(s, 1), static_cast<int16_t>(0xFF01));
  EXPECT_EQ(GetWordLE(s, 3), 0x7F80);
  EXPECT_EQ(GetWordBE(s, 3), static_cast<int16_t>(0x807F));
  EXPECT_EQ(GetWordBE(s, 1), 0x01FF);
  EXPECT_EQ(GetWordLE(s, 4), -1);  // second byte beyond the end
  EXPECT_EQ(GetWordBE(s, 4), -1);
  EXPECT_EQ(GetWordLE(s, 0), -1);
  EXPECT_EQ(GetWordLE("", 1), -1);
}

TEST(AccessorsTest, WritesStoreTheirLowBytesAndTouchNothingElse) {
  // Guard bytes around the room show any store outside the positions given.
  std::string room(8, '\x55');
  char* header = room.data() + 1;
  PutByte(header, 1, 0x1AB);  // low 8 bits only
  PutWord(header, 3, -2);     // little-endian, low 16 bits
  PutWord(header, 5, 0x71234);
  PutByte(header, 6, 0x100);  // the high byte of the word just written
  EXPECT_EQ(room, std::string("\x55\xAB\x55\xFE\xFF\x34\x00\x55", 8));
}

TEST(DayNumberTest, ByteTablesAgreeWithTheArithmetic) {
  // Every year and month a byte can hold; the day is added as it is.
  for (int year = 0; year < 256; ++year) {
    for (int month = 0; month < 256; ++month) {
      for (int day : {0, 1, 29, 31, 255}) {
        ASSERT_EQ(DayNumberOfBytes(static_cast<uint8_t>(year),
                                   static_cast<uint8_t>(month),
                                   static_cast<uint8_t>(day)),
                  DayNumber(month, day, year))
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST(BitValueTest, ShiftsWithinSixteenBits) {
  const std::pair<int, int> cases[] = {{-1, 1},      {0, 1},   {1, 1},
                                       {2, 2},       {9, 256}, {12, 0x0800},
                                       {16, 0x8000}, {17, 0},  {255, 0}};
  for (auto [v, expected] : cases) EXPECT_EQ(BitValue(v), expected) << v;
}

}  // namespace
}  // namespace zorvane
