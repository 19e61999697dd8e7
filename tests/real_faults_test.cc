// The built program against real faults of the system it runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "abk_builder.h"
#include "program.h"
#include "services/posix_os.h"

namespace zorvane::testing {
namespace {

class RealFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = AllTypesFile();
    folder_.Write("in.abk", input_);
    clean_ = RunProgram(folder_, {"in.abk"});
    ASSERT_EQ(clean_.console, kBanner + Success("in.abk", "in.KTN"));
    expected_ = folder_.Read("in.KTN");
    ASSERT_EQ(expected_, AllTypesOutput());
  }

  // Runs on `in.abk` and checks what holds whatever the fault.
  ProgramResult Run(const ProgramOptions& options) {
    ProgramResult result = RunProgram(folder_, {"in.abk"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(folder_.Read("in.abk"), input_);
    return result;
  }

  ScratchFolder folder_;
  std::string input_;
  std::string expected_;
  ProgramResult clean_;
};

TEST_F(RealFaultTest, FileSizeLimitBelowTheOutputFails) {
  ProgramOptions options;
  options.before_exec = [] {
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  // The clean run's output stands under the name; the new one, cut at the
  // limit, never replaces it.
  EXPECT_EQ(Run(options).console, kBanner + kFailed);
  EXPECT_EQ(ToHex(folder_.Read("in.KTN")), ToHex(expected_));
  unlink((folder_ / "in.KTN").c_str());
  EXPECT_EQ(Run(options).console, kBanner + kFailed);
  EXPECT_FALSE(folder_.Exists("in.KTN"));
  EXPECT_EQ(NamesStartingWith(folder_, ".in.KTN."), std::vector<std::string>{});
}

TEST_F(RealFaultTest, BrokenStandardOutputDoesNotStopTheConversion) {
  ProgramOptions closed_pipe;
  closed_pipe.read_output = false;
  ProgramOptions closed_stream;
  closed_stream.before_exec = [] { close(1); };
  // With standard input closed too, the files opened first would take both
  // numbers, and console lines could land in the output.
  ProgramOptions closed_streams;
  closed_streams.before_exec = [] {
    close(0);
    close(1);
  };
  ProgramOptions full_device;
  full_device.before_exec = [] {
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
  };
  for (const ProgramOptions* options :
       {&closed_pipe, &closed_stream, &closed_streams, &full_device}) {
    folder_.Write("in.KTN", "stale");
    Run(*options);
    EXPECT_EQ(ToHex(folder_.Read("in.KTN")), ToHex(expected_));
  }
  // Not even the usage message, printed before anything is trapped, may end
  // the program by a signal.
  EXPECT_EQ(RunProgram(folder_, {}, closed_pipe).exit_code, 0);
}

TEST_F(RealFaultTest, OldOutputThatCannotBeReplacedFails) {
  if (std::string why = UnprivilegedRunsUnavailable(folder_); !why.empty()) {
    GTEST_SKIP() << why;
  }
  folder_.Write("in.KTN", "old", 0444);
  folder_.GiveAway();
  ProgramOptions options;
  options.unprivileged = true;
  EXPECT_EQ(Run(options).console, kBanner + kFailed);
  EXPECT_EQ(folder_.Read("in.KTN"), "old");
}

TEST_F(RealFaultTest, EveryPrefixOfAGoodFileFails) {
  for (size_t length = 0; length < input_.size(); ++length) {
    folder_.Write("cut.abk", input_.substr(0, length));
    ProgramResult result = RunProgram(folder_, {"cut.abk"});
    ASSERT_EQ(result.exit_code, 0) << length;
    std::string tail =
        length < 5 ? "Bad File ID record in .ABK file\r\n" + kFailed : kFailed;
    ASSERT_EQ(result.console, kBanner + tail) << length;
    // What was converted is a clean run's output, cut short.
    ASSERT_EQ(expected_.compare(0, folder_.Read("cut.KTN").size(),
                                folder_.Read("cut.KTN")),
              0)
        << length;
  }
}

}  // namespace
}  // namespace zorvane::testing

namespace zorvane {
namespace {

TEST(UsableCpuCountTest, FollowsTheAffinity) {
  PosixOs os;
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  unsigned allowed = static_cast<unsigned>(CPU_COUNT(&original));
  unsigned usable = os.UsableCpuCount();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, allowed);
  // Narrowed to its first processor, this thread may use that one alone.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(os.UsableCpuCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
}  // namespace zorvane
