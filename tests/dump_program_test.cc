// The built inspector, run as a user would run it, on the real system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "abk_builder.h"
#include "program.h"
#include "version.h"

namespace zorvane::testing {
namespace {

using namespace std::string_literals;

ProgramOptions DumpOptions() {
  ProgramOptions options;
  options.binary = ZORVANE_DUMP_BINARY;
  options.read_errors = true;
  return options;
}

// Runs `command` with /bin/sh in `folder`; $DUMP is the inspector.
ProgramResult Shell(const ScratchFolder& folder, const std::string& command) {
  ProgramOptions options;
  options.binary = "/bin/sh";
  options.read_errors = true;
  return RunProgram(
      folder, {"-c", "DUMP='" ZORVANE_DUMP_BINARY "'; " + command}, options);
}

TEST(DumpProgramTest, RefusesWhatIsNotAFileAndSaysWhy) {
  ScratchFolder folder;
  folder.MakeFolder("folder");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = folder / "socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                socket_path.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<struct sockaddr*>(&address),
                 sizeof address),
            0);
  folder.Write("good.abk", FileId() + EndRecord());
  struct Case {
    std::string name;
    std::string errors;
  };
  std::vector<Case> cases = {
      {"folder", "zorvane-dump: folder: is a folder\n"},
      {"fifo", "zorvane-dump: fifo: is not a regular file\n"},
      {"socket", "zorvane-dump: socket: is not a regular file\n"},
      {"/dev/null", "zorvane-dump: /dev/null: is not a regular file\n"},
      {"missing",
       "zorvane-dump: missing: cannot open: No such file or directory\n"},
  };
  // A file that says it is empty and then fails every read.
  if (access("/proc/self/mem", R_OK) == 0) {
    cases.push_back({"/proc/self/mem",
                     "zorvane-dump: /proc/self/mem: cannot be read: "
                     "Input/output error\n"});
  }
  for (const Case& c : cases) {
    ProgramResult result =
        RunProgram(folder, {c.name, "good.abk"}, DumpOptions());
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(result.errors, c.errors) << c.name;
    // The other files are listed all the same.
    EXPECT_EQ(result.console,
              "== good.abk: ABK file\n@12 record=end type=50 data_length=0\n")
        << c.name;
  }
  close(listening);
}

TEST(DumpProgramTest, UnreadableFileNamesTheRealReason) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to switch to another user";
  ScratchFolder folder;
  folder.Write("locked.abk", FileId() + EndRecord(), 0600);
  ProgramOptions options = DumpOptions();
  options.unprivileged = true;
  options.binary = ZORVANE_DUMP_BINARY;
  ProgramResult result = RunProgram(folder, {"locked.abk"}, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.errors,
            "zorvane-dump: locked.abk: cannot open: Permission denied\n");
}

TEST(DumpProgramTest, OutputFailuresEndTheListing) {
  ScratchFolder folder;
  std::string file = FileId();
  while (file.size() < (size_t{4} << 20))
    file += AllTypesFile().substr(12, 250);
  folder.Write("big.abk", file + EndRecord());
  {
    ProgramOptions options = DumpOptions();
    options.before_exec = [] {
      int full = open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, 1);
    };
    ProgramResult result = RunProgram(folder, {"big.abk"}, options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.errors,
              "zorvane-dump: write error: No space left on device\n");
  }
  {
    // A reader that has gone: quietly, status 2.
    ProgramOptions options = DumpOptions();
    options.read_output = false;
    ProgramResult result = RunProgram(folder, {"big.abk"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.errors, "");
  }
  {
    ProgramResult result =
        Shell(folder,
              "{ \"$DUMP\" big.abk big.abk; echo $? >status; } | head -n 1; "
              "cat status");
    EXPECT_EQ(result.console, "== big.abk: ABK file\n2\n");
    EXPECT_EQ(result.errors, "");
  }
}

TEST(DumpProgramTest, TheUsageAndVersionFailToBeWrittenAsAListingDoes) {
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full on this machine to fail the writes";
  }
  ScratchFolder folder;
  folder.Write("good.abk", FileId() + EndRecord());
  const std::vector<std::string> runs[] = {
      {"--version"}, {"--help"}, {"-h"}, {"good.abk"}, {"--json", "good.abk"}};
  struct Sink {
    const char* what;
    bool full;  // standard output is /dev/full; else a reader gone away
    std::string errors;
  };
  const Sink sinks[] = {
      {"into /dev/full", true,
       "zorvane-dump: write error: No space left on device\n"},
      // Quietly, and never a kill by signal.
      {"to a reader gone", false, ""},
  };
  for (const std::vector<std::string>& arguments : runs) {
    for (const Sink& sink : sinks) {
      SCOPED_TRACE(arguments.back() + " " + sink.what);
      ProgramOptions options = DumpOptions();
      if (sink.full) {
        options.before_exec = [] {
          int full = open("/dev/full", O_WRONLY);
          if (full >= 0) dup2(full, 1);
        };
      } else {
        options.read_output = false;
      }
      ProgramResult result = RunProgram(folder, arguments, options);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.errors, sink.errors);
    }
  }
}

TEST(DumpProgramTest, ClosedStreamsAreFailuresNotEmptyOnes) {
  // A listing that went nowhere, or a standard input that was never there,
  // is told as a failure: never status 0 over a listing nobody received.
  ScratchFolder folder;
  folder.Write("good.abk", FileId() + EndRecord());
  struct Case {
    std::vector<std::string> arguments;
    int closed;
    std::string errors;
  };
  const Case cases[] = {
      {{"good.abk"}, 1, "zorvane-dump: write error: Bad file descriptor\n"},
      {{"--json", "good.abk"},
       1,
       "zorvane-dump: write error: Bad file descriptor\n"},
      {{"--version"}, 1, "zorvane-dump: write error: Bad file descriptor\n"},
      {{"--help"}, 1, "zorvane-dump: write error: Bad file descriptor\n"},
      // Nothing to tell the unknown option on: the status alone says it.
      {{"--bogus"}, 2, ""},
      {{"-"}, 0, "zorvane-dump: -: cannot be read: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    ProgramOptions options = DumpOptions();
    int closed = c.closed;
    options.before_exec = [closed] { close(closed); };
    ProgramResult result = RunProgram(folder, c.arguments, options);
    SCOPED_TRACE(c.arguments.front() + " with " + std::to_string(c.closed) +
                 " closed");
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST(DumpProgramTest, LittleMemoryGivesAVerdictNotAnAbort) {
  if (Sanitized()) {
    GTEST_SKIP() << "a sanitizer reserves more address space than any "
                    "small limit leaves";
  }
  ScratchFolder folder;
  folder.Write("good.abk", AllTypesFile());
  ProgramOptions options = DumpOptions();
  ProgramResult listed = RunProgram(folder, {"good.abk"}, options);
  ASSERT_EQ(listed.exit_code, 0);
  // From limits the program cannot even start under, through those that
  // leave too little for its read buffer, to those it lists under.
  int started = 0;
  for (rlim_t kib = 4096; kib <= 12288; kib += 128) {
    options.before_exec = [kib] {
      struct rlimit limit = {kib << 10, kib << 10};
      setrlimit(RLIMIT_AS, &limit);
    };
    ProgramResult result = RunProgram(folder, {"good.abk"}, options);
    if (result.exit_code == 127) continue;  // the loader gave up
    ++started;
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    EXPECT_EQ(result.signal, 0);
    if (result.exit_code == 0) {
      EXPECT_EQ(result.console, listed.console);
    } else {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_TRUE(result.errors == "zorvane-dump: Cannot allocate memory\n" ||
                  result.errors ==
                      "zorvane-dump: good.abk: cannot be read: Cannot allocate "
                      "memory\n")
          << result.errors;
    }
  }
  EXPECT_GT(started, 0);
}

TEST(DumpProgramTest, StandardInputIsListedAsItArrives) {
  ScratchFolder folder;
  folder.Write("a.abk", AllTypesFile());
  ProgramResult listed = RunProgram(folder, {"a.abk"}, DumpOptions());
  ASSERT_EQ(listed.exit_code, 0);
  std::string expected = listed.console;
  expected.replace(0, std::string("== a.abk:").size(), "== -:");
  ProgramResult piped = Shell(folder, "cat a.abk | \"$DUMP\" -");
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.console, expected);
  ProgramResult redirected = Shell(folder, "\"$DUMP\" - < a.abk");
  EXPECT_EQ(redirected.console, expected);
  ProgramResult version = RunProgram(folder, {"--version"}, DumpOptions());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.console, "zorvane-dump " + std::string(kVersion) + "\n");
}

TEST(DumpProgramTest, HostileNamesNeverReachTheTerminalRaw) {
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    if (terminal >= 0) close(terminal);
    GTEST_SKIP() << "no pseudo-terminal on this machine";
  }
  std::string side = ptsname(terminal);
  ScratchFolder folder;
  // Retitles the window and clears the screen, when printed raw.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\x9b"
      "31m";
  folder.Write(hostile + ".abk", FileId() + EndRecord());
  ProgramOptions options = DumpOptions();
  options.read_errors = false;
  options.before_exec = [&side] {
    int slave = open(side.c_str(), O_RDWR | O_NOCTTY);
    dup2(slave, 1);
    dup2(slave, 2);
    setenv("TERM", "xterm", 1);
  };
  ProgramResult result =
      RunProgram(folder, {hostile + ".abk", hostile + ".missing"}, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(RunProgram(folder, {"--" + hostile}, options).exit_code, 2);
  std::string seen = DrainTerminal(terminal);
  EXPECT_NE(seen.find("== \\x1B]0;owned\\x07\\x1B[2J\\x9B31m.abk: ABK file"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("zorvane-dump: \\x1B]0;owned\\x07\\x1B[2J\\x9B31m."
                      "missing: cannot open"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("zorvane-dump: unknown option --\\x1B]0;owned"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos);
  EXPECT_EQ(seen.find('\x07'), std::string::npos);
  EXPECT_EQ(seen.find('\x9b'), std::string::npos);
}

// Reads what the program writes to the other side of pseudo-terminal
// `terminal` until `wanted` is among it or `within` has passed; returns what
// was read.
std::string ReadTerminalUntil(int terminal, const std::string& wanted,
                              std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::string seen;
  char chunk[4096];
  while (seen.find(wanted) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got <= 0) break;
    seen.append(chunk, static_cast<size_t>(got));
  }
  return seen;
}

// A terminal's lines turn each LF into CR LF on their way out.
std::string AsTerminalShowsIt(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

TEST(DumpProgramTest, ATerminalSeesEachLineWhenItIsMade) {
  ScratchFolder folder;
  const std::string file = AllTypesFile();
  folder.Write("a.abk", file);
  ProgramResult piped = Shell(folder, "\"$DUMP\" - < a.abk");
  ASSERT_EQ(piped.exit_code, 0);
  // The file-ID block and the whole first record: its line can be made
  // before anything more comes.
  const std::string first_part = file.substr(0, 40);
  const std::string first_line =
      "@12 record=entry type=1 data_length=25 flags=1 flag_names=option "
      "first_date=1996-06-15(day 6011, Saturday) swapped=0x0A1E gate=60 "
      "option=5 head=\"Lunch\" body=\"with Bob\"\n";
  ASSERT_EQ(piped.console.substr(0, piped.console.find('\n', 20) + 1),
            "== -: ABK file\n" + first_line);

  // A dumb terminal (an editor's shell buffer, a serial console) takes no
  // control sequences, but a person reads it as it comes all the same.
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(std::string("TERM=") + term);
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      if (terminal >= 0) close(terminal);
      GTEST_SKIP() << "no pseudo-terminal on this machine";
    }
    std::string side = ptsname(terminal);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ProgramOptions options = DumpOptions();
    options.before_exec = [&side, &input, term] {
      int slave = open(side.c_str(), O_RDWR | O_NOCTTY);
      dup2(slave, 1);
      dup2(input[0], 0);
      setenv("TERM", term, 1);
    };
    // A program that has ended makes the writes below fail, not kill us.
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    StartedProgram program = StartProgram(folder, {"-"}, options);
    close(input[0]);
    EXPECT_EQ(write(input[1], first_part.data(), first_part.size()),
              static_cast<ssize_t>(first_part.size()));
    // The rest of the input is held back until the first line is seen; a
    // program that waits for more input first meets the deadline.
    std::string seen = ReadTerminalUntil(
        terminal, AsTerminalShowsIt(first_line), std::chrono::seconds(10));
    EXPECT_EQ(seen, AsTerminalShowsIt("== -: ABK file\n" + first_line));
    const std::string rest = file.substr(first_part.size());
    EXPECT_EQ(write(input[1], rest.data(), rest.size()),
              static_cast<ssize_t>(rest.size()));
    close(input[1]);
    ProgramResult result = FinishProgram(program);
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.errors, "");
    // The same bytes as through a pipe, only sent sooner.
    seen += DrainTerminal(terminal);
    EXPECT_EQ(seen, AsTerminalShowsIt(piped.console));
  }
}

// Writes a file of about `mib` MiB of `unit` repeated, between `start` and
// `end`, without holding it in memory.
void WriteLarge(const std::string& path, const std::string& start,
                const std::string& unit, const std::string& end, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  out << start;
  std::string block;
  while (block.size() < (size_t{1} << 20)) block += unit;
  size_t written = start.size();
  while (written < (mib << 20)) {
    out << block;
    written += block.size();
  }
  out << end;
}

TEST(DumpProgramTest, LargeFilesAreListedInLittleMemory) {
  if (Sanitized()) {
    GTEST_SKIP() << "the sanitizers' own memory hides the listing's";
  }
  ScratchFolder folder;
  constexpr size_t kMib = 64;
  std::string entries = AllTypesFile().substr(12);
  entries.resize(entries.size() - 3);  // without the end record
  WriteLarge(folder / "large.abk", FileId(), entries, EndRecord(), kMib);
  WriteLarge(folder / "large.KTN", "", AllTypesOutput(), "", kMib);
  // One record whose text runs to the end: no zero byte after its header.
  WriteLarge(folder / "one.KTN", Hex("00 01 0A 01 00 FF FF FF FF F5 20"),
             "a long text without end ", "", kMib);
  const std::pair<const char*, const char*> runs[] = {{"large.abk", ""},
                                                      {"large.KTN", ""},
                                                      {"one.KTN", ""},
                                                      {"large.abk", "--json"}};
  for (auto [name, json] : runs) {
    {
      ProgramOptions options = DumpOptions();
      options.before_exec = [] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
      };
      std::vector<std::string> arguments = {name};
      if (*json != '\0') arguments.insert(arguments.begin(), json);
      ProgramResult result = RunProgram(folder, arguments, options);
      EXPECT_EQ(result.exit_code, std::string(name) == "one.KTN" ? 1 : 0)
          << name << " " << result.errors;
      EXPECT_EQ(result.errors, "") << name;
      // The listing of 64 MiB stays far below it: buffers of some hundreds
      // of KiB, whatever the file holds.
      EXPECT_LT(result.peak_kib, 16 * 1024) << name << " " << json;
      RecordProperty(std::string(name) + json, std::to_string(result.peak_kib));
    }
  }
}

}  // namespace
}  // namespace zorvane::testing
