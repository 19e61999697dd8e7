// The inspector's writers of values into its output block: each stores the
// listing form of one value at `to`, unchecked, and returns where the next
// byte goes. The caller makes room first for the most a writer can store
// (the k...Room constants), so that a line of twenty fields costs one check
// per field and no call into the library per byte or per piece.
#ifndef ZORVANE_DUMP_LISTING_FORMS_H_
#define ZORVANE_DUMP_LISTING_FORMS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorvane {

// The most PutInteger stores.
inline constexpr size_t kIntegerRoom = 20;
// The most PutIsoDate stores.
inline constexpr size_t kIsoDateRoom = 16;
// The room PutBytesForm needs beyond its form's longest possible length.
inline constexpr size_t kBytesFormSlack = 8;
// The longest form of one byte: in JSON, \x01 is "\\x01".
inline constexpr size_t kLongestByteForm = 5;

// The decimal forms of 0 to 999, each stored by one four-byte copy.
struct SmallIntegerForm {
  std::array<char, 3> digits;
  uint8_t size;
};
extern const std::array<SmallIntegerForm, 1000> kSmallIntegerForms;

// `value` in decimal, when it is not below 0 nor above 999.
char* PutLargeInteger(char* to, int64_t value);

// `value` in decimal. Inlined where it is called, so that each field's
// test for a small value (most fields are bytes) is foreseen.
inline char* PutInteger(char* to, int64_t value) {
  if (static_cast<uint64_t>(value) < kSmallIntegerForms.size()) {
    const SmallIntegerForm& form = kSmallIntegerForms[value];
    std::memcpy(to, &form, sizeof form);
    return to + form.size;
  }
  return PutLargeInteger(to, value);
}

// The date of day number `day` as YYYY-MM-DD (10 bytes, which it returns
// through `to` + 10), in the calendar of DateOfDayNumber. Every 16-bit day
// number has a four-digit year; `day` must be one (-32768 to 65535).
char* PutIsoDate(char* to, int day);

// The shown form of `bytes` (see shown_form.h), as JSON string contents
// when `json` is true: AppendBytesForm followed, for JSON, by
// AppendJsonContents, byte for byte. Needs room for kLongestByteForm
// bytes for each byte of `bytes`, and kBytesFormSlack more.
char* PutBytesForm(char* to, std::string_view bytes, bool json);

}  // namespace zorvane

#endif  // ZORVANE_DUMP_LISTING_FORMS_H_
