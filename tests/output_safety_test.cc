// The built program replacing its output: what stands under the output
// name before, during and after a run, whatever else happens in the folder
// meanwhile, whatever signal ends the run and whatever the system refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "abk_builder.h"
#include "program.h"
#include "services/posix_os.h"

namespace zorvane::testing {
namespace {

const std::string kOverwrite = "Output file would overwrite the input file\r\n";
const std::string kTemporaryPrefix = ".in.KTN.";
// Entries are converted and written in batches of about this many bytes.
constexpr size_t kBatchBytes = size_t{1} << 19;

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The records of AllTypesFile(), without the file-ID block and end record.
std::string AllTypesRecords() {
  std::string file = AllTypesFile();
  return file.substr(FileId().size(), file.size() - FileId().size() - 3);
}

// A generated ABK file: about `head_bytes` of entries, `warnings` entries of
// an unknown type, about `tail_bytes` of entries, the end record; and what
// it converts into.
struct BigFile {
  std::string input;
  std::string output;
};

BigFile MakeBigFile(size_t head_bytes, int warnings, size_t tail_bytes) {
  const std::string records = AllTypesRecords();
  const std::string converted = AllTypesOutput();
  BigFile file;
  file.input = FileId();
  for (size_t size = 0; size < head_bytes; size += records.size()) {
    file.input += records;
    file.output += converted;
  }
  for (int i = 0; i < warnings; ++i) file.input += Record(7, "");
  for (size_t size = 0; size < tail_bytes; size += records.size()) {
    file.input += records;
    file.output += converted;
  }
  file.input += EndRecord();
  return file;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Waits until `done` holds, for at most ten seconds.
template <typename Condition>
bool WaitFor(Condition done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class OutputNameTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_.Write("in.abk", AllTypesFile()); }

  ProgramResult Run(const ProgramOptions& options = {}) {
    ProgramResult result = RunProgram(folder_, {"in.abk"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(folder_.Read("in.abk"), AllTypesFile());
    EXPECT_EQ(NamesStartingWith(folder_, kTemporaryPrefix),
              std::vector<std::string>{});
    return result;
  }

  static ProgramOptions Unprivileged() {
    ProgramOptions options;
    options.unprivileged = true;
    return options;
  }

  ScratchFolder folder_;
};

TEST_F(OutputNameTest, WhatStandsUnderTheNameIsReplacedNotWrittenThrough) {
  folder_.MakeFolder("elsewhere");
  struct Case {
    const char* name;
    void (*plant)(const ScratchFolder&);
  };
  const Case cases[] = {
      {"link to a file in another folder",
       [](const ScratchFolder& f) {
         f.Write("elsewhere/victim", "victim");
         symlink("elsewhere/victim", (f / "in.KTN").c_str());
       }},
      {"dangling link",
       [](const ScratchFolder& f) {
         symlink("elsewhere/created", (f / "in.KTN").c_str());
       }},
      {"hard link to a file in another folder",
       [](const ScratchFolder& f) {
         f.Write("elsewhere/victim", "victim");
         link((f / "elsewhere/victim").c_str(), (f / "in.KTN").c_str());
       }},
      // Written through, a FIFO would take the records or block the run.
      {"FIFO",
       [](const ScratchFolder& f) { mkfifo((f / "in.KTN").c_str(), 0644); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((folder_ / "in.KTN").c_str());
    unlink((folder_ / "elsewhere/victim").c_str());
    c.plant(folder_);
    EXPECT_EQ(Run().console, kBanner + Success("in.abk", "in.KTN"));
    EXPECT_TRUE(S_ISREG(ModeOf(folder_ / "in.KTN")));
    EXPECT_EQ(ToHex(folder_.Read("in.KTN")), ToHex(AllTypesOutput()));
    EXPECT_EQ(NamesStartingWith(folder_, "elsewhere/"),
              std::vector<std::string>{});
    EXPECT_FALSE(folder_.Exists("elsewhere/created"));
    if (folder_.Exists("elsewhere/victim")) {
      EXPECT_EQ(folder_.Read("elsewhere/victim"), "victim");
    }
  }
}

TEST_F(OutputNameTest, NameLeadingToTheInputIsRefusedWithoutATrace) {
  // The input under another name of its own folder and through a link.
  ASSERT_EQ(symlink("in.abk", (folder_ / "in.KTN").c_str()), 0);
  EXPECT_EQ(Run().console, kBanner + kOverwrite + kFailed);
  EXPECT_TRUE(S_ISLNK(ModeOf(folder_ / "in.KTN")));
  unlink((folder_ / "in.KTN").c_str());
  ASSERT_EQ(link((folder_ / "in.abk").c_str(), (folder_ / "in.KTN").c_str()),
            0);
  EXPECT_EQ(Run().console, kBanner + kOverwrite + kFailed);
}

TEST_F(OutputNameTest, ReplacedOutputKeepsItsPermissions) {
  struct Case {
    mode_t old_mode;  // 0: no old output
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {{0600, 022, 0600}, {0640, 077, 0640}, {0604, 022, 0604},
                        {0, 022, 0644},    {0, 077, 0600},    {0, 002, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_mode) + " " + std::to_string(c.umask));
    unlink((folder_ / "in.KTN").c_str());
    if (c.old_mode != 0) folder_.Write("in.KTN", "old", c.old_mode);
    folder_.GiveAway();
    ProgramOptions options = Unprivileged();
    mode_t mask = c.umask;
    options.before_exec = [mask] { umask(mask); };
    EXPECT_EQ(Run(options).console, kBanner + Success("in.abk", "in.KTN"));
    EXPECT_EQ(ModeOf(folder_ / "in.KTN") & 07777, c.expected);
    EXPECT_EQ(ToHex(folder_.Read("in.KTN")), ToHex(AllTypesOutput()));
  }
}

TEST_F(OutputNameTest, ReplacedOutputKeepsItsOwnerWhereTheSystemAllows) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  folder_.Write("in.KTN", "old", 0640);
  ASSERT_EQ(
      chown((folder_ / "in.KTN").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  EXPECT_EQ(Run().console, kBanner + Success("in.abk", "in.KTN"));
  struct stat st;
  ASSERT_EQ(stat((folder_ / "in.KTN").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUnprivilegedId);
  EXPECT_EQ(st.st_gid, kUnprivilegedId);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(OutputNameTest, ProtectedOrLockedPlaces) {
  // A read-only output is its owner's decision, though the folder would
  // let a rename replace it.
  folder_.Write("in.KTN", "old", 0444);
  folder_.GiveAway();
  EXPECT_EQ(Run(Unprivileged()).console, kBanner + kFailed);
  EXPECT_EQ(folder_.Read("in.KTN"), "old");

  // A folder that takes no new file, with a writable output in it: the
  // output is written in place, the same file as before.
  folder_.MakeFolder("locked");
  folder_.Write("locked/in.abk", AllTypesFile());
  folder_.Write("locked/in.KTN", "old", 0640);
  struct stat before;
  ASSERT_EQ(stat((folder_ / "locked/in.KTN").c_str(), &before), 0);
  chmod((folder_ / "locked").c_str(), 0555);
  folder_.GiveAway();
  ProgramResult result = RunProgram(folder_, {"locked/in.abk"}, Unprivileged());
  EXPECT_EQ(result.console,
            kBanner + Success("locked/in.abk", "locked/in.KTN"));
  EXPECT_EQ(ToHex(folder_.Read("locked/in.KTN")), ToHex(AllTypesOutput()));
  struct stat after;
  ASSERT_EQ(stat((folder_ / "locked/in.KTN").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(OutputNameTest, StickyFolderWritesAnotherUsersOutputInPlace) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "a file of another user in a sticky folder needs root "
                    "to set up";
  }
  // A shared folder where only an entry's owner may rename over it, and a
  // writable output that belongs to root.
  folder_.MakeFolder("shared");
  folder_.Write("shared/in.abk", AllTypesFile());
  folder_.GiveAway();
  chown((folder_ / "shared").c_str(), 0, 0);
  chmod((folder_ / "shared").c_str(), 01777);
  folder_.Write("shared/in.KTN", "old", 0666);
  struct stat before;
  ASSERT_EQ(stat((folder_ / "shared/in.KTN").c_str(), &before), 0);
  ProgramResult result = RunProgram(folder_, {"shared/in.abk"}, Unprivileged());
  EXPECT_EQ(result.console,
            kBanner + Success("shared/in.abk", "shared/in.KTN"));
  EXPECT_EQ(ToHex(folder_.Read("shared/in.KTN")), ToHex(AllTypesOutput()));
  struct stat after;
  ASSERT_EQ(stat((folder_ / "shared/in.KTN").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
}

TEST_F(OutputNameTest, AppendOnlyFolderKeepsNoTemporaryFile) {
  // Such a folder takes new files but lets none be renamed or removed: a
  // temporary file made in it would stay there for good.
  folder_.MakeFolder("kept");
  folder_.Write("kept/in.abk", AllTypesFile());
  folder_.Write("kept/in.KTN", "old", 0640);
  std::string kept = folder_ / "kept";
  int handle = open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(handle, 0);
  int flags = 0;
  if (ioctl(handle, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_APPEND_FL, ioctl(handle, FS_IOC_SETFLAGS, &flags)) != 0) {
    close(handle);
    GTEST_SKIP() << "making a folder append-only needs root and a file "
                    "system that keeps the attribute";
  }
  auto temporary_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".in.KTN.", 0) == 0) names.push_back(name);
    }
    return names;
  };
  ProgramResult with_output = RunProgram(folder_, {"kept/in.abk"});
  std::vector<std::string> names_with_output = temporary_names();
  std::string output = folder_.Read("kept/in.KTN");
  // Without an output to write in place, nothing is made.
  flags &= ~FS_APPEND_FL;
  ioctl(handle, FS_IOC_SETFLAGS, &flags);
  unlink((folder_ / "kept/in.KTN").c_str());
  flags |= FS_APPEND_FL;
  ioctl(handle, FS_IOC_SETFLAGS, &flags);
  ProgramResult without_output = RunProgram(folder_, {"kept/in.abk"});
  std::vector<std::string> names_without_output = temporary_names();
  bool made_output = folder_.Exists("kept/in.KTN");
  // The attribute goes before any check, or the scratch folder stays.
  flags &= ~FS_APPEND_FL;
  ioctl(handle, FS_IOC_SETFLAGS, &flags);
  close(handle);

  EXPECT_EQ(with_output.console,
            kBanner + Success("kept/in.abk", "kept/in.KTN"));
  EXPECT_EQ(ToHex(output), ToHex(AllTypesOutput()));
  EXPECT_EQ(names_with_output, std::vector<std::string>{});
  EXPECT_EQ(without_output.console, kBanner + kFailed);
  EXPECT_EQ(names_without_output, std::vector<std::string>{});
  EXPECT_FALSE(made_output);
}

TEST_F(OutputNameTest, LongestOutputNameConverts) {
  // 251 bytes of output name, 255 with the ".abk" of the input: the
  // temporary file's name is shortened to fit.
  const std::string base(247, 'x');
  folder_.Write(base + ".abk", AllTypesFile());
  ProgramResult result = RunProgram(folder_, {base + ".abk"});
  EXPECT_EQ(result.console, kBanner + Success(base + ".abk", base + ".KTN"));
  EXPECT_EQ(ToHex(folder_.Read(base + ".KTN")), ToHex(AllTypesOutput()));
  EXPECT_EQ(NamesStartingWith(folder_, "." + base.substr(0, 10)),
            std::vector<std::string>{});
}

TEST_F(OutputNameTest, OutputNameOneBytePastTheLimitFailsAndMakesNothing) {
  long limit = pathconf(folder_.path().c_str(), _PC_NAME_MAX);
  if (limit < 8) {
    GTEST_SKIP() << "the scratch folder's file system tells no name limit";
  }
  // With no dot the output is the whole name and ".KTN": one byte longer
  // than the file system takes, while the input's name fits.
  const std::string base(static_cast<size_t>(limit) - 3, 'x');
  folder_.Write(base, AllTypesFile());
  ProgramResult result = RunProgram(folder_, {base});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.console, kBanner + kFailed);
  EXPECT_EQ(folder_.Read(base), AllTypesFile());
  EXPECT_EQ(NamesStartingWith(folder_, "x"), std::vector<std::string>{base});
  EXPECT_EQ(NamesStartingWith(folder_, ".x"), std::vector<std::string>{});
}

TEST_F(OutputNameTest, FullOutputKeepsTheGoodOldOne) {
  folder_.Write("in.KTN", "good old output");
  ProgramOptions options;
  options.before_exec = [] {
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  EXPECT_EQ(Run(options).console, kBanner + kFailed);
  EXPECT_EQ(folder_.Read("in.KTN"), "good old output");
}

TEST_F(OutputNameTest, SwappingTheOutputNameNeverReachesTheInput) {
  // Another user of the folder keeps turning the output name into a link
  // to the input and back into a plain file while short runs go on.
  std::atomic<bool> stop{false};
  const std::string output = folder_ / "in.KTN";
  const std::string swap = folder_ / "swap";
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      unlink(swap.c_str());
      switch (i % 3) {
        case 0:
          link((folder_ / "in.abk").c_str(), swap.c_str());
          break;
        case 1:
          symlink("in.abk", swap.c_str());
          break;
        default:
          folder_.Write("swap", "plain");
          break;
      }
      rename(swap.c_str(), output.c_str());
    }
  });
  int refused = 0;
  int converted = 0;
  for (int run = 0; run < 150; ++run) {
    ProgramResult result = RunProgram(folder_, {"in.abk"});
    ASSERT_EQ(folder_.Read("in.abk"), AllTypesFile()) << run;
    ASSERT_EQ(result.exit_code, 0);
    if (result.console == kBanner + kOverwrite + kFailed) {
      ++refused;
    } else if (result.console == kBanner + Success("in.abk", "in.KTN")) {
      ++converted;
    } else {
      ADD_FAILURE() << result.console;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(NamesStartingWith(folder_, kTemporaryPrefix),
            std::vector<std::string>{});
  std::printf("swapped output name: %d runs refused, %d converted\n", refused,
              converted);
}

// Warnings enough to fill the console's own buffer in mid-run, after
// several batches are written.
const BigFile& StopsInMiddle() {
  static const BigFile* file =
      new BigFile(MakeBigFile(6 * kBatchBytes, 1600, 2 * kBatchBytes));
  return *file;
}

// Warnings that fill only the pipe, when the summary is sent: the run
// waits with the output already renamed.
const BigFile& StopsAtEnd() {
  static const BigFile* file =
      new BigFile(MakeBigFile(4 * kBatchBytes, 200, 0));
  return *file;
}

// Runs that are made to wait: their console is a pipe of one page that
// nobody reads, so a run stops at the first burst of console text.
class WaitingRunTest : public ::testing::Test {
 protected:
  static ProgramOptions Waiting() {
    ProgramOptions options;
    options.pipe_capacity = 4096;
    options.before_exec = [] {
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
    };
    return options;
  }

  std::vector<std::string> Temporaries() const {
    return NamesStartingWith(folder_, kTemporaryPrefix);
  }

  ScratchFolder folder_;
};

TEST_F(WaitingRunTest, SignalWhileWritingLeavesTheOldOutput) {
  folder_.Write("in.abk", StopsInMiddle().input);
  const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM,
                         SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGKILL};
  for (int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    bool with_old = signal_number != SIGHUP;
    unlink((folder_ / "in.KTN").c_str());
    if (with_old) folder_.Write("in.KTN", "old output");
    StartedProgram program = StartProgram(folder_, {"in.abk"}, Waiting());
    // Once the temporary file holds a batch or more.
    ASSERT_TRUE(WaitFor([&] {
      std::vector<std::string> names = Temporaries();
      return names.size() == 1 &&
             SizeOf(folder_ / names[0]) >= static_cast<off_t>(kBatchBytes);
    }));
    kill(program.pid, signal_number);
    ProgramResult result = FinishProgram(program);
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(folder_.Exists("in.KTN"), with_old);
    if (with_old) {
      EXPECT_EQ(folder_.Read("in.KTN"), "old output");
    }
    std::vector<std::string> left = Temporaries();
    if (signal_number == SIGKILL) {
      // Nothing can run at a SIGKILL: its name tells what is left.
      EXPECT_EQ(left.size(), 1u);
      for (const std::string& name : left) unlink((folder_ / name).c_str());
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
    EXPECT_EQ(folder_.Read("in.abk"), StopsInMiddle().input);
  }
}

TEST_F(WaitingRunTest, SignalAfterTheRenameLeavesTheWholeNewOutput) {
  folder_.Write("in.abk", StopsAtEnd().input);
  const std::string& expected = StopsAtEnd().output;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    folder_.Write("in.KTN", "old output");
    StartedProgram program = StartProgram(folder_, {"in.abk"}, Waiting());
    ASSERT_TRUE(WaitFor([&] {
      return SizeOf(folder_ / "in.KTN") == static_cast<off_t>(expected.size());
    }));
    kill(program.pid, signal_number);
    ProgramResult result = FinishProgram(program);
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_TRUE(folder_.Read("in.KTN") == expected);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  }
}

TEST_F(WaitingRunTest, FolderMovedInMidRunKeepsNoTemporaryFile) {
  // The folder is renamed while the run writes in it: the output name now
  // leads nowhere, so the run fails, and the temporary file is removed
  // where it went with the folder, at the end of the run (0) or at a
  // signal, not looked for under its old name.
  auto temporaries_in = [this](const std::string& name) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(folder_ / name, error)) {
      std::string base = entry.path().filename().string();
      if (base.starts_with(kTemporaryPrefix)) found.push_back(base);
    }
    return found;
  };
  for (int signal_number : {0, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    folder_.MakeFolder("work");
    folder_.Write("work/in.abk", StopsInMiddle().input);
    folder_.Write("work/in.KTN", "old output");
    StartedProgram program = StartProgram(folder_, {"work/in.abk"}, Waiting());
    ASSERT_TRUE(WaitFor([&] {
      std::vector<std::string> names = temporaries_in("work");
      return names.size() == 1 && SizeOf(folder_ / ("work/" + names[0])) >=
                                      static_cast<off_t>(kBatchBytes);
    }));
    ASSERT_EQ(
        std::rename((folder_ / "work").c_str(), (folder_ / "moved").c_str()),
        0);
    if (signal_number != 0) kill(program.pid, signal_number);
    ProgramResult result = FinishProgram(program);
    if (signal_number == 0) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(EndsWith(result.console, kFailed));
    } else {
      EXPECT_EQ(result.signal, signal_number);
    }
    EXPECT_EQ(temporaries_in("moved"), std::vector<std::string>{});
    EXPECT_EQ(folder_.Read("moved/in.KTN"), "old output");
    EXPECT_FALSE(folder_.Exists("work"));
    std::filesystem::remove_all(folder_ / "moved");
  }
}

TEST_F(WaitingRunTest, TwoRunsAtOnceEachWriteTheirOwnFile) {
  folder_.Write("in.abk", StopsInMiddle().input);
  const std::string& expected = StopsInMiddle().output;
  StartedProgram first = StartProgram(folder_, {"in.abk"}, Waiting());
  StartedProgram second = StartProgram(folder_, {"in.abk"}, Waiting());
  // Both wait in mid-run, each with its own temporary file.
  EXPECT_TRUE(WaitFor([&] { return Temporaries().size() == 2; }));
  EXPECT_FALSE(folder_.Exists("in.KTN"));
  // One run is let go, then the other, while the name is looked at: every
  // output seen under it, at any moment, is a whole one.
  int looks = 0;
  auto look = [&] {
    if (!folder_.Exists("in.KTN")) return;
    std::string seen = folder_.Read("in.KTN");
    EXPECT_TRUE(seen == expected) << seen.size() << " of " << expected.size();
    ++looks;
  };
  ProgramResult results[2];
  StartedProgram* programs[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    std::atomic<bool> running{true};
    std::thread reader([&] {
      results[i] = FinishProgram(*programs[i]);
      running = false;
    });
    while (running.load()) look();
    reader.join();
    // The other run still waits with its own temporary file beside the
    // finished output.
    EXPECT_EQ(Temporaries().size(), i == 0 ? 1u : 0u);
    for (int again = 0; again < 5; ++again) look();
  }
  std::string warnings;
  for (int i = 0; i < 1600; ++i) {
    warnings += "WARNING: Unable to convert entry of unknown type 7\r\n";
  }
  for (const ProgramResult& result : results) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.console ==
                kBanner + warnings + Success("in.abk", "in.KTN", true));
  }
  EXPECT_TRUE(folder_.Read("in.KTN") == expected);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  std::printf("output looked at %d times while the runs ended\n", looks);
}

// Under limits on the system's resources, from the smallest a program can
// start with: always a verdict line, never an abort, never a part of an
// output under the output name.
class ResourceLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = MakeBigFile(3 * kBatchBytes, 0, 0);
    folder_.Write("in.abk", file_.input);
  }

  // Runs with `resource` limited to `value`; false when the program could
  // not even start.
  // `options.before_exec`, if set, runs first.
  bool RunLimited(int resource, rlim_t value, ProgramOptions options = {}) {
    folder_.Write("in.KTN", "good old output");
    if (options.unprivileged) folder_.GiveAway();
    options.before_exec = [resource, value, before = options.before_exec] {
      if (before) before();
      struct rlimit limit = {value, value};
      setrlimit(resource, &limit);
    };
    ProgramResult result = RunProgram(folder_, {"in.abk"}, options);
    if (result.exit_code == 127 || result.exit_code == 126) return false;
    SCOPED_TRACE("limit " + std::to_string(value));
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    const std::string success = Success("in.abk", "in.KTN");
    bool converted = EndsWith(result.console, success);
    EXPECT_TRUE(converted || EndsWith(result.console, kFailed))
        << result.console;
    std::string output = folder_.Read("in.KTN");
    if (converted) {
      EXPECT_TRUE(output == file_.output);
    } else {
      EXPECT_EQ(output, "good old output");
    }
    EXPECT_EQ(NamesStartingWith(folder_, kTemporaryPrefix),
              std::vector<std::string>{});
    EXPECT_EQ(folder_.Read("in.abk"), file_.input);
    return true;
  }

  BigFile file_;
  ScratchFolder folder_;
};

TEST_F(ResourceLimitTest, AddressSpace) {
  if (Sanitized()) {
    GTEST_SKIP() << "a sanitizer reserves more address space than any "
                    "small limit leaves";
  }
  int started = 0;
  for (rlim_t mib : {2u, 4u, 6u, 8u, 10u, 12u, 16u, 20u, 24u, 32u, 48u, 64u,
                     76u, 96u, 128u, 256u}) {
    if (RunLimited(RLIMIT_AS, mib << 20)) ++started;
  }
  EXPECT_GT(started, 0);
}

TEST_F(ResourceLimitTest, AddressSpaceJustAboveWhatStartsTheProgram) {
  if (Sanitized()) {
    GTEST_SKIP() << "a sanitizer reserves more address space than any "
                    "small limit leaves";
  }
  // Where the libraries load but the C++ run-time finds no memory to tell
  // a failed allocation with: a fine sweep, since that band is narrow.
  int started = 0;
  for (rlim_t kib = 4096; kib <= 8192; kib += 32) {
    if (RunLimited(RLIMIT_AS, kib << 10)) ++started;
  }
  EXPECT_GT(started, 0);
}

// Under limits on the address space around what the threads need: a run
// with more memory, or more processors, converts a file whole wherever one
// with less does. Each thread takes a stack (pinned to 8 MiB here) and
// stretches and output rooms of its own.
class ThreadMemoryTest : public ::testing::Test {
 protected:
  static constexpr rlim_t kStackBytes = rlim_t{8} << 20;
  static constexpr rlim_t kMostKib = 40 << 10;

  void SetUp() override {
    if (Sanitized()) {
      GTEST_SKIP() << "a sanitizer reserves more address space than any "
                      "small limit leaves";
    }
    if (PosixOs().UsableCpuCount() < 2) {
      GTEST_SKIP() << "one usable processor: a run starts no threads, and "
                      "what the threads need is not in the way";
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kMostKib << 10) ||
        getrlimit(RLIMIT_STACK, &limit) != 0 ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kStackBytes)) {
      GTEST_SKIP() << "the limits on address space or stack cannot be "
                      "raised as far as the sweep goes";
    }
    // Stretches of entries with warnings between them, so that the
    // caller's thread prints while the threads convert.
    file_ = MakeBigFile(2 * kBatchBytes, 1600, 2 * kBatchBytes);
    folder_.Write("in.abk", file_.input);
    ProgramResult unlimited = RunProgram(folder_, {"in.abk"}, Limited(0));
    ASSERT_TRUE(unlimited.console.ends_with(Success("in.abk", "in.KTN", true)))
        << unlimited.console;
    ASSERT_TRUE(folder_.Read("in.KTN") == file_.output);
    console_ = unlimited.console;
  }

  // Options for a run whose address space is limited to `kib` (0: not
  // limited), on the first usable processor alone if `one_processor`.
  static ProgramOptions Limited(rlim_t kib, bool one_processor = false) {
    ProgramOptions options;
    options.before_exec = [kib, one_processor] {
      struct rlimit stack = {kStackBytes, kStackBytes};
      getrlimit(RLIMIT_STACK, &stack);
      stack.rlim_cur = kStackBytes;
      setrlimit(RLIMIT_STACK, &stack);
      if (kib != 0) {
        struct rlimit space = {kib << 10, kib << 10};
        setrlimit(RLIMIT_AS, &space);
      }
      cpu_set_t set;
      if (one_processor && sched_getaffinity(0, sizeof set, &set) == 0) {
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
    };
    return options;
  }

  // Runs under `options`: true when the file was converted whole, with the
  // console and output bytes of a run without limits; false when it failed
  // as memory that runs out, or the program could not even start.
  bool ConvertsWhole(const ProgramOptions& options) {
    folder_.Write("in.KTN", "good old output");
    ProgramResult result = RunProgram(folder_, {"in.abk"}, options);
    if (result.exit_code == 127 || result.exit_code == 126) return false;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    if (result.console == console_ && folder_.Read("in.KTN") == file_.output) {
      return true;
    }
    EXPECT_TRUE(result.console.ends_with(kFailed)) << result.console;
    EXPECT_EQ(folder_.Read("in.KTN"), "good old output");
    return false;
  }

  BigFile file_;
  std::string console_;
  ScratchFolder folder_;
};

TEST_F(ThreadMemoryTest, MoreAddressSpaceConvertsWhereLessDoes) {
  // From where the program first converts the file to past where every
  // thread starts. The threads that cannot be had leave a run no less
  // memory than one that never asked for them.
  rlim_t first_whole = 0;
  for (rlim_t kib = 8 << 10; kib <= kMostKib; kib += 256) {
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    bool whole = ConvertsWhole(Limited(kib));
    if (whole && first_whole == 0) first_whole = kib;
    if (first_whole != 0) {
      EXPECT_TRUE(whole) << "converted whole from " << first_whole << " KiB on";
    }
  }
  EXPECT_NE(first_whole, 0u);
}

TEST_F(ThreadMemoryTest, MoreProcessorsConvertWhereOneDoes) {
  // Around where a run on one processor first converts the file: the
  // memory a run with threads makes for them must not be what it fails
  // for.
  int whole_alone = 0;
  for (rlim_t kib = 6 << 10; kib <= 12 << 10; kib += 128) {
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    if (!ConvertsWhole(Limited(kib, /*one_processor=*/true))) continue;
    ++whole_alone;
    EXPECT_TRUE(ConvertsWhole(Limited(kib)));
  }
  EXPECT_GT(whole_alone, 0);
}

TEST_F(ResourceLimitTest, NoThreadsToBeHad) {
  // One process and no thread more: the conversion runs on the main
  // thread and gives the same bytes.
  ProgramOptions options;
  options.unprivileged = true;
  ASSERT_TRUE(RunLimited(RLIMIT_NPROC, 1, options));
  EXPECT_TRUE(folder_.Read("in.KTN") == file_.output);
}

TEST_F(ResourceLimitTest, SomeThreadsToBeHad) {
  // Room for one or two threads besides the main one (a sanitizer's
  // run-time may take one of them): those that start convert beside the
  // caller while what was made for the others is given back.
  ProgramOptions options;
  options.unprivileged = true;
  for (rlim_t processes : {2u, 3u}) {
    ASSERT_TRUE(RunLimited(RLIMIT_NPROC, processes, options));
    EXPECT_TRUE(folder_.Read("in.KTN") == file_.output) << processes;
  }
}

TEST_F(ResourceLimitTest, FewFiles) {
  if (Sanitized()) {
    GTEST_SKIP() << "a sanitizer's run-time needs files of its own to start "
                    "and to report";
  }
  for (rlim_t files : {3u, 4u, 5u, 6u}) RunLimited(RLIMIT_NOFILE, files);
}

TEST_F(ResourceLimitTest, SmallStack) {
  if (Sanitized() || ThreadSanitized()) {
    GTEST_SKIP() << "a sanitizer's run-time takes more stack than the "
                    "smallest limits leave";
  }
  // A conversion needs hardly more stack than the program needs to start
  // and print its usage: under a stack limit that lets it start, it
  // converts. Measured in bytes, not pages: the environment, which the
  // system puts at the top of the stack, is padded until a run no longer
  // fits under the limit, with the address space layout fixed so that the
  // same padding gives the same stack. The difference between the largest
  // padding that each run fits with is what the conversion needs beyond.
  // Library calls are bound as the program starts (LD_BIND_NOW), so that
  // only the program's own stack counts: a call that the loader binds at
  // its first use saves the processor's whole register state on the stack
  // (some 2.7 KiB with AVX-512), and the first thread started makes one
  // such call inside the C library, however shallow its caller.
  int old_personality = personality(0xffffffff);
  if (old_personality == -1 ||
      personality(static_cast<unsigned long>(old_personality) |
                  ADDR_NO_RANDOMIZE) == -1) {
    GTEST_SKIP() << "the address space layout cannot be fixed here";
  }
  personality(static_cast<unsigned long>(old_personality));
  const std::string usage = "    i.e.  ZORVANE my.abk\r\n";
  const std::string success = Success("in.abk", "in.KTN");
  auto fits = [&](bool convert, size_t padding, rlim_t limit) {
    std::string variable = "PADDING=" + std::string(padding, 'p');
    std::string bind_now = "LD_BIND_NOW=1";
    // Made before the fork: the child only points its environment here.
    std::vector<char*> environment = {variable.data(), bind_now.data(),
                                      nullptr};
    ProgramOptions options;
    options.before_exec = [&environment, limit] {
      environ = environment.data();
      personality(ADDR_NO_RANDOMIZE);
      struct rlimit stack = {limit, limit};
      setrlimit(RLIMIT_STACK, &stack);
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
    };
    std::vector<std::string> arguments;
    if (convert) arguments.emplace_back("in.abk");
    ProgramResult result = RunProgram(folder_, arguments, options);
    return result.signal == 0 && result.exit_code == 0 &&
           EndsWith(result.console, convert ? success : usage);
  };
  // The largest padding, to 8 bytes, that a run fits with.
  constexpr size_t kMostPadding = 32 << 10;
  auto largest_padding = [&](bool convert, rlim_t limit) {
    size_t low = 0;
    size_t high = kMostPadding;
    while (high - low > 8) {
      size_t middle = (low + high) / 2;
      (fits(convert, middle, limit) ? low : high) = middle;
    }
    return low;
  };
  constexpr rlim_t kPage = 4096;
  for (rlim_t limit = 4 * kPage; limit <= 16 * kPage; limit += kPage) {
    if (!fits(false, 0, limit)) continue;
    ASSERT_FALSE(fits(false, kMostPadding, limit));
    size_t started = largest_padding(false, limit);
    size_t converted =
        fits(true, 0, limit) ? largest_padding(true, limit) : size_t{0};
    std::printf(
        "stack limit %zu KiB: the usage fits with %zu bytes of "
        "environment, a conversion with %zu\n",
        static_cast<size_t>(limit >> 10), started, converted);
    EXPECT_LT(started, converted + 1024);
    EXPECT_TRUE(folder_.Read("in.KTN") == file_.output);
    return;
  }
  ADD_FAILURE() << "the program started under no stack limit tried";
}

TEST_F(ResourceLimitTest, ShortFiles) {
  if (ThreadSanitized()) {
    GTEST_SKIP() << "ThreadSanitizer's run-time writes half a MiB to a file "
                    "of its own as the program starts, before the program "
                    "can ask to be told of a file-size limit instead of "
                    "being ended by its signal";
  }
  for (rlim_t bytes :
       {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{kBatchBytes + 1}}) {
    RunLimited(RLIMIT_FSIZE, bytes);
  }
}

}  // namespace
}  // namespace zorvane::testing
