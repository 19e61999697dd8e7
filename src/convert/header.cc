#include "convert/header.h"

#include <array>
#include <cstring>

#include "convert/fields.h"

namespace zorvane {

namespace {

constexpr int kFlagOptionPresent = 1;      // OptionByte carries a value
constexpr int kFlagSecondDatePresent = 2;  // type 6: SecondDate is set
constexpr int kNoOption = 245;             // option field when none is given
constexpr int kMaskAllMonths = 0x0FFF;     // MaskWord with twelve bits set
constexpr int kUnderscore = 95;            // marks a HeadText
constexpr int kFlagsPosition = 4;

struct KindInfo {
  int kind;
  int header_length;
};

// Indexed by ABK type 1 to 6.
constexpr std::array<KindInfo, 6> kKinds = {
    {{1, 10}, {3, 14}, {4, 15}, {5, 16}, {4, 15}, {1, 10}}};

// Stores into the header under construction at 1-based positions, which
// always lie inside it.
void PutByte(char* header, int pos, int value) {
  header[pos - 1] = static_cast<char>(value & 0xFF);
}

void PutWord(char* header, int pos, int value) {
  header[pos - 1] = static_cast<char>(value & 0xFF);
  header[pos] = static_cast<char>((value >> 8) & 0xFF);
}

// A date's three bytes are year, month, day from `pos` on.
int16_t DateAt(std::string_view record, int pos) {
  return DayNumber(GetByte(record, pos + 1), GetByte(record, pos + 2),
                   GetByte(record, pos));
}

void PutDate(char* header, int out, std::string_view record, int in) {
  PutWord(header, out, DateAt(record, in));
}

// SwappedWord and GateWord travel together, and only when GateWord is
// positive; otherwise both output words are FF FF.
void PutGatedPair(char* header, int out_swapped, int out_gate,
                  std::string_view record, int in_swapped, int in_gate) {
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
  int16_t day = DateAt(record, date_pos);
  int weekday = GetByte(record, weekday_pos);
  if (weekday < 1 || weekday > 7) return day;
  while (WeekDay(day) != weekday) {
    day = static_cast<int16_t>(static_cast<uint16_t>(day + 1));
  }
  return day;
}

int StatusCode(std::string_view record) {
  if (GetByte(record, 15) == kUnderscore) return 10;
  if ((GetByte(record, kFlagsPosition) & kFlagOptionPresent) != 0) return 11;
  return 9;
}

}  // namespace

int KindForType(int type) { return kKinds[type - 1].kind; }

int HeaderLengthForType(int type) { return kKinds[type - 1].header_length; }

int BitValue(int v) {
  unsigned value = 1;
  for (int i = 1; i < v && value != 0; ++i) value = (value << 1) & 0xFFFFu;
  return static_cast<int>(value);
}

char* WriteHeader(std::string_view record, char* header) {
  int type = GetByte(record, 1);
  if (!IsConvertibleType(type)) return header;
  int length = HeaderLengthForType(type);
  std::memset(header, 0, static_cast<size_t>(length));
  PutByte(header, 2, KindForType(type));
  PutByte(header, 3, length);
  // Input positions follow each type's ABK layout; output positions the
  // KESTRIN kind's.
  switch (type) {
    case 1:
      PutDate(header, 4, record, 5);
      PutGatedPair(header, 6, 8, record, 8, 10);
      PutOption(header, 10, record, 12);
      break;
    case 2:
      PutWord(header, 4, 7);
      PutGatedPair(header, 6, 8, record, 6, 11);
      PutOption(header, 10, record, 16);
      PutWord(header, 11, FirstMatchingDay(record, 5, 8));
      PutDate(header, 13, record, 13);
      break;
    case 3:
      PutWord(header, 4, kMaskAllMonths);
      PutByte(header, 6, GetByte(record, 5));
      PutGatedPair(header, 7, 9, record, 6, 11);
      PutOption(header, 11, record, 16);
      PutDate(header, 12, record, 8);
      PutDate(header, 14, record, 13);
      break;
    case 4:
      PutWord(header, 4, kMaskAllMonths);
      PutByte(header, 6, BitValue(GetByte(record, 5)));
      PutByte(header, 7, GetByte(record, 6));
      PutGatedPair(header, 8, 10, record, 7, 12);
      PutOption(header, 12, record, 17);
      PutDate(header, 13, record, 9);
      PutDate(header, 15, record, 14);
      break;
    case 5:
      PutWord(header, 4, BitValue(GetByte(record, 5)));
      PutByte(header, 6, GetByte(record, 6));
      PutGatedPair(header, 7, 9, record, 7, 12);
      PutOption(header, 11, record, 17);
      PutDate(header, 12, record, 9);
      PutDate(header, 14, record, 14);
      break;
    case 6:
      PutDate(header, 4, record, 6);
      PutByte(header, 6, GetByte(record, 5));
      PutByte(header, 7, StatusCode(record));
      if ((GetByte(record, kFlagsPosition) & kFlagSecondDatePresent) != 0) {
        PutDate(header, 8, record, 9);
      }
      break;
    default:
      break;
  }
  return header + length;
}

ByteString BuildHeader(std::string_view record) {
  char header[kMaxHeaderLength];
  return ByteString(header, WriteHeader(record, header));
}

}  // namespace zorvane
