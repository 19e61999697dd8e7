// What the converter writes, the inspector reads back as sound: the samples,
// the generated files of every type, damaged and short entries, and random
// files. The converter's fuzz target checks the same of every input.
#include "round_trip.h"

#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
#include "program.h"
#include "random.h"
#include "worked_records.h"

namespace zorvane::testing {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
};

TEST(RoundTripTest, InspectorReadsTheConvertedFilesAsSound) {
  const std::string all = AllTypesFile();
  const std::string entries = all.substr(0, all.size() - 3);
  const std::string extreme_dates = Date(255, 255, 255) + Date(0, 0, 0);
  std::vector<Case> cases = {
      {"agenda", ReadSample("agenda.abk")},
      {"unknown", ReadSample("unknown.abk")},
      {"damaged", ReadSample("damaged.abk")},
      {"all types", all},
      {"worked type 1",
       FileId() + Hex(kWorkedType1.abk) + EndRecord() + "after the end"},
      {"worked type 2", FileId() + Hex(kWorkedType2.abk) + EndRecord()},
      {"no end record", entries},
      {"last record cut short",
       entries + Record(3, "\x01\x02\x03"s).substr(0, 5)},
      {"unknown types between", FileId() + Record(0, "") + Record(7, "ab") +
                                    entries + Record(255, "") + EndRecord()},
      {"nothing but the end", FileId() + EndRecord()},
      {"texts that read as the listings' words",
       FileId() +
           Record(1, "\x01"s + Date(96, 6, 15) + WordBE(1) + WordLE(1) +
                         "\x05"s +
                         Texts("\" DAMAGED: unknown kind",
                               "\",\"damage\":[\"kind\"],\"kind\":3")) +
           EndRecord()},
  };
  // Entries too short for their fields, and with every byte at its
  // extremes, of every type.
  for (int type = 1; type <= 6; ++type) {
    std::string file = FileId();
    for (const std::string& data :
         {""s, "\x03"s, "\x03\x07"s, std::string(17, '\0'),
          std::string(40, '\xFF'),
          "\x03\x07\x08"s + extreme_dates + extreme_dates + extreme_dates +
              Texts("_", "\0\0"s)}) {
      file += Record(type, data);
    }
    cases.push_back({"short and extreme entries", file + EndRecord()});
  }
  // Random entries of the six types, texts with breaks and marks among
  // them.
  Random random(44);
  for (int round = 0; round < 40; ++round) {
    std::string file = FileId();
    for (int entry = random.Below(12); entry > 0; --entry) {
      std::string data;
      for (int i = random.Below(48); i > 0; --i) {
        const char bytes[] = {'\0', '\x01', '\x02', '_', 'a', '\xFF', '\r'};
        data += random.Below(3) == 0 ? bytes[random.Below(7)]
                                     : static_cast<char>(random.Next());
      }
      file += Record(1 + random.Below(random.Below(8) == 0 ? 60 : 6), data);
    }
    if (random.Below(4) != 0) file += EndRecord();
    cases.push_back({"random", file});
  }
  for (const Case& c : cases) {
    const std::string output = ConvertInMemory(c.input);
    EXPECT_EQ(RoundTripFault(c.input, output), "")
        << c.name << ": " << ToHex(c.input);
  }
}

// An output cut short, as a full disk or a killed run leaves one, lists its
// whole records as they are, then one damaged record at most.
TEST(RoundTripTest, InspectorReadsACutOutputUpToTheCut) {
  const std::string outputs[] = {
      AllTypesOutput(), ConvertInMemory(ReadSample("agenda.abk")),
      Hex(KestrinHex(kWorkedType1)) + Hex(KestrinHex(kWorkedType2))};
  for (const std::string& output : outputs) {
    for (size_t cut = 0; cut <= output.size(); ++cut) {
      EXPECT_EQ(CutOutputFault(output, cut), "") << ToHex(output);
    }
  }
}

// The check itself: outputs that differ from what the input makes, in the
// ways a decoder could go wrong, are told.
TEST(RoundTripTest, TellsAnOutputTheInspectorDoesNotReadBack) {
  const std::string input = AllTypesFile();
  const std::string output = AllTypesOutput();
  ASSERT_EQ(ConvertInMemory(input), output);
  ASSERT_EQ(RoundTripFault(input, output), "");
  // Headers hold zero bytes: the records are found by their first bytes.
  const std::string type1 = output.substr(0, output.find("\0\x03\x0E"s));
  const std::string after1 = output.substr(type1.size());
  const std::string type2 = after1.substr(0, after1.find("\0\x04\x0F"s));
  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"a record lost", after1},
      {"a record too many", type1 + output},
      {"a text cut", output.substr(0, output.size() - 1)},
      {"a header cut", output + Hex("00 04 0F FF")},
      // The type 2 entry's record for the type 1 entry's.
      {"another kind", type2 + after1},
      // The type 2 entry's second date, 1980-12-31, a day later.
      {"a date changed",
       type1 + after1.substr(0, 12) + "\x6F" + after1.substr(13)},
      {"no space after the header",
       type1.substr(0, 10) + "_" + type1.substr(11) + after1},
      {"nothing written", ""},
  };
  for (const auto& c : cases) {
    EXPECT_NE(RoundTripFault(input, c.output), "") << c.name;
  }
}

}  // namespace
}  // namespace zorvane::testing
