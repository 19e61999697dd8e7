#include "convert/encode.h"

#include <algorithm>
#include <array>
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

// The shuffled road (headers and texts built by byte shuffles) needs SSSE3
// on x86, which not every x86-64 processor has: where the compiler does not
// target it, that road alone is compiled for it (ZORVANE_SHUFFLE_TARGET)
// and taken only once the processor is known to have it. On WebAssembly it
// needs the SIMD that the web edition's build targets. Elsewhere there is
// none, and the plain road serves; the plain road is always compiled.
#if defined(__SSSE3__)
#include <tmmintrin.h>
#define ZORVANE_SHUFFLE_X86 1
#define ZORVANE_SHUFFLE_TARGET
#define ZORVANE_SHUFFLE_ALWAYS 1
#elif ZORVANE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && \
    defined(__GNUC__)
#include <tmmintrin.h>
#define ZORVANE_SHUFFLE_X86 1
#define ZORVANE_SHUFFLE_TARGET __attribute__((target("ssse3")))
#define ZORVANE_SHUFFLE_ALWAYS 0
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#define ZORVANE_SHUFFLE_WASM 1
#define ZORVANE_SHUFFLE_TARGET
#define ZORVANE_SHUFFLE_ALWAYS 1
#endif
#if defined(ZORVANE_SHUFFLE_X86) || defined(ZORVANE_SHUFFLE_WASM)
#define ZORVANE_SHUFFLE 1
#else
#define ZORVANE_SHUFFLE 0
#endif
// On x86 with GCC or Clang the shuffled road is compiled once more for
// processors with AVX2 (and BMI2): the same steps, in an encoding whose
// operations take three operands, so that fewer copies between registers
// are needed. It is taken only once the processor is known to have them.
#if defined(ZORVANE_SHUFFLE_X86) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#define ZORVANE_AVX2 1
#define ZORVANE_AVX2_TARGET __attribute__((target("avx2,bmi2")))
#else
#define ZORVANE_AVX2 0
#endif

namespace zorvane {

namespace {

using Byte = unsigned char;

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
// its layout, and the space after it, to `out` (which has room for
// kMaxHeaderLength + 1 bytes); returns the end.
template <int kType>
[[gnu::always_inline]] inline char* EncodeHeader(const Byte* record,
                                                 size_t length, char* out) {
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
  out[kAt.header_length] = ' ';
  return out + kAt.header_length + 1;
}

// ---------------------------------------------------------------------------
// The texts, the plain way: any record, reading only up to `readable_end`.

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

// ---------------------------------------------------------------------------
// The texts by byte shuffles: records followed by kShuffleReadPast readable
// bytes.
//
// Where a text's line breaks fall changes from one record to the next, so
// a copy that stops at each NUL is mostly guessed wrong. Here every eight
// bytes of text take the same steps whatever they hold: their NULs, as a
// mask of eight bits, pick a shuffle that spreads the eight bytes over up
// to sixteen and sets CR LF where each NUL was. A text then costs one turn
// of the loop per sixteen bytes, with no other branch.

#if ZORVANE_SHUFFLE
constexpr uint8_t kNoLane = 0x80;  // shuffles in a zero

// Bytes past a record's end that the shuffled road may read: every load is
// sixteen bytes from a position inside the record or at its end, and a
// record's HeadLength and BodyLength are read before its length is known
// to hold them (so that one test sends aside every record that cannot be
// shuffled), up to 17 bytes past a record of its frame alone.
constexpr size_t kShuffleReadPast = kEncodeReadPast;

// For each NUL mask of eight bytes (bit i set for a NUL at byte i), the
// lane of the eight that each of the sixteen output bytes takes (the
// NUL's own, which is zero, for its CR; none for its LF), the bytes then
// added (CR and LF there, zero elsewhere), and how many bytes more than
// eight the eight become; lanes past the bytes that the eight become take
// byte 0 (they are overwritten or left unused). The line breaks come from
// the row rather than from a register of them, which would be one more
// register to hold or to build for each use. A row is 64 bytes, so that
// one shift of the mask finds it.
struct alignas(64) SpreadRow {
  std::array<uint8_t, 16> lanes{};
  std::array<uint8_t, 16> line_breaks{};
  uint8_t nuls = 0;
};
static_assert(sizeof(SpreadRow) == 64);
constexpr auto kSpreads = [] {
  std::array<SpreadRow, 256> spreads{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    SpreadRow& row = spreads[mask];
    size_t out = 0;
    for (uint8_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1) != 0) {
        row.lanes[out] = lane;
        row.line_breaks[out++] = '\r';
        row.lanes[out] = kNoLane;
        row.line_breaks[out++] = '\n';
      } else {
        row.lanes[out++] = lane;
      }
    }
    row.nuls = static_cast<uint8_t>(std::popcount(mask));
  }
  return spreads;
}();
// The bits of the first `count` bytes of sixteen, for `count` 0 to 16.
constexpr auto kFirstBytes = [] {
  std::array<uint16_t, 17> bits{};
  for (size_t count = 0; count < bits.size(); ++count) {
    bits[count] = static_cast<uint16_t>((1u << count) - 1);
  }
  return bits;
}();
// The same, and above them how many of the `count` bytes lie in the first
// half (at most 8).
constexpr auto kPartsOfSixteen = [] {
  std::array<uint32_t, 17> parts{};
  for (size_t count = 0; count < parts.size(); ++count) {
    parts[count] = kFirstBytes[count] |
                   static_cast<uint32_t>(std::min<size_t>(count, 8)) << 16;
  }
  return parts;
}();
// Every table that a record's texts look up on the shuffled road, held
// in one object: position-independent code needs an instruction to find
// each table's address, and one address then serves them all.
struct TextTables {
  std::array<SpreadRow, 256> spreads{};  // kSpreads
  // For a head of each length: the bits of its first sixteen bytes or
  // fewer, and bit 16 where it is longer than 32 bytes (as if it held a
  // NUL, since two stores cannot copy it).
  std::array<uint32_t, 256> head_bits{};
  // For a head of each length up to 32 bytes: where its last sixteen bytes
  // start, or 0 for a head of sixteen bytes or fewer; 0 for a longer one.
  std::array<uint8_t, 256> head_tails{};
  // For the body's first `count` bytes, 0 to 31, that the line has room
  // for: the bits of the first sixteen of them or fewer, and where the
  // last sixteen start (0 for sixteen or fewer).
  std::array<uint16_t, 32> room_bits{};
  std::array<uint8_t, 32> room_tails{};
  std::array<uint32_t, 17> parts_of_sixteen{};  // kPartsOfSixteen
  // How many bytes of the body the line has room for after a head of each
  // HeadLength (and one separating character): a break in the body within
  // them puts the body on a line of its own.
  std::array<uint8_t, 256> line_room{};
};
constexpr auto kTexts = [] {
  TextTables tables;
  tables.spreads = kSpreads;
  for (size_t head = 0; head < tables.head_bits.size(); ++head) {
    tables.head_bits[head] = kFirstBytes[std::min<size_t>(head, 16)] |
                             static_cast<uint32_t>(head > 32) << 16;
    tables.head_tails[head] =
        static_cast<uint8_t>(head <= 32 ? std::max<size_t>(head, 16) - 16 : 0);
  }
  for (size_t count = 0; count < tables.room_bits.size(); ++count) {
    tables.room_bits[count] = kFirstBytes[std::min<size_t>(count, 16)];
    tables.room_tails[count] =
        static_cast<uint8_t>(std::max<size_t>(count, 16) - 16);
  }
  tables.parts_of_sixteen = kPartsOfSixteen;
  for (int length = 0; length < 256; ++length) {
    tables.line_room[static_cast<size_t>(length)] =
        static_cast<uint8_t>(std::max(kLineWidth - length, 0));
  }
  return tables;
}();
static_assert(kLineWidth < 32);

#if defined(ZORVANE_SHUFFLE_X86)
using Vector = __m128i;

[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Load16(
    const char* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline void Store16(
    char* to, Vector bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}
// Bit i set where byte i of `bytes` equals `value`.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline unsigned BytesEqual(
    Vector bytes, char value) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(value))));
}
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Load16(
    const uint8_t* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Splat(int byte) {
  return _mm_set1_epi8(static_cast<char>(byte));
}
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector And(Vector a,
                                                                Vector b) {
  return _mm_and_si128(a, b);
}
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Or(Vector a,
                                                               Vector b) {
  return _mm_or_si128(a, b);
}
// Byte i of the result is byte lanes[i] of `bytes`, or 0 where lanes[i]
// is 0x80.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Shuffle(
    Vector bytes, Vector lanes) {
  return _mm_shuffle_epi8(bytes, lanes);
}
// `low` in bytes 0 to 3, `high` in bytes 4 and 5, zero above.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector Words(
    uint32_t low, uint16_t high) {
  return _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(low)), high, 2);
}
// Bytes 0 to 7 (`high` false) or 8 to 15 of `bytes`, spread as the row of
// the NUL mask of those eight wants.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline Vector SpreadHalf(
    Vector bytes, bool high, const SpreadRow& row) {
  Vector half = high ? _mm_srli_si128(bytes, 8) : bytes;
  return _mm_or_si128(
      _mm_shuffle_epi8(half, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                 row.lanes.data()))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(row.line_breaks.data())));
}
#else  // ZORVANE_SHUFFLE_WASM
using Vector = v128_t;

inline Vector Load16(const char* from) { return wasm_v128_load(from); }
inline Vector Load16(const uint8_t* from) { return wasm_v128_load(from); }
inline void Store16(char* to, Vector bytes) { wasm_v128_store(to, bytes); }
inline Vector Splat(int byte) {
  return wasm_i8x16_splat(static_cast<int8_t>(byte));
}
inline Vector And(Vector a, Vector b) { return wasm_v128_and(a, b); }
inline Vector Or(Vector a, Vector b) { return wasm_v128_or(a, b); }
// The swizzle gives zero for lanes from 16 on, as the SSSE3 shuffle does
// for lanes with the high bit set: 0x80 serves both.
inline Vector Shuffle(Vector bytes, Vector lanes) {
  return wasm_i8x16_swizzle(bytes, lanes);
}
// `low` in bytes 0 to 3, `high` in bytes 4 and 5, zero above.
inline Vector Words(uint32_t low, uint16_t high) {
  return wasm_u32x4_make(low, high, 0, 0);
}
inline unsigned BytesEqual(Vector bytes, char value) {
  return static_cast<unsigned>(
      wasm_i8x16_bitmask(wasm_i8x16_eq(bytes, wasm_i8x16_splat(value))));
}
inline Vector SpreadHalf(Vector bytes, bool high, const SpreadRow& row) {
  Vector half = high ? wasm_i64x2_shuffle(bytes, bytes, 1, 1) : bytes;
  return wasm_v128_or(
      wasm_i8x16_swizzle(half, wasm_v128_load(row.lanes.data())),
      wasm_v128_load(row.line_breaks.data()));
}
#endif

// As CopyText, for `from` to `from` + `count` + kShuffleReadPast readable.
// Up to 16 bytes past the end may be written.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char* CopyTextShuffled(
    const char* from, size_t count, char* to) {
  // One turn even for an empty text, which then stores bytes that count
  // for nothing: a loop tested first would be one more guess.
  do {
    Vector bytes = Load16(from);
    size_t step = std::min<size_t>(count, 16);
    // The NULs of the text, not of what follows it.
    unsigned zeros = BytesEqual(bytes, '\0') & kFirstBytes[step];
    const SpreadRow& low = kTexts.spreads[zeros & 0xFF];
    const SpreadRow& high = kTexts.spreads[zeros >> 8];
    // The first half becomes its bytes of text and a byte more for each of
    // its NULs; past the text's end no NUL is marked.
    size_t low_length = std::min<size_t>(step, 8) + low.nuls;
    Store16(to, SpreadHalf(bytes, false, low));
    Store16(to + low_length, SpreadHalf(bytes, true, high));
    to += step + low.nuls + high.nuls;
    from += step;
    count -= step;
  } while (count > 0);
  return to;
}

// Sixteen bytes of text, `bytes`, whose NULs are `zeros` (bit i for byte
// i), to `to`, each NUL spread into CR LF; returns the end. The last
// sixteen bytes stored start at most 16 bytes after `to`.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char* SpreadSixteen(
    Vector bytes, unsigned zeros, char* to) {
  const SpreadRow& low = kTexts.spreads[zeros & 0xFF];
  const SpreadRow& high = kTexts.spreads[zeros >> 8];
  Store16(to, SpreadHalf(bytes, false, low));
  Store16(to + 8 + low.nuls, SpreadHalf(bytes, true, high));
  return to + 16 + low.nuls + high.nuls;
}

// The first `count` bytes, 0 to 16, of `bytes`, whose NULs are `zeros`,
// spread as SpreadSixteen does; nothing is stored past where the `count`
// bytes would end if they all were NULs, plus 16.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char* SpreadUpTo16(
    Vector bytes, unsigned zeros, size_t count, char* to) {
  // The NULs of the text, not of what follows it (a mask of sixteen bits,
  // to which the bits above do nothing).
  uint32_t part = kTexts.parts_of_sixteen[count];
  zeros &= part;
  const SpreadRow& low = kTexts.spreads[zeros & 0xFF];
  const SpreadRow& high = kTexts.spreads[zeros >> 8];
  Store16(to, SpreadHalf(bytes, false, low));
  Store16(to + (part >> 16) + low.nuls, SpreadHalf(bytes, true, high));
  return to + count + low.nuls + high.nuls;
}

// The entry text of a record that holds HeadLength, BodyLength and both
// texts whole and is followed by kShuffleReadPast readable bytes:
// `text_at` is where HeadText starts. Returns the end of the text, its
// closing CR LF CR LF and surplus break dealt with.
//
// Most heads are a few words with no line break: two stores copy them,
// after a branch that comes out the same way for nearly every record. The
// body's first sixteen bytes are looked at once, for its first word and
// for its NULs.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char* WriteTextsShuffled(
    const char* text_at, size_t head_length, size_t body_length, char* out) {
  size_t head = head_length;
  size_t body = body_length;
  const char* body_text = text_at + head;
  // The mark's byte is read where the head starts, which is readable even
  // where the head is empty (it is not used then: the lowest of the head's
  // bits is set only for a head of a byte or more).
  size_t marked =
      static_cast<size_t>(text_at[0] == static_cast<char>(kHeadMark)) &
      kTexts.head_bits[head];

  // The break goes in when the stored head length, one separating
  // character and the body's first word fit the line: when a NUL or a
  // space lies within the first kLineWidth - HeadLength bytes of the body.
  // Those bytes are looked at as their first and their last sixteen (the
  // first again where there are no more), all of them the body's, so that
  // one mask serves both.
  size_t looked_at = std::min<size_t>(body, kTexts.line_room[head_length]);
  // A byte is a NUL or a space exactly when it is zero but for bit 5.
  const Vector not_space = Splat(~' ' & 0xFF);
  Vector first = Load16(body_text);
  unsigned first_zeros = BytesEqual(first, '\0');
  Vector last = Load16(body_text + kTexts.room_tails[looked_at]);
  unsigned breaks = BytesEqual(And(first, not_space), '\0') |
                    BytesEqual(And(last, not_space), '\0');
  bool insert_break = (breaks & kTexts.room_bits[looked_at]) != 0;

  const char* head_text = text_at + marked;
  head -= marked;
  // Heads of up to 32 bytes with no NUL are copied by two stores: of the
  // first sixteen bytes and of the last sixteen (of the first again for a
  // shorter head), which are all the head's, so that no shift of their
  // NULs' bits is needed. A longer head counts as one with a NUL.
  size_t tail_at = kTexts.head_tails[head];
  Vector head_bytes = Load16(head_text);
  Vector head_tail = Load16(head_text + tail_at);
  uint32_t head_nuls = BytesEqual(head_bytes, '\0') |
                       BytesEqual(head_tail, '\0') | uint32_t{1} << 16;
  if ((head_nuls & kTexts.head_bits[head]) == 0) [[likely]] {
    Store16(out, head_bytes);
    Store16(out + tail_at, head_tail);
    out += head;
  } else {
    out = CopyTextShuffled(head_text, head, out);
  }
  PutLineBreak(out);
  out += insert_break ? 2 : 0;

  // The loop is steered by where the body ends, not by a count of what is
  // left, which would be worked out again on every turn.
  Vector bytes = first;
  unsigned zeros = first_zeros;
  const char* from = body_text;
  const char* body_end = body_text + body;
  while (body_end - from > 16) {
    out = SpreadSixteen(bytes, zeros, out);
    from += 16;
    bytes = Load16(from);
    zeros = BytesEqual(bytes, '\0');
  }
  out = SpreadUpTo16(bytes, zeros, static_cast<size_t>(body_end - from), out);

  out = PutLineBreak(PutLineBreak(out));
  // A text that already ended in a line break now ends in three; one goes.
  // The header alone is longer than the six bytes looked at.
  uint16_t before;
  std::memcpy(&before, out - 6, sizeof before);
  return out - 2 * static_cast<size_t>(before == ('\n' << 8 | '\r'));
}

// The header of every type by the same instructions, for a record
// followed by kShuffleReadPast readable bytes.
//
// The type of one record says nothing about the next one's, so a choice
// among per-type code is guessed wrong by the processor for most records.
// Here the type only picks a row of tables: one shuffle of the record's
// bytes 1 to 16 puts the fields that are copied (GateWord, SwappedWord,
// OptionByte, ParamByte) where the type's header takes them, and the
// constant bytes are added. What Flags, GateWord and the head's mark
// decide (whether the pair, OptionByte and SecondDate are carried, and
// StatusCode) picks one of sixteen variants of that row: a field not
// carried is shuffled in as zero and its stand-in added, so that no mask
// is built per record. The computed words (the dates, the bit value) are
// gathered in a register of their own and shuffled into place by a second
// shuffle of the row; a type that lacks one has it computed all the same,
// from bytes every record has, and shuffled nowhere.
struct Lanes {
  alignas(16) std::array<uint8_t, 16> bytes{};
};

// What picks a variant of a type's row: OptionByte given, SecondDate
// given (both Flags bits as they stand), GateWord positive, HeadText
// marked.
constexpr unsigned kOptionGiven = 1;
constexpr unsigned kSecondDateGiven = 2;
constexpr unsigned kGateCarried = 4;
constexpr unsigned kHeadMarked = 8;
constexpr unsigned kVariants = 16;

// The lanes of the computed words in their register, as
// EncodeHeaderShuffled gathers them: FirstDate (its weekday applied),
// SecondDate, the bit value.
constexpr uint8_t kFirstDateLane = 0;
constexpr uint8_t kSecondDateLane = 2;
constexpr uint8_t kBitValueLane = 4;

// Days from a day whose WeekDay() - 1 is `from` % 7 to the next day of
// weekday `to` (1 to 7), that day itself included, at kDaysAhead[to *
// kDayIndexes + from], for `from` a month start's weekday (0 to 6) plus a
// day byte, unreduced. Row 0, for the weekdays that no day has, is all
// zero.
constexpr size_t kDayIndexes = 7 + 0xFF;
constexpr auto kDaysAhead = [] {
  std::array<uint8_t, 8 * kDayIndexes> days{};
  for (int to = 1; to <= 7; ++to) {
    for (size_t from = 0; from < kDayIndexes; ++from) {
      days[static_cast<size_t>(to) * kDayIndexes + from] =
          static_cast<uint8_t>((to - static_cast<int>(from % 7) + 6) % 7);
    }
  }
  return days;
}();
// The row of kDaysAhead of each Weekday byte: [1] for the types that have
// a Weekday, [0], all row 0, for those that do not, so that whichever byte
// they read finds no day to go ahead.
constexpr auto kWeekdayRows = [] {
  std::array<std::array<const uint8_t*, 256>, 2> rows{};
  for (size_t weekday = 0; weekday < 256; ++weekday) {
    size_t row = weekday >= 1 && weekday <= 7 ? weekday : 0;
    rows[0][weekday] = kDaysAhead.data();
    rows[1][weekday] = kDaysAhead.data() + row * kDayIndexes;
  }
  return rows;
}();

// Of a size whose multiples take one shift to find.
struct alignas(2048) HeaderShuffle {
  struct alignas(64) Variant {
    // Output byte i takes byte lanes[i] + 1 of the record, or 0.
    Lanes lanes;
    // Kind, HeaderLength, the constant words, the stand-ins of the fields
    // not carried and StatusCode; zero elsewhere.
    Lanes fixed;
    // Output byte i takes byte words[i] of the computed words, or 0.
    Lanes words;
  };
  std::array<Variant, kVariants> variants;
  // 0-based offsets into the record of what is computed.
  uint8_t first_date = 1;
  uint8_t second_date = 1;
  uint8_t gate = 1;
  uint8_t weekday = 0;
  uint8_t bit_number = 0;
  uint8_t header_length = 0;
  // The row of kWeekdayRows for the type.
  const std::array<const uint8_t*, 256>* weekday_rows = &kWeekdayRows[0];
  // The 1-based position of HeadLength; in the row of the types that are
  // not converted, that of the frame, which every record holds.
  size_t head_length = 1;
  // The shortest record that holds HeadLength and BodyLength, which lie
  // before HeadText, three bytes after HeadLength; longer than any record
  // in the row of the types that are not converted, and small enough that
  // it and two stored lengths add up without wrapping.
  size_t shortest = kMaxRecordLength + 1;
};

constexpr HeaderShuffle HeaderShuffleFor(const EntryLayout& at) {
  HeaderShuffle plan;
  auto lane = [](int abk) { return static_cast<uint8_t>(abk - 2); };
  auto at0 = [](int pos) { return static_cast<uint8_t>(pos - 1); };
  for (unsigned variant = 0; variant < kVariants; ++variant) {
    Lanes& lanes = plan.variants[variant].lanes;
    Lanes& fixed = plan.variants[variant].fixed;
    auto put = [](Lanes& to, int kestrin, uint8_t value) {
      to.bytes[static_cast<size_t>(kestrin - 1)] = value;
    };
    Lanes& words = plan.variants[variant].words;
    for (uint8_t& byte : lanes.bytes) byte = kNoLane;
    for (uint8_t& byte : words.bytes) byte = kNoLane;
    auto put_word = [&words, put](int kestrin, uint8_t from) {
      put(words, kestrin, from);
      put(words, kestrin + 1, static_cast<uint8_t>(from + 1));
    };
    put_word(at.first_date.kestrin, kFirstDateLane);
    if (at.second_date.abk != 0 &&
        (!at.second_date_flagged || (variant & kSecondDateGiven) != 0)) {
      put_word(at.second_date.kestrin, kSecondDateLane);
    }
    if (at.mask_is_bit_value) put_word(at.mask, kBitValueLane);
    if (at.bit_byte != 0) put(words, at.bit_byte, kBitValueLane);
    put(fixed, 2, static_cast<uint8_t>(at.kind));
    put(fixed, 3, static_cast<uint8_t>(at.header_length));
    if (at.fixed_seven != 0) put(fixed, at.fixed_seven, 7);
    if (at.mask != 0 && !at.mask_is_bit_value) {
      put(fixed, at.mask, kMaskAllMonths & 0xFF);
      put(fixed, at.mask + 1, kMaskAllMonths >> 8);
    }
    if (at.gate.abk != 0) {
      // SwappedWord is big-endian in ABK, little-endian in KESTRIN; both
      // words are FF FF unless GateWord is positive.
      const std::array<std::array<int, 2>, 4> pair = {{
          {at.gate.kestrin, at.gate.abk},
          {at.gate.kestrin + 1, at.gate.abk + 1},
          {at.swapped.kestrin, at.swapped.abk + 1},
          {at.swapped.kestrin + 1, at.swapped.abk},
      }};
      for (const auto& [kestrin, abk] : pair) {
        if ((variant & kGateCarried) != 0) {
          put(lanes, kestrin, lane(abk));
        } else {
          put(fixed, kestrin, 0xFF);
        }
      }
    }
    if (at.option.abk != 0) {
      if ((variant & kOptionGiven) != 0) {
        put(lanes, at.option.kestrin, lane(at.option.abk));
      } else {
        put(fixed, at.option.kestrin, kNoOption);
      }
    }
    if (at.param.abk != 0) put(lanes, at.param.kestrin, lane(at.param.abk));
    if (at.status != 0) {
      int status = (variant & kHeadMarked) != 0    ? kStatusMarked
                   : (variant & kOptionGiven) != 0 ? kStatusOption
                                                   : kStatusPlain;
      put(fixed, at.status, static_cast<uint8_t>(status));
    }
  }
  if (at.gate.abk != 0) plan.gate = at0(at.gate.abk);
  plan.first_date = at0(at.first_date.abk);
  if (at.second_date.abk != 0) plan.second_date = at0(at.second_date.abk);
  if (at.weekday != 0) {
    plan.weekday = at0(at.weekday);
    plan.weekday_rows = &kWeekdayRows[1];
  }
  if (at.bit_number != 0) plan.bit_number = at0(at.bit_number);
  plan.header_length = static_cast<uint8_t>(at.header_length);
  plan.head_length = static_cast<size_t>(at.head_length);
  plan.shortest = plan.head_length + 2;
  return plan;
}

// Indexed by ABK type 1 to 6, as kEntryLayouts.
constexpr auto kHeaderShuffles = [] {
  std::array<HeaderShuffle, kEntryLayouts.size() + 1> plans{};
  for (size_t i = 0; i < kEntryLayouts.size(); ++i) {
    plans[i] = HeaderShuffleFor(kEntryLayouts[i]);
  }
  return plans;
}();
// The row of kHeaderShuffles for each Type byte: the last for the types
// that are not converted, so that one test of the length sends both those
// and the records too short for their layout the plain way.
constexpr auto kHeaderShuffleOfType = [] {
  std::array<uint8_t, 256> rows{};
  for (size_t type = 0; type < rows.size(); ++type) {
    rows[type] = static_cast<uint8_t>(IsConvertibleType(static_cast<int>(type))
                                          ? type - 1
                                          : kEntryLayouts.size());
  }
  return rows;
}();

// HeadLength and BodyLength are read from any record, before its length is
// known to hold them: from a record of its frame alone they lie within the
// bytes readable after it.
static_assert([] {
  for (const HeaderShuffle& plan : kHeaderShuffles) {
    if (plan.head_length + 2 > kRecordFrameLength + kShuffleReadPast) {
      return false;
    }
  }
  return true;
}());

// The shortest record that any row takes the shuffled way.
constexpr size_t kShortestShuffled = [] {
  size_t shortest = SIZE_MAX;
  for (const HeaderShuffle& plan : kHeaderShuffles) {
    shortest = std::min(shortest, plan.shortest);
  }
  return shortest;
}();

// EncodedBound() of a record of at least kShortestShuffled bytes, which is
// long enough that its room grows by two bytes a byte with no step.
constexpr size_t EncodedBoundOfLong(size_t length) {
  return EncodedBound(kShortestShuffled) + 2 * (length - kShortestShuffled);
}
static_assert([] {
  for (size_t length = kShortestShuffled; length <= kMaxRecordLength;
       ++length) {
    if (EncodedBoundOfLong(length) != EncodedBound(length)) return false;
  }
  return true;
}());

// The same rows, by address: one load finds a record's row.
constexpr auto kHeaderShuffleAtType = [] {
  std::array<const HeaderShuffle*, 256> rows{};
  for (size_t type = 0; type < rows.size(); ++type) {
    rows[type] = &kHeaderShuffles[kHeaderShuffleOfType[type]];
  }
  return rows;
}();

// The row of kHeaderShuffles for the record at `record`.
inline const HeaderShuffle& PlanOf(const char* record) {
  return *kHeaderShuffleAtType[static_cast<Byte>(record[0])];
}

// Every field the shuffle copies lies in the record's bytes 1 to 16; the
// fields that every type has are there.
static_assert([] {
  for (const EntryLayout& at : kEntryLayouts) {
    for (int word : {at.gate.abk, at.swapped.abk}) {
      if (word != 0 && (word < 2 || word + 1 > 17)) return false;
    }
    for (int byte : {at.option.abk, at.param.abk}) {
      if (byte != 0 && (byte < 2 || byte > 17)) return false;
    }
    if (at.first_date.abk == 0) return false;
  }
  return true;
}());
// The computed words go where neither the record's bytes nor a constant
// do, as the two shuffles are joined by an or.
static_assert([] {
  for (size_t type = 0; type < kEntryLayouts.size(); ++type) {
    for (const HeaderShuffle::Variant& row : kHeaderShuffles[type].variants) {
      for (size_t i = 0; i < 16; ++i) {
        if (row.words.bytes[i] != kNoLane &&
            (row.lanes.bytes[i] != kNoLane || row.fixed.bytes[i] != 0)) {
          return false;
        }
      }
    }
  }
  return true;
}());

// DayNumber of day 0 of every month of every year in the low 16 bits, and
// above them WeekDay() - 1 of that day (0 to 6), indexed by a date's year
// and month bytes read as one little-endian word: one load instead of two
// tables and a test for the leap year. The word reaches every one of the
// 65536 pairs, so the table is filled when first asked for (256 KiB of
// memory, of which a file's dates touch a few lines) rather than held in
// the program. It is read only after FillMonthStarts() has returned, which
// fills it once for every thread; the loops read it by its own name, so
// that its place is known when they are compiled and takes no register.
std::array<uint32_t, 1 << 16> month_starts_table;

void FillMonthStarts() {
  static const bool kFilled = [] {
    for (size_t word = 0; word < month_starts_table.size(); ++word) {
      int16_t start = DayNumberOfBytes(static_cast<uint8_t>(word & 0xFF),
                                       static_cast<uint8_t>(word >> 8), 0);
      month_starts_table[word] = static_cast<uint16_t>(start) |
                                 static_cast<uint32_t>(WeekDay(start) - 1)
                                     << 16;
    }
    return true;
  }();
  static_cast<void>(kFilled);
}

// The first month start from which adding a day byte may come within a
// week of the 16-bit wrap of day numbers (dates after 2069): from there on
// the days are worked out one by one as FirstDayOnWeekday does.
constexpr int kLastPlainMonthStart = INT16_MAX - 6 - 0xFF;

// FirstDayOnWeekdayFrom for a month start `start_day` past
// kLastPlainMonthStart, kept out of the loops that take it so rarely.
[[gnu::noinline]] int16_t FirstDayOnWeekdayNearTheWrap(int16_t start_day,
                                                       uint8_t day,
                                                       const uint8_t* row) {
  // The day is added unchanged to day 0 of its month, wrapping to 16 bits
  // as DayNumber does. Row 0 stands for every weekday that no day has.
  auto date = static_cast<int16_t>(static_cast<uint16_t>(start_day + day));
  auto weekday = static_cast<int>(static_cast<size_t>(row - kDaysAhead.data()) /
                                  kDayIndexes);
  return FirstDayOnWeekday(date, weekday);
}

// FirstDayOnWeekday of the date `day` days after the month start `start`
// (an entry of month_starts_table), for the weekday whose row of
// kDaysAhead (its entry of kWeekdayRows) is `row`, with no branch on
// whether it is one that a day has: a test of that would be compiled as a
// branch, and it differs with the type from one record to the next.
inline int16_t FirstDayOnWeekdayFrom(uint32_t start, uint8_t day,
                                     const uint8_t* row) {
  auto start_day = static_cast<int16_t>(start & 0xFFFF);
  if (start_day > kLastPlainMonthStart) [[unlikely]] {
    return FirstDayOnWeekdayNearTheWrap(start_day, day, row);
  }
  // Far from the wrap the sum stays below it.
  return static_cast<int16_t>(start_day + day + row[(start >> 16) + day]);
}

// BitValue() of every byte, by table: its test of the bit number would be
// compiled as a branch, which the record's type decides.
constexpr auto kBitValues = [] {
  std::array<uint16_t, 256> values{};
  for (int bit_number = 0; bit_number < 256; ++bit_number) {
    values[static_cast<size_t>(bit_number)] =
        static_cast<uint16_t>(BitValue(bit_number));
  }
  return values;
}();

// The header and the space after it; returns the end. `record`, of
// `length` bytes and the type that `plan` is for, holds every field of its
// layout and is followed by kShuffleReadPast readable bytes; `out` has room
// for kMaxHeaderLength + 1 bytes. FillMonthStarts() has been called.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char* EncodeHeaderShuffled(
    const HeaderShuffle& plan, const Byte* record, size_t length, char* out) {
  auto month_start = [record](size_t at) {
    uint16_t year_and_month;
    std::memcpy(&year_and_month, record + at, sizeof year_and_month);
    return month_starts_table[year_and_month];
  };
  unsigned flags = record[kFlagsPosition - 1];
  int16_t gate;  // read as the machine keeps words, as StoreWord writes
  std::memcpy(&gate, record + plan.gate, sizeof gate);
  // The mark's place may lie one byte past a record of 14 bytes: that byte
  // is readable, and not used.
  constexpr auto kMark = static_cast<size_t>(kStatusMarkPosition);
  unsigned marked = static_cast<unsigned>(record[kMark - 1] == kHeadMark) &
                    static_cast<unsigned>(length >= kMark);
  unsigned variant = (flags & (kFlagOptionPresent | kFlagSecondDatePresent)) |
                     static_cast<unsigned>(gate > 0) << 2 | marked << 3;
  static_assert(kFlagOptionPresent == kOptionGiven &&
                kFlagSecondDatePresent == kSecondDateGiven &&
                kGateCarried == 4 && kHeadMarked == 8);
  const HeaderShuffle::Variant& row = plan.variants[variant];

  // The computed words, as the machine keeps them: both machines that
  // have the shuffles are little-endian, as KESTRIN is.
  auto first_date = static_cast<uint16_t>(FirstDayOnWeekdayFrom(
      month_start(plan.first_date), record[plan.first_date + 2],
      (*plan.weekday_rows)[record[plan.weekday]]));
  // The day is added unchanged to day 0 of its month, wrapping to 16 bits
  // as DayNumber does.
  auto second_date = static_cast<uint16_t>(month_start(plan.second_date) +
                                           record[plan.second_date + 2]);
  static_assert(kFirstDateLane == 0 && kSecondDateLane == 2 &&
                kBitValueLane == 4);
  Vector words = Words(static_cast<uint32_t>(first_date | second_date << 16),
                       kBitValues[record[plan.bit_number]]);
  Store16(out, Or(Or(Shuffle(Load16(reinterpret_cast<const char*>(record) + 1),
                             Load16(row.lanes.bytes.data())),
                     Load16(row.fixed.bytes.data())),
                  Shuffle(words, Load16(row.words.bytes.data()))));
  // Read once: the store of the space could otherwise have changed it.
  size_t header_length = plan.header_length;
  out[header_length] = ' ';
  return out + header_length + 1;
}
#endif  // ZORVANE_SHUFFLE

// ---------------------------------------------------------------------------
// One record, and the records of a slice.

// A record too short for its own layout, through the checked accessors.
char* EncodeCarefully(const char* record, size_t length, char* out) {
  std::string_view whole(record, length);
  char* end = WriteHeader(whole, out);
  *end++ = ' ';
  return TrimSurplusLineBreak(out, WriteEntryText(whole, end));
}

// The texts of a record to write: the head from `head_text` (its mark
// dropped), the break when the body's first `looked_at` bytes hold a NUL
// or a space, the body.
struct TextsToWrite {
  const char* head_text;
  size_t head;
  const char* body_text;
  size_t body;
  size_t looked_at;
};

// The texts of `record`, a whole record of `length` bytes whose HeadLength
// lies at the 1-based `head_at` and that holds BodyLength.
[[gnu::always_inline]] inline TextsToWrite TextsOf(const char* record,
                                                   size_t length,
                                                   size_t head_at) {
  EntryTexts found = FindTextsAt(std::string_view(record, length), head_at);
  // The break goes in when the stored head length, one separating character
  // and the body's first word fit the line: when a NUL or a space lies
  // within the first kLineWidth - HeadLength bytes of the body.
  constexpr auto kWidth = static_cast<size_t>(kLineWidth);
  size_t width =
      kWidth - std::min(static_cast<size_t>(found.head_length), kWidth);
  // Written without a branch on the bytes: which way these go cannot be
  // foreseen from one record to the next. The mark's byte is read where
  // the head starts, or from the record's last byte where the head is
  // empty (it is not used then).
  size_t head = found.head.size();
  auto head_at_byte = static_cast<size_t>(found.head.data() - record);
  char first = record[std::min(head_at_byte, length - 1)];
  size_t marked = static_cast<size_t>(head != 0) &
                  static_cast<size_t>(first == static_cast<char>(kHeadMark));
  return {found.head.data() + marked, head - marked, found.body.data(),
          found.body.size(), std::min(found.body.size(), width)};
}

// The line breaks that end the record whose text ends at `out`; returns the
// record's end.
[[gnu::always_inline]] inline char* EndRecord(char* out) {
  out = PutLineBreak(PutLineBreak(out));
  // A text that already ended in a line break now ends in three; one goes.
  // The header alone is longer than the six bytes looked at.
  if (out[-6] == '\r' && out[-5] == '\n') out -= 2;
  return out;
}

// EncodeEntry the plain way: any record, reading only up to
// `readable_end`, the header of each type by code of its own.
char* EncodeEntryPlainly(const char* record, size_t length,
                         const char* readable_end, char* out) {
  const auto* bytes = reinterpret_cast<const Byte*>(record);
  size_t head_at = 0;
  auto header = [&]<int kType>() {
    // The record holds HeadLength and BodyLength: both lie before HeadText,
    // which starts three bytes after HeadLength.
    constexpr size_t kHead = kEntryLayouts[kType - 1].head_length;
    head_at = kHead;
    return length >= kHead + 2 ? EncodeHeader<kType>(bytes, length, out)
                               : nullptr;
  };
  char* text;
  switch (bytes[0]) {
    case 1:
      text = header.template operator()<1>();
      break;
    case 2:
      text = header.template operator()<2>();
      break;
    case 3:
      text = header.template operator()<3>();
      break;
    case 4:
      text = header.template operator()<4>();
      break;
    case 5:
      text = header.template operator()<5>();
      break;
    case 6:
      text = header.template operator()<6>();
      break;
    default:
      return out;
  }
  if (text == nullptr) [[unlikely]] {
    return EncodeCarefully(record, length, out);
  }
  TextsToWrite texts = TextsOf(record, length, head_at);
  bool insert_break =
      HasWordBreak(texts.body_text, texts.looked_at, readable_end);
  text = CopyText(texts.head_text, texts.head, readable_end, text);
  PutLineBreak(text);
  text += insert_break ? 2 : 0;
  return EndRecord(CopyText(texts.body_text, texts.body, readable_end, text));
}

char* EncodeRecordsPlain(const char* begin, const char* end,
                         const char* readable_end, char* out) {
  while (begin < end) {
    size_t length = RecordLength(begin);
    out = EncodeEntryPlainly(begin, length, readable_end, out);
    begin += length;
  }
  return out;
}

EncodedRun EncodeEntriesWithinPlain(const char* at, const char* end,
                                    const char* readable_end, size_t bound,
                                    size_t bound_cap, char* out) {
  size_t length = 0;
  while (TakesEntryWithin(at, end, bound_cap, length, bound)) {
    out = EncodeEntryPlainly(at, length, readable_end, out);
    at += length;
  }
  return {at, out, bound};
}

#if ZORVANE_SHUFFLE
// A record's HeadLength and BodyLength, as stored, read where its row of
// kHeaderShuffles puts them; `at` is HeadLength's address.
struct StoredLengths {
  const char* at;
  size_t head;
  size_t body;
};

// The stored lengths of `record`, which is followed by kShuffleReadPast
// readable bytes, whatever its length: they may be read from past its end.
[[gnu::always_inline]] inline StoredLengths StoredLengthsOf(
    const char* record, const HeaderShuffle& plan) {
  const char* at = record + plan.head_length - 1;
  return {at, static_cast<Byte>(at[0]),
          static_cast<Byte>(at[1]) |
              static_cast<size_t>(static_cast<Byte>(at[2])) << 8};
}

// Whether a record of `length` bytes, of the type `plan` is for, holds its
// stored lengths and both texts whole: false for a type not converted
// (whose row no record is long enough for), a record too short for its
// layout and one whose texts overrun it, in one test. The sum cannot wrap:
// each term is far below SIZE_MAX / 3.
[[gnu::always_inline]] inline bool Fits(const StoredLengths& lengths,
                                        const HeaderShuffle& plan,
                                        size_t length) {
  return lengths.head + lengths.body + plan.shortest <= length;
}

// EncodeEntry by shuffles, for a record that Fits() and is followed by
// kShuffleReadPast readable bytes.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char*
EncodeFittingByShuffles(const char* record, size_t length,
                        const HeaderShuffle& plan, const StoredLengths& lengths,
                        char* out) {
  out = EncodeHeaderShuffled(plan, reinterpret_cast<const Byte*>(record),
                             length, out);
  return WriteTextsShuffled(lengths.at + 3, lengths.head, lengths.body, out);
}

// EncodeEntry by shuffles, header and texts, for a record followed by
// kShuffleReadPast readable bytes (in a batch, every record); plainly for
// any other. No branch here depends on the record's type or bytes, but for
// the rare record too short for its layout. `kCheckReadable` false says
// that the caller knows the bytes after the record to be readable.
// `plan` is the record's row of kHeaderShuffles.
template <bool kCheckReadable>
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char*
EncodeEntryByShuffles(const char* record, size_t length,
                      const char* readable_end, const HeaderShuffle& plan,
                      char* out) {
  if (kCheckReadable && static_cast<size_t>(readable_end - (record + length)) <
                            kShuffleReadPast) [[unlikely]] {
    return EncodeEntryPlainly(record, length, readable_end, out);
  }
  // The stored lengths are read before the record is known to hold them
  // (they lie within the bytes readable after any record): one test then
  // sends the records too short for their layout and those whose texts
  // overrun them the plain way.
  StoredLengths lengths = StoredLengthsOf(record, plan);
  if (!Fits(lengths, plan, length)) [[unlikely]] {
    return EncodeEntryPlainly(record, length, readable_end, out);
  }
  return EncodeFittingByShuffles(record, length, plan, lengths, out);
}

ZORVANE_SHUFFLE_TARGET char* EncodeEntryShuffled(const char* record,
                                                 size_t length,
                                                 const char* readable_end,
                                                 char* out) {
  FillMonthStarts();
  return EncodeEntryByShuffles<true>(record, length, readable_end,
                                     PlanOf(record), out);
}

// EncodeRecords by shuffles, for each encoding of them that the build has.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline char*
EncodeRecordsByShuffles(const char* begin, const char* end,
                        const char* readable_end, char* out) {
  FillMonthStarts();
  // Where the last record is followed by kShuffleReadPast readable bytes
  // (in a batch, always), so is every record before it.
  if (static_cast<size_t>(readable_end - end) >= kShuffleReadPast) {
    while (begin < end) {
      size_t length = RecordLength(begin);
      out = EncodeEntryByShuffles<false>(begin, length, readable_end,
                                         PlanOf(begin), out);
      begin += length;
    }
    return out;
  }
  while (begin < end) {
    size_t length = RecordLength(begin);
    out = EncodeEntryByShuffles<true>(begin, length, readable_end,
                                      PlanOf(begin), out);
    begin += length;
  }
  return out;
}

// EncodeEntriesWithin by shuffles, for each encoding of them that the
// build has.
[[gnu::always_inline]] ZORVANE_SHUFFLE_TARGET inline EncodedRun
EncodeEntriesWithinByShuffles(const char* at, const char* end,
                              const char* readable_end, size_t bound,
                              size_t bound_cap, char* out) {
  FillMonthStarts();
  size_t length = 0;
  // In a batch the bytes after `end` are readable: no record needs the
  // check, and the frame of one cut short can be read all the same. There
  // the run is framed as TakesEntryWithin frames it, in fewer steps: the
  // length is read before the frame is known to be whole (a frame cut
  // short is then a record that is not whole), the type's row of the
  // plans says whether it is converted, and the room left is counted down
  // rather than the room taken up to the cap.
  if (static_cast<size_t>(readable_end - end) >= kShuffleReadPast &&
      bound <= bound_cap) {
    size_t room = bound_cap - bound;
    while (true) {
      auto left = static_cast<size_t>(end - at);
      length = RecordLength(at);
      if (left < length) break;
      const HeaderShuffle& plan = PlanOf(at);
      // One test sends aside a type that is not converted, a record too
      // short for its layout and one whose texts overrun it.
      StoredLengths lengths = StoredLengthsOf(at, plan);
      if (!Fits(lengths, plan, length)) [[unlikely]] {
        size_t need = EncodedBound(length);
        if (&plan == &kHeaderShuffles[kEntryLayouts.size()] || need > room) {
          break;
        }
        room -= need;
        out = EncodeEntryPlainly(at, length, readable_end, out);
      } else {
        size_t need = EncodedBoundOfLong(length);
        if (need > room) break;
        room -= need;
        out = EncodeFittingByShuffles(at, length, plan, lengths, out);
      }
      at += length;
    }
    return {at, out, bound_cap - room};
  }
  while (TakesEntryWithin(at, end, bound_cap, length, bound)) {
    out =
        EncodeEntryByShuffles<true>(at, length, readable_end, PlanOf(at), out);
    at += length;
  }
  return {at, out, bound};
}

ZORVANE_SHUFFLE_TARGET EncodedRun EncodeEntriesWithinShuffled(
    const char* at, const char* end, const char* readable_end, size_t bound,
    size_t bound_cap, char* out) {
  return EncodeEntriesWithinByShuffles(at, end, readable_end, bound, bound_cap,
                                       out);
}

ZORVANE_SHUFFLE_TARGET char* EncodeRecordsShuffled(const char* begin,
                                                   const char* end,
                                                   const char* readable_end,
                                                   char* out) {
  return EncodeRecordsByShuffles(begin, end, readable_end, out);
}
#endif

#if ZORVANE_AVX2
ZORVANE_AVX2_TARGET char* EncodeRecordsShuffledAvx2(const char* begin,
                                                    const char* end,
                                                    const char* readable_end,
                                                    char* out) {
  return EncodeRecordsByShuffles(begin, end, readable_end, out);
}

ZORVANE_AVX2_TARGET EncodedRun EncodeEntriesWithinShuffledAvx2(
    const char* at, const char* end, const char* readable_end, size_t bound,
    size_t bound_cap, char* out) {
  return EncodeEntriesWithinByShuffles(at, end, readable_end, bound, bound_cap,
                                       out);
}
#endif

// The fastest road the processor can take.
TextCopy FastestTextCopy() {
  static const TextCopy kFastest =
      CanEncodeBy(TextCopy::kShuffledAvx2) ? TextCopy::kShuffledAvx2
      : CanEncodeBy(TextCopy::kShuffled)   ? TextCopy::kShuffled
                                           : TextCopy::kPlain;
  return kFastest;
}

}  // namespace

bool CanEncodeBy(TextCopy copy) {
  switch (copy) {
    case TextCopy::kPlain:
      return true;
    case TextCopy::kShuffled:
#if ZORVANE_SHUFFLE_ALWAYS
      return true;
#elif ZORVANE_SHUFFLE
      // Asked once: the answer cannot change while the program runs.
      static const bool kHasShuffle = [] {
        __builtin_cpu_init();
        // An int from some compilers, a bool from others.
        return static_cast<bool>(__builtin_cpu_supports("ssse3"));
      }();
      return kHasShuffle;
#else
      return false;
#endif
    case TextCopy::kShuffledAvx2:
#if ZORVANE_AVX2
    {
      static const bool kHasAvx2 = [] {
        __builtin_cpu_init();
        return static_cast<bool>(__builtin_cpu_supports("avx2")) &&
               static_cast<bool>(__builtin_cpu_supports("bmi2"));
      }();
      return kHasAvx2;
    }
#else
      return false;
#endif
  }
  return false;
}

char* EncodeRecordsBy(TextCopy copy, const char* begin, const char* end,
                      const char* readable_end, char* out) {
#if ZORVANE_SHUFFLE
  if (copy == TextCopy::kShuffled) {
    return EncodeRecordsShuffled(begin, end, readable_end, out);
  }
#endif
#if ZORVANE_AVX2
  if (copy == TextCopy::kShuffledAvx2) {
    return EncodeRecordsShuffledAvx2(begin, end, readable_end, out);
  }
#endif
  static_cast<void>(copy);
  return EncodeRecordsPlain(begin, end, readable_end, out);
}

char* EncodeRecords(const char* begin, const char* end,
                    const char* readable_end, char* out) {
  return EncodeRecordsBy(FastestTextCopy(), begin, end, readable_end, out);
}

EncodedRun EncodeEntriesWithinBy(TextCopy copy, const char* begin,
                                 const char* end, const char* readable_end,
                                 size_t bound, size_t bound_cap, char* out) {
#if ZORVANE_SHUFFLE
  if (copy == TextCopy::kShuffled) {
    return EncodeEntriesWithinShuffled(begin, end, readable_end, bound,
                                       bound_cap, out);
  }
#endif
#if ZORVANE_AVX2
  if (copy == TextCopy::kShuffledAvx2) {
    return EncodeEntriesWithinShuffledAvx2(begin, end, readable_end, bound,
                                           bound_cap, out);
  }
#endif
  static_cast<void>(copy);
  return EncodeEntriesWithinPlain(begin, end, readable_end, bound, bound_cap,
                                  out);
}

EncodedRun EncodeEntriesWithin(const char* begin, const char* end,
                               const char* readable_end, size_t bound,
                               size_t bound_cap, char* out) {
  return EncodeEntriesWithinBy(FastestTextCopy(), begin, end, readable_end,
                               bound, bound_cap, out);
}

char* EncodeEntry(const char* record, size_t length, const char* readable_end,
                  char* out) {
#if ZORVANE_SHUFFLE
  if (FastestTextCopy() == TextCopy::kShuffled) {
    return EncodeEntryShuffled(record, length, readable_end, out);
  }
#endif
  return EncodeEntryPlainly(record, length, readable_end, out);
}

}  // namespace zorvane
