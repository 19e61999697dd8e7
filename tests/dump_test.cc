/*
 * Runs the dump command against MemoryOs, an in-memory system, and compares exit status, console
 * text and error text with expected strings. Dump() builds Services over a prepared MemoryOs,
 * calls RunDump and gathers the results; two index tests also call IndexListing and ListRowsFrom,
 * with ToldPlaces collecting what the index reports. Several failure tests first make a clean run
 * to count its reads or writes, then repeat it in fresh systems with one of those calls failing.
 * Expected offsets rest on the exact sizes of the records that AllTypesFile and AllTypesOutput
 * build, so changing those shifts many strings here.
 */
#include "dump/dump.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>

#include "abk_builder.h"
#include "format/abk.h"
#include "memory_os.h"
#include "program.h"
#include "version.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using Call = MemoryOs::Call;
using testing::AllTypesFile;
using testing::AllTypesOutput;
using testing::Date;
using testing::FileId;
using testing::Hex;
using testing::ReadSample;
using testing::Record;
using testing::Texts;
using testing::WordBE;
using testing::WordLE;

// What one run left behind. The two texts stay apart because damage inside a file belongs in the
// listing, while an unreadable file or a wrong argument belongs in the errors.
struct DumpResult {
  int status;
  std::string out;
  std::string errors;
};

// A small read_block or buffer_size makes records and characters straddle reads and writes. The
// handle and signal checks run on every call, so each test also checks that its path, failing or
// not, closes its files and restores the trap.
DumpResult Dump(MemoryOs& os, const std::vector<std::string>& arguments,
                size_t read_block = kDumpReadBlock,
                size_t buffer_size = Services::kDefaultBufferSize) {
  Services services(os, {}, buffer_size);
  int status = RunDump(services, arguments, read_block);
  EXPECT_EQ(os.OpenHandles(), 0);
  EXPECT_FALSE(os.SignalsIgnored());  // the trap is restored
  // The console is taken while services is still alive, since locals are destroyed after the
  // return value is built. RunDump must therefore have written its last bytes itself; text that
  // left only with a destructor would be missing here.
  return {status, os.Console(), os.Errors()};
}

// All six types, an unknown type, and a tail cut in the middle of a record.
std::string DamagedFile() {
  std::string file = AllTypesFile();
  // The end record is three bytes, a type and two length bytes with no data, so the six entries
  // now stop at offset 262. The unknown record takes four bytes from there, and the cut one starts
  // at 266 with its three frame bytes and three of its six data bytes.
  file.resize(file.size() - 3);  // no end record
  return file + Record(77, "x") + Record(1, "abcdef").substr(0, 6);
}

// A type 1 entry with `head` and `body`.
std::string TextEntry(std::string_view head, std::string_view body) {
  // Nine bytes come before the texts: flags 1, the date 1996-06-15 (the year byte counts from
  // 1900), the swapped word, gate 60 and option 5. They are the values that the first entry of the
  // full listing shows.
  return Record(1, "\x01"s + Date(96, 6, 15) + WordBE(0x0A1E) + WordLE(60) +
                       "\x05" + Texts(head, body));
}

// A KESTRIN record of kind 1 with `text` after its header.
std::string KestrinRecord(std::string_view text) {
  // Eleven bytes: a zero lead byte, kind 1, header length 0x0A, day 1, bytes that list as swapped,
  // gate and option none, and the space that follows the ten header bytes. No line breaks are
  // added, so a text that does not end in CR LF CR LF makes a damaged record.
  return Hex("00 01 0A 01 00 FF FF FF FF F5 20") + std::string(text);
}

bool CanConvertFrom(const char* name) {
  // iconv_open reports failure as -1 cast to iconv_t, not as null. Which conversions exist depends
  // on the system, so tests ask here before they rely on one.
  iconv_t converter = iconv_open("UTF-8", name);
  if (reinterpret_cast<intptr_t>(converter) == -1) return false;
  iconv_close(converter);
  return true;
}

// The first line of `out` that starts with `prefix`, or "" when none does.
std::string LineStartingWith(const std::string& out,
                             const std::string& prefix) {
  // Each step moves to the start of the next line, so a prefix in the middle of a line is not
  // matched.
  for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
    if (out.compare(at, prefix.size(), prefix) == 0) {
      return out.substr(at, out.find('\n', at) - at + 1);
    }
    // Without this, a last line with no line feed would make find return npos, npos + 1 would wrap
    // to 0, and the search would start over without end.
    if (out.find('\n', at) == std::string::npos) break;
  }
  return "";
}

TEST(DumpTest, ListsEveryAbkRecordAndTheDamagedTail) {
  MemoryOs os;
  os.AddFile("a.abk", DamagedFile());
  DumpResult result = Dump(os, {"a.abk"});
  EXPECT_EQ(result.status, kDumpDamaged);
  EXPECT_EQ(result.errors, "");
  // Each offset is the one before plus three frame bytes and data_length: 12 + 3 + 25 = 40, 40 + 3
  // + 35 = 78, and so on to 262. Day 1 is 1980-01-01, so 1980-12-31, in a leap year, is day 366.
  // bit_value is the bit that bit_number picks, counted from 1: 9 gives 1 << 8 = 0x0100. A break
  // inside a text shows as \0.
  EXPECT_EQ(
      result.out,
      "== a.abk: ABK file\n"
      "@12 record=entry type=1 data_length=25 flags=1 flag_names=option "
      "first_date=1996-06-15(day 6011, Saturday) swapped=0x0A1E gate=60 "
      "option=5 head=\"Lunch\" body=\"with Bob\"\n"
      "@40 record=entry type=2 data_length=35 flags=0 flag_names=none "
      "weekday=1 weekday_name=Sunday first_date=1980-01-01(day 1, Tuesday) "
      "second_date=1980-12-31(day 366, Wednesday) swapped=0x0A1E gate=60 "
      "option=7 head=\"Staff meeting\" body=\"Room 4\"\n"
      "@78 record=entry type=3 data_length=40 flags=1 flag_names=option "
      "param=42 first_date=2000-02-29(day 7365, Tuesday) "
      "second_date=2000-03-01(day 7366, Wednesday) swapped=0x1234 gate=0 "
      "option=9 head=\"_Marked\" body=\"line one\\0line two\"\n"
      "@121 record=entry type=4 data_length=48 flags=0 flag_names=none "
      "bit_number=9 bit_value=0x0100 param=51 first_date=1988-07-04(day 3108, "
      "Monday) second_date=1989-07-04(day 3473, Tuesday) swapped=0x0102 "
      "gate=32767 option=0 head=\"Anniversary\" body=\"\\0starts with a "
      "break\"\n"
      "@172 record=entry type=5 data_length=49 flags=1 flag_names=option "
      "bit_number=9 bit_value=0x0100 param=68 first_date=1990-01-31(day 3684, "
      "Wednesday) second_date=1991-01-31(day 4049, Thursday) swapped=0x0304 "
      "gate=-32768 option=17 head=\"A head of more than 27 chars\" "
      "body=\"body\"\n"
      "@224 record=entry type=6 data_length=35 flags=2 flag_names=second-date "
      "param=85 first_date=1999-12-31(day 7305, Friday) "
      "second_date=2000-01-01(day 7306, Saturday) head=\"_Holiday\" "
      "body=\"ends in a break\\0\"\n"
      "@262 record=unknown type=77 data_length=1\n"
      "@266 record=cut-short type=1 data_length=6 present=3 DAMAGED: the "
      "record runs past the end of the file\n");
}

TEST(DumpTest, JsonLinesCarryTheSameFields) {
  MemoryOs os;
  os.AddFile("a.abk", DamagedFile());
  DumpResult result = Dump(os, {"--json", "a.abk"});
  EXPECT_EQ(result.status, kDumpDamaged);
  // Words that the text form shows in hex are decimal numbers here: 0x0A1E is 2590 and 0x0100 is
  // 256. A date becomes an object, flag names an array that is empty where the text says none, and
  // damage an array of messages. The backslash of a break's \0 is escaped once more for JSON,
  // which gives \\0.
  EXPECT_EQ(
      result.out,
      "{\"record\":\"file\",\"file\":\"a.abk\",\"format\":\"abk\"}\n"
      "{\"file\":\"a.abk\",\"offset\":12,\"record\":\"entry\",\"type\":1,"
      "\"data_length\":25,\"flags\":1,\"flag_names\":[\"option\"],"
      "\"first_date\":{\"day\":6011,\"date\":\"1996-06-15\",\"weekday\":"
      "\"Saturday\"},\"swapped\":2590,\"gate\":60,\"option\":5,\"head\":"
      "\"Lunch\",\"body\":\"with Bob\"}\n"
      "{\"file\":\"a.abk\",\"offset\":40,\"record\":\"entry\",\"type\":2,"
      "\"data_length\":35,\"flags\":0,\"flag_names\":[],\"weekday\":1,"
      "\"weekday_name\":\"Sunday\",\"first_date\":{\"day\":1,\"date\":\"1980-"
      "01-01\",\"weekday\":\"Tuesday\"},\"second_date\":{\"day\":366,\"date\":"
      "\"1980-12-31\",\"weekday\":\"Wednesday\"},\"swapped\":2590,\"gate\":60,"
      "\"option\":7,\"head\":\"Staff meeting\",\"body\":\"Room 4\"}\n"
      "{\"file\":\"a.abk\",\"offset\":78,\"record\":\"entry\",\"type\":3,"
      "\"data_length\":40,\"flags\":1,\"flag_names\":[\"option\"],\"param\":42,"
      "\"first_date\":{\"day\":7365,\"date\":\"2000-02-29\",\"weekday\":"
      "\"Tuesday\"},\"second_date\":{\"day\":7366,\"date\":\"2000-03-01\","
      "\"weekday\":\"Wednesday\"},\"swapped\":4660,\"gate\":0,\"option\":9,"
      "\"head\":\"_Marked\",\"body\":\"line one\\\\0line two\"}\n"
      "{\"file\":\"a.abk\",\"offset\":121,\"record\":\"entry\",\"type\":4,"
      "\"data_length\":48,\"flags\":0,\"flag_names\":[],\"bit_number\":9,"
      "\"bit_value\":256,\"param\":51,\"first_date\":{\"day\":3108,\"date\":"
      "\"1988-07-04\",\"weekday\":\"Monday\"},\"second_date\":{\"day\":3473,"
      "\"date\":\"1989-07-04\",\"weekday\":\"Tuesday\"},\"swapped\":258,"
      "\"gate\":32767,\"option\":0,\"head\":\"Anniversary\",\"body\":"
      "\"\\\\0starts with a break\"}\n"
      "{\"file\":\"a.abk\",\"offset\":172,\"record\":\"entry\",\"type\":5,"
      "\"data_length\":49,\"flags\":1,\"flag_names\":[\"option\"],"
      "\"bit_number\":9,\"bit_value\":256,\"param\":68,\"first_date\":{\"day\":"
      "3684,\"date\":\"1990-01-31\",\"weekday\":\"Wednesday\"},\"second_date\":"
      "{\"day\":4049,\"date\":\"1991-01-31\",\"weekday\":\"Thursday\"},"
      "\"swapped\":772,\"gate\":-32768,\"option\":17,\"head\":\"A head of more "
      "than 27 chars\",\"body\":\"body\"}\n"
      "{\"file\":\"a.abk\",\"offset\":224,\"record\":\"entry\",\"type\":6,"
      "\"data_length\":35,\"flags\":2,\"flag_names\":[\"second-date\"],"
      "\"param\":85,\"first_date\":{\"day\":7305,\"date\":\"1999-12-31\","
      "\"weekday\":\"Friday\"},\"second_date\":{\"day\":7306,\"date\":\"2000-"
      "01-01\",\"weekday\":\"Saturday\"},\"head\":\"_Holiday\",\"body\":\"ends "
      "in a break\\\\0\"}\n"
      "{\"file\":\"a.abk\",\"offset\":262,\"record\":\"unknown\",\"type\":77,"
      "\"data_length\":1}\n"
      "{\"file\":\"a.abk\",\"offset\":266,\"record\":\"cut-short\",\"type\":1,"
      "\"data_length\":6,\"present\":3,\"damage\":[\"the record runs past the "
      "end of the file\"]}\n");
}

TEST(DumpTest, ListsTheConvertersOutput) {
  MemoryOs os;
  os.AddFile("a.KTN", AllTypesOutput());
  DumpResult result = Dump(os, {"a.KTN"});
  EXPECT_EQ(result.status, kDumpClean);
  // A KESTRIN file needs no end record, so stopping right after the last CR LF CR LF is clean. A
  // record is its header, one space and its text: 10 + 1 + 19 = 30 puts the second at @30, and 14
  // + 1 + 25 = 40 more puts the third at @70. Compared with the ABK listing, inner breaks have
  // become CR LF and the leading underscore of a head is gone.
  EXPECT_EQ(result.out,
            "== a.KTN: KESTRIN file\n"
            "@0 record=kestrin kind=1 header_length=10 form=dated "
            "first_date=1996-06-15(day 6011, Saturday) swapped=0x0A1E gate=60 "
            "option=5 text=\"Lunch\\r\\nwith Bob\\r\\n\\r\\n\"\n"
            "@30 record=kestrin kind=3 header_length=14 word=7 swapped=0x0A1E "
            "gate=60 option=none first_date=1980-01-06(day 6, Sunday) "
            "second_date=1980-12-31(day 366, Wednesday) text=\"Staff "
            "meeting\\r\\nRoom 4\\r\\n\\r\\n\"\n"
            "@70 record=kestrin kind=4 header_length=15 mask=0x0FFF param=42 "
            "swapped=none gate=none option=9 first_date=2000-02-29(day 7365, "
            "Tuesday) second_date=2000-03-01(day 7366, Wednesday) "
            "text=\"Marked\\r\\nline one\\r\\nline two\\r\\n\\r\\n\"\n"
            "@116 record=kestrin kind=5 header_length=16 mask=0x0FFF "
            "bit_byte=0x0000 param=51 swapped=0x0102 gate=32767 option=none "
            "first_date=1988-07-04(day 3108, Monday) "
            "second_date=1989-07-04(day 3473, Tuesday) "
            "text=\"Anniversary\\r\\n\\r\\nstarts with a break\\r\\n\\r\\n\"\n"
            "@171 record=kestrin kind=4 header_length=15 mask=0x0100 param=68 "
            "swapped=none gate=none option=17 first_date=1990-01-31(day 3684, "
            "Wednesday) second_date=1991-01-31(day 4049, Thursday) text=\"A "
            "head of more than 27 charsbody\\r\\n\\r\\n\"\n"
            "@223 record=kestrin kind=1 header_length=10 form=span "
            "first_date=1999-12-31(day 7305, Friday) param=85 status=10 "
            "status_name=marked second_date=2000-01-01(day 7306, Saturday) "
            "text=\"Holiday\\r\\nends in a break\\r\\n\\r\\n\"\n");
}

TEST(DumpTest, ReportsDamageWhereItIs) {
  const std::string good = KestrinRecord("A\r\n\r\n");
  // Damage must not hide what comes after it. A wrong header length at @16 skips ahead to the next
  // record at 16 + 15 = 31. A header without its space, followed at once by another record, gives
  // an empty text, and that record is listed whole at 16 + 10 = 26.
  struct Case {
    const char* name;
    std::string file;
    std::string lines;  // the lines that report it, from the first record on
  };
  // In the second case the year byte 255 means 2155-12-31, which is day 64284 when each fourth
  // year, 2100 included, is a leap year. As a signed 16-bit number that is 64284 - 65536 = -1252,
  // or 1976-07-27. Date(0, 1, 0) is day 0 of January 1900 and so lists as the day before the
  // first, 1899-12-31. Where a KESTRIN case begins with good, its 16 bytes put the record under
  // test at @16.
  const Case cases[] = {
      {"an entry shorter than its layout: no placeholder for what is not there",
       FileId() + Hex("01 01 00 01") + testing::EndRecord(),
       "@12 record=entry type=1 data_length=1 flags=1 flag_names=option "
       "first_date=missing swapped=missing gate=missing option=missing "
       "head=missing body=missing DAMAGED: fields lie beyond the record's "
       "end\n"
       "@16 record=end type=50 data_length=0\n"},
      {"an entry whose body length is cut off",
       FileId() +
           Record(2, "\x00\x09"s + WordBE(1) + Date(0, 1, 0) + WordLE(5) +
                         Date(255, 12, 31) + "\x07\x00\x01"s) +
           testing::EndRecord(),
       // The year byte 255 gives a day number that wraps to 1976, as the
       // converter stores it; 1900 counts as a leap year in this calendar.
       "@12 record=entry type=2 data_length=15 flags=0 flag_names=none "
       "weekday=9 weekday_name=none first_date=1899-12-31(day -29220, "
       "Saturday) second_date=1976-07-27(day -1252, Tuesday) swapped=0x0001 "
       "gate=5 option=7 head=\"\" body=missing DAMAGED: fields lie beyond "
       "the record's end\n"
       "@30 record=end type=50 data_length=0\n"},
      {"texts that run past the record's end",
       FileId() +
           Record(1, "\x00"s + Date(80, 1, 1) + WordBE(0) + WordLE(0) +
                         "\x00\x05\x09\x00"s + "ab") +
           testing::EndRecord(),
       "@12 record=entry type=1 data_length=14 flags=0 flag_names=none "
       "first_date=1980-01-01(day 1, Tuesday) swapped=0x0000 gate=0 option=0 "
       "head=\"ab\" body=\"\" DAMAGED: texts run past the record's end\n"},
      {"no end record", FileId(),
       "@12 record=missing-end DAMAGED: the file ends without an end "
       "record\n"},
      {"a frame cut short", FileId() + "\x01\x05"s,
       "@12 record=missing-end DAMAGED: a record's frame is cut short\n"},
      {"a file-ID block cut short", std::string(kFileIdSignature) + "\x00"s,
       "@0 record=file-id DAMAGED: the file-ID block is cut short\n"},
      {"a KESTRIN header length that does not match its kind: the listing "
       "resumes at the next record",
       good + Hex("00 03 0A 00 00 00 00 00 00 00 20 0D 0A 0D 0A") + good,
       "@16 record=kestrin kind=3 header_length=10 DAMAGED: header length "
       "does not match its kind\n"
       "@31 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"A\\r\\n\\r\\n\"\n"},
      {"a KESTRIN record of an unknown kind, then zeros",
       good + Hex("00 07 0A 00 00 00"),
       "@16 record=kestrin kind=7 header_length=10 DAMAGED: unknown kind\n"},
      {"a KESTRIN text without its line breaks", good + KestrinRecord("A"),
       "@16 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"A\" DAMAGED: the text does not end in CR LF CR "
       "LF\n"},
      {"a KESTRIN header without its space",
       Hex("00 01 0A 01 00 FF FF FF FF F5 41 0D 0A 0D 0A"),
       "@0 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"\\r\\n\\r\\n\" DAMAGED: no space after the "
       "header\n"},
      {"a KESTRIN header followed at once by the next record, which is "
       "listed whole",
       good + Hex("00 01 0A 01 00 FF FF FF FF F5") + good,
       "@16 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"\" DAMAGED: no space after the header; DAMAGED: "
       "the text does not end in CR LF CR LF\n"
       "@26 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"A\\r\\n\\r\\n\"\n"},
      {"a KESTRIN header cut by the end of the file", good + Hex("00 05 10 01"),
       "@16 record=kestrin kind=5 header_length=16 DAMAGED: the record runs "
       "past the end of the file\n"},
      {"a KESTRIN record whose kind is cut off", good + Hex("00"),
       "@16 record=kestrin kind=missing header_length=missing DAMAGED: the "
       "record runs past the end of the file\n"},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("f", c.file);
    DumpResult result = Dump(os, {"f"});
    EXPECT_EQ(result.status, kDumpDamaged) << c.name;
    EXPECT_EQ(result.errors, "") << c.name;  // damage is listed, not an error
    // Starts the search behind the heading line.
    size_t first = result.out.find('\n') + 1;
    // The search key is the first word of the expected lines, such as @16. Comparing only as many
    // bytes as lines has checks that part exactly and ignores the rest, so a case need not spell
    // out the records after the damage.
    size_t at = result.out.find(c.lines.substr(0, c.lines.find(' ')), first);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << result.out;
    EXPECT_EQ(result.out.substr(at, c.lines.size()), c.lines) << c.name;
  }
}

// `arguments` as a C++ list, with control bytes escaped, to label failures.
std::string ArgumentList(const std::vector<std::string>& arguments) {
  std::string list = "{";
  for (const std::string& argument : arguments) {
    // The list starts as a lone brace, so a longer one already holds an argument and needs a
    // comma.
    if (list.size() > 1) list += ", ";
    list += '"';
    for (char byte : argument) {
      // char may be signed. Without the cast a byte such as 0x9B would be negative, and snprintf
      // would print it as FFFFFF9B.
      auto value = static_cast<unsigned char>(byte);
      if (value < 0x20 || value >= 0x7F) {
        // A backslash, an x, two hex digits and the closing null fill exactly five bytes; value is
        // at most 0xFF, so two digits are enough.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
        list += escaped;
      } else {
        list += byte;
      }
    }
    list += '"';
  }
  return list + "}";
}

TEST(DumpTest, ExitStatuses) {
  // Every run lists the same files, each in a system of its own.
  auto dump = [](const std::vector<std::string>& arguments) {
    MemoryOs os;
    // Bytes after the end record are listed but do not count as damage, so this file still gives
    // kDumpClean.
    os.AddFile("good.abk", AllTypesFile() + "tail");
    os.AddFile("good.KTN", AllTypesOutput());
    os.AddFile("empty.KTN", "");
    os.AddFile("text.txt", "hello");
    os.AddFile("bad.abk", DamagedFile());
    return Dump(os, arguments);
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string errors;
  };
  // For -h and --help this text is the output and the errors stay empty. For a wrong command line
  // it goes to the errors, after a line that names the mistake, or alone when there are no
  // arguments at all.
  const std::string usage =
      "usage: zorvane-dump [--json] [--encoding NAME | --encoding=NAME] [--] "
      "FILE...\n"
      "       zorvane-dump -h | --help | --version\n"
      "Lists the records of ABK and KESTRIN files, one line each (--json: "
      "one\n"
      "JSON object each), with every field decoded; FILE - is standard "
      "input,\n"
      "and -- ends the options, for a FILE whose name starts with -.\n"
      "--encoding shows entry texts decoded from the character set NAME.\n"
      "-h and --help print this, --version the program's version.\n"
      "Exit status: 0 when every file was read whole and undamaged, 1 when\n"
      "something was damaged, 2 for a usage error, a file that cannot be "
      "read\n"
      "or is neither format, or a listing that cannot be written.\n";
  // The worst result of all files decides: a damaged file beside a good one gives kDumpDamaged,
  // and a missing one gives kDumpTrouble even beside a damaged one. A character set name that is
  // absent or empty is refused, whether it follows the equals sign or is the next word. The ESC
  // byte of an unknown name appears as \x1B in the message. After -- the word --json is a file
  // name.
  const Case cases[] = {
      {{"good.abk", "good.KTN", "empty.KTN"}, kDumpClean, ""},
      {{"good.abk", "bad.abk"}, kDumpDamaged, ""},
      {{"bad.abk", "missing"},
       kDumpTrouble,
       "zorvane-dump: missing: cannot open: No such file or directory\n"},
      {{"text.txt"},
       kDumpTrouble,
       "zorvane-dump: text.txt: neither an ABK nor a KESTRIN file\n"},
      {{}, kDumpTrouble, usage},
      {{"--frobnicate", "good.abk"},
       kDumpTrouble,
       "zorvane-dump: unknown option --frobnicate\n" + usage},
      {{"--encoding"},
       kDumpTrouble,
       "zorvane-dump: --encoding needs a character set's name\n" + usage},
      {{"--encoding=", "good.abk"},
       kDumpTrouble,
       "zorvane-dump: --encoding needs a character set's name\n" + usage},
      {{"--encoding", "", "good.abk"},
       kDumpTrouble,
       "zorvane-dump: --encoding needs a character set's name\n" + usage},
      {{"--encoding", "NO-SUCH-SET\x1b[2J", "good.abk"},
       kDumpTrouble,
       "zorvane-dump: --encoding NO-SUCH-SET\\x1B[2J: not a character set "
       "this system can convert\n"},
      {{"--help"}, kDumpClean, ""},
      {{"-h"}, kDumpClean, ""},
      {{"--version"}, kDumpClean, ""},
      {{"--", "--json"},
       kDumpTrouble,
       "zorvane-dump: --json: cannot open: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so a failure is labelled with the arguments themselves.
    SCOPED_TRACE(ArgumentList(c.arguments));
    DumpResult result = dump(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.errors, c.errors);
  }
  EXPECT_EQ(dump({"--help"}).out, usage);
  EXPECT_EQ(dump({"-h"}).out, usage);
  EXPECT_EQ(dump({"--version"}).out,
            "zorvane-dump " + std::string(kVersion) + "\n");
  DumpResult trailing = dump({"good.abk", "empty.KTN"});
  // AllTypesFile is 265 bytes long, its end record at 262 plus three bytes, so the four bytes of
  // "tail" start at @265. An empty file gets a heading and nothing else.
  EXPECT_NE(trailing.out.find("@265 record=after-end bytes=4\n"
                              "== empty.KTN: empty file\n"),
            std::string::npos)
      << trailing.out;
}

TEST(DumpTest, MemoryRunningOutEndsOneFilesListingWithAVerdict) {
  // A first file of several reads, so that the memory runs out at its
  // start, in its middle and at its end: many records, or one whose text
  // is read in pieces as its line is listed.
  std::string records_file = FileId();
  // 256 KiB against a block of 64 KiB takes at least four reads. Each turn adds bytes 12 to 261 of
  // AllTypesFile, the six entries without the file-ID block and the end record, so the result is
  // still one well-formed file.
  while (records_file.size() < (size_t{1} << 18)) {
    records_file += AllTypesFile().substr(12, 250);
  }
  const std::string many = records_file + testing::EndRecord();
  const std::string records = AllTypesOutput();
  // The search starts at 1 because offset 0 holds the first record's own zero lead byte.
  size_t text_end = records.find('\0', 1) - 4;  // before its CR LF CR LF
  const std::string long_text = records.substr(0, text_end) +
                                std::string(size_t{1} << 18, 'x') +
                                records.substr(text_end);
  constexpr size_t kBlock = size_t{1} << 16;
  for (const std::string* big : {&many, &long_text}) {
    for (bool json : {false, true}) {
      std::vector<std::string> arguments;
      if (json) arguments.push_back("--json");
      // Lists one file alone in a system of its own and counts its reads. The first file's count
      // sets how many failures to try; the second file's listing is what must follow each of them
      // unchanged.
      auto listing_of = [&](const std::string& name, const std::string& file,
                            int* reads) {
        MemoryOs os;
        os.AddFile(name, file);
        os.SetCallHook([reads](Call call) {
          if (call == Call::kRead) ++*reads;
        });
        std::vector<std::string> alone = arguments;
        alone.push_back(name);
        return Dump(os, alone, kBlock).out;
      };
      int first_reads = 0;
      int unused = 0;
      // The name a.abk is used for both inputs, though the long text is a KESTRIN file: the format
      // is found from the bytes, not from the name.
      const std::string first = listing_of("a.abk", *big, &first_reads);
      const std::string second = listing_of("b.KTN", AllTypesOutput(), &unused);
      // Fewer reads would leave no start, middle and end to fail separately.
      ASSERT_GE(first_reads, 3);
      arguments.insert(arguments.end(), {"a.abk", "b.KTN"});
      // A line that memory ran out in the middle of ends as a record that
      // could not be read whole: its fields so far, its text closed.
      const std::string cut =
          json ? "\",\"damage\":[\"the rest of the file could not be "
                 "read\"]}\n"
               : "\" DAMAGED: the rest of the file could not be read\n";
      int cut_lines = 0;
      // Each failure gets a new system, so no count or output carries over from the run before.
      for (int failing = 1; failing <= first_reads; ++failing) {
        MemoryOs os;
        os.AddFile("a.abk", *big);
        os.AddFile("b.KTN", AllTypesOutput());
        int reads = 0;
        os.SetCallHook([&](Call call) {
          // reads counts over both files, but failing is at most first_reads, so the exception
          // falls while the first file is read. The run must turn std::bad_alloc into the usual
          // message for an unreadable file and go on to the second.
          if (call == Call::kRead && ++reads == failing) {
            throw std::bad_alloc();
          }
        });
        DumpResult result = Dump(os, arguments, kBlock);
        SCOPED_TRACE("read " + std::to_string(failing) + (json ? " json" : "") +
                     (big == &many ? " many records" : " a long text"));
        EXPECT_EQ(result.status, kDumpTrouble);
        EXPECT_EQ(result.errors,
                  "zorvane-dump: a.abk: cannot be read: Cannot allocate "
                  "memory\n");
        // The first file's lines up to the failure, whole, then the
        // second's.
        ASSERT_TRUE(result.out.ends_with(second));
        std::string before =
            result.out.substr(0, result.out.size() - second.size());
        EXPECT_TRUE(before.empty() || before.ends_with("\n"));
        // The last read delivers nothing, only finds the end: when it
        // fails, the lines before it are all listed.
        if (failing < first_reads) {
          EXPECT_LT(before.size(), first.size());
        }
        // When the failure fell between lines, before is a plain prefix of the full listing. When
        // it fell inside a text, the line was closed with the note in cut; with that note taken
        // off, the rest must again be a prefix.
        if (!first.starts_with(before)) {
          ASSERT_TRUE(before.ends_with(cut)) << before.substr(0, 200);
          EXPECT_TRUE(
              first.starts_with(before.substr(0, before.size() - cut.size())));
          ++cut_lines;
        }
      }
      // The long text's reads run out of memory in its middle.
      if (big == &long_text) {
        EXPECT_GT(cut_lines, 0);
      }
    }
  }
}

TEST(DumpTest, NeverCutsLinesOnATerminal) {
  MemoryOs os;
  os.SetTerminal(true);
  os.SetTerminalWidth(40);
  os.AddFile("a.abk", AllTypesFile());
  DumpResult result = Dump(os, {"a.abk"});
  // The first entry's line is far longer than the 40 columns set above and must come out whole.
  // The line feeds at both ends of the searched text show that it is one line, not wrapped either.
  EXPECT_NE(result.out.find("\n@12 record=entry type=1 data_length=25 flags=1 "
                            "flag_names=option first_date=1996-06-15(day "
                            "6011, Saturday) swapped=0x0A1E gate=60 option=5 "
                            "head=\"Lunch\" body=\"with Bob\"\n"),
            std::string::npos)
      << result.out;
}

TEST(DumpTest, ATerminalGetsEachLineAsItEndsAndAPipeLargePieces) {
  std::string file = FileId();
  // It takes 525 copies to reach 128 KiB, as 12 + 525 * 250 = 131262. With six lines each, the
  // heading and the end record that makes 3152 lines, enough for several pieces of 64 KiB.
  while (file.size() < (size_t{1} << 17))
    file += AllTypesFile().substr(12, 250);
  file += testing::EndRecord();
  // A dumb terminal takes no control sequences, but a person reads it all
  // the same.
  enum Output { kPipe, kTerminal, kDumbTerminal };
  for (Output output : {kPipe, kTerminal, kDumbTerminal}) {
    const bool terminal = output != kPipe;
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(output == kPipe       ? "pipe"
                               : output == kTerminal ? "terminal"
                                                     : "dumb terminal") +
                   (json ? ", JSON" : ", text"));
      MemoryOs os;
      os.SetTerminal(terminal, /*dumb=*/output == kDumbTerminal);
      os.AddFile("a.abk", file);
      // What the console held before each write: where each piece began.
      std::vector<size_t> starts;
      os.SetCallHook([&](Call call) {
        if (call == Call::kConsoleWrite) starts.push_back(os.Console().size());
      });
      std::vector<std::string> arguments = {"a.abk"};
      if (json) arguments.insert(arguments.begin(), "--json");
      DumpResult result = Dump(os, arguments, 4096);
      ASSERT_EQ(result.status, kDumpClean);
      const std::string& out = result.out;
      ASSERT_FALSE(starts.empty());
      EXPECT_EQ(starts[0], 0u);
      // With the total length as the last element, piece i runs from starts[i] to starts[i + 1],
      // and the number of writes is starts.size() - 1.
      starts.push_back(out.size());
      size_t lines = std::count(out.begin(), out.end(), '\n');
      if (terminal) {
        // One write per line, each line whole.
        ASSERT_EQ(starts.size() - 1, lines);
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
          // The first line feed after a piece's start must be the piece's last byte, so the piece
          // holds exactly one line.
          ASSERT_EQ(out.find('\n', starts[i]) + 1, starts[i + 1]) << i;
        }
      } else {
        // Pieces of 64 KiB or more, each ending a line; the last as it is.
        ASSERT_GT(starts.size(), 2u);
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
          // The last piece is whatever was left over, so the minimum size applies only to the
          // pieces before it.
          if (i + 2 < starts.size()) {
            EXPECT_GE(starts[i + 1] - starts[i], size_t{1} << 16) << i;
          }
          EXPECT_EQ(out[starts[i + 1] - 1], '\n') << i;
        }
      }
    }
  }
}

TEST(DumpTest, FormatRecognition) {
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::string out;  // the listing's start
    std::string errors;
  };
  const std::string neither =
      "zorvane-dump: f: neither an ABK nor a KESTRIN file\n";
  const std::string zero_header_abk =
      std::string(12, '\0') + AllTypesFile().substr(12);
  // An ABK file is known by its whole signature: four bytes of it do not do, and a zeroed file-ID
  // block hides even good records. A KESTRIN file is known by a zero, a known kind and the header
  // length of that kind: 00 04 0F is accepted, since kind 4 has 15, but 00 03 0A is not, since
  // kind 3 has 14. Once a format is recognised, a fault further on is damage and no longer
  // trouble. The slices of AllTypesOutput cut out single records, such as bytes 30 to 69 for kind
  // 3.
  const Case cases[] = {
      {"empty", "", kDumpClean, "== f: empty file\n", ""},
      {"zeros", std::string(100000, '\0'), kDumpTrouble, "", neither},
      {"an ABK file whose file-ID block is zeros", zero_header_abk,
       kDumpTrouble, "", neither},
      {"garbage", "hello, world\n", kDumpTrouble, "", neither},
      {"one byte", "\xFF", kDumpTrouble, "", neither},
      {"four bytes of the signature",
       std::string(kFileIdSignature.substr(0, 4)), kDumpTrouble, "", neither},
      {"the signature", std::string(kFileIdSignature), kDumpDamaged,
       "== f: ABK file\n@0 record=file-id", ""},
      {"the signature and any seven bytes",
       FileId('\x1b') + testing::EndRecord(), kDumpClean,
       "== f: ABK file\n@12 record=end type=50 data_length=0\n", ""},
      {"kind 1", KestrinRecord("x\r\n\r\n"), kDumpClean,
       "== f: KESTRIN file\n@0 record=kestrin kind=1 header_length=10", ""},
      {"kind 3", AllTypesOutput().substr(30, 40), kDumpClean,
       "== f: KESTRIN file\n@0 record=kestrin kind=3 header_length=14", ""},
      {"kind 4", AllTypesOutput().substr(70, 46), kDumpClean,
       "== f: KESTRIN file\n@0 record=kestrin kind=4 header_length=15", ""},
      {"kind 5", AllTypesOutput().substr(116, 55), kDumpClean,
       "== f: KESTRIN file\n@0 record=kestrin kind=5 header_length=16", ""},
      {"a kind with another kind's header length", Hex("00 03 0A 00"),
       kDumpTrouble, "", neither},
      {"an unknown kind", Hex("00 02 0A 00"), kDumpTrouble, "", neither},
      {"a KESTRIN file damaged inside its first record", Hex("00 04 0F 01 02"),
       kDumpDamaged,
       "== f: KESTRIN file\n@0 record=kestrin kind=4 header_length=15 "
       "DAMAGED: the record runs past the end of the file\n",
       ""},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("f", c.file);
    DumpResult result = Dump(os, {"f"});
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << c.name;
    // An empty prefix matches every output, so a case that expects no listing is compared with the
    // whole output.
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "") << c.name;
    }
    EXPECT_EQ(result.errors, c.errors) << c.name;
    MemoryOs json_os;
    json_os.AddFile("f", c.file);
    DumpResult json = Dump(json_os, {"--json", "f"});
    EXPECT_EQ(json.status, c.status) << c.name;
    // JSON names the format by one word. It is derived from the expected text heading, so a case
    // states its format only once.
    if (!c.out.empty()) {
      std::string format = c.out.find("ABK") != std::string::npos ? "abk"
                           : c.out.find("KESTRIN") != std::string::npos
                               ? "kestrin"
                               : "empty";
      EXPECT_EQ(
          json.out.rfind("{\"record\":\"file\",\"file\":\"f\",\"format\":\"" +
                             format + "\"}\n",
                         0),
          0u)
          << c.name << json.out;
    }
  }
}

// The text of one "key=" in a text line, or of one "key": in a JSON line.
std::string FieldOf(const std::string& line, const std::string& key,
                    bool json) {
  // The marker includes the quote or space before the key, so that "date" does not match inside
  // "first_date".
  std::string marker = json ? "\"" + key + "\":\"" : " " + key + "=\"";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  // The form ends at the quote before the next key (or the line's end).
  size_t end = json ? line.find("\",\"", at) : line.find("\" ", at);
  // The last field of a line has no key after it, so it ends at the line's last quote.
  if (end == std::string::npos) end = line.rfind('"');
  return line.substr(at, end - at);
}

std::string JsonOf(const std::string& form) {
  std::string json;
  for (char c : form) {
    // The listing's own escapes are plain characters to JSON, so the backslash of \x1B is doubled.
    // Control bytes need no case here, because the listing has already spelled them out.
    if (c == '\\' || c == '"') json += '\\';
    json += c;
  }
  return json;
}

TEST(DumpTest, EscapingOfTextsAndNames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text_form;   // in an entry text, without --encoding
    std::string name_form;   // in a file name
    std::string cp437_form;  // in an entry text, with --encoding CP437
  };
  // Without --encoding, each text byte from 0x80 up is shown in hex, valid UTF-8 or not. A file
  // name is read as UTF-8: an accented letter stays, while broken sequences, C1 controls and the
  // direction override appear as their bytes. With CP437 each byte is a character of its own: C3
  // A9 turns into the two characters at C3 and A9 of that set, written in UTF-8 as E2 94 9C and E2
  // 8C 90.
  const Case cases[] = {
      {"printable ASCII", "Lunch at 12:30 (Bob's)", "Lunch at 12:30 (Bob's)",
       "Lunch at 12:30 (Bob's)", "Lunch at 12:30 (Bob's)"},
      {"quote and backslash", "a\\b\"c", "a\\\\b\"c", "a\\\\b\"c", "a\\\\b\"c"},
      {"C0 with short forms", "\t\r\n"s, "\\t\\r\\n", "\\t\\r\\n", "\\t\\r\\n"},
      {"other C0", "\x01\x07\x1f"s, "\\x01\\x07\\x1F", "\\x01\\x07\\x1F",
       "\\x01\\x07\\x1F"},
      {"DEL", "\x7f", "\\x7F", "\\x7F", "\\x7F"},
      {"ESC sequences", "\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J",
       "\\x1B]0;owned\\x07\\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {"C1 as UTF-8 (NEL, CSI)", "\xc2\x85\xc2\x9b", "\\xC2\\x85\\xC2\\x9B",
       "\\xC2\\x85\\xC2\\x9B", "\xe2\x94\xac\xc3\xa0\xe2\x94\xac\xc2\xa2"},
      {"C1 as raw bytes", "\x85\x9b", "\\x85\\x9B", "\\x85\\x9B",
       "\xc3\xa0\xc2\xa2"},
      {"high bytes", "\x80\xff", "\\x80\\xFF", "\\x80\\xFF",
       "\xc3\x87\xc2\xa0"},
      {"valid UTF-8", "caf\xc3\xa9", "caf\\xC3\\xA9", "caf\xc3\xa9",
       "caf\xe2\x94\x9c\xe2\x8c\x90"},
      {"invalid UTF-8: cut, overlong, surrogate",
       "\xe2\x82|\xc0\xaf|\xed\xa0\x80",
       "\\xE2\\x82|\\xC0\\xAF|\\xED\\xA0\\x80",
       "\\xE2\\x82|\\xC0\\xAF|\\xED\\xA0\\x80",
       "\xce\x93\xc3\xa9|\xe2\x94\x94\xc2\xbb|\xcf\x86\xc3\xa1\xc3\x87"},
      {"a direction override",
       "a\xe2\x80\xae"
       "b",
       "a\\xE2\\x80\\xAEb", "a\\xE2\\x80\\xAEb",
       "a\xce\x93\xc3\x87\xc2\xab"
       "b"},
  };
  // Asked once for all cases. Where the module is absent, the checks without --encoding still run,
  // and the skip comes only after them.
  bool cp437 = CanConvertFrom("CP437");
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      std::string file_name = c.bytes + ".abk";
      auto list = [&](const std::vector<std::string>& options) {
        MemoryOs os;
        os.AddFile(file_name,
                   FileId() + TextEntry(c.bytes, "") + testing::EndRecord());
        // The same bytes also go into a KESTRIN text without its closing CR LF CR LF. That record
        // is damaged, yet its text field must still show each byte.
        os.AddFile("k", KestrinRecord(c.bytes));
        std::vector<std::string> arguments = options;
        if (json) arguments.emplace_back("--json");
        arguments.insert(arguments.end(), {file_name, "k"});
        return Dump(os, arguments);
      };
      DumpResult result = list({});
      // A JSON heading begins with the "record" key, so the first line that begins with "file" is
      // the entry. In the text form @12 is the offset right after the file-ID block.
      std::string entry =
          LineStartingWith(result.out, json ? "{\"file\":\"" : "@12");
      EXPECT_EQ(FieldOf(entry, "head", json),
                json ? JsonOf(c.text_form) : c.text_form)
          << c.name;
      std::string record =
          LineStartingWith(result.out, json ? "{\"file\":\"k\"" : "@0");
      EXPECT_EQ(FieldOf(record, "text", json),
                json ? JsonOf(c.text_form) : c.text_form)
          << c.name;
      std::string heading = json ? "{\"record\":\"file\",\"file\":\"" +
                                       JsonOf(c.name_form) +
                                       ".abk\",\"format\":\"abk\"}\n"
                                 : "== " + c.name_form + ".abk: ABK file\n";
      EXPECT_EQ(result.out.substr(0, heading.size()), heading) << c.name;
      // Nothing from the file or its name reaches the output raw.
      for (char byte : result.out + result.errors) {
        auto value = static_cast<unsigned char>(byte);
        if ((value < 0x20 && value != '\n') || value == 0x7F) {
          ADD_FAILURE() << c.name << ": raw byte " << int{value};
          break;
        }
      }
      if (!cp437) continue;
      DumpResult decoded = list({"--encoding", "CP437"});
      // Decoding changes how texts look, not what counts as damage.
      EXPECT_EQ(decoded.status, result.status);
      std::string decoded_entry =
          LineStartingWith(decoded.out, json ? "{\"file\":\"" : "@12");
      EXPECT_EQ(FieldOf(decoded_entry, "head", json),
                json ? JsonOf(c.cp437_form) : c.cp437_form)
          << c.name;
      std::string decoded_record =
          LineStartingWith(decoded.out, json ? "{\"file\":\"k\"" : "@0");
      EXPECT_EQ(FieldOf(decoded_record, "text", json),
                json ? JsonOf(c.cp437_form) : c.cp437_form)
          << c.name;
    }
  }
  if (!cp437) GTEST_SKIP() << "iconv here has no CP437 module";
}

TEST(DumpTest, EncodingsOfSeveralBytesPerCharacter) {
  // GTEST_SKIP returns from the test at once, so nothing below runs when either set is missing.
  if (!CanConvertFrom("UTF-8") || !CanConvertFrom("SHIFT_JIS")) {
    GTEST_SKIP() << "iconv here has no UTF-8 or SHIFT_JIS module";
  }
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string form;
  };
  // C2 85 is valid UTF-8 but a control character, so it is shown as its two bytes; FF is never
  // valid, and the backslash is doubled as usual. In Shift_JIS 83 41 is one letter, although 41
  // alone would be an A, and the last 83 lacks its second byte and is shown as \x83.
  const Case cases[] = {
      {"UTF-8", "caf\xc3\xa9 \xc2\x85 \xff \\",
       "caf\xc3\xa9 \\xC2\\x85 \\xFF \\\\"},
      {"UTF-8", "cut at the end \xe2\x82", "cut at the end \\xE2\\x82"},
      // A katakana letter, then a lead byte with no second byte.
      {"SHIFT_JIS", "\x83\x41\x1b\x83", "\xe3\x82\xa2\\x1B\\x83"},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    // A long text, so that characters fall across the pieces it is read
    // and written in.
    std::string text = std::string(20000, 'a') + c.bytes;
    os.AddFile("k", KestrinRecord(text));
    // Blocks of 7 bytes let a character of several bytes be split between two reads, so a partial
    // one has to be carried over.
    DumpResult result = Dump(os, {"--encoding", c.encoding, "k"}, 7);
    std::string field = FieldOf(result.out, "text", false);
    EXPECT_EQ(field, std::string(20000, 'a') + c.form) << c.encoding;
  }
}

// Every way the input may arrive gives the same listing: whole, in blocks
// of a few bytes, in reads of a few bytes, through standard input.
TEST(DumpTest, ListingDoesNotDependOnHowTheInputArrives) {
  const std::string long_text(70000, 'x');
  // The fifth file is near the limits of the layout. A head of 255 bytes is the most that its one
  // length byte can tell, and the data comes to 9 + 3 + 255 + 65000 = 65267 bytes, just under the
  // 65535 that a record's two length bytes can hold. The fourth file has a KESTRIN record with a
  // wrong header length in its middle.
  const std::string files[] = {
      AllTypesFile() + "after",
      DamagedFile(),
      AllTypesOutput(),
      AllTypesOutput() + Hex("00 03 0A 00 07 00 20 41") + KestrinRecord("B"),
      FileId() + TextEntry(std::string(255, 'h'), std::string(65000, 'b')) +
          testing::EndRecord(),
      KestrinRecord(long_text + "\r\n\r\n") + KestrinRecord(long_text),
  };
  for (const std::string& file : files) {
    for (bool json : {false, true}) {
      SCOPED_TRACE("file " + std::to_string(&file - files) +
                   (json ? ", JSON" : ", text"));
      std::vector<std::string> arguments = {"f"};
      if (json) arguments.insert(arguments.begin(), "--json");
      MemoryOs whole;
      whole.AddFile("f", file);
      // This run with the default sizes sets the standard. The tiny blocks, short reads and small
      // console buffers below must change neither a byte nor the status.
      DumpResult expected = Dump(whole, arguments);
      // Damage is listed, never told on standard error.
      EXPECT_EQ(expected.errors, "");
      for (size_t block : {1, 2, 3, 5, 17, 4096}) {
        MemoryOs os;
        os.AddFile("f", file);
        os.SetReadLimit(block + 1);
        DumpResult result = Dump(os, arguments, block, 3);
        ASSERT_EQ(result.out, expected.out) << block;
        ASSERT_EQ(result.status, expected.status) << block;
        ASSERT_EQ(result.errors, "") << block;
      }
      MemoryOs piped;
      piped.SetStandardInput(file);
      piped.SetReadLimit(4);
      arguments.back() = "-";
      DumpResult result = Dump(piped, arguments, 13, 5);
      // A pipe cannot seek, so a listing of standard input must manage without trying.
      EXPECT_EQ(piped.CallCount(Call::kSeek), 0);
      std::string renamed = expected.out;
      for (size_t at = 0; (at = renamed.find(json ? "\"file\":\"f\"" : "== f:",
                                             at)) != std::string::npos;) {
        // Each replacement is as long as the text it replaces and no longer matches the search, so
        // searching on from the same place still ends.
        renamed.replace(at, json ? 10 : 5, json ? "\"file\":\"-\"" : "== -:");
      }
      EXPECT_EQ(result.out, renamed);
      EXPECT_EQ(result.status, expected.status);
      EXPECT_EQ(result.errors, "");
    }
  }
}

// The places an index tells, as (row, offset).
struct ToldPlaces : ListingIndex {
  // A row is a line number in the listing, 0 for the heading; the offset is where that row's
  // record starts in the file. Places are kept in the order they are told, which the tests compare
  // as well.
  void Take(int64_t row, int64_t offset) override {
    places.emplace_back(row, offset);
  }
  std::vector<std::pair<int64_t, int64_t>> places;
};

// The lines of `out`, each with its line feed.
std::vector<std::string> LinesOf(const std::string& out) {
  std::vector<std::string> lines;
  // The text must end in a line feed. For a last line without one, end + 1 would wrap to 0 and the
  // loop would never finish.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

// The value of JSON line `line`'s number or word field `key`, as it stands.
std::string JsonField(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  // The 3 stands for the two quotes around the key and the colon. The value runs to the next comma
  // or closing brace, so a word keeps its quotes and a text that contains a comma would be cut
  // short.
  at += key.size() + 3;
  return line.substr(at, line.find_first_of(",}", at) - at);
}

// Listing a file from any place its index tells, with the file's bytes from
// there on only, gives the lines of the whole listing from that row, byte
// for byte; the index counts the listing's lines and finds its status.
TEST(DumpTest, AListingResumesFromEveryPlaceItsIndexTells) {
  const std::string good = KestrinRecord("A\r\n\r\n");
  std::string many = FileId();
  // Records of 0 to 39 data bytes make the record starts fall at uneven places among the blocks.
  for (int i = 0; i < 40; ++i) many += Record(77, std::string(i, 'x'));
  many += testing::EndRecord() + "tail";
  const std::string long_text(70000, 'x');
  struct Case {
    const char* name;
    std::string file;
    std::string format;
  };
  const Case cases[] = {
      {"every type, bytes after the end", AllTypesFile() + "after", "abk"},
      {"a damaged tail", DamagedFile(), "abk"},
      {"a frame cut short", FileId() + "\x01\x05"s, "abk"},
      {"a file-ID block cut short", std::string(kFileIdSignature) + "\x00"s,
       "abk"},
      {"many records", many, "abk"},
      {"an empty file", "", "empty"},
      {"a KESTRIN file", AllTypesOutput(), "kestrin"},
      {"a KESTRIN record of a bad header length",
       AllTypesOutput() + Hex("00 03 0A 00 07 00 20 41") + KestrinRecord("B"),
       "kestrin"},
      // The lone zero's row shows the next record's first bytes.
      {"a KESTRIN record of one byte", good + Hex("00") + good, "kestrin"},
      // The header's missing space is the next record's lead byte, which
      // the listing passes over.
      {"a KESTRIN header right before the next record",
       Hex("00 01 0A 01 00 FF FF FF FF F5") + good + good, "kestrin"},
      {"KESTRIN texts longer than a read",
       KestrinRecord(long_text + "\r\n\r\n") + KestrinRecord(long_text),
       "kestrin"},
  };
  for (const Case& c : cases) {
    MemoryOs whole;
    whole.AddFile("f", c.file);
    DumpResult expected = Dump(whole, {"--json", "f"});
    const std::vector<std::string> lines = LinesOf(expected.out);
    for (int64_t every : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", every " + std::to_string(every));
      MemoryOs os;
      os.AddFile("f", c.file);
      Services services(os, {});
      ToldPlaces told;
      // Indexing walks the file as a listing does and finds the same status, but it must print
      // nothing. The last argument makes it read in blocks of 5 bytes.
      IndexedListing indexed = IndexListing(services, "f", every, told, 5);
      EXPECT_EQ(indexed.status, expected.status);
      EXPECT_EQ(indexed.format, c.format);
      EXPECT_EQ(indexed.rows, static_cast<int64_t>(lines.size()));
      EXPECT_EQ(os.Console(), "");
      EXPECT_EQ(os.Errors(), "");
      EXPECT_EQ(os.OpenHandles(), 0);
      // Every record's row is a place (the heading, a cut file-ID block and
      // the bytes after the end record are not), `every` rows apart.
      std::vector<std::pair<int64_t, int64_t>> records;
      // The first place is the first record at row `every` or later, and each further distance
      // counts from the last place told. With every at 3, the first case has entries in rows 1 to
      // 6, the end record in row 7 and the extra bytes in row 8, so its places are row 3 at 78 and
      // row 6 at 224.
      int64_t next = every;
      for (size_t row = 0; row < lines.size(); ++row) {
        std::string record = JsonField(lines[row], "record");
        if (record == "\"file\"" || record == "\"file-id\"" ||
            record == "\"after-end\"" || static_cast<int64_t>(row) < next) {
          continue;
        }
        records.emplace_back(row, std::stoll(JsonField(lines[row], "offset")));
        next = static_cast<int64_t>(row) + every;
      }
      EXPECT_EQ(told.places, records);

      // The start of the file is a valid place too, though the index does not tell it: a listing
      // from there begins with the heading.
      std::vector<std::pair<int64_t, int64_t>> places = {{0, 0}};
      places.insert(places.end(), told.places.begin(), told.places.end());
      for (auto [row, offset] : places) {
        // No case here has as many as 1000 rows, so that count asks for everything to the end.
        for (int64_t count : {int64_t{1}, int64_t{2}, int64_t{1000}}) {
          MemoryOs rest;
          // Only the bytes from the place on are stored, often without a file-ID block to
          // recognise. ListRowsFrom is therefore given the format, and also the row and offset, so
          // that its lines show offsets in the whole file.
          rest.AddFile("f", c.file.substr(static_cast<size_t>(offset)));
          Services rest_services(rest, {});
          int status = ListRowsFrom(rest_services, "f", indexed.format, row,
                                    offset, count, 7);
          std::string want;
          // Asking for more rows than are left is no error; the listing just stops at the last
          // one.
          for (int64_t i = row; i < std::min(row + count, indexed.rows); ++i) {
            want += lines[i];
          }
          ASSERT_EQ(rest.Console(), want) << "row " << row << ", " << count;
          // Listing rows gives kDumpClean even when those rows show damage. The file's own status
          // comes from the index.
          EXPECT_EQ(status, kDumpClean);
          EXPECT_EQ(rest.Errors(), "");
          EXPECT_EQ(rest.OpenHandles(), 0);
        }
      }
    }
  }
}

TEST(DumpTest, AnIndexTellsItsPlacesAndFailuresAsTheListingWould) {
  // Rows 0 (the heading) to 8 (the bytes after the end record).
  MemoryOs os;
  os.AddFile("f", AllTypesFile() + "after");
  Services services(os, {});
  ToldPlaces told;
  // Rows 2, 4 and 6 are told. Row 8 is two further on as well, but it holds the bytes after the
  // end record, which are no place to start from.
  IndexedListing indexed = IndexListing(services, "f", 2, told);
  EXPECT_EQ(indexed.rows, 9);
  EXPECT_EQ(told.places, (std::vector<std::pair<int64_t, int64_t>>{
                             {2, 40}, {4, 121}, {6, 224}}));

  struct Case {
    const char* name;
    std::function<void(MemoryOs&)> set_up;
  };
  const Case cases[] = {
      {"neither format", [](MemoryOs& os) { os.AddFile("f", "garbage"); }},
      {"no such file", [](MemoryOs&) {}},
      {"a folder", [](MemoryOs& os) { os.AddFolder("f"); }},
      {"a read failing",
       [](MemoryOs& os) {
         os.AddFile("f", AllTypesFile());
         os.SetReadLimit(50);
         // With at most 50 bytes to a read, the third one fails after no more than 100 of the 265
         // bytes, among the entries.
         os.FailCall(Call::kRead, 3, EIO);
       }},
  };
  for (const Case& c : cases) {
    MemoryOs listed;
    // The setup is repeated for each of the three runs below, because a planned failure counts the
    // calls made in its own system.
    c.set_up(listed);
    DumpResult expected = Dump(listed, {"--json", "f"});
    MemoryOs indexed_os;
    c.set_up(indexed_os);
    Services indexed_services(indexed_os, {});
    ToldPlaces none;
    IndexedListing result =
        IndexListing(indexed_services, "f", 1, none, kDumpReadBlock);
    EXPECT_EQ(result.status, kDumpTrouble) << c.name;
    EXPECT_EQ(indexed_os.Errors(), expected.errors) << c.name;
    EXPECT_NE(expected.errors, "") << c.name;
    EXPECT_EQ(indexed_os.OpenHandles(), 0) << c.name;
    // The rows of a listing from a place, as the listing would list them
    // up to the failed read.
    MemoryOs rows_os;
    c.set_up(rows_os);
    Services rows_services(rows_os, {});
    // From row 0 this must match a full JSON listing, refusals included: "garbage" is not accepted
    // just because abk is passed as its format.
    EXPECT_EQ(ListRowsFrom(rows_services, "f", "abk", 0, 0, 1000), kDumpTrouble)
        << c.name;
    EXPECT_EQ(rows_os.Console(), expected.out) << c.name;
    EXPECT_EQ(rows_os.Errors(), expected.errors) << c.name;
  }
  // From a place further on, too.
  MemoryOs failing;
  // These are the bytes from the start of row 2. The very first read fails, so no line may appear,
  // and the message is the same as for a whole listing.
  failing.AddFile("f", AllTypesFile().substr(40));
  failing.FailCall(Call::kRead, 1, EIO);
  Services failing_services(failing, {});
  EXPECT_EQ(ListRowsFrom(failing_services, "f", "abk", 2, 40, 10),
            kDumpTrouble);
  EXPECT_EQ(failing.Console(), "");
  EXPECT_EQ(failing.Errors(),
            "zorvane-dump: f: cannot be read: Input/output error\n");
}

TEST(DumpTest, FailuresAreToldWithTheirReasons) {
  const std::string good = FileId() + testing::EndRecord();
  struct Case {
    const char* name;
    std::function<void(MemoryOs&)> set_up;
    std::string errors;
  };
  // Folders, FIFOs and sockets are refused for what they are. Otherwise the words tell the step:
  // "cannot open" for the open itself, "cannot be read" for the look at the open handle and for
  // the reads. EISDIR from a read keeps the system's wording and does not become "is a folder".
  const Case cases[] = {
      {"a folder", [](MemoryOs& os) { os.AddFolder("f"); },
       "zorvane-dump: f: is a folder\n"},
      {"a FIFO", [](MemoryOs& os) { os.AddSpecial("f", ""); },
       "zorvane-dump: f: is not a regular file\n"},
      {"a socket", [](MemoryOs& os) { os.AddSocket("f"); },
       "zorvane-dump: f: is not a regular file\n"},
      {"an open failing with EIO",
       [&](MemoryOs& os) {
         os.AddFile("f", good);
         os.FailCall(Call::kOpen, 1, EIO);
       },
       "zorvane-dump: f: cannot open: Input/output error\n"},
      {"an open failing with EACCES",
       [&](MemoryOs& os) {
         os.AddFile("f", good);
         os.FailCall(Call::kOpen, 1, EACCES);
       },
       "zorvane-dump: f: cannot open: Permission denied\n"},
      {"a handle that cannot be looked at",
       [&](MemoryOs& os) {
         os.AddFile("f", good);
         os.FailCall(Call::kStatHandle, 1, EIO);
       },
       "zorvane-dump: f: cannot be read: Input/output error\n"},
      {"a first read failing",
       [&](MemoryOs& os) {
         os.AddFile("f", good);
         os.FailCall(Call::kRead, 1, EIO);
       },
       "zorvane-dump: f: cannot be read: Input/output error\n"},
      {"a read failing with EISDIR",
       [&](MemoryOs& os) {
         os.AddFile("f", good);
         os.FailCall(Call::kRead, 1, EISDIR);
       },
       "zorvane-dump: f: cannot be read: Is a directory\n"},
      {"standard input failing",
       [&](MemoryOs& os) {
         os.SetStandardInput(good);
         os.FailCall(Call::kRead, 1, EIO);
       },
       "zorvane-dump: -: cannot be read: Input/output error\n"},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("next.KTN", AllTypesOutput());
    c.set_up(os);
    // The expected message also picks the argument: only the standard input case contains " -:".
    std::string name = c.errors.find(" -:") != std::string::npos ? "-" : "f";
    // The next file is listed all the same.
    DumpResult result = Dump(os, {name, "next.KTN"});
    EXPECT_EQ(result.status, kDumpTrouble) << c.name;
    EXPECT_EQ(result.errors, c.errors) << c.name;
    // The failed file must leave no heading behind, so the next file's heading stands at the very
    // start of the output.
    EXPECT_EQ(result.out.rfind("== next.KTN: KESTRIN file\n", 0), 0u)
        << c.name << "\n"
        << result.out;
  }
}

TEST(DumpTest, EveryFailedReadIsToldAndNeverTakenForTheEnd) {
  const std::string files[] = {AllTypesFile() + "after", AllTypesOutput()};
  for (const std::string& file : files) {
    MemoryOs clean;
    clean.AddFile("f", file);
    clean.SetReadLimit(5);
    // Read limit, block and buffer are the same as in the failing runs below, so read number nth
    // falls at the same place in each.
    DumpResult expected = Dump(clean, {"f"}, 8, 4);
    int reads = clean.CallCount(Call::kRead);
    ASSERT_GT(reads, 20);
    // The last of these reads is the one that finds the end of the file. Its failure must be told
    // too, or a broken read would pass for a complete file.
    for (int nth = 1; nth <= reads; ++nth) {
      MemoryOs os;
      os.AddFile("f", file);
      os.AddFile("g", "");
      os.SetReadLimit(5);
      os.FailCall(Call::kRead, nth, EIO);
      DumpResult result = Dump(os, {"f", "g"}, 8, 4);
      EXPECT_EQ(result.status, kDumpTrouble) << nth;
      EXPECT_EQ(result.errors,
                "zorvane-dump: f: cannot be read: Input/output error\n")
          << nth;
      // What was listed before the failure is as in the whole listing, up
      // to a line that the failure ended; then comes the next file.
      std::string listed = result.out.substr(0, result.out.find("== g:"));
      // Finds the start of the last listed line; size() - 2 steps over the line feed that ends it.
      // When nothing or only one line was listed, rfind returns npos, and npos + 1 gives 0.
      size_t last_line = listed.rfind('\n', listed.size() - 2) + 1;
      EXPECT_EQ(expected.out.rfind(listed.substr(0, last_line), 0), 0u) << nth;
      std::string last = listed.substr(last_line);
      EXPECT_TRUE(expected.out.find(last) != std::string::npos ||
                  last.find("DAMAGED: the rest of the file could not be "
                            "read\n") != std::string::npos)
          << nth << ": " << last;
      EXPECT_EQ(result.out.substr(listed.size()), "== g: empty file\n") << nth;
    }
  }
}

TEST(DumpTest, EveryFailedWriteEndsTheListingAtOnce) {
  // A listing of several console buffers, so that writes fail in the
  // middle of it as well as at its end.
  std::string file = FileId();
  // 400 copies of six entries list as 2400 lines, enough for many writes of at most 8192 bytes.
  for (int i = 0; i < 400; ++i) file += AllTypesFile().substr(12, 250);
  file += testing::EndRecord();
  MemoryOs clean;
  clean.AddFile("f", file);
  clean.AddFile("g", AllTypesOutput());
  clean.SetWriteLimit(8192);
  DumpResult expected = Dump(clean, {"f", "g"});
  // Each write of the clean run is failed once below, under the same write limit, so that write
  // nth comes at the same point of the listing.
  int writes = clean.CallCount(Call::kConsoleWrite);
  ASSERT_GT(writes, 10);
  for (int error : {EIO, ENOSPC}) {
    for (int nth = 1; nth <= writes; ++nth) {
      MemoryOs os;
      os.AddFile("f", file);
      os.AddFile("g", AllTypesOutput());
      os.SetWriteLimit(8192);
      os.FailCall(Call::kConsoleWrite, nth, error);
      DumpResult result = Dump(os, {"f", "g"});
      EXPECT_EQ(result.status, kDumpTrouble) << nth;
      // The message names no file, since the output failed and not an input. The listing stops for
      // good, whereas after a failed read the next file is still listed.
      EXPECT_EQ(result.errors, "zorvane-dump: write error: " +
                                   std::string(std::strerror(error)) + "\n")
          << nth;
      // What did reach the console must be an exact beginning of the clean listing.
      EXPECT_EQ(expected.out.rfind(result.out, 0), 0u) << nth;
      // Nothing is tried after the failed write.
      EXPECT_EQ(os.CallCount(Call::kConsoleWrite), nth) << nth;
    }
  }
}

TEST(DumpTest, ClosedPipeStopsTheListingQuietlyWithinAFewBuffers) {
  std::string file = FileId();
  while (file.size() < (size_t{8} << 20))
    file += AllTypesFile().substr(12, 250);
  file += testing::EndRecord();
  MemoryOs os;
  os.AddFile("f", file);
  os.AddFile("g", file);
  // The first write succeeds and the second finds the reader gone. Unlike EIO and ENOSPC in the
  // test above, EPIPE leaves no message; only the status tells that the listing is incomplete.
  os.FailCall(Call::kConsoleWrite, 2, EPIPE);
  DumpResult result = Dump(os, {"f", "g"});
  EXPECT_EQ(result.status, kDumpTrouble);
  EXPECT_EQ(result.errors, "");
  // 8 MiB is 32 blocks: the listing stopped after the first few.
  EXPECT_LE(os.CallCount(Call::kRead), 3);
  // The second file is not even opened.
  EXPECT_EQ(os.CallCount(Call::kOpen), 1);
}

// The JSON keys and their types, as the manual's table gives them.
struct KeyTable {
  // Types are kept in the manual's own words, because JsonChecker compares those words with the
  // type it finds.
  std::map<std::string, std::string> record;  // key -> type
  std::map<std::string, std::string> date;
};

KeyTable ReadKeyTable() {
  // If the page cannot be opened, the loop below never runs and both maps stay empty; the size
  // checks in the test catch that.
  std::ifstream in(std::string(ZORVANE_SOURCE_DIR) + "/man/zorvane-dump.1");
  KeyTable table;
  // Points at the map that the current section fills. Any other heading sets it back to null, so
  // .BR lines elsewhere in the page are passed over.
  std::map<std::string, std::string>* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(".SS", 0) == 0 || line.rfind(".SH", 0) == 0) {
      section = line == ".SS \"JSON keys\""    ? &table.record
                : line == ".SS \"JSON dates\"" ? &table.date
                                               : nullptr;
      continue;
    }
    // .BR key " (type)"
    if (section == nullptr || line.rfind(".BR ", 0) != 0) continue;
    // For the line .BR key " (number)" the space is at 7, so the key is the 3 characters from 4
    // on. The " (" is found at 9 and the )" at 17, so the type is the 17 - 9 - 2 = 6 characters
    // from 11 on, "number".
    size_t space = line.find(' ', 4);
    std::string key = line.substr(4, space - 4);
    size_t open = line.find(" (", space);
    size_t close = line.rfind(")\"");
    if (open == std::string::npos || close == std::string::npos) continue;
    (*section)[key] = line.substr(open + 2, close - open - 2);
  }
  return table;
}

// A small JSON reader: enough to check each value's type.
class JsonChecker {
 public:
  // The table and the set are held by reference and must outlive the checker. The set gathers keys
  // over all lines, while the text, the place and the error start anew with each line.
  JsonChecker(const KeyTable& table, std::set<std::string>& seen)
      : table_(table), seen_(seen) {}

  // Checks one line; returns "" or what is wrong.
  std::string CheckLine(const std::string& line) {
    text_ = line;
    at_ = 0;
    error_.clear();
    Object(table_.record);
    // Object stops behind its closing brace, so a line is only good when nothing follows it.
    if (error_.empty() && at_ != text_.size()) error_ = "trailing bytes";
    return error_;
  }

 private:
  void Fail(const std::string& what) {
    // Only the first error is kept, with its place; later ones may just follow from it.
    if (error_.empty()) error_ = what + " at " + std::to_string(at_);
  }
  bool Eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      // The place moves only on a match, so a caller can try one character and then another.
      ++at_;
      return true;
    }
    return false;
  }
  std::string String() {
    std::string value;
    if (!Eat('"')) {
      Fail("string expected");
      return value;
    }
    while (at_ < text_.size() && text_[at_] != '"') {
      auto c = static_cast<unsigned char>(text_[at_]);
      // JSON allows no unescaped byte below 0x20 inside a string.
      if (c < 0x20) Fail("raw control in a string");
      if (c == '\\') {
        // Stepping over the backslash keeps an escaped quote from ending the string. The character
        // after it is then added as it stands, not decoded; only keys use the returned value, and
        // their names are plain.
        ++at_;
        if (at_ >= text_.size() ||
            std::string("\"\\/bfnrtu").find(text_[at_]) == std::string::npos) {
          Fail("bad escape");
        }
      }
      value += text_[at_++];
    }
    if (!Eat('"')) Fail("unended string");
    return value;
  }
  // The type of the value at the current place, as the table words it.
  std::string Value(const std::string& key) {
    if (at_ >= text_.size()) {
      Fail("value expected");
      return "";
    }
    char c = text_[at_];
    if (c == '"') {
      String();
      return "string";
    }
    if (text_.compare(at_, 4, "null") == 0) {
      at_ += 4;
      return "null";
    }
    if (c == '[') {
      ++at_;
      bool first = true;
      // An empty array counts as an array of strings, as flag_names is when no flag is set. The
      // test of error_ ends the loop on bad input, where the place might not move any more.
      while (!Eat(']') && error_.empty()) {
        if (!first && !Eat(',')) Fail("comma expected");
        first = false;
        if (Value(key) != "string") Fail("array of strings expected");
      }
      return "array of strings";
    }
    if (c == '{') {
      // An object inside a record can only be a date, so its keys are looked up in the date table.
      Object(table_.date);
      return "date";
    }
    size_t start = at_;
    if (c == '-') ++at_;
    while (at_ < text_.size() &&
           std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      ++at_;
    }
    // Only digits with an optional minus are taken. A lone minus fails, and so do true and false,
    // which leave the place at start.
    if (at_ == start || text_[at_ - 1] == '-') Fail("number expected");
    return "number";
  }
  void Object(const std::map<std::string, std::string>& keys) {
    if (!Eat('{')) return Fail("object expected");
    bool first = true;
    while (!Eat('}') && error_.empty()) {
      if (!first && !Eat(',')) return Fail("comma expected");
      first = false;
      std::string key = String();
      if (!Eat(':')) return Fail("colon expected");
      std::string type = Value(key);
      auto found = keys.find(key);
      if (found == keys.end())
        return Fail("key " + key + " is not in the table");
      seen_.insert(key);
      const std::string& allowed = found->second;
      // A type fits when it is the allowed one or the first half of "... or null". A null fits any
      // type that ends in " or null", which is 8 characters long: in "date or null", 12 long, the
      // comparison starts at 4. A plain "string" therefore refuses null.
      bool fits = type == allowed || allowed == type + " or null" ||
                  (type == "null" && allowed.size() > 8 &&
                   allowed.compare(allowed.size() - 8, 8, " or null") == 0);
      if (!fits) return Fail("key " + key + " is " + type + ", not " + allowed);
    }
  }

  const KeyTable& table_;
  std::set<std::string>& seen_;
  std::string text_;
  size_t at_ = 0;
  std::string error_;
};

TEST(DumpTest, JsonKeysAndTypesAreTheManualsTable) {
  KeyTable table = ReadKeyTable();
  // A section title changed in the manual would leave its table empty, and the checks below would
  // then blame the output. The three date keys are day, date and weekday.
  ASSERT_GT(table.record.size(), 20u) << "the manual's table was not found";
  ASSERT_EQ(table.date.size(), 3u);
  MemoryOs os;
  std::vector<std::string> arguments = {"--json"};
  for (const char* sample : {"agenda.abk", "agenda.KTN", "unknown.abk",
                             "unknown.KTN", "damaged.abk", "damaged.KTN"}) {
    std::string data = ReadSample(sample);
    ASSERT_FALSE(data.empty()) << sample;
    os.AddFile(sample, data);
    arguments.emplace_back(sample);
  }
  // A file of every type and every record sort.
  const std::pair<const char*, std::string> generated[] = {
      {"all.abk", AllTypesFile() + "after"},
      {"damaged.abk", DamagedFile()},
      {"short.abk", FileId() + Hex("01 01 00 01") + Record(2, "\x00\x09"s) +
                        Record(4, "") + Record(6, "\x03") + Record(3, "") +
                        Record(5, "") + testing::EndRecord()},
      {"no-end.abk", FileId()},
      {"frame.abk", FileId() + "\x01"},
      {"id.abk", std::string(kFileIdSignature)},
      {"all.KTN", AllTypesOutput()},
      {"bad.KTN", KestrinRecord("A") + Hex("00 03 0A 00 07 00 20 41") +
                      KestrinRecord("B\r\n\r\n") + Hex("00 05")},
      {"empty", ""},
  };
  for (const auto& [name, data] : generated) {
    os.AddFile(name, data);
    arguments.emplace_back(name);
  }
  // One run lists all files, so the damaged and cut ones add their null fields and damage arrays
  // to the same output. The status is left unchecked, as other tests cover it.
  DumpResult result = Dump(os, arguments);
  std::set<std::string> seen;
  JsonChecker checker(table, seen);
  std::istringstream lines(result.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // A key that the output has but the manual lacks fails here.
    EXPECT_EQ(checker.CheckLine(line), "") << line;
    ++count;
  }
  EXPECT_GT(count, 40);
  // And every key of the table is in use.
  for (const auto& [key, type] : table.record) {
    // A key that the manual has but no line showed fails here, so a new key needs both its entry
    // in the manual and an input above that makes it appear.
    EXPECT_EQ(seen.count(key), 1u) << key << " never appears";
  }
}

}  // namespace
}  // namespace zorvane
