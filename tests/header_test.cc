/*
 * Checks the header bytes that BuildHeader derives from a single raw record, without running a
 * conversion. Each row of one table pairs a record, assembled field by field or given as hex, with
 * the header expected for it. The rows cover types 1 to 6, type 7, which yields no header, and
 * records too short for their layout. Two rows take both record and header from the shared worked
 * records.
 */
#include "convert/header.h"

#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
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

struct HeaderCase {
  const char* name;
  // The whole record, type and length included. It holds zero bytes, so literals that contain them
  // need the s suffix, or they would end at the first zero.
  std::string record;
  // Spelled exactly as ToHex prints it, because the comparison is between texts; an empty string
  // means no header.
  const char* header;
};

// In types 1 to 5 the word after the first date is the gate. When it is zero or negative, both it
// and the big-endian word before that date come out as FF FF. With bit 0 of the flags clear, the
// option byte becomes F5 whatever the record holds.
TEST(BuildHeaderTest, PinnedHeaders) {
  // Dates become little-endian day numbers: 2000-02-29 is day 7365, 0x1CC5, stored as C5 1C.
  // Missing date fields read as -1 each, which gives day -29586 and so 6E 8C. Bit 9 has the value
  // 0x0100: type 4 keeps only its low byte, 00, while type 5 stores the word 00 01.
  const HeaderCase cases[] = {
      {"type 1, gate positive, option present", Hex(testing::kWorkedType1.abk),
       testing::kWorkedType1.header},
      {"type 1, gate zero, no option",
       Record(1, "\x00"s + Date(80, 1, 1) + WordBE(0x0A1E) + WordLE(0) +
                     "\x05"s + Texts("", "")),
       "00 01 0A 01 00 FF FF FF FF F5"},
      {"type 1, gate negative",
       Record(1, "\x00"s + Date(80, 1, 1) + WordBE(0x0A1E) + WordLE(0x8000) +
                     "\x05"s + Texts("", "")),
       "00 01 0A 01 00 FF FF FF FF F5"},
      {"type 2, the first Sunday from 1980-01-01",
       Hex(testing::kWorkedType2.abk), testing::kWorkedType2.header},
      {"type 2, FirstDate already on the weekday, option present",
       Record(2, "\x01\x03"s + WordBE(1) + Date(80, 1, 1) + WordLE(1) +
                     Date(80, 1, 2) + "\x07"s + Texts("", "")),
       "00 03 0E 07 00 01 00 01 00 07 01 00 02 00"},
      {"type 2, weekday outside 1 to 7 keeps FirstDate",
       Record(2, "\x00\x08"s + WordBE(1) + Date(80, 1, 1) + WordLE(1) +
                     Date(80, 1, 2) + "\x07"s + Texts("", "")),
       "00 03 0E 07 00 01 00 01 00 F5 01 00 02 00"},
      {"type 3, gate zero, option present, leap day",
       Record(3, "\x01\x2A"s + WordBE(0x1234) + Date(100, 2, 29) + WordLE(0) +
                     Date(100, 3, 1) + "\x09"s + Texts("", "")),
       "00 04 0F FF 0F 2A FF FF FF FF 09 C5 1C C6 1C"},
      {"type 4, bit 9 stores 0 in its byte",
       Record(4, "\x00\x09\x33"s + WordBE(0x0102) + Date(88, 7, 4) +
                     WordLE(0x7FFF) + Date(89, 7, 4) + "\x00"s + Texts("", "")),
       "00 05 10 FF 0F 00 33 02 01 FF 7F F5 24 0C 91 0D"},
      {"type 4, bit 8",
       Record(4, "\x01\x08\x33"s + WordBE(0x0102) + Date(88, 7, 4) + WordLE(1) +
                     Date(89, 7, 4) + "\x06"s + Texts("", "")),
       "00 05 10 FF 0F 80 33 02 01 01 00 06 24 0C 91 0D"},
      {"type 5, bit 9 as a word, gate negative",
       Record(5, "\x01\x09\x44"s + WordBE(0x0304) + Date(90, 1, 31) +
                     WordLE(0x8000) + Date(91, 1, 31) + "\x11"s +
                     Texts("", "")),
       "00 04 0F 00 01 44 FF FF FF FF 11 64 0E D1 0F"},
      {"type 5, bit 16",
       Record(5, "\x00\x10\x44"s + WordBE(0x0304) + Date(90, 1, 31) +
                     WordLE(2) + Date(91, 1, 31) + "\x11"s + Texts("", "")),
       "00 04 0F 00 80 44 04 03 02 00 F5 64 0E D1 0F"},
      {"type 6, marked head gives 10 whatever the flags, second date",
       Record(6, "\x03\x55"s + Date(99, 12, 31) + Date(100, 1, 1) +
                     Texts("_Holiday", "")),
       "00 01 0A 89 1C 55 0A 8A 1C 00"},
      {"type 6, option flag gives 11, no second date",
       Record(6, "\x01\x55"s + Date(99, 12, 31) + Date(100, 1, 1) +
                     Texts("Holiday", "")),
       "00 01 0A 89 1C 55 0B 00 00 00"},
      {"type 6, an empty head: the body's first byte, at 15, is the mark",
       Record(6, "\x00\x55"s + Date(99, 12, 31) + Date(100, 1, 1) +
                     Texts("", "_x")),
       "00 01 0A 89 1C 55 0A 00 00 00"},
      {"type 6, no flags gives 9",
       Record(6, "\x00\x55"s + Date(99, 12, 31) + Date(100, 1, 1) +
                     Texts("Holiday", "")),
       "00 01 0A 89 1C 55 09 00 00 00"},
      {"type 1 shorter than its layout: fields read as -1", Hex("01 01 00 01"),
       "00 01 0A 6E 8C FF FF FF FF FF"},
      {"type 6 with no data: Flags -1 sets both bits", Hex("06 00 00"),
       "00 01 0A 6E 8C FF 0B 6E 8C 00"},
      {"type 4 with no data", Hex("04 00 00"),
       "00 05 10 FF 0F 01 FF FF FF FF FF FF 6E 8C 6E 8C"},
      {"type 7 has no header", Record(7, ""), ""},
  };
  for (const HeaderCase& c : cases) {
    // The case name identifies the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(ToHex(BuildHeader(c.record)), c.header) << c.name;
  }
}

}  // namespace
}  // namespace zorvane
