#include "convert/encode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abk_builder.h"
#include "convert/text.h"
#include "format/layout.h"
#include "random.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using testing::Hex;
using testing::Record;
using testing::ToHex;

// The record as the checked accessors build it, one field at a time.
std::string Careful(const std::string& record) {
  std::vector<char> room(EncodedBound(record.size()));
  char* end = WriteHeader(record, room.data());
  *end++ = ' ';
  end = TrimSurplusLineBreak(room.data(), WriteEntryText(record, end));
  return std::string(room.data(), end);
}

// The record through the fast road: once where only the record itself may
// be read, once inside a larger buffer whose following bytes may be.
std::vector<std::string> Fast(const std::string& record) {
  std::vector<std::string> outs;
  for (size_t after : {size_t{0}, size_t{40}}) {
    std::string buffer = record + std::string(after, '\0');
    std::vector<char> room(EncodedBound(record.size()));
    char* end = EncodeEntry(buffer.data(), record.size(),
                            buffer.data() + buffer.size(), room.data());
    outs.emplace_back(room.data(), end);
  }
  return outs;
}

using testing::Random;
using testing::Texts;

// A type 1 entry around the given texts: the shortest fixed part that has
// every kind of header field.
std::string DatedEntry(const std::string& head, const std::string& body) {
  return Record(1, "\x01\x50\x01\x01\x00\x00\x05\x00\x07"s + Texts(head, body));
}

TEST(EncodeEntryTest, PinnedRecords) {
  struct Case {
    const char* name;
    std::string record;
    std::string out;
  };
  const Case cases[] = {
      {"the worked type 1 entry",
       Hex("01 19 00 01 60 06 0F 0A 1E 3C 00 05 05 08 00 4C 75 6E 63 68 77 69 "
           "74 68 20 42 6F 62"),
       Hex("00 01 0A 7B 17 1E 0A 3C 00 05 20 4C 75 6E 63 68 0D 0A 77 69 74 68 "
           "20 42 6F 62 0D 0A 0D 0A")},
      {"the worked type 2 entry, empty texts",
       Hex("02 10 00 00 01 0A 1E 50 01 01 3C 00 50 0C 1F 07 00 00 00"),
       Hex("00 03 0E 07 00 1E 0A 3C 00 F5 06 00 6E 01 20 0D 0A 0D 0A")},
      // A NUL on each side of a sixteen-byte boundary of the body, and a
      // body of 33 bytes that ends with one.
      {"NULs where the scans change words",
       Record(6, "\x00\x00\x50\x01\x01\x50\x01\x01"s + "\x00\x20\x00"s +
                     "abcdefghijklmno\0\0qrstuvwxyzABCD\0"s),
       Hex("00 01 0A 01 00 00 09 00 00 00 20") +
           "\r\nabcdefghijklmno\r\n\r\nqrstuvwxyzABCD\r\n\r\n"},
      // A span with an empty head: its mark is the byte at 15 all the same,
      // the body's first, which the text keeps.
      {"a span whose empty head leaves the mark to the body",
       Record(6, "\x00\x55\x63\x0C\x1F\x64\x01\x01\x00\x02\x00_x"s),
       Hex("00 01 0A 89 1C 55 0A 00 00 00 20") + "_x\r\n\r\n"},
      // Type 2 on the last days before the day numbers wrap: the weekday
      // search steps through the wrap as 16-bit counting gives it.
      {"weekday search across the wrap",
       Record(2,
              "\x00\x03\x00\x00\xA9\x09\x10\x00\x00\xA9\x09\x10\x00\x00\x00"
              "\x00"s),
       Hex("00 03 0E 07 00 FF FF FF FF F5 02 80 FF 7F 20 0D 0A 0D 0A")},
  };
  for (const Case& c : cases) {
    for (const std::string& out : Fast(c.record)) {
      EXPECT_EQ(ToHex(out), ToHex(c.out)) << c.name;
    }
    EXPECT_EQ(ToHex(Careful(c.record)), ToHex(c.out)) << c.name;
  }
}

TEST(EncodeEntryTest, SameBytesAsTheCheckedAccessors) {
  // Records of every type and of every length up to well past the fixed
  // fields, short ones included, with bytes drawn from values that steer
  // the conversion: NUL and space, the mark, small lengths, weekdays in
  // and out of range, gates of every sign, dates near the 16-bit wrap.
  constexpr char kSteering[] = {'\0',   ' ',    '_',    '\x01', '\x02', '\x03',
                                '\x07', '\x08', '\x10', '\x11', '\x1B', '\x1C',
                                '\x7F', '\x80', '\xA9', '\xFF', 'a',    'Z'};
  Random random(12);
  for (int type = 1; type <= 6; ++type) {
    for (size_t data_length = 0; data_length <= 90; ++data_length) {
      for (int sample = 0; sample < 40; ++sample) {
        std::string data(data_length, '\0');
        for (char& byte : data) {
          byte = random.Below(3) == 0
                     ? static_cast<char>(random.Below(256))
                     : kSteering[random.Below(sizeof kSteering)];
        }
        // Lengths that fit the record most of the time.
        size_t head_at =
            static_cast<size_t>(LayoutForType(type).head_length) - 4;
        if (data_length > head_at + 2 && random.Below(4) != 0) {
          size_t room = data_length - head_at - 3;
          size_t head =
              static_cast<size_t>(random.Below(static_cast<int>(room) + 1));
          size_t body = room - head + static_cast<size_t>(random.Below(3));
          data[head_at] = static_cast<char>(head);
          data[head_at + 1] = static_cast<char>(body & 0xFF);
          data[head_at + 2] = static_cast<char>(body >> 8);
        }
        std::string record = Record(type, data);
        std::string careful = Careful(record);
        for (const std::string& fast : Fast(record)) {
          ASSERT_EQ(ToHex(fast), ToHex(careful)) << ToHex(record);
        }
      }
    }
  }
}

// Texts that hold every pattern of NULs in eight bytes, in either half of
// sixteen, and texts of every length up to 40 with NULs, spaces, marks and
// line break bytes anywhere.
std::vector<std::string> TextCases() {
  std::vector<std::string> records;
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (size_t half : {size_t{0}, size_t{8}}) {
      std::string text = "abcdefghijklmnopqrs";
      for (size_t i = 0; i < 8; ++i) {
        if ((mask >> i & 1) != 0) text[half + i] = '\0';
      }
      records.push_back(DatedEntry("head", text));
      records.push_back(DatedEntry(text, "a b"));
    }
  }
  constexpr char kBytes[] = {'\0', ' ', '_', '\r', '\n', 'x'};
  Random random(21);
  for (int head = 0; head <= 40; ++head) {
    for (int body = 0; body <= 40; ++body) {
      std::string texts[2] = {std::string(static_cast<size_t>(head), 'h'),
                              std::string(static_cast<size_t>(body), 'b')};
      for (std::string& text : texts) {
        for (char& byte : text) {
          if (random.Below(3) == 0) byte = kBytes[random.Below(6)];
        }
      }
      records.push_back(DatedEntry(texts[0], texts[1]));
    }
  }
  return records;
}

// Each record of TextCases() alone, last in a buffer that ends where the
// reading must stop, with 0 to kEncodeReadPast readable bytes after it (a
// batch keeps that many), then all of them back to back as a slice holds
// them: `copy` gives
// the checked accessors' bytes. The sanitizers see any byte read past the
// buffer or written past the record's room.
void ExpectTheCheckedBytes(TextCopy copy) {
  std::string all_records;
  std::string all_expected;
  for (const std::string& record : TextCases()) {
    std::string expected = Careful(record);
    for (size_t slack = 0; slack <= kEncodeReadPast; ++slack) {
      std::vector<char> in(record.begin(), record.end());
      in.resize(in.size() + slack);
      std::vector<char> room(EncodedBound(record.size()));
      char* end = EncodeRecordsBy(copy, in.data(), in.data() + record.size(),
                                  in.data() + in.size(), room.data());
      ASSERT_EQ(ToHex(std::string(room.data(), end)), ToHex(expected))
          << ToHex(record) << " with " << slack;
    }
    all_records += record;
    all_expected += expected;
  }
  std::vector<char> in(all_records.begin(), all_records.end());
  in.resize(in.size() + kEncodeReadPast);
  std::vector<char> room(EncodedBound(all_records.size()));
  char* end = EncodeRecordsBy(copy, in.data(), in.data() + all_records.size(),
                              in.data() + in.size(), room.data());
  EXPECT_EQ(std::string(room.data(), end), all_expected);
}

TEST(EncodeRecordsTest, HeadsAroundTheTwoStoreCopyGiveTheCheckedBytes) {
  // Heads of up to 32 bytes with no NUL are copied by two stores; a head
  // one byte longer, or with a NUL anywhere in it, takes the spreading
  // copy. Each head ends the record where the reading must stop (no body)
  // or is followed by one, and may carry the mark, which is dropped before
  // its length is weighed.
  struct Case {
    size_t length;
    int nul_at;  // -1 for none
  };
  // A head of 17 to 32 bytes is looked at as its first and its last
  // sixteen bytes: a NUL in only one of them (24 bytes: 7 and 20) or in
  // both (12) counts.
  const Case cases[] = {{0, -1},  {1, -1},  {1, 0},   {15, -1}, {16, -1},
                        {16, 15}, {17, -1}, {17, 16}, {24, 7},  {24, 12},
                        {24, 20}, {31, -1}, {32, -1}, {32, 0},  {32, 31},
                        {33, -1}, {33, 32}, {40, -1}};
  std::vector<std::string> records;
  for (const Case& c : cases) {
    std::string head;
    for (size_t i = 0; i < c.length; ++i) {
      head.push_back(static_cast<char>('A' + i % 26));
    }
    if (c.nul_at >= 0) head[static_cast<size_t>(c.nul_at)] = '\0';
    for (const std::string& body : {std::string(), "x y"s}) {
      records.push_back(DatedEntry(head, body));
      if (!head.empty()) records.push_back(DatedEntry("_" + head, body));
    }
  }
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    for (const std::string& record : records) {
      for (size_t slack : {size_t{0}, size_t{16}, kEncodeReadPast}) {
        std::vector<char> in(record.begin(), record.end());
        in.resize(in.size() + slack);
        std::vector<char> room(EncodedBound(record.size()));
        char* end = EncodeRecordsBy(copy, in.data(), in.data() + record.size(),
                                    in.data() + in.size(), room.data());
        EXPECT_EQ(ToHex(std::string(room.data(), end)), ToHex(Careful(record)))
            << "way " << static_cast<int>(copy) << ", " << ToHex(record)
            << " with " << slack;
      }
    }
  }
}

TEST(EncodeRecordsTest, PlainTextCopyGivesTheCheckedBytes) {
  ExpectTheCheckedBytes(TextCopy::kPlain);
}

TEST(EncodeRecordsTest, ShuffledTextCopyGivesTheCheckedBytes) {
  if (!CanEncodeBy(TextCopy::kShuffled)) {
    GTEST_SKIP() << "this build or processor has no byte shuffles";
  }
  ExpectTheCheckedBytes(TextCopy::kShuffled);
}

TEST(EncodeRecordsTest, ShuffledAvx2TextCopyGivesTheCheckedBytes) {
  if (!CanEncodeBy(TextCopy::kShuffledAvx2)) {
    GTEST_SKIP() << "this build or processor has no AVX2 and BMI2";
  }
  ExpectTheCheckedBytes(TextCopy::kShuffledAvx2);
}

// `records` back to back, as a slice holds them, through every way this
// build and processor can encode: each gives the checked accessors' bytes.
// A difference is shown for the first record that has one.
void ExpectEveryWayGivesTheCheckedBytes(
    const std::vector<std::string>& records) {
  std::string all;
  std::vector<std::string> expected;
  for (const std::string& record : records) {
    all += record;
    expected.push_back(Careful(record));
  }
  std::vector<char> in(all.begin(), all.end());
  in.resize(in.size() + kEncodeReadPast);  // what a batch keeps after it
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    std::vector<char> room(EncodedBound(all.size()));
    char* end = EncodeRecordsBy(copy, in.data(), in.data() + all.size(),
                                in.data() + in.size(), room.data());
    std::string_view out(room.data(), static_cast<size_t>(end - room.data()));
    for (size_t i = 0; i < records.size(); ++i) {
      std::string_view got = out.substr(0, expected[i].size());
      ASSERT_EQ(ToHex(got), ToHex(expected[i]))
          << "way " << static_cast<int>(copy) << ", " << ToHex(records[i]);
      out.remove_prefix(got.size());
    }
    EXPECT_TRUE(out.empty()) << "way " << static_cast<int>(copy);
  }
}

TEST(EncodeRecordsTest, FirstWordsAroundTheLineRoomGiveTheCheckedBytes) {
  // The line has room for 27 - HeadLength bytes of the body after the
  // head: a space or a NUL on its last byte of room puts the body on a
  // line of its own, one a byte further does not. The heads give rooms of
  // 27, 17, 16 and 15 bytes (around the sixteen bytes looked at first), 1
  // and none; the bodies end at the room, a byte after it, or far after.
  std::vector<std::string> records;
  for (size_t head : {0, 10, 11, 12, 26, 27, 30}) {
    size_t room = head < 27 ? 27 - head : 0;
    for (char word_break : {' ', '\0'}) {
      for (size_t at : {room - std::min<size_t>(room, 1), room}) {
        for (size_t body : {room, room + 1, size_t{40}}) {
          if (body == 0) continue;
          std::string text(body, 'w');
          if (at < body) text[at] = word_break;
          records.push_back(DatedEntry(std::string(head, 'h'), text));
        }
      }
    }
  }
  ExpectEveryWayGivesTheCheckedBytes(records);
}

TEST(EncodeRecordsTest, EveryYearAndMonthByteGivesTheCheckedDayNumbers) {
  // Type 2 holds both dates and the weekday search; every pair of year and
  // month bytes, days that end and overrun a month, wanted weekdays in and
  // out of range. Years from 170 on reach the days near the 16-bit wrap.
  std::vector<std::string> records;
  for (int year = 0; year < 256; ++year) {
    for (int month = 0; month < 256; ++month) {
      for (int day : {0, 31, 255}) {
        std::string data = {'\x00',
                            static_cast<char>((year + month + day) % 9),
                            '\x12',
                            '\x34',
                            static_cast<char>(year),
                            static_cast<char>(month),
                            static_cast<char>(day),
                            '\x05',
                            '\x00',
                            static_cast<char>(month),
                            static_cast<char>(year),
                            static_cast<char>(255 - day),
                            '\x09'};
        records.push_back(Record(2, data + Texts("", "")));
      }
    }
  }
  ExpectEveryWayGivesTheCheckedBytes(records);
}

TEST(EncodeRecordsTest, FirstDatesNearTheWrapOfEveryTypeGiveTheCheckedBytes) {
  // Near the 16-bit wrap of day numbers the first date is worked out day by
  // day, with the weekday only where the type has one: a type without a
  // Weekday must keep its date whatever byte lies where another type keeps
  // it. Bytes from position 4 to HeadLength tell their place; the years
  // run from the plain month starts into those near the wrap.
  std::vector<std::string> records;
  for (int type = 1; type <= 6; ++type) {
    const EntryLayout& layout = LayoutForType(type);
    for (int year = 160; year < 256; ++year) {
      for (int month : {1, 6, 12}) {
        for (int day : {1, 200, 255}) {
          std::string data(static_cast<size_t>(layout.head_length - 4), '\0');
          for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 37 + year + day);
          }
          auto at = static_cast<size_t>(layout.first_date.abk - 4);
          data[at] = static_cast<char>(year);
          data[at + 1] = static_cast<char>(month);
          data[at + 2] = static_cast<char>(day);
          records.push_back(Record(type, data + Texts("", "")));
        }
      }
    }
  }
  ExpectEveryWayGivesTheCheckedBytes(records);
}

TEST(EncodeRecordsTest, RecordsTooShortForTheirLayoutReadNoFurther) {
  // Each record, of every type (and of types not converted, which give
  // nothing) and of 0 to 20 data bytes (most too short to hold HeadLength
  // and BodyLength, which lie up to 19 bytes in), ends a buffer that has
  // exactly the kEncodeReadPast bytes after it that a batch keeps: the
  // sanitizers see any byte read past them. The bytes after the record are
  // read as its stored lengths where it is too short to hold them: zeros
  // there say that its texts are empty, and still it is too short.
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 255}) {
      for (char fill : {'\x11', '\0'}) {
        for (size_t data_length = 0; data_length <= 20; ++data_length) {
          std::string data(data_length, fill);
          std::string record = Record(type, data);
          std::vector<char> in(record.begin(), record.end());
          in.resize(in.size() + kEncodeReadPast, fill);
          std::vector<char> room(EncodedBound(record.size()));
          char* end =
              EncodeRecordsBy(copy, in.data(), in.data() + record.size(),
                              in.data() + in.size(), room.data());
          std::string want = type >= 1 && type <= 6 ? Careful(record) : "";
          EXPECT_EQ(ToHex(std::string(room.data(), end)), ToHex(want))
              << "way " << static_cast<int>(copy) << ", " << ToHex(record);
        }
      }
    }
  }
}

TEST(EncodeRecordsTest, TextLengthsPastTheRecordGiveTheCheckedBytes) {
  // Stored lengths that the record does not hold take the checked road:
  // by one byte, by the most that either length can say, and both at once
  // (a sum of the lengths that wrapped would pass them as fitting).
  struct Case {
    size_t head_length;
    size_t body_length;
  };
  const Case cases[] = {{4, 3},        {5, 2},      {4, 4},   {0, 8},
                        {8, 0},        {9, 0},      {255, 3}, {4, 0xFFFF},
                        {255, 0xFFFF}, {0, 0xFFFF}, {255, 0}};
  std::vector<std::string> records;
  for (const Case& c : cases) {
    // Seven bytes of text after the lengths: "ab\0d e_".
    std::string data = "\x01\x50\x01\x01\x00\x00\x05\x00\x07"s;
    data.push_back(static_cast<char>(c.head_length));
    data.push_back(static_cast<char>(c.body_length & 0xFF));
    data.push_back(static_cast<char>(c.body_length >> 8));
    records.push_back(Record(1, data + "ab\0d e_"s));
  }
  ExpectEveryWayGivesTheCheckedBytes(records);
}

TEST(EncodeRecordsTest, EveryChoiceOfFlagsGateAndMarkGivesTheCheckedBytes) {
  // Which fields are carried and what StatusCode says depend on Flags bits
  // 0 and 1, on the sign of GateWord and on the head's mark; every
  // combination, for every type.
  std::vector<std::string> records;
  for (int type = 1; type <= 6; ++type) {
    const EntryLayout& layout = LayoutForType(type);
    for (int flags = 0; flags < 4; ++flags) {
      for (int gate : {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFF}) {
        for (const char* head : {"_mark", "plain", ""}) {
          // Bytes from position 4 to HeadLength, each telling its place.
          std::string data(static_cast<size_t>(layout.head_length - 4), '\0');
          for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 37 + 11);
          }
          data[0] = static_cast<char>(flags);
          if (layout.gate.abk != 0) {
            auto at = static_cast<size_t>(layout.gate.abk - 4);
            data[at] = static_cast<char>(gate & 0xFF);
            data[at + 1] = static_cast<char>(gate >> 8);
          }
          records.push_back(Record(type, data + Texts(head, "a body")));
        }
      }
    }
  }
  ExpectEveryWayGivesTheCheckedBytes(records);
}

TEST(EncodeRecordsTest, PassesOverRecordsOfOtherTypes) {
  std::string all = testing::AllTypesFile();
  std::string records = all.substr(12, all.size() - 12 - 3);
  std::string mixed = Record(9, "abc") + records + Record(0, "") + records;
  mixed.append(kEncodeReadPast, '\0');  // what may be read past the end
  std::vector<char> room(EncodedBound(mixed.size()) * 2);
  char* end =
      EncodeRecords(mixed.data(), mixed.data() + mixed.size() - kEncodeReadPast,
                    mixed.data() + mixed.size(), room.data());
  EXPECT_EQ(ToHex(std::string(room.data(), end)),
            ToHex(testing::AllTypesOutput() + testing::AllTypesOutput()));
}

// A run of entries framed and encoded by `copy` over `bytes`, followed by
// `slack` readable bytes, from `start_bound` of room taken under `cap`:
// where it stopped (as an offset), the room then taken and the bytes it
// wrote.
struct RunWithin {
  std::ptrdiff_t stop;
  size_t bound;
  std::string out;
};
RunWithin RunEntriesWithin(TextCopy copy, const std::string& bytes,
                           size_t slack, size_t start_bound, size_t cap) {
  std::vector<char> in(bytes.begin(), bytes.end());
  in.resize(in.size() + slack);
  std::vector<char> room(cap - start_bound);
  EncodedRun run = EncodeEntriesWithinBy(
      copy, in.data(), in.data() + bytes.size(), in.data() + in.size(),
      start_bound, cap, room.data());
  return {run.stop - in.data(), run.bound, std::string(room.data(), run.out)};
}

TEST(EncodeEntriesWithinTest, StopsBeforeTheFirstRecordItMayNotTake) {
  // Three entries, then `after`: every road frames and encodes the same run
  // of entries, stops at the same record and gives the checked bytes, with
  // the bytes after the end readable (as in a batch) or not.
  const std::string entry = DatedEntry("head", "body\0two"s);
  const size_t bound = EncodedBound(entry.size());
  struct Case {
    const char* name;
    std::string after;
    size_t start_bound;  // room taken before the run
    size_t cap;
    size_t taken;  // entries
  };
  const Case cases[] = {
      {"all within the cap", "", 0, 3 * bound, 3},
      {"the cap met after room taken before", "", 5, 5 + 3 * bound, 3},
      {"the third would pass the cap", "", 0, 3 * bound - 1, 2},
      {"room taken before leaves none", "", 5, 4 + bound, 0},
      {"an unknown type", Record(9, "abc") + entry, 0, 9 * bound, 3},
      {"type 0", Record(0, "") + entry, 0, 9 * bound, 3},
      {"type 7, past the entries", Record(7, "abcdefghijklmn") + entry, 0,
       9 * bound, 3},
      {"the end record", testing::EndRecord() + entry, 0, 9 * bound, 3},
      {"an entry cut short", entry.substr(0, entry.size() - 1), 0, 9 * bound,
       3},
      {"a frame cut short", entry.substr(0, 2), 0, 9 * bound, 3},
  };
  const std::string expected = Careful(entry);
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    for (const Case& c : cases) {
      for (size_t slack : {size_t{0}, size_t{16}, kEncodeReadPast}) {
        RunWithin run = RunEntriesWithin(copy, entry + entry + entry + c.after,
                                         slack, c.start_bound, c.cap);
        std::string want;
        for (size_t i = 0; i < c.taken; ++i) want += expected;
        std::string why = std::string(c.name) + ", way " +
                          std::to_string(static_cast<int>(copy)) + ", slack " +
                          std::to_string(slack);
        EXPECT_EQ(run.stop, static_cast<std::ptrdiff_t>(c.taken * entry.size()))
            << why;
        EXPECT_EQ(run.bound, c.start_bound + c.taken * bound) << why;
        EXPECT_EQ(ToHex(run.out), ToHex(want)) << why;
      }
    }
  }
}

TEST(EncodeEntriesWithinTest, EntriesTooShortForTheirLayoutTakeTheirOwnRoom) {
  // An entry too short to hold its texts' lengths goes the checked way
  // inside the run and takes its own room, which is not twice its length
  // and seven: the cap is met or passed by it as by any other.
  const std::string entry = DatedEntry("head", "body");
  const std::string short_entry = Record(1, "\x01\x50");
  const size_t bound = EncodedBound(entry.size());
  const size_t short_bound = EncodedBound(short_entry.size());
  struct Case {
    size_t cap;
    size_t taken;  // records, the short one second
  };
  const Case cases[] = {
      {2 * bound + short_bound, 3},
      {2 * bound + short_bound - 1, 2},
      {bound + short_bound, 2},
      {bound + short_bound - 1, 1},
  };
  const std::string records[] = {entry, short_entry, entry};
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    for (const Case& c : cases) {
      for (size_t slack : {size_t{0}, size_t{16}, kEncodeReadPast}) {
        RunWithin run = RunEntriesWithin(copy, entry + short_entry + entry,
                                         slack, 0, c.cap);
        std::string want;
        size_t stop = 0;
        size_t want_bound = 0;
        for (size_t i = 0; i < c.taken; ++i) {
          want += Careful(records[i]);
          stop += records[i].size();
          want_bound += EncodedBound(records[i].size());
        }
        std::string why = "cap " + std::to_string(c.cap) + ", way " +
                          std::to_string(static_cast<int>(copy)) + ", slack " +
                          std::to_string(slack);
        EXPECT_EQ(run.stop, static_cast<std::ptrdiff_t>(stop)) << why;
        EXPECT_EQ(run.bound, want_bound) << why;
        EXPECT_EQ(ToHex(run.out), ToHex(want)) << why;
      }
    }
  }
}

TEST(EncodeEntriesWithinTest, EveryCapStopsWhereTheRoomOfEachEntryRunsOut) {
  // Entries of many lengths, a few too short for their layout, under every
  // cap from none to more than all need: each run takes exactly the
  // entries whose rooms, added one by one, stay within the cap, whether
  // the room is counted per entry or per stretch of them.
  std::vector<std::string> records;
  for (size_t i = 0; i < 24; ++i) {
    std::string body(i * 7 % 61, 'b');
    if (i % 5 == 0) body[0] = '\0';
    records.push_back(i % 9 == 4 ? Record(1, std::string(i % 4, '\x01'))
                                 : DatedEntry(std::string(i % 13, 'h'), body));
  }
  std::string bytes;
  size_t most = 0;
  for (const std::string& record : records) {
    bytes += record;
    most += EncodedBound(record.size());
  }
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    for (size_t slack : {size_t{0}, size_t{16}, kEncodeReadPast}) {
      for (size_t cap = 0; cap <= most + 1; ++cap) {
        std::string want;
        size_t stop = 0;
        size_t want_bound = 0;
        for (const std::string& record : records) {
          if (want_bound + EncodedBound(record.size()) > cap) break;
          want += Careful(record);
          stop += record.size();
          want_bound += EncodedBound(record.size());
        }
        RunWithin run = RunEntriesWithin(copy, bytes, slack, 0, cap);
        std::string why = "cap " + std::to_string(cap) + ", way " +
                          std::to_string(static_cast<int>(copy)) + ", slack " +
                          std::to_string(slack);
        ASSERT_EQ(run.stop, static_cast<std::ptrdiff_t>(stop)) << why;
        ASSERT_EQ(run.bound, want_bound) << why;
        ASSERT_EQ(run.out, want) << why;
      }
    }
  }
}

TEST(EncodeEntriesWithinTest, EveryTypeGivesWhatTheRecordLoopGives) {
  // The records of every type, then the end record: the run stops at the
  // end record with the bytes that EncodeRecords gives the entries.
  std::string all = testing::AllTypesFile();
  std::string records = all.substr(12);
  records.append(kEncodeReadPast, '\0');
  const char* end = records.data() + records.size() - kEncodeReadPast;
  for (TextCopy copy : kEveryTextCopy) {
    if (!CanEncodeBy(copy)) continue;
    std::vector<char> room(EncodedBound(records.size()) * 2);
    EncodedRun run = EncodeEntriesWithinBy(copy, records.data(), end,
                                           records.data() + records.size(), 0,
                                           room.size(), room.data());
    EXPECT_EQ(end - run.stop, 3) << static_cast<int>(copy);
    EXPECT_EQ(ToHex(std::string(room.data(), run.out)),
              ToHex(testing::AllTypesOutput()))
        << static_cast<int>(copy);
  }
}

}  // namespace
}  // namespace zorvane
