// The road every converted entry takes from its ABK record to its KESTRIN
// record. The record's length is checked once; a record that holds all of
// its type's fixed fields then has them read without a check per field, its
// dates turned into day numbers by table and its texts scanned and copied
// sixteen bytes at a time. Where the processor has byte shuffles, a record
// in a batch takes no branch on its type or its bytes: its header is built
// by one shuffle and a table row, its line breaks are spread by shuffles
// from a table. The bytes are exactly those of WriteHeader, a space,
// WriteEntryText and TrimSurplusLineBreak, which still convert the rare
// record too short for its own layout.
#ifndef ZORVANE_CONVERT_ENCODE_H_
#define ZORVANE_CONVERT_ENCODE_H_

#include <cstddef>

#include "convert/header.h"
#include "format/abk.h"

namespace zorvane {

// Room that EncodeEntry needs for a record of `length` bytes. The texts lie
// at offset 14 or later (type 6 has the shortest fixed part), and each of
// their bytes may become two (a NUL becomes CR LF); the rest is the header,
// the separator, an inserted line break, CR LF CR LF and the 16 bytes that
// the text copy may write past its end. A record with no room for texts
// needs at most 16 + 1 + 16 bytes.
constexpr size_t EncodedBound(size_t length) {
  constexpr size_t kTextOffset = 14;
  constexpr size_t kAround = kMaxHeaderLength + 1 + 2 + 16;
  return length <= kTextOffset ? kAround : 2 * (length - kTextOffset) + kAround;
}

// Whether the record at `at` is one that a run of entries takes: whole
// before `end`, of a convertible type, and with its EncodedBound() added to
// `bound` within `bound_cap`. If so, `length` is its length and `bound`
// grows by its room. Every loop that frames runs of entries (a batch's, a
// stretch's, the encoder's own) stops where this says no; the encoder's
// loop over a batch, whose bytes after the run are readable, reaches the
// same verdicts in fewer steps of its own.
[[gnu::always_inline]] inline bool TakesEntryWithin(const char* at,
                                                    const char* end,
                                                    size_t bound_cap,
                                                    size_t& length,
                                                    size_t& bound) {
  auto left = static_cast<size_t>(end - at);
  if (left < kRecordFrameLength) return false;
  length = RecordLength(at);
  size_t next_bound = bound + EncodedBound(length);
  if (left < length || !IsConvertibleType(static_cast<unsigned char>(at[0])) ||
      next_bound > bound_cap) {
    return false;
  }
  bound = next_bound;
  return true;
}

// Bytes after a record that the fastest road reads: where that many are
// readable after the last record, so are they after every record before it.
// A batch keeps at least that many after its last record.
inline constexpr size_t kEncodeReadPast = 32;

// Writes the KESTRIN record of `record`, a whole ABK record of `length`
// bytes and of a convertible type, to `out`, which has room for
// EncodedBound(length) bytes; returns the record's end. Any byte from
// `record` up to `readable_end` (at least `record` + `length`) may be read.
// Where the kEncodeReadPast bytes after the record are readable, it is
// encoded by byte shuffles, which read up to that many bytes past the
// record's end; elsewhere by scans that stop at `readable_end`.
//
// Runs on worker threads: reads only from `record` to `readable_end`,
// writes only the EncodedBound(length) bytes from `out`, allocates nothing.
char* EncodeEntry(const char* record, size_t length, const char* readable_end,
                  char* out);

// Encodes, in order, every entry of a convertible type among the whole
// records that lie back to back from `begin` to `end`, and passes over the
// others. `out` has room for the sum of their EncodedBound()s; returns the
// end.
//
// Runs on worker threads: reads only from `begin` to `readable_end`, writes
// only that room from `out`, allocates nothing.
char* EncodeRecords(const char* begin, const char* end,
                    const char* readable_end, char* out);

// Where EncodeEntriesWithin stopped: the first record it did not encode,
// the output's end and the output room of the entries encoded so far.
struct EncodedRun {
  const char* stop;
  char* out;
  size_t bound;
};

// Encodes, in order, the entries of a convertible type that lie whole and
// back to back from `begin`, within the bytes up to `end`, while `bound`
// plus their EncodedBound()s stays within `bound_cap`; stops before the
// first record that is not such an entry, is not whole before `end` or
// would pass the cap. `out` has room for `bound_cap` - `bound` bytes. One
// pass over the records both frames and encodes them.
//
// Reads only from `begin` to `readable_end`, writes only that room from
// `out`, allocates nothing.
EncodedRun EncodeEntriesWithin(const char* begin, const char* end,
                               const char* readable_end, size_t bound,
                               size_t bound_cap, char* out);

// The ways this build can copy the texts: kPlain, on any processor (SSE2
// where the compiler targets it, else eight bytes at a time, else byte by
// byte); kShuffled, by byte shuffles (SSSE3 on x86, SIMD on WebAssembly),
// where the build has them; and kShuffledAvx2, the same shuffles in the
// encoding of x86 processors with AVX2 and BMI2. EncodeRecords takes the
// fastest that the processor has; every way gives the same bytes.
enum class TextCopy { kPlain, kShuffled, kShuffledAvx2 };

// Every way, for tests and benchmarks to run each that CanEncodeBy allows.
inline constexpr TextCopy kEveryTextCopy[] = {
    TextCopy::kPlain, TextCopy::kShuffled, TextCopy::kShuffledAvx2};

// True when this build holds `copy` and the processor can run it.
bool CanEncodeBy(TextCopy copy);

// EncodeRecords the way given, which CanEncodeBy() must allow: for tests
// and benchmarks, which run each way over the same records.
char* EncodeRecordsBy(TextCopy copy, const char* begin, const char* end,
                      const char* readable_end, char* out);

// EncodeEntriesWithin the way given, which CanEncodeBy() must allow.
EncodedRun EncodeEntriesWithinBy(TextCopy copy, const char* begin,
                                 const char* end, const char* readable_end,
                                 size_t bound, size_t bound_cap, char* out);

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_ENCODE_H_
