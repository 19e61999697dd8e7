/*
 * Spells ABK files and the bytes expected from converting them as plain strings. Small helpers
 * each return a piece, such as a date, a word or the texts; callers join the pieces into a
 * record's data, and Record puts the type and length in front. AllTypesFile and AllTypesOutput
 * form a pair written out independently, so a changed entry in one needs the same entry changed in
 * the other.
 */
#include "abk_builder.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "format/abk.h"
#include "version.h"

namespace zorvane::testing {

// Gathers two digits into a byte, high digit first: "1E" gives 1, then 1 * 16 + 14 = 30.
std::string Hex(std::string_view pairs) {
  std::string bytes;
  int digits = 0;
  int value = 0;
  for (char c : pairs) {
    if (c == ' ' || c == '\n') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) throw std::invalid_argument("not a hex digit");
    value = value * 16 + v;
    if (++digits == 2) {
      bytes.push_back(static_cast<char>(value));
      digits = 0;
      value = 0;
    }
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  std::string out;
  char pair[4];
  for (char c : bytes) {
    // Without the cast, a byte such as 0xFF would sign-extend where char is signed and print as
    // FFFFFFFF.
    std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
    out += pair;
  }
  // Drops the blank after the last pair; pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string FileId(char filler) {
  return std::string(kFileIdSignature) +
         std::string(kFileIdLength - kFileIdSignature.size(), filler);
}

// Keeps the low 16 bits only: 0x7FFF becomes FF 7F.
std::string WordLE(int value) {
  return {static_cast<char>(value & 0xFF),
          static_cast<char>((value >> 8) & 0xFF)};
}

std::string WordBE(int value) {
  return {static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>(value & 0xFF)};
}

// The length counts the data alone, not the three bytes before it, so EndRecord is 32 00 00.
std::string Record(int type, std::string_view data) {
  return std::string(1, static_cast<char>(type)) +
         WordLE(static_cast<int>(data.size())) + std::string(data);
}

std::string EndRecord() { return Record(50, ""); }

std::string Date(int year, int month, int day) {
  return {static_cast<char>(year), static_cast<char>(month),
          static_cast<char>(day)};
}

std::string Texts(std::string_view head, std::string_view body) {
  return std::string(1, static_cast<char>(head.size())) +
         WordLE(static_cast<int>(body.size())) + std::string(head) +
         std::string(body);
}

std::string AllTypesFile() {
  using namespace std::string_literals;
  // The literals with zero bytes carry the s suffix; as plain C strings they would end at the
  // first zero.
  std::string file = FileId();
  // Type 1: option present, gate positive.
  file += Record(1, "\x01"s + Date(96, 6, 15) + WordBE(0x0A1E) + WordLE(60) +
                        "\x05"s + Texts("Lunch", "with Bob"));
  // Type 2: next Sunday on or after 1980-01-01, no option, gate positive.
  file += Record(2, "\x00\x01"s + WordBE(0x0A1E) + Date(80, 1, 1) + WordLE(60) +
                        Date(80, 12, 31) + "\x07"s +
                        Texts("Staff meeting", "Room 4"));
  // Type 3: gate zero, option present.
  file += Record(3, "\x01\x2A"s + WordBE(0x1234) + Date(100, 2, 29) +
                        WordLE(0) + Date(100, 3, 1) + "\x09"s +
                        Texts("_Marked", "line one\0line two"s));
  // Type 4: bit 9 stores 0 in its byte.
  file += Record(4, "\x00\x09\x33"s + WordBE(0x0102) + Date(88, 7, 4) +
                        WordLE(0x7FFF) + Date(89, 7, 4) + "\x00"s +
                        Texts("Anniversary", "\0starts with a break"s));
  // Type 5: bit 9 as a word.
  file += Record(5, "\x01\x09\x44"s + WordBE(0x0304) + Date(90, 1, 31) +
                        WordLE(0x8000) + Date(91, 1, 31) + "\x11"s +
                        Texts("A head of more than 27 chars", "body"));
  // Type 6: underscore mark gives status 10; second date present.
  file += Record(6, "\x02\x55"s + Date(99, 12, 31) + Date(100, 1, 1) +
                        Texts("_Holiday", "ends in a break\0"s));
  // Must stay last: a test cuts the final three bytes to get a file without its end record.
  file += EndRecord();
  return file;
}

// Days count from 1980-01-01 as 1, so 1996-06-15 is 6011, or 7B 17. A gate of 0x7FFF is kept,
// while 0 and 0x8000, negative as a signed word, turn word and gate into four FF bytes. The
// 28-character head runs into its body with no line break.
std::string AllTypesOutput() {
  return Hex("00 01 0A 7B 17 1E 0A 3C 00 05 20") + "Lunch\r\nwith Bob\r\n\r\n" +
         Hex("00 03 0E 07 00 1E 0A 3C 00 F5 06 00 6E 01 20") +
         "Staff meeting\r\nRoom 4\r\n\r\n" +
         Hex("00 04 0F FF 0F 2A FF FF FF FF 09 C5 1C C6 1C 20") +
         "Marked\r\nline one\r\nline two\r\n\r\n" +
         Hex("00 05 10 FF 0F 00 33 02 01 FF 7F F5 24 0C 91 0D 20") +
         "Anniversary\r\n\r\nstarts with a break\r\n\r\n" +
         Hex("00 04 0F 00 01 44 FF FF FF FF 11 64 0E D1 0F 20") +
         "A head of more than 27 charsbody\r\n\r\n" +
         Hex("00 01 0A 89 1C 55 0A 8A 1C 00 20") +
         "Holiday\r\nends in a break\r\n\r\n";
}

// Built during start-up, so static initialisers in other files can't rely on it; test bodies can.
const std::string kBanner =
    "\r\nABK to KESTRIN file converter program\r\n  zorvane " +
    std::string(kVersion) +
    " - Copyright (c) 2026 The zorvane authors. MIT License.\r\n\r\n\r\n";

std::string Success(const std::string& input, const std::string& output,
                    bool partial) {
  return "File: " + input + "\r\n\r\n" +
         (partial ? " * partially * " : "  successfully") +
         " converted to\r\n\r\n      " + output + "\r\n";
}

}  // namespace zorvane::testing
