// The built program, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "abk_builder.h"
#include "program.h"
#include "worked_records.h"

namespace zorvane::testing {
namespace {

using namespace std::string_literals;

// Each test puts its input files in a scratch folder, has RunProgram start the program there and
// compares the whole console text, banner first, with what is expected. Output files are then
// compared by content, size or mere presence. The exit code is expected to be 0 in every run,
// failed conversions included, so only the console text and the files tell success from failure.
// Tests that depend on a terminal or on file permissions skip themselves, with a reason, where the
// machine cannot provide them.
const std::string kUsage =
    "You must specify an input file name\r\n    i.e.  ZORVANE my.abk\r\n";
const std::string kNotFound = "File not found\r\n";
const std::string kBadFileId = "Bad File ID record in .ABK file\r\n";
const std::string kOverwrite = "Output file would overwrite the input file\r\n";

// The worked records' ABK bytes.
const std::string kType1 = Hex(kWorkedType1.abk);
const std::string kType2 = Hex(kWorkedType2.abk);

class ProgramTest : public ::testing::Test {
 protected:
  // The checks here do not stop the test, so the caller still gets the result and can compare the
  // console text as well.
  ProgramResult Run(const std::vector<std::string>& arguments,
                    const ProgramOptions& options = {}) {
    ProgramResult result = RunProgram(folder_, arguments, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.signal, 0);
    return result;
  }
  // GoogleTest builds a new fixture for each test, so files are shared between the runs of one
  // test but not between tests.
  ScratchFolder folder_;
};

TEST_F(ProgramTest, MissingArgumentPrintsUsage) {
  // An argument of blanks only counts as missing, and so do several of them together.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{}, {"   "}, {"", " \t "}}) {
    EXPECT_EQ(Run(arguments).console, kBanner + kUsage);
  }
}

TEST_F(ProgramTest, ClearsATerminalAndNothingElse) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    GTEST_SKIP() << "no pseudo-terminal here: posix_openpt: "
                 << std::generic_category().message(errno);
  }
  const char* side_name = nullptr;
  // The other side can be opened only once access is granted and the lock released; the || chain
  // keeps that order and asks for the name last.
  if (grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
      (side_name = ptsname(terminal)) == nullptr) {
    // The message is taken before close(), which may change errno. The close must come before
    // GTEST_SKIP, which returns from the test.
    std::string why = std::generic_category().message(errno);
    close(terminal);
    GTEST_SKIP() << "cannot set up a pseudo-terminal here: " << why;
  }
  // ptsname() returns a pointer to storage that a later call may overwrite, so the name is copied.
  std::string side = side_name;
  // A trial open, made here because the test can still be skipped at this point; the hook below
  // has no way to do so.
  if (int probe = open(side.c_str(), O_RDWR | O_NOCTTY); probe >= 0) {
    close(probe);
  } else {
    std::string why = std::generic_category().message(errno);
    close(terminal);
    GTEST_SKIP() << "cannot open the pseudo-terminal " << side << " (" << why
                 << "; is /dev/pts mounted?)";
  }
  ProgramOptions options;
  options.before_exec = [&side] {
    int slave = open(side.c_str(), O_RDWR | O_NOCTTY);
    // Standard output now goes to the terminal, so the text is read from the terminal's other side
    // and the console text of this run is not looked at.
    dup2(slave, 1);
    setenv("TERM", "xterm", 1);
  };
  Run({}, options);
  std::string seen = DrainTerminal(terminal);
  // The terminal turns each LF into CR LF on its way out.
  std::string expected = "\x1b[H\x1b[2J" + kBanner + kUsage;
  // Every LF gains a CR, even one that already has it: the "\r\n" that ends a usage line arrives
  // as "\r\r\n".
  std::string translated;
  for (char c : expected) {
    if (c == '\n') translated += '\r';
    translated += c;
  }
  EXPECT_EQ(ToHex(seen), ToHex(translated));
  // Redirected, the same run writes no escape bytes.
  EXPECT_EQ(Run({}).console, kBanner + kUsage);
}

TEST_F(ProgramTest, InputThatIsNoFile) {
  folder_.MakeFolder("folder.abk");
  EXPECT_EQ(Run({"missing.abk"}).console, kBanner + kNotFound);
  EXPECT_EQ(Run({"folder.abk"}).console, kBanner + kNotFound);
  EXPECT_FALSE(folder_.Exists("missing.abk"));
  EXPECT_FALSE(folder_.Exists("missing.KTN"));
  EXPECT_FALSE(folder_.Exists("folder.KTN"));
}

TEST_F(ProgramTest, BadFileIdCreatesNoOutput) {
  // The signature is the first five bytes, so four are one too few. The third case is a full
  // 12-byte block followed by an end record, which leaves the signature as the only reason to
  // refuse it.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"four bytes of the signature", Hex("FF FF 01 00")},
      {"wrong signature", Hex("FF FF 01 00 02 00 00 00 00 00 00 00 32 00 00")},
      {"text file", "hello, world\n"},
  };
  for (const auto& [name, data] : cases) {
    folder_.Write("in.abk", data);
    EXPECT_EQ(Run({"in.abk"}).console, kBanner + kBadFileId + kFailed) << name;
    EXPECT_FALSE(folder_.Exists("in.KTN")) << name;
    EXPECT_EQ(folder_.Read("in.abk"), data) << name;
  }
}

TEST_F(ProgramTest, FileIdAndEndRecordOnlyGivesAnEmptyOutput) {
  // Bytes 5 to 11 of the block are not examined; the end record's data is
  // not either, and nothing after it is read.
  folder_.Write("in.abk", FileId('\x7E') + Record(50, "ignored") + "junk");
  // The whole text is one argument: leading blanks are skipped and the name ends at the next
  // blank.
  EXPECT_EQ(Run({"   in.abk  other words"}).console,
            kBanner + Success("in.abk", "in.KTN"));
  EXPECT_TRUE(folder_.Exists("in.KTN"));
  EXPECT_EQ(folder_.Read("in.KTN"), "");
}

TEST_F(ProgramTest, WorkedRecordsConvertByteForByte) {
  folder_.Write("worked.abk", FileId() + kType1 + kType2 + EndRecord());
  EXPECT_EQ(Run({"worked.abk"}).console,
            kBanner + Success("worked.abk", "worked.KTN"));
  // The two entries follow each other directly in the output; the space only separates bytes in
  // the hex text.
  EXPECT_EQ(ToHex(folder_.Read("worked.KTN")),
            KestrinHex(kWorkedType1) + " " + KestrinHex(kWorkedType2));
}

TEST_F(ProgramTest, UnknownTypesWarnAndConvertTheRest) {
  std::string file = AllTypesFile();
  // Placed ahead of all the other records, so the output shows that conversion goes on after a
  // warning. Type 200 would read as -56 if its byte were taken as signed.
  file.insert(FileId().size(), Record(0, "") + Record(200, "abc"));
  folder_.Write("mixed.abk", file);
  EXPECT_EQ(Run({"mixed.abk"}).console,
            kBanner +
                "WARNING: Unable to convert entry of unknown type 0\r\n"
                "WARNING: Unable to convert entry of unknown type 200\r\n" +
                Success("mixed.abk", "mixed.KTN", /*partial=*/true));
  EXPECT_EQ(ToHex(folder_.Read("mixed.KTN")), ToHex(AllTypesOutput()));
}

TEST_F(ProgramTest, IncompleteFilesFailAfterConvertingWhatIsWhole) {
  std::string good = AllTypesFile();
  // The end record is three bytes: its type, 50, and a two-byte length of zero.
  std::string without_end = good.substr(0, good.size() - 3);
  // A record is a type byte, a low-byte-first length and the data. The second case keeps five of
  // nine bytes: the frame, which promises six bytes of data, and two of them. The third needs the
  // s suffix, or the string would end before its NUL. The last promises 65535 bytes and has one.
  const std::pair<const char*, std::string> cases[] = {
      {"missing end record", without_end},
      {"record cut short", without_end + Record(7, "abcdef").substr(0, 5)},
      {"length word cut short", without_end + "\x32\x00"s},
      {"length past the end", without_end + Hex("01 FF FF 00")},
  };
  for (const auto& [name, data] : cases) {
    folder_.Write("cut.abk", data);
    EXPECT_EQ(Run({"cut.abk"}).console, kBanner + kFailed) << name;
    EXPECT_EQ(ToHex(folder_.Read("cut.KTN")), ToHex(AllTypesOutput())) << name;
  }
}

TEST_F(ProgramTest, OutputNamesLieBesideTheInput) {
  folder_.MakeFolder("dir.d");
  const std::string file = FileId() + kType1 + EndRecord();
  struct Case {
    const char* input;
    const char* output;
  };
  // The name is cut at the first dot after the last slash, so a.b.abk gives a.KTN; without a dot
  // there, .KTN is appended.
  const Case cases[] = {
      {"MY.ABK", "MY.KTN"},
      {"notes", "notes.KTN"},
      {"a.b.abk", "a.KTN"},
      {"./my.abk", "./my.KTN"},
      {"dir.d/my.abk", "dir.d/my.KTN"},
      {"dir.d/plain", "dir.d/plain.KTN"},
  };
  for (const Case& c : cases) {
    folder_.Write(c.input, file);
    EXPECT_EQ(Run({c.input}).console, kBanner + Success(c.input, c.output))
        << c.input;
    // The worked type 1 entry gives 11 bytes up to and including the space, "Lunch" (5), a line
    // break (2), "with Bob" (8) and two line breaks (4): 30.
    EXPECT_EQ(folder_.Read(c.output).size(), 30u) << c.input;
  }
  // Cut at the first dot of the whole name, the dotted folder would have
  // given dir.KTN outside it, and ./my.abk would have given .KTN.
  EXPECT_FALSE(folder_.Exists("dir.KTN"));
  EXPECT_FALSE(folder_.Exists(".KTN"));
}

TEST_F(ProgramTest, WildcardMatchesButTheLiteralNameDoesNotOpen) {
  folder_.Write("my.abk", FileId() + EndRecord());
  // The pattern matches my.abk, so the answer is not "File not found"; the pattern itself is then
  // taken as the file's name, and nothing can be read under it. A pattern without a match, as
  // below, is simply not found.
  EXPECT_EQ(Run({"*.abk"}).console, kBanner + kBadFileId + kFailed);
  EXPECT_EQ(Run({"m?.abk"}).console, kBanner + kBadFileId + kFailed);
  EXPECT_FALSE(folder_.Exists("*.abk"));
  EXPECT_FALSE(folder_.Exists("*.KTN"));
  EXPECT_FALSE(folder_.Exists("m?.KTN"));
  EXPECT_EQ(Run({"x*.abk"}).console, kBanner + kNotFound);
  // Brackets are not special.
  folder_.Write("a[1].abk", FileId() + EndRecord());
  EXPECT_EQ(Run({"a[1].abk"}).console,
            kBanner + Success("a[1].abk", "a[1].KTN"));
}

TEST_F(ProgramTest, ReadOnlyInputConvertsForAnUnprivilegedUser) {
  if (std::string why = UnprivilegedRunsUnavailable(folder_); !why.empty()) {
    GTEST_SKIP() << why;
  }
  folder_.Write("ro.abk", FileId() + kType1 + EndRecord(), 0444);
  folder_.GiveAway();
  ProgramOptions options;
  options.unprivileged = true;
  EXPECT_EQ(Run({"ro.abk"}, options).console,
            kBanner + Success("ro.abk", "ro.KTN"));
  EXPECT_EQ(folder_.Read("ro.KTN").size(), 30u);
}

TEST_F(ProgramTest, RefusesToOverwriteItsInput) {
  const std::string file = FileId() + kType1 + EndRecord();
  folder_.Write("same.KTN", file);
  folder_.Write("lower.ktn", file);
  folder_.Write("hard.abk", file);
  // Both names lead to one file, so comparing names would not reveal the clash. ASSERT stops the
  // test if the link cannot be made, since the run would then have a separate output.
  ASSERT_EQ(
      link((folder_ / "hard.abk").c_str(), (folder_ / "hard.KTN").c_str()), 0);
  folder_.Write("soft.abk", file);
  // A relative link target is resolved from the link's own folder, so the bare name is enough.
  ASSERT_EQ(symlink("soft.abk", (folder_ / "soft.KTN").c_str()), 0);
  folder_.Write("target.KTN", file);
  // The reverse case: the input is the link and the output name is the real file.
  ASSERT_EQ(symlink("target.KTN", (folder_ / "target.abk").c_str()), 0);
  for (const char* input : {"same.KTN", "hard.abk", "soft.abk", "target.abk"}) {
    EXPECT_EQ(Run({input}).console, kBanner + kOverwrite + kFailed) << input;
  }
  // Opening the output for writing could already have emptied the input, so the contents are
  // compared as well as the message.
  EXPECT_EQ(folder_.Read("same.KTN"), file);
  EXPECT_EQ(folder_.Read("hard.abk"), file);
  EXPECT_EQ(folder_.Read("soft.abk"), file);
  EXPECT_EQ(folder_.Read("target.KTN"), file);
  // Another case is another name on this file system.
  EXPECT_EQ(Run({"lower.ktn"}).console,
            kBanner + Success("lower.ktn", "lower.KTN"));
  EXPECT_EQ(folder_.Read("lower.ktn"), file);
}

TEST_F(ProgramTest, UnwritableOutputFolderFails) {
  if (std::string why = UnprivilegedRunsUnavailable(folder_); !why.empty()) {
    GTEST_SKIP() << why;
  }
  folder_.MakeFolder("locked");
  folder_.Write("locked/in.abk", FileId() + kType1 + EndRecord());
  // Mode 0555 lets the input be reached and read but no file be created beside it. Root is not
  // bound by these bits, hence the unprivileged run.
  chmod((folder_ / "locked").c_str(), 0555);
  folder_.GiveAway();
  ProgramOptions options;
  options.unprivileged = true;
  EXPECT_EQ(Run({"locked/in.abk"}, options).console, kBanner + kFailed);
  EXPECT_FALSE(folder_.Exists("locked/in.KTN"));
}

}  // namespace
}  // namespace zorvane::testing
