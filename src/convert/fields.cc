#include "convert/fields.h"

namespace zorvane {

std::optional<CalendarDate> DateOfDayNumber(int n) {
  // Days since 1900-01-01, which starts a leap year; in this calendar every
  // run of four years, from there on, is 1461 days long.
  constexpr int kCycleDays = 4 * 365 + 1;
  int days = n - DayNumber(1, 1, 0);
  if (days < 0) return std::nullopt;
  int year = days / kCycleDays * 4;
  days %= kCycleDays;
  bool leap = days < 366;
  if (!leap) {
    days -= 366;
    year += 1 + days / 365;
    days %= 365;
  }
  int month = 12;
  auto first_of = [&](int m) {
    return kCumulativeDays[m - 1] + (leap && m > 2 ? 1 : 0);
  };
  while (first_of(month) > days) --month;
  return CalendarDate{year, month, days - first_of(month) + 1};
}

}  // namespace zorvane
