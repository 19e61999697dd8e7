#include "services/services.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "memory_os.h"

namespace zorvane {
namespace {

using namespace std::string_literals;
using Call = MemoryOs::Call;

TEST(FirstWordTest, OnlyASpaceEndsTheWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"   my.abk  other", "my.abk"},
      {"\t \tmy.abk", "my.abk"},
      {"my\t.abk rest", "my\t.abk"},  // a tab inside the word belongs to it
      {"my.abk\t", "my.abk\t"},
      {"", ""},
      {"   ", ""},
      {" \t ", ""},
      {"a", "a"},
  };
  for (const auto& [text, word] : cases) {
    EXPECT_EQ(FirstWord(text), word) << "[" << text << "]";
  }
}

TEST(CommandTailTest, JoinsArgumentsAndDropsLeadingBlanks) {
  MemoryOs os;
  EXPECT_EQ(Services(os, {}).CommandTail(), "");
  EXPECT_EQ(Services(os, {"   "}).CommandTail(), "");
  EXPECT_EQ(Services(os, {"\t a.abk", "b"}).CommandTail(), "a.abk b");
  EXPECT_EQ(Services(os, {"", "x"}).CommandTail(), "x");
}

TEST(WildcardMatchTest, StarAndQuestionMark) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.abk", "my.abk", true},
      {"*.abk", ".abk", true},
      {"*.abk", "my.abk.x", false},
      {"m?.abk", "my.abk", true},
      {"m?.abk", "m.abk", false},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a[1].abk", "a1.abk", false},
      {"a[1].abk", "a[1].abk", true},
      {"MY.ABK", "my.abk", false},
      {"**?", "x", true},
      {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.matches)
        << c.pattern << " ~ " << c.name;
  }
}

TEST(FileExistsTest, RegularFilesAndWildcards) {
  MemoryOs os;
  os.AddFile("my.abk", "x");
  os.AddFile(".hidden", "x");
  os.AddFile("ro.abk", "x", /*read_only=*/true);
  os.AddFolder("folder.abk");
  os.AddFolder("data");
  os.AddFile("data/in.abk", "x");
  Services services(os, {});
  const std::pair<const char*, bool> cases[] = {
      {"my.abk", true},       {".hidden", true},     {"ro.abk", true},
      {"missing.abk", false}, {"folder.abk", false}, {"*.abk", true},
      {"m?.abk", true},       {"x*", false},         {"folder*", false},
      {"data/*.abk", true},   {"data/i?.abk", true}, {"nodir/*.abk", false},
      {"data/in.abk", true},  {"", false},
  };
  for (auto [name, exists] : cases) {
    EXPECT_EQ(services.FileExists(name), exists) << name;
  }
}

TEST(ErrorStateTest, FileNumberRules) {
  MemoryOs os;
  os.AddFile("a", "abc");
  Services services(os, {});
  services.Position(0);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
  services.Position(16);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
  services.CloseFile(3);  // never opened
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
  services.OpenReadOnly("a", 16);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);

  services.OpenReadOnly("a", 1);
  EXPECT_EQ(services.ErrorState(), 0);
  services.OpenReadOnly("a", 1);
  EXPECT_EQ(services.ErrorState(), kErrorFileAlreadyOpen);
  // Every file operation starts by clearing the state.
  EXPECT_EQ(services.Position(1), 1);
  EXPECT_EQ(services.ErrorState(), 0);
  services.CloseFile(1);
  EXPECT_EQ(services.ErrorState(), 0);
  services.CloseFile(1);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
  EXPECT_FALSE(services.FileExists("a*z"));
  EXPECT_EQ(services.ErrorState(), 0);  // FileExists clears it
}

TEST(ErrorStateTest, ShortReadKeepsUndeliveredBytes) {
  MemoryOs os;
  os.AddFile("a", "abc");
  Services services(os, {});
  services.OpenReadOnly("a", 1);
  std::string buffer = "12345";
  EXPECT_EQ(services.ReadNext(1, buffer), 3u);
  EXPECT_EQ(services.ErrorState(), kErrorShortRead);
  EXPECT_EQ(services.SystemError(), 0);  // the services' own code
  EXPECT_EQ(buffer, "abc45");
  EXPECT_EQ(services.Position(1), 4);
  EXPECT_EQ(services.ReadAt(1, 2, buffer), 2u);
  EXPECT_EQ(buffer, "bcc45");

  int16_t word = 0x1234;
  EXPECT_EQ(services.ReadWordAt(1, 3, word), 1u);  // one byte left: 'c'
  EXPECT_EQ(services.ErrorState(), kErrorShortRead);
  EXPECT_EQ(word, 0x1263);
  EXPECT_EQ(services.ReadWordAt(1, 1, word), 2u);
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_EQ(word, 0x6261);
}

TEST(ErrorStateTest, FirstFailureWins) {
  MemoryOs os;
  os.AddFile("a", "abc");
  Services services(os, {});
  services.OpenReadOnly("a", 1);
  // The read fails with an I/O error; the short read that follows it in the
  // same operation does not replace the code.
  os.FailCall(Call::kRead, 1, EIO);
  std::string buffer(5, '\0');
  EXPECT_EQ(services.ReadNext(1, buffer), 0u);
  EXPECT_EQ(services.ErrorState(), EIO);
  EXPECT_EQ(services.SystemError(), EIO);
  services.InstallDeviceErrorTrap();
  os.FailCall(Call::kRead, 2, EIO);
  services.ReadAt(1, 1, buffer);
  EXPECT_EQ(services.ErrorState(), kErrorDevice);
  // The trap's code, with the system's own reason kept beside it.
  EXPECT_EQ(services.SystemError(), EIO);
  services.Position(1);  // every file operation clears both
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_EQ(services.SystemError(), 0);
  services.RestoreDeviceErrorTrap();
}

TEST(ErrorStateTest, AdoptedHandleIsReadInOrderAndNotClosed) {
  MemoryOs os;
  os.SetStandardInput("abcdef");
  os.SetReadLimit(2);
  Services services(os, {}, 3);
  services.AdoptHandle(kStdinHandle, 1);
  ASSERT_EQ(services.ErrorState(), 0);
  std::string buffer(4, '\0');
  EXPECT_EQ(services.ReadNext(1, buffer), 4u);
  EXPECT_EQ(buffer, "abcd");
  EXPECT_EQ(services.ReadNext(1, buffer), 2u);
  EXPECT_EQ(services.ErrorState(), kErrorShortRead);
  EXPECT_EQ(os.CallCount(Call::kSeek), 0);
  services.CloseFile(1);
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_EQ(os.CallCount(Call::kClose), 0);
  services.AdoptHandle(kStdinHandle, 16);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
}

TEST(ErrorStateTest, ReadAvailableTakesWhatOneReadGives) {
  MemoryOs os;
  os.SetStandardInput("abcdefgh");
  os.SetReadLimit(3);  // a pipe that holds three bytes at a time
  Services services(os, {}, 4);
  services.AdoptHandle(kStdinHandle, 1);
  struct Step {
    size_t size;      // asked for
    std::string got;  // delivered
    int reads;        // the system's reads so far
    int error;        // the error state after it
  };
  const Step steps[] = {
      {8, "abc", 1, 0},  // straight into the caller's bytes: one read
      {2, "de", 2, 0},   // through the buffer, which keeps "f"
      {8, "f", 2, 0},    // what the buffer holds, without a read
      {8, "gh", 3, 0},  {8, "", 4, kErrorShortRead},  // the end
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.got);
    std::string buffer(step.size, '-');
    size_t got = services.ReadAvailable(1, buffer.data(), buffer.size());
    EXPECT_EQ(buffer.substr(0, got), step.got);
    EXPECT_EQ(os.CallCount(Call::kRead), step.reads);
    EXPECT_EQ(services.ErrorState(), step.error);
  }
  EXPECT_EQ(services.Position(1), 9);
  services.CloseFile(1);
  os.AddFile("a", "abc");
  services.OpenReadOnly("a", 1);
  os.FailCall(Call::kRead, 5, EIO);
  char byte = 0;
  EXPECT_EQ(services.ReadAvailable(1, &byte, 1), 0u);
  EXPECT_EQ(services.ErrorState(), EIO);  // a failure, not the end
}

TEST(ErrorStateTest, OpenFailuresLeaveTheNumberClosed) {
  MemoryOs os;
  os.AddFile("ro", "x", /*read_only=*/true);
  Services services(os, {});
  services.OpenReadOnly("missing", 1);
  EXPECT_EQ(services.ErrorState(), ENOENT);
  EXPECT_FALSE(os.HasFile("missing"));  // reading never creates
  services.Position(1);
  EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
  services.OpenBinary("ro", 2);
  EXPECT_EQ(services.ErrorState(), EACCES);
  services.OpenBinary("new", 2);  // created when missing
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_TRUE(os.HasFile("new"));
}

TEST(ErrorStateTest, WriteFailuresShowNoLaterThanClose) {
  struct Case {
    const char* name;
    int error;        // injected on the first write, or 0
    size_t capacity;  // disk capacity
    int expected;
  };
  const Case cases[] = {
      {"full disk", 0, 3, ENOSPC},
      {"device error under the trap", EIO, SIZE_MAX, kErrorDevice},
      {"file too large under the trap", EFBIG, SIZE_MAX, kErrorDevice},
      {"permission", EPERM, SIZE_MAX, EPERM},
  };
  for (const Case& c : cases) {
    MemoryOs os;
    if (c.error != 0) os.FailCall(Call::kWrite, 1, c.error);
    os.SetDiskCapacity(c.capacity);
    Services services(os, {});
    services.InstallDeviceErrorTrap();
    services.CreateEmpty("out", 2);
    services.WriteNext(2, "hello");
    EXPECT_EQ(services.ErrorState(), 0) << c.name;  // still buffered
    services.CloseFile(2);
    EXPECT_EQ(services.ErrorState(), c.expected) << c.name;
  }
}

TEST(ErrorStateTest, WriteThatStoresNothingIsShort) {
  MemoryOs os;
  os.SetWriteLimit(0);
  Services services(os, {});
  services.CreateEmpty("out", 2);
  services.WriteNext(2, "hello");
  services.CloseFile(2);
  EXPECT_EQ(services.ErrorState(), kErrorShortWrite);
}

TEST(ErrorStateTest, FileTakesNoWritesAfterAFailedOne) {
  MemoryOs os;
  os.FailCall(Call::kWrite, 2, EIO);
  Services services(os, {}, /*buffer_size=*/8);
  services.CreateEmpty("out", 2);
  for (const char* text : {"abcd", "efgh", "ijkl", "mnop"}) {
    services.WriteNext(2, text);  // the third sends "abcdefgh"
    EXPECT_EQ(services.ErrorState(), 0) << text;
  }
  services.WriteNext(2, "qrst");  // sending "ijklmnop" fails
  EXPECT_EQ(services.ErrorState(), EIO);
  services.WriteNext(2, "uvwx");
  EXPECT_EQ(services.ErrorState(), EIO);
  services.WriteNext(2, "a text larger than the buffer");
  EXPECT_EQ(services.ErrorState(), EIO);
  services.CloseFile(2);
  EXPECT_EQ(services.ErrorState(), EIO);
  EXPECT_EQ(os.FileData("out"), "abcdefgh");  // no gap, nothing behind one
}

TEST(PositionalWriteTest, FailuresAreToldAsBufferedWritesTellThem) {
  // The same failure met by WriteNext and by a positional write leaves the
  // same code: in the writer's result, in later writes and at the close.
  struct Case {
    const char* name;
    int error;        // injected on the first write, or 0
    size_t capacity;  // disk capacity
    size_t limit;     // bytes a write stores at most
    bool trap;
    int expected;
  };
  const Case cases[] = {
      {"full disk", 0, 3, SIZE_MAX, true, ENOSPC},
      {"device error under the trap", EIO, SIZE_MAX, SIZE_MAX, true,
       kErrorDevice},
      {"device error", EIO, SIZE_MAX, SIZE_MAX, false, EIO},
      {"file too large under the trap", EFBIG, SIZE_MAX, SIZE_MAX, true,
       kErrorDevice},
      {"permission", EPERM, SIZE_MAX, SIZE_MAX, true, EPERM},
      {"nothing stored", 0, SIZE_MAX, 0, true, kErrorShortWrite},
  };
  for (const Case& c : cases) {
    // Buffered, positional, and positional gathered from pieces.
    for (int positional : {0, 1, 2}) {
      MemoryOs os;
      if (c.error != 0) {
        os.FailCall(positional != 0 ? Call::kWriteAt : Call::kWrite, 1,
                    c.error);
      }
      os.SetDiskCapacity(c.capacity);
      os.SetWriteLimit(c.limit);
      Services services(os, {});
      if (c.trap) services.InstallDeviceErrorTrap();
      services.CreateEmpty("out", 2);
      if (positional == 1) {
        PositionalWriter writer = services.BeginPositionalWrites(2);
        EXPECT_EQ(writer.Write(0, "hello", 5), c.expected) << c.name;
        services.EndPositionalWrites(2, 0, c.expected);
      } else if (positional == 2) {
        PositionalWriter writer = services.BeginPositionalWrites(2);
        WritePiece pieces[] = {{"he", 2}, {"llo", 3}};
        size_t stored = 99;
        EXPECT_EQ(writer.Write(0, pieces, 2, stored), c.expected) << c.name;
        EXPECT_EQ(stored, os.FileData("out").size()) << c.name;
        services.EndPositionalWrites(2, 0, c.expected);
      } else {
        services.WriteNext(2, "hello");  // waits in the buffer
      }
      services.WriteNext(2, std::string(100000, 'x'));
      EXPECT_EQ(services.ErrorState(), c.expected) << c.name << positional;
      services.CloseFile(2);
      EXPECT_EQ(services.ErrorState(), c.expected) << c.name << positional;
      EXPECT_LE(os.FileData("out").size(), 5u) << c.name << positional;
      services.RestoreDeviceErrorTrap();
    }
  }
}

TEST(PositionalWriteTest, WritesLandWhereTheFileStoodAndItGoesOnAfterThem) {
  MemoryOs os;
  os.AddFile("in", "ab");
  os.SetWriteLimit(3);  // every write stores a part
  Services services(os, {}, /*buffer_size=*/8);
  services.OpenReadOnly("in", 1);
  services.CreateEmpty("out", 2);
  services.WriteNext(2, "head");  // waits in the buffer
  PositionalWriter writer = services.BeginPositionalWrites(2);
  EXPECT_EQ(os.FileData("out"), "head");  // sent before the writer works
  // Out of order, as threads may write.
  EXPECT_EQ(writer.Write(5, "world", 5), 0);
  EXPECT_EQ(writer.Write(0, "hello", 5), 0);
  // The error state still tells the last read when the file is taken back.
  std::string three(3, '\0');
  services.ReadAt(1, 1, three);
  EXPECT_EQ(services.ErrorState(), kErrorShortRead);
  services.EndPositionalWrites(2, 10, 0);
  EXPECT_EQ(services.ErrorState(), kErrorShortRead);
  services.WriteNext(2, "tail");
  EXPECT_EQ(services.Position(2), 19);
  services.CloseFile(2);
  services.CloseFile(1);
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_EQ(os.FileData("out"), "headhelloworldtail");
}

TEST(PositionalWriteTest, GatheredPiecesLandJoinedInFewCalls) {
  // Every call takes what is left of the pieces, from the first byte not
  // stored; empty pieces anywhere are passed over, and pieces beyond the
  // most one call takes go in the calls after.
  std::vector<std::string> texts = {"",  "ab", "",    "cdefg",
                                    "h", "",   "ijk", "lmnopqrstu"};
  std::vector<WritePiece> all;
  std::string joined;
  for (const std::string& text : texts) {
    all.push_back({text.data(), text.size()});
    joined += text;
  }
  for (size_t limit : {size_t{1}, size_t{3}, size_t{4}, SIZE_MAX}) {
    MemoryOs os;
    os.SetWriteLimit(limit);
    Services services(os, {});
    services.CreateEmpty("out", 2);
    services.WriteNext(2, "head");
    PositionalWriter writer = services.BeginPositionalWrites(2);
    std::vector<WritePiece> pieces = all;
    size_t stored = 0;
    EXPECT_EQ(writer.Write(2, pieces.data(), pieces.size(), stored), 0);
    EXPECT_EQ(stored, joined.size());
    for (const WritePiece& piece : pieces) EXPECT_EQ(piece.size, 0u);
    EXPECT_EQ(os.FileData("out"), "head\0\0"s + joined) << limit;
    int calls = os.CallCount(Call::kWriteAt);
    if (limit == SIZE_MAX) {
      // Five pieces with bytes, but only so many pieces to a call.
      EXPECT_EQ(calls, 2);
    } else {
      EXPECT_EQ(calls, static_cast<int>((joined.size() + limit - 1) / limit));
    }
    services.EndPositionalWrites(2, 2 + static_cast<int64_t>(joined.size()), 0);
    services.CloseFile(2);
  }
  // A failure after some calls tells how many bytes went before it.
  MemoryOs os;
  os.SetWriteLimit(4);
  os.FailCall(Call::kWriteAt, 3, EIO);
  Services services(os, {});
  services.CreateEmpty("out", 2);
  PositionalWriter writer = services.BeginPositionalWrites(2);
  std::vector<WritePiece> pieces = all;
  size_t stored = 0;
  EXPECT_EQ(writer.Write(0, pieces.data(), pieces.size(), stored), EIO);
  EXPECT_EQ(stored, 8u);
  // What is left: the pieces from "ijk" on.
  EXPECT_EQ(pieces[4].size, 0u);
  EXPECT_EQ(std::string(pieces[6].data, pieces[6].size), "ijk");
  EXPECT_EQ(os.FileData("out"), joined.substr(0, 8));
  services.EndPositionalWrites(2, 8, EIO);
  services.CloseFile(2);
}

TEST(PositionalWriteTest, AFileThatCannotTakeWritesGivesAWriterThatFails) {
  {
    MemoryOs os;
    Services services(os, {});
    PositionalWriter writer = services.BeginPositionalWrites(2);  // not open
    EXPECT_EQ(services.ErrorState(), kErrorBadFileNumber);
    EXPECT_EQ(writer.Write(0, "x", 1), kErrorBadFileNumber);
  }
  {
    // The bytes waiting in the buffer fail on their way out.
    MemoryOs os;
    os.FailCall(Call::kWrite, 1, ENOSPC);
    Services services(os, {});
    services.CreateEmpty("out", 2);
    services.WriteNext(2, "waiting");
    PositionalWriter writer = services.BeginPositionalWrites(2);
    EXPECT_EQ(services.ErrorState(), ENOSPC);
    EXPECT_EQ(writer.Write(0, "x", 1), ENOSPC);
    services.EndPositionalWrites(2, 0, ENOSPC);
    services.CloseFile(2);
    EXPECT_EQ(services.ErrorState(), ENOSPC);
    EXPECT_EQ(os.FileData("out"), "");
    EXPECT_EQ(os.CallCount(Call::kWriteAt), 0);
  }
}

TEST(BufferedFileTest, SmallBuffersAndPartialTransfersKeepBytesExact) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  for (size_t buffer_size : {1, 3, 64, 4096}) {
    MemoryOs os;
    os.AddFile("in", data);
    os.SetReadLimit(5);
    os.SetWriteLimit(7);
    Services services(os, {}, buffer_size);
    services.OpenReadOnly("in", 1);
    services.CreateEmpty("out", 2);
    std::string chunk;
    for (size_t at = 0, step = 1; at < data.size(); at += step, ++step) {
      chunk.assign(std::min(step, data.size() - at), '\0');
      services.ReadAt(1, static_cast<int64_t>(at) + 1, chunk);
      ASSERT_EQ(services.ErrorState(), 0);
      services.WriteNext(2, chunk);
      ASSERT_EQ(services.ErrorState(), 0);
    }
    // Reading back behind the read-ahead, then again from the start.
    std::string first(10, '\0');
    services.ReadAt(1, 1, first);
    EXPECT_EQ(first, data.substr(0, 10));
    services.CloseFile(2);
    services.CloseFile(1);
    EXPECT_EQ(services.ErrorState(), 0);
    EXPECT_EQ(os.FileData("out"), data) << buffer_size;
    EXPECT_EQ(os.OpenHandles(), 0);
  }
}

TEST(BufferedFileTest, FewSystemCallsPerBuffer) {
  MemoryOs os;
  os.AddFile("in", std::string(100000, 'x'));
  Services services(os, {}, 65536);
  services.OpenReadOnly("in", 1);
  services.CreateEmpty("out", 2);
  std::string byte(1, '\0');
  for (int i = 0; i < 100000; ++i) {
    services.ReadNext(1, byte);
    services.WriteNext(2, byte);
  }
  services.CloseFile(1);
  services.CloseFile(2);
  EXPECT_LE(os.CallCount(Call::kRead), 3);
  EXPECT_LE(os.CallCount(Call::kWrite), 2);
}

TEST(BufferedFileTest, BulkTransfersBypassTheBuffer) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 13));
  MemoryOs os;
  os.AddFile("in", data);
  Services services(os, {}, /*buffer_size=*/64);
  services.OpenReadOnly("in", 1);
  services.CreateEmpty("out", 2);
  std::string small(10, '\0');
  services.ReadNext(1, small);  // fills the buffer: 64 bytes read ahead
  std::string bulk(500, '\0');
  services.ReadNext(1, bulk);  // 54 from the buffer, the rest at once
  std::string more(400, '\0');
  services.ReadNext(1, more);  // straight, none through the buffer
  EXPECT_EQ(small + bulk + more, data.substr(0, 910));
  EXPECT_EQ(os.CallCount(Call::kRead), 3);

  services.WriteNext(2, "abc");  // waits in the buffer
  services.WriteNext(2, bulk);   // goes out after it, as it is
  services.WriteNext(2, "de");   // waits again
  services.CloseFile(2);
  EXPECT_EQ(services.ErrorState(), 0);
  EXPECT_EQ(os.FileData("out"), "abc" + bulk + "de");
  EXPECT_EQ(os.CallCount(Call::kWrite), 3);
  services.CloseFile(1);
}

TEST(ConsoleTest, LinesEndWithCrLfAndClearOnlyATerminal) {
  MemoryOs os;
  Services services(os, {});
  services.ClearScreen();
  services.PrintLine("one");
  services.PrintLine("");
  services.FlushConsole();
  EXPECT_EQ(os.Console(), "one\r\n\r\n");

  MemoryOs terminal;
  terminal.SetTerminal(true);
  Services on_terminal(terminal, {});
  on_terminal.ClearScreen();
  on_terminal.PrintLine("x");
  on_terminal.EndProgram();
  EXPECT_EQ(terminal.Console(), "\x1b[H\x1b[2Jx\r\n");
  EXPECT_EQ(terminal.ExitCode(), 0);

  // A dumb terminal shows control sequences as they are: it is not cleared.
  MemoryOs dumb;
  dumb.SetTerminal(true, /*dumb=*/true);
  Services on_dumb(dumb, {});
  on_dumb.ClearScreen();
  on_dumb.PrintLine("x");
  on_dumb.FlushConsole();
  EXPECT_EQ(dumb.Console(), "x\r\n");
}

TEST(ConsoleTest, FailedConsoleWriteSetsTheState) {
  MemoryOs os;
  os.FailCall(Call::kConsoleWrite, 1, EPIPE);
  Services services(os, {});
  services.InstallDeviceErrorTrap();
  services.PrintLine("x");
  services.FlushConsole();
  EXPECT_EQ(services.ErrorState(), kErrorDevice);
  // Kept apart from the error state, which the next file operation clears.
  services.Position(1);
  EXPECT_EQ(services.ConsoleError(), kErrorDevice);
  EXPECT_EQ(services.ConsoleSystemError(), EPIPE);
}

TEST(TrapTest, InstallAndRestoreAreIdempotent) {
  MemoryOs os;
  Services services(os, {});
  services.RestoreDeviceErrorTrap();
  EXPECT_FALSE(os.SignalsIgnored());
  services.InstallDeviceErrorTrap();
  services.InstallDeviceErrorTrap();
  EXPECT_TRUE(os.SignalsIgnored());
  services.RestoreDeviceErrorTrap();
  EXPECT_FALSE(os.SignalsIgnored());
}

}  // namespace
}  // namespace zorvane
