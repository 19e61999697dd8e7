#include "dump/dump.h"

#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
#include "memory_os.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using testing::AllTypesFile;
using testing::AllTypesOutput;
using testing::FileId;
using testing::Hex;
using testing::Record;

struct DumpResult {
  int status;
  std::string out;
  std::string errors;
};

DumpResult Dump(MemoryOs& os, const std::vector<std::string>& arguments) {
  Services services(os, {});
  int status = RunDump(services, arguments);
  return {status, os.Console(), os.Errors()};
}

// All six types, an unknown type, and a tail cut in the middle of a record.
std::string DamagedFile() {
  std::string file = AllTypesFile();
  file.resize(file.size() - 3);  // no end record
  return file + Record(77, "x") + Record(1, "abcdef").substr(0, 6);
}

TEST(DumpTest, ListsEveryAbkRecordAndTheDamagedTail) {
  MemoryOs os;
  os.AddFile("a.abk", DamagedFile());
  DumpResult result = Dump(os, {"a.abk"});
  EXPECT_EQ(result.status, kDumpDamaged);
  EXPECT_EQ(result.errors, "");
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
  EXPECT_EQ(
      result.out,
      "{\"file\":\"a.abk\",\"offset\":12,\"record\":\"entry\",\"type\":1,"
      "\"data_length\":25,\"flags\":1,\"flag_names\":\"option\",\"first_date\":"
      "{\"day\":6011,\"date\":\"1996-06-15\",\"weekday\":\"Saturday\"},"
      "\"swapped\":2590,\"gate\":60,\"option\":5,\"head\":\"Lunch\",\"body\":"
      "\"with Bob\"}\n"
      "{\"file\":\"a.abk\",\"offset\":40,\"record\":\"entry\",\"type\":2,"
      "\"data_length\":35,\"flags\":0,\"flag_names\":\"none\",\"weekday\":1,"
      "\"weekday_name\":\"Sunday\",\"first_date\":{\"day\":1,\"date\":\"1980-"
      "01-01\",\"weekday\":\"Tuesday\"},\"second_date\":{\"day\":366,\"date\":"
      "\"1980-12-31\",\"weekday\":\"Wednesday\"},\"swapped\":2590,\"gate\":60,"
      "\"option\":7,\"head\":\"Staff meeting\",\"body\":\"Room 4\"}\n"
      "{\"file\":\"a.abk\",\"offset\":78,\"record\":\"entry\",\"type\":3,"
      "\"data_length\":40,\"flags\":1,\"flag_names\":\"option\",\"param\":42,"
      "\"first_date\":{\"day\":7365,\"date\":\"2000-02-29\",\"weekday\":"
      "\"Tuesday\"},\"second_date\":{\"day\":7366,\"date\":\"2000-03-01\","
      "\"weekday\":\"Wednesday\"},\"swapped\":4660,\"gate\":0,\"option\":9,"
      "\"head\":\"_Marked\",\"body\":\"line one\\u0000line two\"}\n"
      "{\"file\":\"a.abk\",\"offset\":121,\"record\":\"entry\",\"type\":4,"
      "\"data_length\":48,\"flags\":0,\"flag_names\":\"none\",\"bit_number\":9,"
      "\"bit_value\":256,\"param\":51,\"first_date\":{\"day\":3108,\"date\":"
      "\"1988-07-04\",\"weekday\":\"Monday\"},\"second_date\":{\"day\":3473,"
      "\"date\":\"1989-07-04\",\"weekday\":\"Tuesday\"},\"swapped\":258,"
      "\"gate\":32767,\"option\":0,\"head\":\"Anniversary\",\"body\":"
      "\"\\u0000starts with a break\"}\n"
      "{\"file\":\"a.abk\",\"offset\":172,\"record\":\"entry\",\"type\":5,"
      "\"data_length\":49,\"flags\":1,\"flag_names\":\"option\",\"bit_number\":"
      "9,\"bit_value\":256,\"param\":68,\"first_date\":{\"day\":3684,\"date\":"
      "\"1990-01-31\",\"weekday\":\"Wednesday\"},\"second_date\":{\"day\":4049,"
      "\"date\":\"1991-01-31\",\"weekday\":\"Thursday\"},\"swapped\":772,"
      "\"gate\":-32768,\"option\":17,\"head\":\"A head of more than 27 "
      "chars\",\"body\":\"body\"}\n"
      "{\"file\":\"a.abk\",\"offset\":224,\"record\":\"entry\",\"type\":6,"
      "\"data_length\":35,\"flags\":2,\"flag_names\":\"second-date\",\"param\":"
      "85,\"first_date\":{\"day\":7305,\"date\":\"1999-12-31\",\"weekday\":"
      "\"Friday\"},\"second_date\":{\"day\":7306,\"date\":\"2000-01-01\","
      "\"weekday\":\"Saturday\"},\"head\":\"_Holiday\",\"body\":\"ends in a "
      "break\\u0000\"}\n"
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
  struct Case {
    const char* name;
    std::string file;
    std::string line;  // the line that reports it
  };
  const Case cases[] = {
      {"an entry shorter than its layout",
       FileId() + Hex("01 01 00 01") + testing::EndRecord(),
       "@12 record=entry type=1 data_length=1 flags=1 flag_names=option "
       "first_date=?(day -29586, Thursday) swapped=0xFFFF gate=-1 "
       "option=-1 head=\"\" body=\"\" DAMAGED: fields lie beyond the "
       "record's end\n"},
      {"no end record", FileId(),
       "@12 record=missing-end DAMAGED: the file ends without an end "
       "record\n"},
      {"a frame cut short", FileId() + "\x01\x05"s,
       "@12 record=missing-end DAMAGED: a record's frame is cut short\n"},
      {"a KESTRIN header length that does not match its kind",
       Hex("00 03 0A 00 00 00 00 00 00 00 20 0D 0A 0D 0A"),
       "@0 record=kestrin kind=3 header_length=10 DAMAGED: header length "
       "does not match its kind\n"},
      {"a KESTRIN text without its line breaks",
       Hex("00 01 0A 01 00 FF FF FF FF F5 20 41"),
       "@0 record=kestrin kind=1 header_length=10 form=dated "
       "first_date=1980-01-01(day 1, Tuesday) swapped=none gate=none "
       "option=none text=\"A\" DAMAGED: the text does not end in CR LF CR "
       "LF\n"},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("f", c.file);
    DumpResult result = Dump(os, {"f"});
    EXPECT_EQ(result.status, kDumpDamaged) << c.name;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << c.name << "\n"
                                                          << result.out;
  }
}

TEST(DumpTest, ExitStatuses) {
  MemoryOs os;
  os.AddFile("good.abk", AllTypesFile() + "tail");
  os.AddFile("good.KTN", AllTypesOutput());
  os.AddFile("empty.KTN", "");
  os.AddFile("text.txt", "hello");
  os.AddFile("bad.abk", DamagedFile());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* error;  // what standard error says, in part
  };
  const Case cases[] = {
      {{"good.abk", "good.KTN", "empty.KTN"}, kDumpClean, ""},
      {{"good.abk", "bad.abk"}, kDumpDamaged, ""},
      {{"bad.abk", "missing"}, kDumpTrouble, "missing: cannot open"},
      {{"text.txt"}, kDumpTrouble, "text.txt: neither an ABK nor a KESTRIN"},
      {{}, kDumpTrouble, "usage: zorvane-dump"},
      {{"--frobnicate", "good.abk"}, kDumpTrouble, "unknown option"},
      {{"--help"}, kDumpClean, ""},
  };
  for (const Case& c : cases) {
    MemoryOs fresh = os;
    DumpResult result = Dump(fresh, c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments.size();
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
  }
  MemoryOs fresh = os;
  DumpResult help = Dump(fresh, {"--help"});
  EXPECT_EQ(help.out.rfind("usage: zorvane-dump [--json] FILE...\n", 0), 0u);
  fresh = os;
  DumpResult trailing = Dump(fresh, {"good.abk"});
  EXPECT_NE(trailing.out.find("@265 record=after-end bytes=4\n"),
            std::string::npos)
      << trailing.out;
}

TEST(DumpTest, CutsLinesToTheTerminalWidth) {
  MemoryOs os;
  os.SetTerminal(true);
  os.SetTerminalWidth(40);
  os.AddFile("a.abk", AllTypesFile());
  DumpResult result = Dump(os, {"a.abk"});
  EXPECT_NE(result.out.find("\n@12 record=entry type=1 data_length=2...\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace zorvane
