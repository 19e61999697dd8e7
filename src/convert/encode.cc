#include "convert/encode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "convert/fields.h"
#include "convert/text.h"
#include "format/layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZORVANE_SSE2 1
#else
#define ZORVANE_SSE2 0
#endif

namespace zorvane {

namespace {

using Byte = unsigned char;

// Texts are scanned eight bytes at a time, as one little-endian word, where
// the machine is little-endian; elsewhere byte by byte. Both give the same
// bytes: the word scan only finds sooner where the next NUL is.
constexpr bool kWordScan = std::endian::native == std::endian::little;
// Where the compiler targets SSE2 (every x86-64 does), sixteen bytes at a
// time instead; the word scan then only sees the last few bytes of a
// record.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kSpaces = 0x2020202020202020ull;

uint64_t LoadWord(const char* from) {
  uint64_t word;
  std::memcpy(&word, from, sizeof word);
  return word;
}

// The high bit of each zero byte of `word`. Bytes above the lowest zero byte
// may be marked falsely (the subtraction borrows through it), so only the
// lowest mark, and whether there is one at all, can be relied on.
uint64_t ZeroBytes(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// The marks of the first `count` bytes only.
uint64_t FirstBytes(uint64_t marks, size_t count) {
  return count >= 8 ? marks : marks & ((uint64_t{1} << (8 * count)) - 1);
}

// True when one of the `count` bytes from `from` on is a NUL or a space.
// A false mark always lies above a true one, so none can make a word with
// no NUL and no space among its first `count` bytes look as if it had one.
bool HasWordBreak(const char* from, size_t count, const char* readable_end) {
#if ZORVANE_SSE2
  // The break test never looks past kLineWidth bytes: two loads, no loop.
  if (count < 32 && readable_end - from >= 32) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    __m128i zero = _mm_setzero_si128();
    __m128i space = _mm_set1_epi8(' ');
    auto marks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
                     _mm_cmpeq_epi8(low, zero), _mm_cmpeq_epi8(low, space)))) |
                 static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
                     _mm_cmpeq_epi8(high, zero), _mm_cmpeq_epi8(high, space))))
                     << 16;
    return (marks & ((uint32_t{1} << count) - 1)) != 0;
  }
  // Sixteen bytes at a time, and no false marks.
  while (count > 0 && readable_end - from >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    auto marks = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')))));
    if (count < 16) return (marks & ((1u << count) - 1)) != 0;
    if (marks != 0) return true;
    from += 16;
    count -= 16;
  }
#endif
  if constexpr (kWordScan) {
    while (count > 0 && readable_end - from >= 8) {
      uint64_t word = LoadWord(from);
      uint64_t marks = ZeroBytes(word) | ZeroBytes(word ^ kSpaces);
      if (FirstBytes(marks, count) != 0) return true;
      if (count <= 8) return false;
      from += 8;
      count -= 8;
    }
  }
  for (; count > 0; --count, ++from) {
    if (*from == '\0' || *from == ' ') return true;
  }
  return false;
}

char* PutLineBreak(char* to) {
  to[0] = '\r';
  to[1] = '\n';
  return to + 2;
}

// Copies `count` bytes from `from` to `to` with every NUL turned into CR LF;
// returns the end. Up to sixteen bytes are stored at a time, so up to 16
// bytes past the end may be written.
char* CopyText(const char* from, size_t count, const char* readable_end,
               char* to) {
  const char* end = from + count;
#if ZORVANE_SSE2
  while (from < end && readable_end - from >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    auto zeros = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    auto left = static_cast<size_t>(end - from);
    if (left < 16) zeros &= (1u << left) - 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    if (zeros == 0) {
      size_t step = std::min<size_t>(left, 16);
      to += step;
      from += step;
      continue;
    }
    auto at = static_cast<size_t>(std::countr_zero(zeros));
    to = PutLineBreak(to + at);
    from += at + 1;
  }
#endif
  if constexpr (kWordScan) {
    while (from < end && readable_end - from >= 8) {
      uint64_t word = LoadWord(from);
      auto left = static_cast<size_t>(end - from);
      uint64_t zeros = FirstBytes(ZeroBytes(word), left);
      std::memcpy(to, &word, sizeof word);
      if (zeros == 0) {
        size_t step = std::min<size_t>(left, 8);
        to += step;
        from += step;
        continue;
      }
      // The bytes before the NUL are in place; the line break overwrites
      // the NUL and what followed it, and the copy goes on after the NUL.
      auto at = static_cast<size_t>(std::countr_zero(zeros) / 8);
      to = PutLineBreak(to + at);
      from += at + 1;
    }
  }
  for (; from < end; ++from) {
    if (*from == '\0') {
      to = PutLineBreak(to);
    } else {
      *to++ = *from;
    }
  }
  return to;
}

// The first day, from `day` on, that falls on `weekday`; `day` itself for a
// weekday outside 1 to 7, which no day has. Day numbers are 16-bit: where
// counting up would wrap, the days are stepped through one by one as the
// wrapped count gives them.
int16_t FirstDayOnWeekday(int16_t day, int weekday) {
  if (weekday < 1 || weekday > 7) return day;
  if (day <= INT16_MAX - 6) {
    return static_cast<int16_t>(day + (weekday - WeekDay(day) + 7) % 7);
  }
  while (WeekDay(day) != weekday) {
    day = static_cast<int16_t>(static_cast<uint16_t>(day + 1));
  }
  return day;
}

// The header of ABK type `kType`, from a record that holds every field of
// its layout, to `out` (which has room for kMaxHeaderLength bytes).
template <int kType>
char* EncodeHeader(const Byte* record, size_t length, char* out) {
  constexpr const EntryLayout& kAt = kEntryLayouts[kType - 1];
  auto byte = [record](int pos) -> int { return record[pos - 1]; };
  auto date = [record](int pos) {
    return DayNumberOfBytes(record[pos - 1], record[pos], record[pos + 1]);
  };
  std::memset(out, 0, kMaxHeaderLength);
  PutByte(out, 2, kAt.kind);
  PutByte(out, 3, kAt.header_length);
  int flags = byte(kFlagsPosition);
  if constexpr (kAt.weekday != 0) {
    PutWord(out, kAt.first_date.kestrin,
            FirstDayOnWeekday(date(kAt.first_date.abk), byte(kAt.weekday)));
  } else if constexpr (kAt.first_date.abk != 0) {
    PutWord(out, kAt.first_date.kestrin, date(kAt.first_date.abk));
  }
  // The flags and the gate differ from one record to the next in no
  // foreseeable way, so what they choose is chosen by masks, not branches:
  // all bits set where the field is taken, none where it is not.
  int option_mask = -(flags & kFlagOptionPresent);
  if constexpr (kAt.second_date.abk != 0) {
    int present =
        kAt.second_date_flagged ? -((flags & kFlagSecondDatePresent) >> 1) : -1;
    PutWord(out, kAt.second_date.kestrin, date(kAt.second_date.abk) & present);
  }
  if constexpr (kAt.gate.abk != 0) {
    auto gate =
        static_cast<int16_t>(byte(kAt.gate.abk) | byte(kAt.gate.abk + 1) << 8);
    int carried = -static_cast<int>(gate > 0);
    // SwappedWord is big-endian in ABK, little-endian in KESTRIN.
    int swapped = byte(kAt.swapped.abk) << 8 | byte(kAt.swapped.abk + 1);
    PutWord(out, kAt.swapped.kestrin, (swapped & carried) | ~carried);
    PutWord(out, kAt.gate.kestrin, (gate & carried) | ~carried);
  }
  if constexpr (kAt.option.abk != 0) {
    PutByte(out, kAt.option.kestrin,
            (byte(kAt.option.abk) & option_mask) | (kNoOption & ~option_mask));
  }
  if constexpr (kAt.param.abk != 0) {
    PutByte(out, kAt.param.kestrin, byte(kAt.param.abk));
  }
  int bit_value = kAt.bit_number != 0 ? BitValue(byte(kAt.bit_number)) : 0;
  if constexpr (kAt.mask != 0) {
    PutWord(out, kAt.mask, kAt.mask_is_bit_value ? bit_value : kMaskAllMonths);
  }
  if constexpr (kAt.bit_byte != 0) PutByte(out, kAt.bit_byte, bit_value);
  if constexpr (kAt.status != 0) {
    // The mark's place may lie one byte past a record of 14 bytes; the
    // record's last byte is read then, and not used.
    constexpr auto kMark = static_cast<size_t>(kStatusMarkPosition);
    int marked = -static_cast<int>(
        (record[std::min(length, kMark) - 1] == kHeadMark) & (length >= kMark));
    int unmarked =
        (flags & kFlagOptionPresent) != 0 ? kStatusOption : kStatusPlain;
    PutByte(out, kAt.status, (kStatusMarked & marked) | (unmarked & ~marked));
  }
  if constexpr (kAt.fixed_seven != 0) PutWord(out, kAt.fixed_seven, 7);
  return out + kAt.header_length;
}

// A record too short for its own layout, through the checked accessors.
char* EncodeCarefully(const char* record, size_t length, char* out) {
  std::string_view whole(record, length);
  char* end = WriteHeader(whole, out);
  *end++ = ' ';
  return TrimSurplusLineBreak(out, WriteEntryText(whole, end));
}

template <int kType>
char* EncodeEntryOfType(const char* record, size_t length,
                        const char* readable_end, char* out) {
  // The record holds HeadLength and BodyLength: both lie before HeadText,
  // which starts three bytes after HeadLength.
  constexpr size_t kHead = kEntryLayouts[kType - 1].head_length;
  constexpr size_t kHeadText = kHead + 2;
  if (length < kHeadText) return EncodeCarefully(record, length, out);
  const auto* bytes = reinterpret_cast<const Byte*>(record);
  char* begin = out;
  out = EncodeHeader<kType>(bytes, length, out);
  *out++ = ' ';

  EntryTexts texts = FindTextsAt(std::string_view(record, length), kHead);
  auto head_length = static_cast<size_t>(texts.head_length);
  size_t head = texts.head.size();
  size_t body = texts.body.size();
  const char* head_text = texts.head.data();
  const char* body_text = texts.body.data();
  // The break goes in when the stored head length, one separating character
  // and the body's first word fit the line: when a NUL or a space lies
  // within the first kLineWidth - HeadLength bytes of the body.
  size_t width = head_length < static_cast<size_t>(kLineWidth)
                     ? static_cast<size_t>(kLineWidth) - head_length
                     : 0;
  bool insert_break =
      HasWordBreak(body_text, std::min(body, width), readable_end);
  // Written without a branch on the bytes: which way these go cannot be
  // foreseen from one record to the next.
  size_t marked = head > 0 && *head_text == kHeadMark ? 1 : 0;
  out = CopyText(head_text + marked, head - marked, readable_end, out);
  PutLineBreak(out);
  out += insert_break ? 2 : 0;
  out = CopyText(body_text, body, readable_end, out);
  out = PutLineBreak(PutLineBreak(out));
  // A text that already ended in a line break now ends in three; one goes.
  // The header alone is longer than the six bytes looked at.
  if (out - begin > 6 && out[-6] == '\r' && out[-5] == '\n') out -= 2;
  return out;
}

}  // namespace

char* EncodeEntry(const char* record, size_t length, const char* readable_end,
                  char* out) {
  switch (static_cast<Byte>(record[0])) {
    case 1:
      return EncodeEntryOfType<1>(record, length, readable_end, out);
    case 2:
      return EncodeEntryOfType<2>(record, length, readable_end, out);
    case 3:
      return EncodeEntryOfType<3>(record, length, readable_end, out);
    case 4:
      return EncodeEntryOfType<4>(record, length, readable_end, out);
    case 5:
      return EncodeEntryOfType<5>(record, length, readable_end, out);
    case 6:
      return EncodeEntryOfType<6>(record, length, readable_end, out);
    default:
      return out;
  }
}

char* EncodeRecords(const char* begin, const char* end,
                    const char* readable_end, char* out) {
  while (begin < end) {
    size_t length = RecordLength(begin);
    out = EncodeEntry(begin, length, readable_end, out);
    begin += length;
  }
  return out;
}

}  // namespace zorvane
