// Whole conversions with every system call of every kind failing in turn:
// whatever fails, the run ends with exit code 0, never changes its input,
// and never reports success over an output that differs from a clean run.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "abk_builder.h"
#include "convert/batch.h"
#include "memory_os.h"
#include "run/convert_file.h"

namespace zorvane {
namespace {

using Call = MemoryOs::Call;
using testing::kBanner;
using testing::kFailed;
using testing::Record;

constexpr size_t kSmallBuffer = 64;  // many calls for a small file
const std::string kInput = "in.abk";
const std::string kOutput = "in.KTN";

// Several records of every type, unknown types among them.
std::string FaultInput() {
  std::string file = testing::AllTypesFile();
  std::string records = file.substr(12, file.size() - 12 - 3);
  return file.substr(0, 12) + records + Record(8, "unknown") + records +
         Record(0, "") + records + testing::EndRecord();
}

struct Result {
  std::string console;
  std::string output;
  bool output_exists = false;
  // Names other than the input and the output: a temporary file left over.
  std::vector<std::string> leftovers;
  std::string removed_on_signal;
};

template <typename Setup>
Result Convert(const std::string& input, MemoryOs& os, Setup setup,
               const LoopOptions& options = {}) {
  os.AddFile(kInput, input);
  setup(os);
  Services services(os, {kInput}, kSmallBuffer);
  ConvertFile(services, options);
  EXPECT_EQ(os.ExitCode(), 0);
  EXPECT_EQ(os.OpenHandles(), 0);
  EXPECT_EQ(os.FileData(kInput), input) << "the input was changed";
  Result result{os.Console(),
                os.FileData(kOutput),
                os.HasFile(kOutput),
                {},
                os.RemovedOnSignal()};
  for (const std::string& name : os.FileNames()) {
    if (name != kInput && name != kOutput) result.leftovers.push_back(name);
  }
  return result;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What every run guarantees, whichever call failed, when its console was
// not itself made to fail: a run reported as converted left exactly a
// clean run's output; any other left the old output (`old`, or none) or,
// when only the input failed, what a clean run writes, cut short. No
// temporary file is left behind unless removing it was the call that
// failed.
void CheckVerdict(const Result& clean, const Result& faulty,
                  const std::string& name, const std::string* old = nullptr,
                  bool unlink_failed = false) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(StartsWith(faulty.console, kBanner));
  if (!unlink_failed) {
    EXPECT_EQ(faulty.leftovers, std::vector<std::string>{});
    EXPECT_EQ(faulty.removed_on_signal, "");
  }
  if (faulty.console.find(" converted to\r\n") != std::string::npos) {
    EXPECT_EQ(faulty.console, clean.console);
    EXPECT_EQ(faulty.output, clean.output);
    return;
  }
  EXPECT_TRUE(EndsWith(faulty.console, kFailed) ||
              faulty.console == kBanner + "File not found\r\n")
      << faulty.console;
  bool kept_old = old == nullptr
                      ? !faulty.output_exists
                      : faulty.output_exists && faulty.output == *old;
  EXPECT_TRUE(kept_old || StartsWith(clean.output, faulty.output))
      << faulty.output.size();
}

// The tuned batches, and batches of a few records whose output is written
// in pieces cut at multiples of a few dozen bytes, the rest carried into
// the next write, on one thread and on several: the sweeps below run with
// each.
std::vector<std::pair<const char*, LoopOptions>> Loops() {
  LoopOptions alone;
  alone.batch_bytes = 61;
  alone.workers = 0;
  alone.write_alignment = 64;
  LoopOptions threads = alone;
  threads.workers = 2;
  return {{"tuned", LoopOptions()},
          {"carried alone", alone},
          {"carried by threads", threads}};
}

void SweepEveryCall(const LoopOptions& options) {
  const std::string input = FaultInput();
  MemoryOs reference;
  Result clean = Convert(input, reference, [](MemoryOs&) {});
  ASSERT_TRUE(EndsWith(clean.console, " converted to\r\n\r\n      in.KTN\r\n"));

  struct Kind {
    Call call;
    const char* name;
    int error;
  };
  const Kind kinds[] = {
      {Call::kOpen, "open", EACCES},
      {Call::kRead, "read", EIO},
      {Call::kReadAt, "positional read", EIO},
      {Call::kWrite, "write", EIO},
      {Call::kWrite, "write", ENOSPC},
      {Call::kWrite, "write", EFBIG},
      {Call::kWriteAt, "positional write", EIO},
      {Call::kWriteAt, "positional write", ENOSPC},
      {Call::kWriteAt, "positional write", EFBIG},
      {Call::kSeek, "seek", EINVAL},
      {Call::kClose, "close", EIO},
      {Call::kStat, "stat", EACCES},
      {Call::kListFolder, "list", EIO},
      {Call::kConsoleWrite, "console", EPIPE},
      {Call::kStatHandle, "fstat", EIO},
      {Call::kLinkStat, "lstat", EACCES},
      {Call::kCheckWritable, "access", EACCES},
      {Call::kCreateExclusive, "create-exclusive", EACCES},
      {Call::kCreateExclusive, "create-exclusive", ENOSPC},
      {Call::kCreateExclusive, "create-exclusive", EEXIST},
      {Call::kRename, "rename", EIO},
      {Call::kRename, "rename", EPERM},
      {Call::kUnlink, "unlink", EIO},
      {Call::kChangeOwner, "fchown", EPERM},
      {Call::kChangeMode, "fchmod", EPERM},
      {Call::kTruncate, "truncate", EIO},
  };
  // Each kind fails at every call of a run without an old output, of one
  // that replaces an old output, and of one that writes an old output in
  // place because the folder takes no new file.
  struct Setting {
    const char* name;
    const char* old;  // the old output, or null
    bool locked;      // the folder takes no new file
  };
  const Setting settings[] = {{"new output", nullptr, false},
                              {"old output", "old output", false},
                              {"in place", "old output", true}};
  int cases = 0;
  for (const Setting& setting : settings) {
    const std::string old = setting.old == nullptr ? "" : setting.old;
    auto prepare = [&](MemoryOs& fs) {
      if (setting.locked) fs.AddFolder(".", /*writable=*/false);
      if (setting.old != nullptr) fs.AddFile(kOutput, old);
    };
    MemoryOs baseline;
    Result expected = Convert(input, baseline, prepare, options);
    ASSERT_EQ(expected.console, clean.console) << setting.name;
    ASSERT_EQ(expected.output, clean.output) << setting.name;
    for (const Kind& kind : kinds) {
      int calls = baseline.CallCount(kind.call);
      for (int k = 1; k <= calls + 1; ++k) {
        MemoryOs os;
        Result faulty = Convert(
            input, os,
            [&](MemoryOs& fs) {
              prepare(fs);
              fs.FailCall(kind.call, k, kind.error);
            },
            options);
        std::string name = std::string(setting.name) + ": " + kind.name +
                           " call " + std::to_string(k) + " of " +
                           std::to_string(calls) + " fails with " +
                           std::to_string(kind.error);
        if (kind.call == Call::kConsoleWrite) {
          // The verdict may be lost, the conversion is not.
          EXPECT_EQ(faulty.output, clean.output) << name;
        } else if (setting.locked) {
          // Written in place, a failed run leaves what it wrote.
          CheckVerdict(clean, faulty, name, &old);
        } else {
          CheckVerdict(clean, faulty, name,
                       setting.old == nullptr ? nullptr : &old,
                       kind.call == Call::kUnlink);
        }
        ++cases;
      }
    }
  }

  // A disk that fills up at every size short of the whole output.
  for (size_t capacity = input.size();
       capacity <= input.size() + clean.output.size(); ++capacity) {
    MemoryOs os;
    Result faulty = Convert(
        input, os, [&](MemoryOs& fs) { fs.SetDiskCapacity(capacity); },
        options);
    bool room = capacity == input.size() + clean.output.size();
    CheckVerdict(clean, faulty, "disk of " + std::to_string(capacity));
    EXPECT_EQ(EndsWith(faulty.console, kFailed), !room) << capacity;
    ++cases;
  }

  // Transfers cut short by the system are only slower, never different.
  for (size_t limit : {1, 2, 7}) {
    MemoryOs os;
    Result slow = Convert(
        input, os,
        [&](MemoryOs& fs) {
          fs.SetReadLimit(limit);
          fs.SetWriteLimit(limit);
        },
        options);
    EXPECT_EQ(slow.console, clean.console);
    EXPECT_EQ(slow.output, clean.output);
    ++cases;
  }
  std::cout << "fault injection: " << cases << " cases" << std::endl;
}

TEST(FaultInjectionTest, EveryCallOfEveryKindFailsInTurn) {
  for (const auto& loop : Loops()) {
    SCOPED_TRACE(loop.first);
    SweepEveryCall(loop.second);
  }
}

TEST(FaultInjectionTest, DeviceErrorAndFullDiskEndInFailure) {
  const std::string input = FaultInput();
  for (const auto& loop : Loops()) {
    SCOPED_TRACE(loop.first);
    const LoopOptions& options = loop.second;
    for (auto [name, setup] :
         {std::pair<const char*, void (*)(MemoryOs&)>{
              "device error",
              [](MemoryOs& os) { os.FailCall(Call::kWriteAt, 1, EIO); }},
          {"full disk", [](MemoryOs& os) { os.SetDiskCapacity(0); }}}) {
      MemoryOs os;
      Result faulty = Convert(input, os, setup, options);
      EXPECT_TRUE(EndsWith(faulty.console, "\r\n" + kFailed)) << name;
      EXPECT_EQ(faulty.output, "") << name;
    }
  }
}

}  // namespace
}  // namespace zorvane
