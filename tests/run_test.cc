#include <gtest/gtest.h>

#include <string>

#include "abk_builder.h"
#include "memory_os.h"
#include "run/convert_file.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using testing::AllTypesFile;
using testing::AllTypesOutput;
using testing::EndRecord;
using testing::FileId;
using testing::Hex;
using testing::kBanner;
using testing::Record;
using testing::Success;
using testing::ToHex;

struct Outcome {
  std::string console;
  std::string output;
};

Outcome RunInMemory(MemoryOs& os, const std::string& argument,
                    size_t buffer_size = Services::kDefaultBufferSize) {
  Services services(os, {argument}, buffer_size);
  ConvertFile(services);
  EXPECT_EQ(os.ExitCode(), 0);
  EXPECT_EQ(os.OpenHandles(), 0);
  return {os.Console(), os.FileData(DeriveOutputName(argument))};
}

TEST(DeriveOutputNameTest, CutAtTheFirstDotOfTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"my.abk", "my.KTN"},
      {"MY.ABK", "MY.KTN"},
      {"notes", "notes.KTN"},
      {"a.b.abk", "a.KTN"},
      {"./my.abk", "./my.KTN"},
      {"../notes.d/my.abk", "../notes.d/my.KTN"},
      {"notes.d/plain", "notes.d/plain.KTN"},
      {"..\\data\\my.abk", ".KTN"},  // a backslash is an ordinary character
      {".abk", ".KTN"},
      {"my.", "my.KTN"},
      {"my.ktn", "my.KTN"},
  };
  for (auto [input, output] : cases) {
    EXPECT_EQ(DeriveOutputName(input), output) << input;
  }
}

TEST(ConvertFileTest, AllTypesMixedWithUnknownTypes) {
  std::string file = AllTypesFile();
  // Unknown entries between the known ones, and bytes after the end record
  // that are never read.
  std::string unknown = Record(0, "") + Record(7, "abc") + Record(49, "x") +
                        Record(51, "") + Record(255, std::string(300, '\0'));
  file.insert(FileId().size(), unknown);
  file += "trailing bytes";
  MemoryOs os;
  os.AddFile("agenda.abk", file);
  Outcome outcome = RunInMemory(os, "agenda.abk");
  EXPECT_EQ(outcome.console,
            kBanner +
                "WARNING: Unable to convert entry of unknown type 0\r\n"
                "WARNING: Unable to convert entry of unknown type 7\r\n"
                "WARNING: Unable to convert entry of unknown type 49\r\n"
                "WARNING: Unable to convert entry of unknown type 51\r\n"
                "WARNING: Unable to convert entry of unknown type 255\r\n" +
                Success("agenda.abk", "agenda.KTN", /*partial=*/true));
  EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
  EXPECT_EQ(os.FileData("agenda.abk"), file);
}

TEST(ConvertFileTest, OutputDoesNotDependOnBufferSize) {
  for (size_t buffer_size : {1, 2, 5, 64, 1000}) {
    MemoryOs os;
    os.AddFile("a.abk", AllTypesFile());
    os.SetReadLimit(3);
    os.SetWriteLimit(11);
    Outcome outcome = RunInMemory(os, "a.abk", buffer_size);
    EXPECT_EQ(outcome.console, kBanner + Success("a.abk", "a.KTN"));
    EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput())) << buffer_size;
  }
}

TEST(ConvertFileTest, WorkerThreadsGiveTheSameBytes) {
  // Enough entries for batches to be shared among workers, with unknown
  // types and records that straddle the read-ahead's end.
  std::string all = AllTypesFile();
  std::string records = all.substr(12, all.size() - 12 - 3);
  std::string file = FileId();
  std::string expected_output;
  std::string warnings;
  for (int i = 0; i < 4000; ++i) {
    file += records;
    expected_output += AllTypesOutput();
    if (i % 1000 == 0) {
      file += Record(77, "x");
      warnings += "WARNING: Unable to convert entry of unknown type 77\r\n";
    }
  }
  file += EndRecord();
  // Large batches shared among workers, and batches so small that most
  // records straddle a block's end.
  const std::pair<size_t, unsigned> configurations[] = {{size_t{1} << 18, 0},
                                                        {size_t{1} << 18, 1},
                                                        {size_t{1} << 18, 3},
                                                        {100, 0},
                                                        {100, 2}};
  for (auto [batch_bytes, workers] : configurations) {
    MemoryOs os;
    os.AddFile("many.abk", file);
    Services services(os, {"many.abk"}, /*buffer_size=*/4093);
    LoopOptions options;
    options.batch_bytes = batch_bytes;
    options.workers = workers;
    ConvertFile(services, options);
    EXPECT_EQ(os.Console(),
              kBanner + warnings + Success("many.abk", "many.KTN", true))
        << batch_bytes << " " << workers;
    EXPECT_TRUE(os.FileData("many.KTN") == expected_output)
        << batch_bytes << " " << workers;
  }
}

TEST(ConvertFileTest, LongestRecordIsReadWhole) {
  // DataLength 65535: a type 1 entry whose body fills the record.
  std::string data = "\x00"s + testing::Date(80, 1, 1) + testing::WordBE(0) +
                     testing::WordLE(0) + "\x00"s + "\x00"s +
                     testing::WordLE(65535 - 12);
  data += std::string(65535 - data.size(), 'b');
  ASSERT_EQ(data.size(), 65535u);
  MemoryOs os;
  os.AddFile("big.abk", FileId() + Record(1, data) + EndRecord());
  Outcome outcome = RunInMemory(os, "big.abk");
  EXPECT_EQ(outcome.console, kBanner + Success("big.abk", "big.KTN"));
  EXPECT_EQ(outcome.output, Hex("00 01 0A 01 00 FF FF FF FF F5 20") +
                                std::string(65535 - 12, 'b') + "\r\n\r\n");
}

TEST(ConvertFileTest, RefusesToOverwriteItsInput) {
  MemoryOs os;
  std::string file = FileId() + EndRecord();
  os.AddFile("same.KTN", file);
  Outcome outcome = RunInMemory(os, "same.KTN");
  EXPECT_EQ(outcome.console,
            kBanner +
                "Output file would overwrite the input file\r\n\r\n"
                "Conversion failed\r\n");
  EXPECT_EQ(os.FileData("same.KTN"), file);
}

TEST(ConvertFileTest, UnwritableOutputFolderFails) {
  MemoryOs os;
  os.AddFolder("locked", /*writable=*/false);
  os.AddFile("locked/a.abk", AllTypesFile());
  Outcome outcome = RunInMemory(os, "locked/a.abk");
  EXPECT_EQ(outcome.console, kBanner + "\r\nConversion failed\r\n");
  EXPECT_FALSE(os.HasFile("locked/a.KTN"));
}

}  // namespace
}  // namespace zorvane
