#include "convert/fields.h"

namespace zorvane {

namespace {

bool Inside(std::string_view s, int pos, int width) {
  return pos >= 1 && static_cast<size_t>(pos) + (width - 1) <= s.size();
}

int16_t Wrap16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

}  // namespace

int GetByte(std::string_view s, int pos) {
  if (!Inside(s, pos, 1)) return -1;
  return static_cast<unsigned char>(s[pos - 1]);
}

void PutByte(ByteString& s, int pos, int value) {
  if (!Inside(s, pos, 1)) return;
  s[pos - 1] = static_cast<char>(value & 0xFF);
}

int16_t GetWordLE(std::string_view s, int pos) {
  if (!Inside(s, pos, 2)) return -1;
  auto low = static_cast<unsigned char>(s[pos - 1]);
  auto high = static_cast<unsigned char>(s[pos]);
  return Wrap16(low | high << 8);
}

int16_t GetWordBE(std::string_view s, int pos) {
  if (!Inside(s, pos, 2)) return -1;
  auto high = static_cast<unsigned char>(s[pos - 1]);
  auto low = static_cast<unsigned char>(s[pos]);
  return Wrap16(low | high << 8);
}

void PutWord(ByteString& s, int pos, int value) {
  if (!Inside(s, pos, 2)) return;
  s[pos - 1] = static_cast<char>(value & 0xFF);
  s[pos] = static_cast<char>((value >> 8) & 0xFF);
}

int16_t DayNumber(int month, int day, int year) {
  // Every term stays far inside 32 bits for byte-sized arguments; wrapping
  // once at the end gives the same result as 16-bit arithmetic throughout.
  int32_t days = (year - 80) * 365;
  // Leap days before the year. From 1980 on, 1980 itself is the first one
  // counted, for 1981; before 1980 the count runs toward zero.
  days += year >= 80 ? (year - 77) / 4 : (year - 80) / 4;
  if (month >= 1 && month <= 13) days += kCumulativeDays[month - 1];
  days += day;
  if (year % 4 == 0 && month > 2) days += 1;
  return Wrap16(days);
}

int WeekDay(int n) {
  int remainder = (n + 1) % 7;
  if (remainder < 0) remainder += 7;
  return remainder + 1;
}

}  // namespace zorvane
