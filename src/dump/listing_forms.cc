#include "dump/listing_forms.h"

#include <array>
#include <bit>
#include <cstring>

namespace zorvane {

namespace {

constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void PutPair(char* to, uint64_t below_hundred) {
  std::memcpy(to, &kDigitPairs[2 * below_hundred], 2);
}

constexpr auto kPowersOfTen = [] {
  std::array<uint32_t, 10> powers{};
  uint32_t power = 1;
  for (uint32_t& each : powers) {
    each = power;
    power *= 10;
  }
  return powers;
}();

// The digits of `value` (below 10^8), without a branch: the bit width
// gives the count within one, a comparison the rest.
size_t DigitCount(uint32_t value) {
  uint32_t at_least_one = value | 1;
  auto bits = static_cast<uint32_t>(std::bit_width(at_least_one));
  uint32_t guess = bits * 1233 >> 12;  // 1233 / 4096 is just above log10(2)
  return guess + (at_least_one >= kPowersOfTen[guess] ? 1 : 0);
}

// Two digits as a little-endian word: the first digit in the low byte.
constexpr auto kDigitPairWords = [] {
  std::array<uint16_t, 100> words{};
  for (int i = 0; i < 100; ++i) {
    words[i] = static_cast<uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
  }
  return words;
}();

// Stores `word`'s bytes, low byte first.
void PutLittleEndian(char* to, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, &word, sizeof word);
  } else {
    for (size_t i = 0; i < sizeof word; ++i) {
      to[i] = static_cast<char>(word >> (8 * i));
    }
  }
}

// The eight digits of `value` (below 10^8), leading zeros included, as a
// little-endian word: the first digit in the low byte.
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t value) {
  uint32_t high = value / 10000;
  uint32_t low = value % 10000;
  return uint64_t{kDigitPairWords[high / 100]} |
         uint64_t{kDigitPairWords[high % 100]} << 16 |
         uint64_t{kDigitPairWords[low / 100]} << 32 |
         uint64_t{kDigitPairWords[low % 100]} << 48;
}

void PutEightDigits(char* to, uint32_t value) {
  PutLittleEndian(to, EightDigits(value));
}

// `value` (below 10^8): its eight digits are made whatever its length, and
// the leading zeros shifted out, so that it takes no branch and one store.
char* PutShortUnsigned(char* to, uint32_t value) {
  size_t count = DigitCount(value);
  PutLittleEndian(to, EightDigits(value) >> (8 * (8 - count)));
  return to + count;
}

constexpr uint64_t kEightDigits = 100000000;

char* PutUnsigned(char* to, uint64_t value) {
  if (value < kEightDigits) {
    return PutShortUnsigned(to, static_cast<uint32_t>(value));
  }
  if (value < kEightDigits * kEightDigits) {
    to = PutShortUnsigned(to, static_cast<uint32_t>(value / kEightDigits));
    PutEightDigits(to, static_cast<uint32_t>(value % kEightDigits));
    return to + 8;
  }
  to = PutUnsigned(to, value / (kEightDigits * kEightDigits));
  uint64_t rest = value % (kEightDigits * kEightDigits);
  PutEightDigits(to, static_cast<uint32_t>(rest / kEightDigits));
  PutEightDigits(to + 8, static_cast<uint32_t>(rest % kEightDigits));
  return to + 16;
}

// The calendar's years run in cycles of four, the first a leap year (1900
// included), so a date is its cycle and its place in the cycle. For each
// day of a cycle: "-MM-DD" and the year within the cycle.
constexpr int kCycleDays = 4 * 365 + 1;
struct DayOfCycle {
  std::array<char, 7> month_day;  // "-MM-DD" and a spare byte
  uint8_t year;
};
static_assert(sizeof(DayOfCycle) == 8);
constexpr auto kDaysOfCycle = [] {
  std::array<DayOfCycle, kCycleDays> days{};
  constexpr std::array<int, 12> kMonthLengths = {31, 28, 31, 30, 31, 30,
                                                 31, 31, 30, 31, 30, 31};
  size_t at = 0;
  for (int year = 0; year < 4; ++year) {
    for (int month = 1; month <= 12; ++month) {
      int length = kMonthLengths[month - 1] + (year == 0 && month == 2 ? 1 : 0);
      for (int day = 1; day <= length; ++day) {
        days[at++] = {{'-', static_cast<char>('0' + month / 10),
                       static_cast<char>('0' + month % 10), '-',
                       static_cast<char>('0' + day / 10),
                       static_cast<char>('0' + day % 10), '\0'},
                      static_cast<uint8_t>(year)};
      }
    }
  }
  return days;
}();
// Day number -29219 is 1900-01-01 (DayNumber(1, 1, 0)). Day numbers are
// moved on by whole cycles so that every one from -32768 on counts from a
// cycle at or before it without a negative division.
constexpr int kFirstOf1900 = -29219;
constexpr int kCyclesBefore = 3;
constexpr int kFirstYear = 1900 - 4 * kCyclesBefore;

// One byte's shown form, as it is stored (an unchecked copy of all eight
// bytes, then `size` bytes kept).
struct ByteForm {
  std::array<char, 7> text;
  uint8_t size;
};
static_assert(sizeof(ByteForm) == 8);

constexpr bool IsPlainByte(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

constexpr ByteForm TextForm(unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  ByteForm form{};
  auto shown = [&](std::string_view text) {
    for (char c : text) form.text[form.size++] = c;
  };
  switch (byte) {
    case '\\':
      shown("\\\\");
      break;
    case '\0':
      shown("\\0");
      break;
    case '\t':
      shown("\\t");
      break;
    case '\r':
      shown("\\r");
      break;
    case '\n':
      shown("\\n");
      break;
    default:
      if (IsPlainByte(byte)) {
        form.text[form.size++] = static_cast<char>(byte);
      } else {
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        shown(std::string_view(escaped, 4));
      }
  }
  return form;
}

// In JSON the shown form's backslashes and quotes are escaped once more.
constexpr ByteForm JsonForm(unsigned char byte) {
  ByteForm text = TextForm(byte);
  ByteForm form{};
  for (size_t i = 0; i < text.size; ++i) {
    if (text.text[i] == '\\' || text.text[i] == '"')
      form.text[form.size++] = '\\';
    form.text[form.size++] = text.text[i];
  }
  return form;
}

constexpr auto kTextForms = [] {
  std::array<ByteForm, 256> forms{};
  for (int byte = 0; byte < 256; ++byte) forms[byte] = TextForm(byte);
  return forms;
}();
constexpr auto kJsonForms = [] {
  std::array<ByteForm, 256> forms{};
  for (int byte = 0; byte < 256; ++byte) forms[byte] = JsonForm(byte);
  return forms;
}();

constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

// True when some byte of `word` is below `limit` (at most 0x80). A borrow
// between bytes only ever starts at a byte that is below the limit.
constexpr bool HasByteBelow(uint64_t word, uint64_t limit) {
  return ((word - kEveryByte * limit) & ~word & kHighBits) != 0;
}
constexpr bool HasByte(uint64_t word, unsigned char byte) {
  return HasByteBelow(word ^ (kEveryByte * byte), 1);
}
// True when some byte of `word` is 0x7F or above. Adding 1 to each byte
// carries into the next only from 0xFF, whose high bit already tells.
constexpr bool HasByteFromDel(uint64_t word) {
  return ((word | (word + kEveryByte)) & kHighBits) != 0;
}

// True when all eight bytes of `word` stand for themselves.
template <bool kJson>
[[gnu::always_inline]] inline bool AllPlain(uint64_t word) {
  return !HasByteBelow(word, 0x20) && !HasByteFromDel(word) &&
         !HasByte(word, '\\') && !(kJson && HasByte(word, '"'));
}

template <bool kJson>
char* PutBytesFormOf(char* to, std::string_view bytes) {
  const std::array<ByteForm, 256>& forms = kJson ? kJsonForms : kTextForms;
  const char* from = bytes.data();
  const char* const end = from + bytes.size();
  auto put_one = [&] {
    const ByteForm& form = forms[static_cast<unsigned char>(*from++)];
    std::memcpy(to, &form, sizeof form);
    to += form.size;
  };
  // Texts are mostly plain: eight bytes at a time are copied as they are
  // when none of them needs escaping.
  while (end - from >= 8) {
    uint64_t word;
    std::memcpy(&word, from, sizeof word);
    if (AllPlain<kJson>(word)) {
      std::memcpy(to, from, sizeof word);
      to += sizeof word;
      from += sizeof word;
      continue;
    }
    for (int i = 0; i < 8; ++i) put_one();
  }
  // Four to seven bytes left: two words of four that overlap.
  if (end - from >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, end - 4, sizeof last);
    if (AllPlain<kJson>(uint64_t{first} << 32 | last)) {
      auto left = static_cast<size_t>(end - from);
      std::memcpy(to, &first, sizeof first);
      std::memcpy(to + left - 4, &last, sizeof last);
      return to + left;
    }
  }
  while (from != end) put_one();
  return to;
}

}  // namespace

constexpr std::array<SmallIntegerForm, 1000> kSmallIntegerForms = [] {
  std::array<SmallIntegerForm, 1000> forms{};
  for (int i = 0; i < 1000; ++i) {
    SmallIntegerForm& form = forms[i];
    if (i >= 100) form.digits[form.size++] = static_cast<char>('0' + i / 100);
    if (i >= 10)
      form.digits[form.size++] = static_cast<char>('0' + i / 10 % 10);
    form.digits[form.size++] = static_cast<char>('0' + i % 10);
  }
  return forms;
}();

char* PutLargeInteger(char* to, int64_t value) {
  if (value >= 0) return PutUnsigned(to, static_cast<uint64_t>(value));
  *to = '-';
  return PutUnsigned(to + 1, uint64_t{0} - static_cast<uint64_t>(value));
}

char* PutIsoDate(char* to, int day) {
  auto moved =
      static_cast<unsigned>(day - kFirstOf1900 + kCyclesBefore * kCycleDays);
  const DayOfCycle& of_cycle = kDaysOfCycle[moved % kCycleDays];
  unsigned year = kFirstYear + moved / kCycleDays * 4 + of_cycle.year;
  PutPair(to, year / 100);
  PutPair(to + 2, year % 100);
  std::memcpy(to + 4, &of_cycle, sizeof of_cycle);
  return to + 10;
}

char* PutBytesForm(char* to, std::string_view bytes, bool json) {
  return json ? PutBytesFormOf<true>(to, bytes)
              : PutBytesFormOf<false>(to, bytes);
}

}  // namespace zorvane
