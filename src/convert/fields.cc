#include "convert/fields.h"

namespace zorvane {

CalendarDate DateOfDayNumber(int day) {
  // Days since 1900-01-01, which starts a leap year; in this calendar every
  // run of four years, before it and after it, is 1461 days long.
  constexpr int kCycleDays = 4 * 365 + 1;
  int days = day - DayNumber(1, 1, 0);
  // Whole cycles rounded down, so that days before 1900 fall into the cycle
  // that starts at 1896-01-01 or earlier.
  int cycles = days >= 0 ? days / kCycleDays : -((-days - 1) / kCycleDays) - 1;
  int year = cycles * 4;
  days -= cycles * kCycleDays;
  bool leap = days < 366;
  if (!leap) {
    days -= 366;
    year += 1 + days / 365;
    days %= 365;
  }
  int month = 12;
  auto first_of = [&](int of_month) {
    return kCumulativeDays[of_month - 1] + (leap && of_month > 2 ? 1 : 0);
  };
  while (first_of(month) > days) --month;
  return CalendarDate{year, month, days - first_of(month) + 1};
}

}  // namespace zorvane
