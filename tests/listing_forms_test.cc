#include "dump/listing_forms.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "convert/fields.h"
#include "dump/shown_form.h"
#include "random.h"

namespace zorvane {
namespace {

// Guard bytes after the room a writer was given: it must leave them alone.
constexpr char kGuard = '\x5A';
constexpr size_t kGuardBytes = 16;

// Runs `put` on a buffer of `room` bytes followed by guards; returns what
// it stored, and checks that it stayed within the room.
template <typename Put>
std::string Stored(size_t room, Put put) {
  std::vector<char> buffer(room + kGuardBytes, kGuard);
  char* end = put(buffer.data());
  EXPECT_LE(end, buffer.data() + room);
  for (size_t i = room; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "stored beyond its room at " << i;
  }
  return std::string(buffer.data(), end);
}

std::string Decimal(int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

void ExpectInteger(int64_t value) {
  ASSERT_EQ(
      Stored(kIntegerRoom, [&](char* to) { return PutInteger(to, value); }),
      Decimal(value))
      << value;
}

TEST(ListingFormsTest, IntegersAreTheirDecimalForms) {
  for (int64_t value = -100000; value <= (int64_t{1} << 20); ++value) {
    ExpectInteger(value);
  }
  // Every length, at both ends of it, and the extremes.
  for (int64_t power = 10;; power *= 10) {
    for (int64_t value : {power - 1, power, power + 1}) {
      ExpectInteger(value);
      ExpectInteger(-value);
    }
    if (power > std::numeric_limits<int64_t>::max() / 10) break;
  }
  ExpectInteger(std::numeric_limits<int64_t>::max());
  ExpectInteger(std::numeric_limits<int64_t>::min());
  testing::Random random(15);
  for (int i = 0; i < 200000; ++i) {
    auto value = static_cast<int64_t>(random.Next() >> random.Below(64));
    ExpectInteger(value);
  }
}

TEST(ListingFormsTest, EveryDayNumberHasItsCalendarDate) {
  for (int day = -32768; day <= 65535; ++day) {
    CalendarDate date = DateOfDayNumber(day);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", 1900 + date.year,
                  date.month, date.day);
    ASSERT_EQ(
        Stored(kIsoDateRoom, [&](char* to) { return PutIsoDate(to, day); }),
        expected)
        << day;
  }
  // A few dates pinned, the calendar's odd corners included.
  const std::pair<int, const char*> pinned[] = {
      {1, "1980-01-01"},      {366, "1980-12-31"},    {7365, "2000-02-29"},
      {-29219, "1900-01-01"}, {-29160, "1900-02-29"}, {-29220, "1899-12-31"},
      {32767, "2069-09-16"},  {-32768, "1890-04-14"},
  };
  for (const auto& [day, date] : pinned) {
    const int pinned_day = day;
    EXPECT_EQ(Stored(kIsoDateRoom,
                     [&](char* to) { return PutIsoDate(to, pinned_day); }),
              date)
        << day;
  }
}

// The shown form as the names' writer makes it: the reference.
std::string ReferenceForm(std::string_view bytes, bool json) {
  std::string form;
  AppendBytesForm(bytes, form);
  if (!json) return form;
  std::string contents;
  AppendJsonContents(form, contents);
  return contents;
}

std::string PutForm(std::string_view bytes, bool json) {
  return Stored(bytes.size() * kLongestByteForm + kBytesFormSlack,
                [&](char* to) { return PutBytesForm(to, bytes, json); });
}

TEST(ListingFormsTest, ShownFormsOfBytesArePinned) {
  struct Case {
    std::string bytes;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {std::string(1, '\0'), "\\0", "\\\\0"},
      {"\t\r\n", "\\t\\r\\n", "\\\\t\\\\r\\\\n"},
      {"\\", "\\\\", "\\\\\\\\"},
      {"\"", "\"", "\\\""},
      {"\x01\x1B\x7F", "\\x01\\x1B\\x7F", "\\\\x01\\\\x1B\\\\x7F"},
      {"\x80\xC3\xA9\xFF", "\\x80\\xC3\\xA9\\xFF",
       "\\\\x80\\\\xC3\\\\xA9\\\\xFF"},
      {" ~", " ~", " ~"},
      {"a\x1B[2Jb", "a\\x1B[2Jb", "a\\\\x1B[2Jb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PutForm(c.bytes, false), c.text) << c.text;
    EXPECT_EQ(PutForm(c.bytes, true), c.json) << c.json;
  }
}

TEST(ListingFormsTest, EveryByteAtEveryPlaceIsShownAsTheNamesAre) {
  // Texts are taken eight and four bytes at a time where they are plain:
  // every byte value at every place of texts of every length up to 24,
  // among plain bytes and among bytes that need escaping.
  for (bool json : {false, true}) {
    for (char filler : {'a', '\\', '\x01'}) {
      for (size_t length = 1; length <= 24; ++length) {
        for (size_t place = 0; place < length; ++place) {
          std::string bytes(length, filler);
          for (int byte = 0; byte < 256; ++byte) {
            bytes[place] = static_cast<char>(byte);
            ASSERT_EQ(PutForm(bytes, json), ReferenceForm(bytes, json))
                << "length " << length << ", byte " << byte << " at " << place
                << (json ? ", JSON" : "");
          }
        }
      }
    }
  }
  testing::Random random(11);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(static_cast<size_t>(random.Below(100)), ' ');
    for (char& c : bytes) {
      // Mostly printable, as texts are.
      c = static_cast<char>(random.Below(4) == 0 ? random.Below(256)
                                                 : 0x20 + random.Below(95));
    }
    for (bool json : {false, true}) {
      ASSERT_EQ(PutForm(bytes, json), ReferenceForm(bytes, json)) << i;
    }
  }
}

}  // namespace
}  // namespace zorvane
