#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "abk_builder.h"
#include "convert/batch.h"
#include "convert/encode.h"
#include "convert/text.h"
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

// An ABK file of `copies` runs of every entry type, with an entry of the
// unknown type 77 after run i wherever i % `every` == `after`; its KESTRIN
// output and the warnings a conversion prints.
struct ManyEntries {
  std::string file;
  std::string output;
  std::string warnings;
};

ManyEntries ManyEntriesFile(int copies, int every, int after) {
  std::string all = AllTypesFile();
  std::string records = all.substr(12, all.size() - 12 - 3);
  ManyEntries many{FileId(), "", ""};
  for (int i = 0; i < copies; ++i) {
    many.file += records;
    many.output += AllTypesOutput();
    if (i % every == after) {
      many.file += Record(77, "x");
      many.warnings +=
          "WARNING: Unable to convert entry of unknown type 77\r\n";
    }
  }
  many.file += EndRecord();
  return many;
}

Outcome RunInMemory(MemoryOs& os, const std::string& argument,
                    size_t buffer_size = Services::kDefaultBufferSize) {
  Services services(os, {argument}, buffer_size);
  ConvertFile(services);
  EXPECT_EQ(os.ExitCode(), 0);
  EXPECT_EQ(os.OpenHandles(), 0);
  return {os.Console(), os.FileData(DeriveOutputName(argument))};
}

// Converts `argument`, with batches of `batch_bytes` and `workers` threads,
// the writes cut at multiples of `write_alignment`.
void ConvertWith(MemoryOs& os, const std::string& argument, size_t buffer_size,
                 size_t batch_bytes, unsigned workers,
                 size_t write_alignment = LoopOptions::kAlignmentFromSystem) {
  Services services(os, {argument}, buffer_size);
  LoopOptions options;
  options.batch_bytes = batch_bytes;
  options.workers = workers;
  options.write_alignment = write_alignment;
  ConvertFile(services, options);
}

// Where the positional writes of a run ended, each in the file.
std::vector<size_t> WriteEnds(const MemoryOs& os) {
  std::vector<size_t> ends;
  for (const MemoryOs::PlacedWrite& write : os.PlacedWrites()) {
    ends.push_back(static_cast<size_t>(write.offset) + write.size);
  }
  return ends;
}

// The positional writes of a run that wrote `file` whole: each begins where
// the one before ended, the first at the header's end, the last ends at the
// file's; each but the last ends at a multiple of `alignment`.
void ExpectWritesCutAt(const MemoryOs& os, const std::string& file,
                       size_t alignment, const std::string& what) {
  SCOPED_TRACE(what);
  std::vector<MemoryOs::PlacedWrite> writes = os.PlacedWrites();
  ASSERT_FALSE(writes.empty());
  size_t written = 0;
  for (const MemoryOs::PlacedWrite& write : writes) written += write.size;
  ASSERT_LE(written, file.size());
  auto at = static_cast<int64_t>(file.size() - written);  // the header's end
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].offset, at) << i;
    at += static_cast<int64_t>(writes[i].size);
    if (i + 1 < writes.size()) {
      EXPECT_EQ(static_cast<size_t>(at) % alignment, 0u) << i;
    }
  }
  EXPECT_EQ(static_cast<size_t>(at), file.size());
}

// Converts `file` by threads (1 and 3 workers) over stretches of each of
// `stretch_sizes`, and expects the console and the output that one thread
// reading alone gives.
void ExpectWhatOneThreadGives(const char* what, const std::string& file,
                              std::initializer_list<size_t> stretch_sizes) {
  MemoryOs alone;
  alone.AddFile("a.abk", file);
  ConvertWith(alone, "a.abk", /*buffer_size=*/4093, /*batch_bytes=*/0,
              /*workers=*/0);
  for (size_t stretch_bytes : stretch_sizes) {
    for (unsigned workers : {1u, 3u}) {
      MemoryOs os;
      os.AddFile("a.abk", file);
      ConvertWith(os, "a.abk", /*buffer_size=*/4093, stretch_bytes, workers);
      EXPECT_EQ(os.Console(), alone.Console())
          << what << " " << stretch_bytes << " " << workers;
      EXPECT_EQ(os.HasFile("a.KTN"), alone.HasFile("a.KTN")) << what;
      EXPECT_TRUE(os.FileData("a.KTN") == alone.FileData("a.KTN"))
          << what << " " << stretch_bytes << " " << workers;
    }
  }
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
  const ManyEntries many = ManyEntriesFile(4000, 1000, 0);
  const std::string& file = many.file;
  const std::string& expected_output = many.output;
  const std::string& warnings = many.warnings;
  // Large batches shared among workers, batches so small that most
  // records straddle a block's end (with more threads, the framing, the
  // turn to write and the output rooms pass among them every few
  // records), and the tuned batches with the workers that the usable
  // processors allow.
  constexpr unsigned kFromSystem = LoopOptions::kWorkersFromSystem;
  const struct {
    size_t batch_bytes;
    unsigned workers;
    unsigned cpus;
  } configurations[] = {
      {size_t{1} << 18, 0, 1},
      {size_t{1} << 18, 1, 1},
      {size_t{1} << 18, 3, 1},
      {100, 0, 1},
      {100, 2, 1},
      {100, 5, 1},
      {0, kFromSystem, 1},
      {0, kFromSystem, 2},
      {0, kFromSystem, 4},
      {0, kFromSystem, 64},
  };
  for (auto [batch_bytes, workers, cpus] : configurations) {
    MemoryOs os;
    os.AddFile("many.abk", file);
    os.SetUsableCpuCount(cpus);
    ConvertWith(os, "many.abk", /*buffer_size=*/4093, batch_bytes, workers);
    EXPECT_EQ(os.Console(),
              kBanner + warnings + Success("many.abk", "many.KTN", true))
        << batch_bytes << " " << workers << " " << cpus;
    EXPECT_TRUE(os.FileData("many.KTN") == expected_output)
        << batch_bytes << " " << workers << " " << cpus;
  }
}

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// Entries of type 1 with no data, each far smaller than its output, so
// that a stretch's output is converted and written in several parts; an
// entry of the unknown type 7 after every 1000th.
std::string TinyEntries(int count) {
  std::string records;
  for (int i = 0; i < count; ++i) {
    records += Hex("01 00 00");
    if (i % 1000 == 999) records += Hex("07 00 00");
  }
  return records;
}

TEST(ConvertFileTest, WritesEndAtMultiplesOfTheAlignment) {
  // Each output write but the last ends at a multiple of the alignment of
  // the file, with the bytes past it carried into the next write; the
  // output is what writing the batches as they come gives, whether the
  // alignment falls inside a batch, past several or past the whole
  // output, with batches of a few records, of thousands, on one thread
  // and with others.
  const ManyEntries many = ManyEntriesFile(3000, 700, 9);
  MemoryOs alone;
  alone.AddFile("a.abk", many.file);
  ConvertWith(alone, "a.abk", /*buffer_size=*/4093, /*batch_bytes=*/0, 0);
  const std::string expected = alone.FileData("a.KTN");
  ASSERT_GT(expected.size(), size_t{1} << 19);
  ASSERT_EQ(alone.Console(),
            kBanner + many.warnings + Success("a.abk", "a.KTN", true));
  const struct {
    size_t batch_bytes;
    unsigned workers;
  } runs[] = {{100, 0},  {4096, 0}, {0, 0}, {100, 2},
              {4096, 1}, {4096, 3}, {0, 2}};
  for (size_t alignment :
       {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 22}) {
    for (auto [batch_bytes, workers] : runs) {
      std::string what = std::to_string(alignment) + " " +
                         std::to_string(batch_bytes) + " " +
                         std::to_string(workers);
      MemoryOs os;
      os.AddFile("a.abk", many.file);
      ConvertWith(os, "a.abk", /*buffer_size=*/4093, batch_bytes, workers,
                  alignment);
      EXPECT_EQ(os.Console(), alone.Console()) << what;
      EXPECT_TRUE(os.FileData("a.KTN") == expected) << what;
      ExpectWritesCutAt(os, expected, alignment, what);
      if (alignment > expected.size()) {
        EXPECT_EQ(os.PlacedWrites().size(), 1u) << what;
      }
    }
  }
  // The tuned alignment where the system prefers aligned writes; elsewhere
  // the writes end where the batches do, as without any alignment. Batches
  // and stretches of 256 KiB, so that the output takes several writes.
  constexpr size_t kQuarterMiB = size_t{1} << 18;
  for (unsigned workers : {0u, 2u}) {
    MemoryOs prefers;
    prefers.SetPrefersAlignedWrites(true);
    prefers.AddFile("a.abk", many.file);
    ConvertWith(prefers, "a.abk", /*buffer_size=*/4093, kQuarterMiB, workers);
    EXPECT_TRUE(prefers.FileData("a.KTN") == expected) << workers;
    ExpectWritesCutAt(prefers, expected, BatchTuning::kWriteAlignment,
                      "preferred");
    EXPECT_GT(prefers.PlacedWrites().size(), 1u);
    MemoryOs indifferent;
    indifferent.AddFile("a.abk", many.file);
    ConvertWith(indifferent, "a.abk", /*buffer_size=*/4093, kQuarterMiB,
                workers);
    MemoryOs unaligned;
    unaligned.AddFile("a.abk", many.file);
    ConvertWith(unaligned, "a.abk", /*buffer_size=*/4093, kQuarterMiB, workers,
                0);
    EXPECT_TRUE(indifferent.FileData("a.KTN") == expected) << workers;
    EXPECT_EQ(WriteEnds(indifferent), WriteEnds(unaligned)) << workers;
    EXPECT_GT(unaligned.PlacedWrites().size(), 1u);
  }
  // Writes that the system cuts short give the same bytes.
  MemoryOs slow;
  slow.SetWriteLimit(4099);
  slow.AddFile("a.abk", many.file);
  ConvertWith(slow, "a.abk", /*buffer_size=*/4093, 4096, 2, 4096);
  EXPECT_TRUE(slow.FileData("a.KTN") == expected);
}

TEST(ConvertFileTest, StretchesEndWhereTheOneThreadReadingEnds) {
  // However the stretches fall, the threads that frame them in turn stop
  // where one thread reading the records alone stops, with the same
  // console and the same output: at the end record, at the end of the
  // file, or at a record cut short.
  const std::string tiny = FileId() + TinyEntries(100000);
  const ManyEntries many = ManyEntriesFile(2000, 100, 3);
  const std::string many_records = many.file.substr(0, many.file.size() - 3);
  const std::pair<const char*, std::string> inputs[] = {
      {"tiny entries", tiny + EndRecord()},
      {"unknown types, more than are told at once",
       FileId() + Repeat(Hex("07 00 00") + Hex("FF 00 00"), 100000) +
           TinyEntries(3000) + EndRecord()},
      {"no end record", tiny},
      {"cut in a frame", tiny + Hex("01 05")},
      {"cut in the data",
       many_records + Record(1, std::string(40, 'a')).substr(0, 30)},
      {"bytes after the end record", tiny + EndRecord() + Hex("01 FF FF 33")},
      {"end record whose data is missing", many_records + Hex("32 10 00 00")},
  };
  for (const auto& [what, file] : inputs) {
    ExpectWhatOneThreadGives(what, file,
                             {size_t{0}, size_t{1} << 16, size_t{4096}});
  }
}

TEST(ConvertFileTest, AnInputWhoseFileIdCannotBeHadIsABadFileId) {
  // The file exists, yet its file-ID block cannot be had: the run tells a
  // bad file ID, as for a wrong signature, and makes no output.
  struct Case {
    const char* what;
    MemoryOs::Call call;
    int error;
  };
  const Case cases[] = {
      {"the open is refused", MemoryOs::Call::kOpen, EACCES},
      {"no more files may be open", MemoryOs::Call::kOpen, EMFILE},
      {"the opened file's kind cannot be told", MemoryOs::Call::kStatHandle,
       EIO},
      {"the block's read fails", MemoryOs::Call::kRead, EIO},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("a.abk", AllTypesFile());
    os.FailCall(c.call, 1, c.error);
    Outcome outcome = RunInMemory(os, "a.abk");
    EXPECT_EQ(outcome.console, kBanner + "Bad File ID record in .ABK file\r\n" +
                                   testing::kFailed)
        << c.what;
    EXPECT_FALSE(os.HasFile("a.KTN")) << c.what;
    EXPECT_EQ(os.FileNames(), std::vector<std::string>{"a.abk"}) << c.what;
  }
}

TEST(ConvertFileTest, AnInputThatEndsEarlyFailsAfterItsWarnings) {
  // The end record ends the run only when it is whole: one cut short is a
  // file that ends early, on one thread and on several alike. The warnings
  // of the entries before stay; the partial status gives way to the
  // failure.
  const std::string all = AllTypesFile();
  const std::string records = all.substr(0, all.size() - EndRecord().size());
  const std::string warning =
      "WARNING: Unable to convert entry of unknown type 7\r\n";
  struct Case {
    const char* what;
    std::string file;
    std::string warnings;
  };
  const Case cases[] = {
      {"the end record's data cut short", records + Hex("32 05 00 61 62"), ""},
      {"the end record's length word cut short", records + Hex("32 05"), ""},
      {"the end record's type byte alone", records + Hex("32"), ""},
      {"an unknown entry, then no end record", records + Record(7, "x"),
       warning},
      {"an unknown entry, then a record cut short",
       records + Record(7, "x") + Hex("01 09 00 00"), warning},
  };
  for (const Case& c : cases) {
    for (unsigned workers : {0u, 3u}) {
      MemoryOs os;
      os.AddFile("a.abk", c.file);
      ConvertWith(os, "a.abk", /*buffer_size=*/4093,
                  /*batch_bytes=*/workers == 0 ? 0 : 16, workers);
      EXPECT_EQ(os.Console(), kBanner + c.warnings + testing::kFailed)
          << c.what << " " << workers;
      EXPECT_EQ(ToHex(os.FileData("a.KTN")), ToHex(AllTypesOutput()))
          << c.what << " " << workers;
    }
  }
}

// Runs of `entries` entries of every type in turn, `count` of them, each
// followed by a record of the unknown type 7 whose data is itself a chain
// of `inner` such entries: bytes that look like the records of a stretch
// to whoever starts reading in the middle, and that meet the true records
// where the unknown record ends.
std::string EntriesInsideUnknownRecords(int count, int entries, int inner) {
  std::string records;
  for (int i = 0; i < count; ++i) {
    std::string chain;
    for (int k = 0; k < (inner == 0 ? 0 : 1 + (i % inner)); ++k) {
      chain += Record(
          1 + (k % 6),
          std::string(20 + (i + k) % 30, static_cast<char>('a' + k % 26)));
    }
    for (int k = 0; k < entries; ++k) {
      records += Record(
          1 + ((i + k) % 6),
          std::string(30 + (i * k) % 40, static_cast<char>('A' + k % 26)));
    }
    records += Record(7, chain);
  }
  return records;
}

TEST(ConvertFileTest, StretchesBegunAtAWrongRecordGiveTheSameBytes) {
  // A stretch is converted before the framing tells where its first record
  // begins, from where it looks like it begins: wherever that is wrong,
  // the output and the warnings are still those of one thread reading
  // alone. A stretch's start falls among entries that hide inside an
  // unknown record (the look meets the true records after a few of them,
  // or only after many), right before an unknown record (the true first
  // record is passed over), and among records too few to judge by.
  const std::pair<const char*, std::string> inputs[] = {
      {"entries inside unknown records, meeting soon",
       FileId() + EntriesInsideUnknownRecords(400, 3, 6) + EndRecord()},
      {"entries inside unknown records, meeting late",
       FileId() + EntriesInsideUnknownRecords(200, 2, 40) + EndRecord()},
      {"an unknown record after every few entries",
       FileId() + EntriesInsideUnknownRecords(800, 9, 0) + EndRecord()},
      {"an unknown record after every entry",
       FileId() + EntriesInsideUnknownRecords(1500, 1, 0) + EndRecord()},
      {"no end record", FileId() + EntriesInsideUnknownRecords(300, 4, 9)},
  };
  for (const auto& [what, file] : inputs) {
    ExpectWhatOneThreadGives(what, file,
                             {size_t{4096}, size_t{1000}, size_t{333}});
  }
}

TEST(ConvertFileTest, MemoryRunningOutWhileWorkersRunFailsTheConversion) {
  // The caller tells the warnings while the workers frame and convert: a
  // warning that cannot be told for want of memory ends the run with its
  // verdict, the workers stopped, and the output name as it was. Enough
  // warnings for the console to be written out several times on the way.
  const ManyEntries many = ManyEntriesFile(8000, 1, 0);
  MemoryOs reference;
  reference.AddFile("many.abk", many.file);
  // The console writes that tell the warnings, by number.
  std::vector<int> warning_writes;
  int writes = 0;
  reference.SetCallHook([&](MemoryOs::Call call) {
    if (call != MemoryOs::Call::kConsoleWrite) return;
    ++writes;
    size_t told = reference.Console().size();
    if (told >= kBanner.size() && told < kBanner.size() + many.warnings.size())
      warning_writes.push_back(writes);
  });
  ConvertWith(reference, "many.abk", /*buffer_size=*/4093,
              /*batch_bytes=*/4096, /*workers=*/3);
  ASSERT_EQ(reference.Console(),
            kBanner + many.warnings + Success("many.abk", "many.KTN", true));
  // The last of them comes after the loop, with the verdict.
  ASSERT_GE(warning_writes.size(), 4u);
  for (size_t i = 0; i + 1 < warning_writes.size(); ++i) {
    int failing = warning_writes[i];
    MemoryOs os;
    os.AddFile("many.abk", many.file);
    int write = 0;
    os.SetCallHook([&](MemoryOs::Call call) {
      if (call == MemoryOs::Call::kConsoleWrite && ++write == failing) {
        throw std::bad_alloc();
      }
    });
    ConvertWith(os, "many.abk", /*buffer_size=*/4093, /*batch_bytes=*/4096,
                /*workers=*/3);
    EXPECT_TRUE(os.Console().ends_with("\r\nConversion failed\r\n")) << failing;
    EXPECT_FALSE(os.HasFile("many.KTN")) << failing;
    EXPECT_EQ(os.FileNames(), std::vector<std::string>{"many.abk"});
    EXPECT_EQ(os.OpenHandles(), 0) << failing;
  }
}

TEST(ConvertFileTest, NoMemoryToBeginIsToldAsMemoryRunningOut) {
  // The lines told without asking for memory are those of a run whose
  // memory ran out once the input was found, on a terminal and off one.
  for (bool terminal : {false, true}) {
    MemoryOs ran_out;
    ran_out.SetTerminal(terminal);
    ran_out.AddFile("a.abk", AllTypesFile());
    ran_out.SetCallHook([](MemoryOs::Call call) {
      if (call == MemoryOs::Call::kOpen) throw std::bad_alloc();
    });
    ConvertWith(ran_out, "a.abk", /*buffer_size=*/4093, /*batch_bytes=*/0,
                /*workers=*/0);
    MemoryOs os;
    os.SetTerminal(terminal);
    TellNoMemoryToBegin(os);
    SCOPED_TRACE(terminal ? "terminal" : "no terminal");
    EXPECT_EQ(os.Console(),
              (terminal ? "\x1b[H\x1b[2J" : "") + kBanner + testing::kFailed);
    EXPECT_EQ(os.Console(), ran_out.Console());
    EXPECT_TRUE(os.SignalsIgnored());  // a reader gone is no kill
  }
}

TEST(BatchTuningTest, NeverMoreThreadsThanProcessors) {
  // The caller's own thread counts: one processor has no worker at all.
  const std::pair<unsigned, unsigned> cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {15, 2}, {1024, 2}};
  for (auto [cpus, workers] : cases) {
    EXPECT_EQ(BatchTuning::WorkersFor(cpus), workers) << cpus;
  }
}

// Reads `bytes` into `batch`, after what it holds, as a block read does.
void ReadInto(EntryBatch& batch, const std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(), batch.Reserve(bytes.size()));
  batch.Grow(bytes.size());
}

TEST(EntryBatchTest, TakesEntriesWhileTheyAreWholeAndTheirOutputFits) {
  // Three entries of 20 bytes (each needs EncodedBound(20) of output
  // room), then `after`: the run of entries stops before the first record
  // that is not an entry, is cut short or would pass the cap.
  const std::string entry = testing::Record(1, std::string(17, 'e'));
  const size_t bound = EncodedBound(entry.size());
  const std::string entries = entry + entry + entry;
  struct Case {
    const char* name;
    std::string after;
    size_t cap;
    size_t taken;  // entries
  };
  const Case cases[] = {
      {"all within the cap", "", 3 * bound, 3},
      {"the third would pass it", "", 3 * bound - 1, 2},
      {"none fits", "", bound - 1, 0},
      {"an unknown type after them", testing::Record(9, "abc"), 9 * bound, 3},
      {"the end record after them", testing::EndRecord(), 9 * bound, 3},
      {"an entry cut short", entry.substr(0, 19), 9 * bound, 3},
      {"a frame cut short", entry.substr(0, 2), 9 * bound, 3},
  };
  for (const Case& c : cases) {
    std::string bytes = entries + c.after;
    EntryBatch batch;
    batch.Restart(nullptr);
    ReadInto(batch, bytes);
    batch.TakeEntriesWithin(c.cap);
    EXPECT_EQ(batch.Framed(), c.taken * entry.size()) << c.name;
    EXPECT_EQ(batch.OutputBound(), c.taken * bound) << c.name;
  }
}

// The record as the checked accessors build it, one field at a time.
std::string Checked(const std::string& record) {
  std::vector<char> room(EncodedBound(record.size()));
  char* end = WriteHeader(record, room.data());
  *end++ = ' ';
  end = TrimSurplusLineBreak(room.data(), WriteEntryText(record, end));
  return std::string(room.data(), end);
}

TEST(EntryBatchTest, EncodesEntriesAsItTakesThem) {
  // The records of every type, the last of them cut at the batch's end:
  // the run stops before it, and once the next batch, which carries its
  // bytes at its front, has the rest, it is encoded there.
  const std::string all = AllTypesFile();
  const std::string records = all.substr(12, all.size() - 12 - 3);
  const std::string output = AllTypesOutput();
  const std::string last = Record(1, "\x01\x50\x01\x01\x00\x00\x05\x00\x07"s +
                                         testing::Texts("cut", "at\0end"s));
  const std::string last_output = Checked(last);
  for (size_t cut = 1; cut < last.size(); ++cut) {
    std::string first = records + last.substr(0, cut);
    EntryBatch batch;
    batch.Restart(nullptr);
    ReadInto(batch, first);
    batch.BeginEncoding(4096);
    batch.EncodeEntriesWithin(4096);
    EXPECT_EQ(batch.Framed(), records.size()) << cut;
    EXPECT_EQ(ToHex(std::string(batch.Encoded())), ToHex(output)) << cut;

    batch.Restart(&batch);
    std::string rest = last.substr(cut) + EndRecord();
    ReadInto(batch, rest);
    batch.BeginEncoding(4096);
    batch.EncodeEntriesWithin(4096);
    EXPECT_EQ(batch.Framed(), last.size()) << cut;
    EXPECT_EQ(batch.OutputBound(), EncodedBound(last.size())) << cut;
    EXPECT_EQ(ToHex(std::string(batch.Encoded())), ToHex(last_output)) << cut;
  }
}

TEST(EntryBatchTest, AnEntryPastTheCapGrowsTheRoomAndKeepsTheOutput) {
  // The run stops before an entry whose room passes the cap; taken on its
  // own, it grows the output room, and what was encoded before stays.
  const std::string all = AllTypesFile();
  const std::string records = all.substr(12, all.size() - 12 - 3);
  const std::string big =
      Record(1, "\x01\x50\x01\x01\x00\x00\x05\x00\x07"s +
                    testing::Texts("big", std::string(5000, '\0')));
  std::string bytes = records + big;
  EntryBatch batch;
  batch.Restart(nullptr);
  ReadInto(batch, bytes);
  batch.BeginEncoding(1024);
  batch.EncodeEntriesWithin(1024);
  ASSERT_EQ(batch.Framed(), records.size());
  batch.EncodeEntry(big.size());
  EXPECT_EQ(batch.Framed(), bytes.size());
  const std::string big_output = Checked(big);
  EXPECT_EQ(ToHex(std::string(batch.Encoded())),
            ToHex(AllTypesOutput() + big_output));
}

TEST(ConvertFileTest, LongestRecordIsReadWhole) {
  // DataLength 65535: a type 1 entry whose body fills the record.
  std::string data = "\x00"s + testing::Date(80, 1, 1) + testing::WordBE(0) +
                     testing::WordLE(0) + "\x00"s + "\x00"s +
                     testing::WordLE(65535 - 12);
  data += std::string(65535 - data.size(), 'b');
  ASSERT_EQ(data.size(), 65535u);
  const std::string big = Hex("00 01 0A 01 00 FF FF FF FF F5 20") +
                          std::string(65535 - 12, 'b') + "\r\n\r\n";
  {
    MemoryOs os;
    os.AddFile("big.abk", FileId() + Record(1, data) + EndRecord());
    Outcome outcome = RunInMemory(os, "big.abk");
    EXPECT_EQ(outcome.console, kBanner + Success("big.abk", "big.KTN"));
    EXPECT_EQ(outcome.output, big);
  }
  // Records far longer than a batch, and cut wherever a batch ends: a cut
  // record at a batch's front is read on until it is whole.
  const std::string file = FileId() + Record(1, data) +
                           Record(200, std::string(300, 'x')) +
                           Record(1, data) + EndRecord();
  for (size_t batch_bytes : {size_t{1}, size_t{61}, size_t{1000}}) {
    for (unsigned workers : {0u, 2u}) {
      MemoryOs os;
      os.AddFile("big.abk", file);
      ConvertWith(os, "big.abk", /*buffer_size=*/97, batch_bytes, workers);
      EXPECT_EQ(os.Console(),
                kBanner +
                    "WARNING: Unable to convert entry of unknown type 200\r\n" +
                    Success("big.abk", "big.KTN", /*partial=*/true))
          << batch_bytes << " " << workers;
      EXPECT_TRUE(os.FileData("big.KTN") == big + big)
          << batch_bytes << " " << workers;
    }
  }
}

TEST(ConvertFileTest, AWholeNameMayHoldSpaces) {
  // A name picked rather than typed is the name as it is, spaces and a
  // leading blank included; typed, only its first word counts.
  struct Case {
    Services::NameRule rule;
    const char* argument;
    const char* output;  // empty: "File not found"
  };
  const Case cases[] = {
      {Services::NameRule::kWholeArgument, "my notes.abk", "my notes.KTN"},
      {Services::NameRule::kWholeArgument, " lead.abk", " lead.KTN"},
      {Services::NameRule::kFirstWord, "my notes.abk", ""},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile(c.argument, AllTypesFile());
    Services services(os, {c.argument}, Services::kDefaultBufferSize, c.rule);
    ConvertFile(services);
    std::string expected = *c.output == '\0'
                               ? kBanner + "File not found\r\n"
                               : kBanner + Success(c.argument, c.output);
    EXPECT_EQ(os.Console(), expected) << c.argument;
    EXPECT_EQ(os.FileData(c.output), *c.output == '\0' ? "" : AllTypesOutput())
        << c.argument;
  }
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

// The names in `os` other than the run's input and output: a temporary
// file left behind would show here.
std::vector<std::string> Leftovers(const MemoryOs& os,
                                   const std::vector<std::string>& known) {
  std::vector<std::string> left;
  for (const std::string& name : os.FileNames()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      left.push_back(name);
    }
  }
  return left;
}

TEST(OutputSafetyTest, RecordsGoToAHiddenTemporaryFileThatIsRenamed) {
  MemoryOs os;
  os.AddFile("a.abk", AllTypesFile());
  std::vector<std::string> seen_during_writes;
  os.SetCallHook([&](MemoryOs::Call call) {
    if (call == MemoryOs::Call::kWriteAt && seen_during_writes.empty()) {
      seen_during_writes = os.FileNames();
      seen_during_writes.push_back("armed: " + os.RemovedOnSignal());
    }
  });
  Outcome outcome = RunInMemory(os, "a.abk");
  EXPECT_EQ(outcome.console, kBanner + Success("a.abk", "a.KTN"));
  EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
  // While the records are written, the output name does not exist yet.
  EXPECT_EQ(seen_during_writes,
            (std::vector<std::string>{".a.KTN.10000000", "a.abk",
                                      "armed: .a.KTN.10000000"}));
  EXPECT_EQ(Leftovers(os, {"a.abk", "a.KTN"}), std::vector<std::string>{});
  EXPECT_EQ(os.RemovedOnSignal(), "");
  EXPECT_EQ(os.FilePermissions("a.KTN"), 0666u);
}

TEST(OutputSafetyTest, TemporaryNameFitsAndIsNeverAnExistingFile) {
  const std::string long_base(247, 'n');
  struct Case {
    const char* name;
    std::string input;
    std::string taken;      // a name already there, or empty
    int create_error;       // the first create fails with this, or 0
    std::string temporary;  // the name the records go to
  };
  const Case cases[] = {
      {"plain", "d/x.abk", "", 0, "d/.x.KTN.10000000"},
      {"name taken", "d/x.abk", "d/.x.KTN.10000000", 0, "d/.x.KTN.20000000"},
      // A 251-byte output name: the name part is cut to leave room for the
      // dots and the number, 255 bytes in all.
      {"longest name", "d/" + long_base + ".abk", "", 0,
       "d/." + long_base.substr(0, 245) + ".10000000"},
      // A file system with a shorter limit: half the room, and again.
      {"shorter limit", "d/" + long_base + ".abk", "", ENAMETOOLONG,
       "d/." + long_base.substr(0, 122) + ".20000000"},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFolder("d");
    os.AddFile(c.input, AllTypesFile());
    if (!c.taken.empty()) os.AddFile(c.taken, "someone else's");
    if (c.create_error != 0) {
      os.FailCall(MemoryOs::Call::kCreateExclusive, 1, c.create_error);
    }
    std::string temporary;
    os.SetCallHook([&](MemoryOs::Call call) {
      if (call == MemoryOs::Call::kWriteAt) temporary = os.RemovedOnSignal();
    });
    Outcome outcome = RunInMemory(os, c.input);
    std::string output = DeriveOutputName(c.input);
    EXPECT_EQ(outcome.console, kBanner + Success(c.input, output)) << c.name;
    EXPECT_EQ(temporary, c.temporary) << c.name;
    EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput())) << c.name;
    if (!c.taken.empty()) {
      EXPECT_EQ(os.FileData(c.taken), "someone else's") << c.name;
    }
  }
}

TEST(OutputSafetyTest, ReplacedOutputKeepsItsPermissionsAndOwner) {
  for (unsigned permissions : {0600u, 0640u, 0644u, 0604u, 0777u}) {
    MemoryOs os;
    os.AddFile("a.abk", AllTypesFile());
    os.AddFile("a.KTN", "old", false, permissions);
    unsigned while_writing = 0;
    os.SetCallHook([&](MemoryOs::Call call) {
      if (call == MemoryOs::Call::kWriteAt) {
        while_writing = os.FilePermissions(os.RemovedOnSignal());
      }
    });
    Outcome outcome = RunInMemory(os, "a.abk");
    EXPECT_EQ(outcome.console, kBanner + Success("a.abk", "a.KTN"));
    EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
    EXPECT_EQ(os.FilePermissions("a.KTN"), permissions)
        << std::oct << permissions;
    // Never readable by more than the old output was, even for a moment.
    EXPECT_EQ(while_writing & ~permissions, 0u) << std::oct << permissions;
  }
}

TEST(OutputSafetyTest, OldOutputStaysWhenTheNewOneCannotBeWritten) {
  const std::string input = AllTypesFile();
  struct Case {
    const char* name;
    void (*setup)(MemoryOs&);
  };
  const Case cases[] = {
      {"full disk", [](MemoryOs& os) { os.SetDiskCapacity(400); }},
      {"write error",
       [](MemoryOs& os) { os.FailCall(MemoryOs::Call::kWriteAt, 1, EIO); }},
      {"close error",
       [](MemoryOs& os) { os.FailCall(MemoryOs::Call::kClose, 2, EIO); }},
      {"rename refused",
       [](MemoryOs& os) { os.FailCall(MemoryOs::Call::kRename, 1, EPERM); }},
      {"create refused",
       [](MemoryOs& os) {
         os.FailCall(MemoryOs::Call::kCreateExclusive, 1, EDQUOT);
       }},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFile("a.abk", input);
    os.AddFile("a.KTN", "good old output");
    c.setup(os);
    Outcome outcome = RunInMemory(os, "a.abk");
    EXPECT_EQ(outcome.console, kBanner + "\r\nConversion failed\r\n") << c.name;
    EXPECT_EQ(outcome.output, "good old output") << c.name;
    EXPECT_EQ(Leftovers(os, {"a.abk", "a.KTN"}), std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(os.FileData("a.abk"), input) << c.name;
  }
}

TEST(OutputSafetyTest, DamagedInputStillReplacesTheOutput) {
  // What was converted before the damage is a whole output of its own.
  std::string cut = AllTypesFile();
  cut.resize(cut.size() - 3);
  MemoryOs os;
  os.AddFile("a.abk", cut);
  os.AddFile("a.KTN", "old");
  Outcome outcome = RunInMemory(os, "a.abk");
  EXPECT_EQ(outcome.console, kBanner + "\r\nConversion failed\r\n");
  EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
  EXPECT_EQ(Leftovers(os, {"a.abk", "a.KTN"}), std::vector<std::string>{});
}

TEST(OutputSafetyTest, FolderThatTakesNoNewFile) {
  struct Case {
    const char* name;
    bool output_exists;
    bool output_read_only;
    const char* verdict_tail;  // after the banner
    std::string output;
  };
  const Case cases[] = {
      // The existing output is written in place, as before.
      {"writable output", true, false, "", AllTypesOutput()},
      {"read-only output", true, true, "\r\nConversion failed\r\n", "old"},
      {"no output", false, false, "\r\nConversion failed\r\n", ""},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFolder("locked", /*writable=*/false);
    os.AddFile("locked/a.abk", AllTypesFile());
    if (c.output_exists) {
      os.AddFile("locked/a.KTN", "old", c.output_read_only, 0640);
    }
    Outcome outcome = RunInMemory(os, "locked/a.abk");
    std::string tail = c.verdict_tail[0] != '\0'
                           ? c.verdict_tail
                           : Success("locked/a.abk", "locked/a.KTN");
    EXPECT_EQ(outcome.console, kBanner + tail) << c.name;
    EXPECT_EQ(ToHex(outcome.output), ToHex(c.output)) << c.name;
    EXPECT_EQ(os.HasFile("locked/a.KTN"), c.output_exists) << c.name;
    if (c.output_exists) {
      EXPECT_EQ(os.FilePermissions("locked/a.KTN"), 0640u) << c.name;
    }
  }
}

TEST(OutputSafetyTest, StickyFolderKeepsAnotherUsersOutputInPlace) {
  // In a sticky folder only an entry's owner may replace it: another
  // user's writable output is written in place, the user's own replaced.
  for (uint32_t output_owner : {1000u, 2000u}) {
    MemoryOs os;
    os.AddFolder("shared", /*writable=*/true, /*sticky=*/true);
    os.SetUsers(2000, output_owner);
    os.AddFile("shared/a.KTN", "old", false, 0666);
    os.AddFile("shared/a.abk", AllTypesFile());
    Outcome outcome = RunInMemory(os, "shared/a.abk");
    EXPECT_EQ(outcome.console,
              kBanner + Success("shared/a.abk", "shared/a.KTN"));
    EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
    EXPECT_EQ(os.CallCount(MemoryOs::Call::kCreateExclusive),
              output_owner == 2000 ? 1 : 0);
    EXPECT_EQ(os.CallCount(MemoryOs::Call::kTruncate),
              output_owner == 2000 ? 0 : 1);
  }
}

TEST(OutputSafetyTest, AppendOnlyFolderKeepsNothingBehind) {
  // An append-only folder takes a new file but lets none be renamed or
  // removed: a temporary file made there would stay for good. An existing
  // output is written in place; without one the run makes nothing.
  struct Case {
    const char* name;
    bool output_exists;
    std::string console;
    std::string output;
  };
  const Case cases[] = {
      {"existing output", true, kBanner + Success("kept/a.abk", "kept/a.KTN"),
       AllTypesOutput()},
      {"no output", false, kBanner + "\r\nConversion failed\r\n", ""},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    os.AddFolder("kept");
    os.SetAppendOnly("kept");
    if (c.output_exists) os.AddFile("kept/a.KTN", "old", false, 0640);
    os.AddFile("kept/a.abk", AllTypesFile());
    Outcome outcome = RunInMemory(os, "kept/a.abk");
    EXPECT_EQ(outcome.console, c.console) << c.name;
    EXPECT_EQ(ToHex(outcome.output), ToHex(c.output)) << c.name;
    EXPECT_EQ(os.CallCount(MemoryOs::Call::kCreateExclusive), 0) << c.name;
    std::vector<std::string> expected = {"kept/a.abk"};
    if (c.output_exists) expected.insert(expected.begin(), "kept/a.KTN");
    EXPECT_EQ(os.FileNames(), expected) << c.name;
  }
}

TEST(OutputSafetyTest, InputThatIsNoRegularFileOnceOpened) {
  // The name was a regular file when it was found, and is a FIFO by the
  // time it is opened: the open file itself is judged.
  MemoryOs os;
  os.AddFile("a.abk", AllTypesFile());
  os.SetCallHook([&](MemoryOs::Call call) {
    if (call == MemoryOs::Call::kOpen && !os.HasFile("swapped")) {
      os.AddFile("swapped", "");
      os.AddSpecial("a.abk", AllTypesFile());
    }
  });
  Outcome outcome = RunInMemory(os, "a.abk");
  EXPECT_EQ(outcome.console, kBanner +
                                 "Bad File ID record in .ABK file\r\n"
                                 "\r\nConversion failed\r\n");
  EXPECT_FALSE(os.HasFile("a.KTN"));
}

TEST(OutputSafetyTest, ProtectedOutputIsNotReplaced) {
  // Renaming asks only the folder's permission; the run asks the file's.
  MemoryOs os;
  os.AddFile("a.abk", AllTypesFile());
  os.AddFile("a.KTN", "protected", /*read_only=*/true);
  Outcome outcome = RunInMemory(os, "a.abk");
  EXPECT_EQ(outcome.console, kBanner + "\r\nConversion failed\r\n");
  EXPECT_EQ(outcome.output, "protected");
  EXPECT_EQ(os.CallCount(MemoryOs::Call::kCreateExclusive), 0);
}

TEST(OutputSafetyTest, OutputNameSwappedForTheInputAtEveryStep) {
  // Between any two calls of a run, the output name becomes another name
  // of the input (a hard link; a symbolic one acts alike here), or a plain
  // file. The input never changes; the run either refuses or replaces the
  // entry with a whole output.
  const std::string input = AllTypesFile();
  const std::string refused =
      kBanner +
      "Output file would overwrite the input file\r\n\r\nConversion "
      "failed\r\n";
  MemoryOs reference;
  reference.AddFile("a.abk", input);
  int calls = 0;
  reference.SetCallHook([&](MemoryOs::Call) { ++calls; });
  RunInMemory(reference, "a.abk");
  int refusals = 0;
  for (bool to_input : {true, false}) {
    for (int step = 1; step <= calls; ++step) {
      MemoryOs os;
      os.AddFile("a.abk", input);
      int call = 0;
      os.SetCallHook([&](MemoryOs::Call) {
        if (++call != step) return;
        if (to_input) {
          os.AddLink("a.KTN", "a.abk");
        } else {
          os.AddFile("a.KTN", "planted");
        }
      });
      Outcome outcome = RunInMemory(os, "a.abk");
      SCOPED_TRACE(std::to_string(step) + (to_input ? " link" : " file"));
      ASSERT_EQ(os.FileData("a.abk"), input);
      EXPECT_EQ(Leftovers(os, {"a.abk", "a.KTN"}), std::vector<std::string>{});
      if (outcome.console == refused) {
        ++refusals;
        EXPECT_TRUE(to_input);
      } else {
        EXPECT_EQ(outcome.console, kBanner + Success("a.abk", "a.KTN"));
        // Swapped in after the run's last look, the entry is replaced;
        // swapped in after the rename, it stands.
        if (outcome.output != input && outcome.output != "planted") {
          EXPECT_EQ(ToHex(outcome.output), ToHex(AllTypesOutput()));
        }
      }
    }
  }
  // The first look and the look before the rename both caught it.
  EXPECT_GT(refusals, 2);
}

TEST(OutputSafetyTest, FailedWriteStillWarnsAboutEveryLaterEntry) {
  // Entries of type 1 with no data, then an unknown entry, on an output
  // that fails at once: the loop reads on and warns about the entry.
  std::string file = FileId();
  for (int i = 0; i < 2000; ++i) file += Hex("01 00 00");
  file += Hex("07 00 00") + Hex("01 00 00") + Hex("32 00 00");
  for (auto [batch_bytes, workers] : {std::pair<size_t, unsigned>{64, 0},
                                      {size_t{1} << 19, 0},
                                      {size_t{1} << 19, 2}}) {
    MemoryOs os;
    os.AddFile("a.abk", file);
    os.SetDiskCapacity(file.size());
    ConvertWith(os, "a.abk", Services::kDefaultBufferSize, batch_bytes,
                workers);
    EXPECT_EQ(os.Console(),
              kBanner +
                  "WARNING: Unable to convert entry of unknown type 7\r\n"
                  "\r\nConversion failed\r\n")
        << batch_bytes;
    EXPECT_FALSE(os.HasFile("a.KTN"));
  }
}

TEST(ConvertFileTest, ABlockThatFailsToReadIsReadAgainWithCare) {
  // A block read on one thread or by one of several, that fails anywhere
  // comes back short; the record there is then read on its own, and the
  // run goes on as if nothing had failed.
  std::string all = AllTypesFile();
  std::string records = all.substr(12, all.size() - 12 - 3);
  std::string file = FileId();
  std::string expected_output;
  for (int i = 0; i < 1000; ++i) {
    file += records;
    expected_output += AllTypesOutput();
  }
  file += Record(77, "x") + EndRecord();
  const std::string warning =
      "WARNING: Unable to convert entry of unknown type 77\r\n";
  constexpr size_t kBatchBytes = size_t{3} << 15;
  ASSERT_GT(file.size(), 2 * kBatchBytes);
  for (unsigned workers : {0u, 3u}) {
    MemoryOs clean;
    clean.AddFile("a.abk", file);
    ConvertWith(clean, "a.abk", /*buffer_size=*/512, kBatchBytes, workers);
    int reads = clean.CallCount(MemoryOs::Call::kReadAt);
    ASSERT_GT(reads, 2);
    for (int k = 1; k <= reads; ++k) {
      MemoryOs os;
      os.AddFile("a.abk", file);
      os.FailCall(MemoryOs::Call::kReadAt, k, EIO);
      ConvertWith(os, "a.abk", /*buffer_size=*/512, kBatchBytes, workers);
      EXPECT_EQ(os.Console(),
                kBanner + warning + Success("a.abk", "a.KTN", true))
          << workers << " " << k;
      EXPECT_TRUE(os.FileData("a.KTN") == expected_output)
          << workers << " " << k;
    }
  }
}

TEST(OutputSafetyTest, WorkersNeverWriteBeyondAFailedWrite) {
  // Slices written from several threads: whichever write fails, the file
  // holds what the writes before it stored and nothing more, and the loop
  // still warns about every later entry. Written in place, the failed file
  // stays to be looked at.
  const ManyEntries many = ManyEntriesFile(300, 50, 49);
  // And stretches whose output is written in several parts each.
  const std::string tiny = FileId() + TinyEntries(60000) + EndRecord();
  std::string tiny_warnings;
  for (int i = 0; i < 60; ++i) {
    tiny_warnings += "WARNING: Unable to convert entry of unknown type 7\r\n";
  }
  MemoryOs alone;
  alone.AddFile("tiny.abk", tiny);
  ConvertWith(alone, "tiny.abk", /*buffer_size=*/512, /*batch_bytes=*/0, 0);
  const std::string tiny_output = alone.FileData("tiny.KTN");
  ASSERT_EQ(alone.Console(),
            kBanner + tiny_warnings + Success("tiny.abk", "tiny.KTN", true));
  const struct {
    const std::string& file;
    const std::string& output;
    const std::string& warnings;
    size_t stretch_bytes;
  } cases[] = {
      {many.file, many.output, many.warnings, 4096},
      {tiny, tiny_output, tiny_warnings, size_t{1} << 16},
  };
  for (const auto& one : cases) {
    const std::string& file = one.file;
    const std::string& expected_output = one.output;
    const std::string& warnings = one.warnings;
    const size_t stretch_bytes = one.stretch_bytes;
    auto convert = [&](MemoryOs& os, unsigned workers) {
      os.AddFolder(".", /*writable=*/false);
      os.AddFile("a.abk", file);
      os.AddFile("a.KTN", "old");
      ConvertWith(os, "a.abk", /*buffer_size=*/512, stretch_bytes, workers);
    };
    for (unsigned workers : {1u, 3u}) {
      MemoryOs clean;
      convert(clean, workers);
      ASSERT_TRUE(clean.FileData("a.KTN") == expected_output);
      int writes = clean.CallCount(MemoryOs::Call::kWriteAt);
      ASSERT_GT(writes, 8);
      for (int k = 1; k <= writes; ++k) {
        for (int error : {EIO, ENOSPC}) {
          MemoryOs os;
          os.FailCall(MemoryOs::Call::kWriteAt, k, error);
          convert(os, workers);
          std::string left = os.FileData("a.KTN");
          EXPECT_EQ(os.Console(),
                    kBanner + warnings + "\r\nConversion failed\r\n")
              << workers << " " << k;
          EXPECT_LT(left.size(), expected_output.size()) << workers << " " << k;
          EXPECT_TRUE(expected_output.compare(0, left.size(), left) == 0)
              << workers << " " << k;
        }
      }
    }
  }
}

TEST(OutputSafetyTest, AFailedAlignedWriteStillWritesWhatWasCarried) {
  // The carried bytes belong to batches written before: when the write
  // that takes them fails, they still go to the file on their own, so that
  // what a failed run leaves in place ends where a batch ended, as it does
  // without any alignment. Only a failure of the last write, which takes
  // nothing but the carry, leaves the file at the multiple before it.
  const ManyEntries many = ManyEntriesFile(300, 50, 49);
  constexpr size_t kAlignment = 1000;
  const struct {
    size_t batch_bytes;
    unsigned workers;
  } runs[] = {{100, 0}, {4096, 0}, {4096, 3}};
  for (const auto& run : runs) {
    const size_t batch_bytes = run.batch_bytes;
    const unsigned workers = run.workers;
    auto convert = [&](MemoryOs& os, size_t alignment) {
      os.AddFolder(".", /*writable=*/false);
      os.AddFile("a.abk", many.file);
      os.AddFile("a.KTN", "old");
      ConvertWith(os, "a.abk", /*buffer_size=*/512, batch_bytes, workers,
                  alignment);
    };
    MemoryOs unaligned;
    convert(unaligned, 0);
    const std::string expected = unaligned.FileData("a.KTN");
    std::vector<size_t> batch_ends = WriteEnds(unaligned);
    MemoryOs clean;
    convert(clean, kAlignment);
    ASSERT_TRUE(clean.FileData("a.KTN") == expected);
    const std::vector<MemoryOs::PlacedWrite> writes = clean.PlacedWrites();
    ASSERT_GT(writes.size(), 8u);
    batch_ends.push_back(static_cast<size_t>(writes[0].offset));
    for (size_t k = 1; k <= writes.size(); ++k) {
      std::string what = std::to_string(batch_bytes) + " " +
                         std::to_string(workers) + " " + std::to_string(k);
      MemoryOs os;
      os.FailCall(MemoryOs::Call::kWriteAt, static_cast<int>(k), EIO);
      convert(os, kAlignment);
      std::string left = os.FileData("a.KTN");
      EXPECT_EQ(os.Console(),
                kBanner + many.warnings + "\r\nConversion failed\r\n")
          << what;
      EXPECT_TRUE(expected.compare(0, left.size(), left) == 0) << what;
      auto failed_at = static_cast<size_t>(writes[k - 1].offset);
      if (k == writes.size()) {
        EXPECT_EQ(left.size(), failed_at) << what;
      } else {
        EXPECT_GE(left.size(), failed_at) << what;
        EXPECT_LT(left.size(), failed_at + kAlignment) << what;
        EXPECT_NE(std::find(batch_ends.begin(), batch_ends.end(), left.size()),
                  batch_ends.end())
            << what << " " << left.size();
      }
    }
  }
}

TEST(AlignedWriterTest, CarriesThePartPastTheLastMultipleAndKeepsItOnAFailure) {
  // The writer's offset 0 is the file's 3: the first write ends at 8.
  struct Step {
    const char* bytes;
    int64_t written;  // BytesWritten() after it
    const char* file;
  };
  const Step steps[] = {
      {"12345", 5, "abc12345"},
      {"6789", 5, "abc12345"},  // carried whole: no multiple reached
      {"ABCDEFGHIJ", 13, "abc123456789ABCD"},
      {"KLMNOP", 21, "abc123456789ABCDEFGHIJKL"},
  };
  MemoryOs os;
  Services services(os, {});
  services.CreateEmpty("out", 2);
  services.WriteNext(2, "abc");
  AlignedWriter writer(services.BeginPositionalWrites(2), 8);
  for (const Step& step : steps) {
    writer.Write(step.bytes, std::string(step.bytes).size());
    EXPECT_EQ(writer.WriteError(), 0) << step.bytes;
    EXPECT_EQ(writer.BytesWritten(), step.written) << step.bytes;
    EXPECT_EQ(os.FileData("out"), step.file) << step.bytes;
  }
  writer.Finish();
  EXPECT_EQ(writer.BytesWritten(), 25);
  EXPECT_EQ(os.FileData("out"), "abc123456789ABCDEFGHIJKLMNOP");
  EXPECT_EQ(WriteEnds(os), (std::vector<size_t>{8, 16, 24, 28}));
  writer.Write("Q", 1);  // finished: nothing more
  EXPECT_EQ(os.FileData("out").size(), 28u);
  services.EndPositionalWrites(2, writer.BytesWritten(), 0);
  services.CloseFile(2);
  EXPECT_EQ(services.ErrorState(), 0);

  // "6789EF" waits in the carry when the write that takes it fails: the
  // part the failed call did not store goes on its own; where that fails
  // too, the count tells what the file holds. The last write takes only
  // the carry.
  const struct {
    const char* what;
    std::vector<int> failed;  // the positional calls that fail
    size_t limit;             // bytes a call stores at most
    const char* file;
    int64_t written;
  } failures[] = {
      {"failed write", {2}, SIZE_MAX, "abc123456789EF", 11},
      {"failed after a part", {4}, 4, "abc123456789EF", 11},
      {"carry refused too", {2, 3}, SIZE_MAX, "abc12345", 5},
      {"carry cut short", {3, 5}, 4, "abc123456789", 9},
      {"last write",
       {3},
       SIZE_MAX,
       "abc12345"
       "6789EFGH",
       13},
  };
  for (const auto& failure : failures) {
    MemoryOs failing;
    for (int call : failure.failed) {
      failing.FailCall(MemoryOs::Call::kWriteAt, call, ENOSPC);
    }
    failing.SetWriteLimit(failure.limit);
    Services on(failing, {});
    on.CreateEmpty("out", 2);
    on.WriteNext(2, "abc");
    AlignedWriter aligned(on.BeginPositionalWrites(2), 8);
    aligned.Write("12345", 5);
    aligned.Write("6789EF", 6);
    if (std::string(failure.what) == "last write") {
      aligned.Write("GHIJ", 4);  // the carry holds "IJ" at the end
    } else {
      aligned.Write("GHIJKLMNOP", 10);
    }
    aligned.Finish();
    EXPECT_EQ(aligned.WriteError(), ENOSPC) << failure.what;
    EXPECT_EQ(failing.FileData("out"), failure.file) << failure.what;
    EXPECT_EQ(aligned.BytesWritten(), failure.written) << failure.what;
    on.EndPositionalWrites(2, aligned.BytesWritten(), aligned.WriteError());
    on.CloseFile(2);
    EXPECT_EQ(on.ErrorState(), ENOSPC) << failure.what;
  }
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
