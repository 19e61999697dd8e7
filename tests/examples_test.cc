// The samples shipped in examples/ convert to the KTN files beside them.
#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
#include "program.h"

namespace zorvane::testing {
namespace {

TEST(ExamplesTest, SamplesConvertToTheirExpectedOutput) {
  struct Case {
    const char* name;
    // A string and not a char pointer, because two of the verdicts are built at run time by
    // Success().
    std::string verdict;
  };
  const Case cases[] = {
      {"agenda", Success("agenda.abk", "agenda.KTN")},
      {"unknown",
       "WARNING: Unable to convert entry of unknown type 9\r\n"
       "WARNING: Unable to convert entry of unknown type 77\r\n" +
           Success("unknown.abk", "unknown.KTN", /*partial=*/true)},
      {"damaged", kFailed},
  };
  // A fresh folder for each sample keeps one run's output from standing in for another's.
  for (const Case& c : cases) {
    ScratchFolder folder;
    std::string input = std::string(c.name) + ".abk";
    std::string expected = ReadSample(std::string(c.name) + ".KTN");
    // Stops before the run, since an empty sample would leave no conversion to check.
    ASSERT_FALSE(ReadSample(input).empty()) << c.name;
    folder.Write(input, ReadSample(input));
    ProgramResult result = RunProgram(folder, {input});
    EXPECT_EQ(result.console, kBanner + c.verdict) << c.name;
    // Compared after a failed verdict too, so damaged.abk must still leave exactly the bytes of
    // damaged.KTN. Hex keeps a mismatch in binary data readable.
    EXPECT_EQ(ToHex(folder.Read(std::string(c.name) + ".KTN")), ToHex(expected))
        << c.name;
  }
}

TEST(ExamplesTest, InspectorListsTheSamples) {
  ScratchFolder folder;
  const std::pair<const char*, int> cases[] = {
      {"agenda.abk", 0},  {"agenda.KTN", 0},  {"unknown.abk", 0},
      {"unknown.KTN", 0}, {"damaged.abk", 1}, {"damaged.KTN", 0}};
  ProgramOptions options;
  // Makes RunProgram start the inspector in place of its default program.
  options.binary = ZORVANE_DUMP_BINARY;
  for (auto [name, status] : cases) {
    folder.Write(name, ReadSample(name));
    ProgramResult result = RunProgram(folder, {name}, options);
    EXPECT_EQ(result.exit_code, status) << name;
    // rfind from position 0 can match only at the start, so this is a prefix test, and it holds
    // for the damaged file as well.
    EXPECT_EQ(result.console.rfind(std::string("== ") + name + ": ", 0), 0u)
        << result.console;
  }
  // With no file named the status is 2, distinct from the 1 that damaged.abk gives.
  EXPECT_EQ(RunProgram(folder, {}, options).exit_code, 2);
}

}  // namespace
}  // namespace zorvane::testing
