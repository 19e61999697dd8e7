/*
 * Checks how an entry's head and body become one converted text: first composed from a raw record,
 * then trimmed at the end of a finished record, and last through ConvertEntry, where both effects
 * meet. Inputs are framed records built in memory, so their length fields match the data except
 * where a case spells out its bytes in hex. Composing alone can leave three final line breaks; the
 * last test expects two after the whole conversion.
 */
#include "convert/text.h"

#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
#include "convert/entry.h"
#include "worked_records.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using testing::Date;
using testing::Hex;
using testing::Record;
using testing::Texts;
using testing::ToHex;
using testing::WordBE;
using testing::WordLE;

// A type 1 entry around the given text section.
std::string Type1(const std::string& texts) {
  // The s suffix keeps the zero byte: a plain "\x00" literal would append nothing and shift the
  // fields after it. The texts start at data byte 9 (1 + 3 + 2 + 2 + 1).
  return Record(
      1, "\x00"s + Date(80, 1, 1) + WordBE(0) + WordLE(0) + "\x00"s + texts);
}

struct TextCase {
  const char* name;
  std::string record;
  std::string text;
};

// A break separates head and body when the body holds a space or NUL and head length + 1 + first
// word length is at most 27. Before a leading NUL, a head of 26 gives 26 + 1 + 0 = 27 and breaks,
// while 27 gives 28 and does not. Each NUL becomes a line break, and two more close the text.
TEST(ComposeEntryTextTest, PinnedTexts) {
  const std::string head10 = "0123456789";
  const std::string head25 = "abcdefghijklmnopqrstuvwxy";
  // In the first hex case the lengths claim 9 head bytes and 0x02FF body bytes, but two remain:
  // the head takes both and the body is empty.
  const TextCase cases[] = {
      {"both texts empty", Type1(Texts("", "")), "\r\n\r\n"},
      {"break inserted: 10 + 1 + 4 fit", Type1(Texts(head10, "abcd efgh")),
       head10 + "\r\nabcd efgh\r\n\r\n"},
      {"no break: 25 + 1 + 4 do not fit", Type1(Texts(head25, "abcd efgh")),
       head25 + "abcd efgh\r\n\r\n"},
      {"no space or NUL in the body: never a break",
       Type1(Texts("hi", "abcdefgh")), "hiabcdefgh\r\n\r\n"},
      {"body starting with NUL", Type1(Texts("Lunch", "\0xy"s)),
       "Lunch\r\n\r\nxy\r\n\r\n"},
      {"head of 26 still breaks before a NUL",
       Type1(Texts(std::string(26, 'h'), "\0x"s)),
       std::string(26, 'h') + "\r\n\r\nx\r\n\r\n"},
      {"head of 27 never breaks", Type1(Texts(std::string(27, 'h'), "\0x"s)),
       std::string(27, 'h') + "\r\nx\r\n\r\n"},
      {"first word beyond 27 columns",
       Type1(Texts("", std::string(27, 'w') + " x")),
       std::string(27, 'w') + " x\r\n\r\n"},
      {"body ending with NUL", Type1(Texts("", "ab\0"s)), "\r\nab\r\n\r\n\r\n"},
      {"underscore mark dropped: 21 + 1 + 5 fit",
       Type1(Texts("_" + std::string(20, 'h'), "abcde f")),
       std::string(20, 'h') + "\r\nabcde f\r\n\r\n"},
      {"the dropped mark still counts against the width",
       Type1(Texts("_" + std::string(21, 'h'), "abcde f")),
       std::string(21, 'h') + "abcde f\r\n\r\n"},
      {"an empty head has no mark to drop, whatever the body begins with",
       Type1(Texts("", "_x")), "_x\r\n\r\n"},
      {"only one underscore dropped", Type1(Texts("__x", "")), "_x\r\n\r\n"},
      {"NUL bytes in the head", Type1(Texts("a\0b\0"s, "c d")),
       "a\r\nb\r\n\r\nc d\r\n\r\n"},
      {"lengths past the record's end take what is there",
       Hex("01 0E 00 00 50 01 01 00 00 00 00 00 09 FF 02 41 42"), "AB\r\n\r\n"},
      {"record too short for a text section", Hex("01 00 00"), "\r\n\r\n"},
      {"type 6 texts at its own position",
       Record(6, "\x00\x00"s + Date(80, 1, 1) + Date(80, 1, 1) +
                     Texts("Head", "body text")),
       "Head\r\nbody text\r\n\r\n"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(ToHex(ComposeEntryText(c.record)), ToHex(c.text)) << c.name;
  }
}

TEST(TrimSurplusLineBreakTest, DropsOneOfThreeFinalLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"H ab\r\n\r\n", "H ab\r\n\r\n"},
      {"H ab\r\n\r\n\r\n", "H ab\r\n\r\n"},
      {"H ab\r\n\r\n\r\n\r\n", "H ab\r\n\r\n\r\n"},  // only once
      {"H \r\n\r\n", "H \r\n\r\n"},
      {"H \r\n\r\n\r\n", "H \r\n\r\n"},
      {"\r\n\r\n\r\n", "\r\n\r\n\r\n"},  // not longer than six bytes
  };
  // Copied by value because the table is const and data() must give a writable pointer.
  for (auto [record, expected] : cases) {
    char* end =
        TrimSurplusLineBreak(record.data(), record.data() + record.size());
    // The returned pointer is the record's new end; the string's own size stays unchanged.
    EXPECT_EQ(ToHex(std::string(record.data(), end)), ToHex(expected))
        << ToHex(record);
  }
}

TEST(ConvertEntryTest, WorkedTypeOneRecord) {
  EntryBuffer buffer;
  // The Hex() temporary is gone after this statement, so the view must not point into it.
  std::string_view out = ConvertEntry(Hex(testing::kWorkedType1.abk), buffer);
  EXPECT_EQ(ToHex(out), KestrinHex(testing::kWorkedType1));
}

TEST(ConvertEntryTest, BodyEndingInNulKeepsTwoLineBreaks) {
  EntryBuffer buffer;
  std::string out(ConvertEntry(Type1(Texts("x", "y\0"s)), buffer));
  // Skips the ten header bytes, leaving the text with its leading space.
  EXPECT_EQ(out.substr(10), " x\r\ny\r\n\r\n");
}

}  // namespace
}  // namespace zorvane
