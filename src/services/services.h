// Console, file and error services: the thin layer between the conversion and
// the system. No operation here stops the run or prints anything of its own;
// failures are recorded in ErrorState() and the operation returns as if it had
// done its work (a read leaves its buffer as far as it got, a write leaves the
// file as far as it got, an open leaves the number closed).
//
// The error state: every operation on a file number (open, read, write,
// SetPosition, Position, close), and FileExists and SameFile, first clears it
// (and the system error beside it) to 0; a failure then records its code only
// while the state is 0, so within one operation the first failure wins. The
// converter's last step relies on this: it asks once, after its final file
// operations, whether anything failed. A caller that wants to know why an
// operation failed must look before its next file operation.
#ifndef ZORVANE_SERVICES_SERVICES_H_
#define ZORVANE_SERVICES_SERVICES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/byte_string.h"
#include "services/os.h"

namespace zorvane {

// Error codes of the services; any other non-zero value is the system's own
// error code of a failed call.
inline constexpr int kErrorBadFileNumber = 6;     // out of range or not open
inline constexpr int kErrorFileAlreadyOpen = 55;  // number already in use
inline constexpr int kErrorShortWrite = 61;       // fewer bytes stored
inline constexpr int kErrorShortRead = 62;        // fewer bytes delivered
inline constexpr int kErrorDevice = 71;           // trapped device error

// What clears a terminal: home the cursor, then erase the whole screen.
inline constexpr std::string_view kClearScreenSequence = "\x1b[H\x1b[2J";

// Skips leading spaces and tabs, then returns the characters up to the next
// space or the end of `text`. Only a space ends the word: a tab after the
// first character belongs to it.
ByteString FirstWord(std::string_view text);

// True when `name` matches `pattern`, in which '*' stands for any run of
// characters (none included) and '?' for exactly one; nothing else is special.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Reads one file that the services handed out (see
// Services::BeginPositionalReads), from any thread, past the services'
// buffer and without moving the file's position. Holds no state of its own.
class PositionalReader {
 public:
  PositionalReader() = default;

  // Reads `size` bytes at the 1-based `position` into `data` and returns
  // how many were delivered: fewer only where the file ends or a call
  // fails, which is not told otherwise (a caller that needs to know why
  // reads again through the services). Safe on any thread, at once with
  // other reads and with the services' operations on other files.
  size_t Read(int64_t position, char* data, size_t size) const;

 private:
  friend class Services;
  Os* os_ = nullptr;
  int handle_ = -1;
};

// Writes to one file that the services handed out (see
// Services::BeginPositionalWrites), from any thread: the way output made on
// other threads reaches the file without passing through the thread that
// owns the services. It holds no buffer and no state of its own.
class PositionalWriter {
 public:
  // A writer whose every write fails with `error`.
  explicit PositionalWriter(int error = kErrorBadFileNumber) : error_(error) {}

  // Writes all `size` bytes at `offset` bytes past where the file stood
  // when it was handed out. Returns 0, or the code that ErrorState() would
  // hold had WriteNext met the same failure: the system's (71 for a device
  // error while the trap is installed), or 61 when a call stored nothing.
  // Safe on any thread, at once with other writes and with the services'
  // operations on other files.
  int Write(int64_t offset, const char* data, size_t size) const;
  // As Write, with the bytes of the `count` pieces joined in order, in as
  // few calls as the system takes (one, mostly). `stored` tells how many
  // of them reached the file, from `offset` on, failure or not; the pieces
  // are used up as they are stored, and hold what was not.
  int Write(int64_t offset, WritePiece* pieces, size_t count,
            size_t& stored) const;
  // The file offset of offset 0.
  int64_t Start() const { return start_; }
  // True when the file's writes are best cut where the file offset is a
  // multiple of a large power of two (see Os::PrefersAlignedWrites).
  bool PrefersAlignedWrites() const {
    return os_ != nullptr && os_->PrefersAlignedWrites();
  }

 private:
  friend class Services;
  Os* os_ = nullptr;
  int handle_ = -1;
  int64_t start_ = 0;  // file offset of offset 0
  bool trap_installed_ = false;
  int error_;
};

class Services {
 public:
  static constexpr int kMaxFileNumber = 15;
  static constexpr size_t kDefaultBufferSize = size_t{1} << 18;

  // How the input's name is found in the arguments: as the first word of
  // the command tail, or as the first argument whole, spaces and all (a
  // name picked from a list, not typed).
  enum class NameRule { kFirstWord, kWholeArgument };

  // `arguments` are the program's arguments after its name. Each open file
  // gets a buffer of `buffer_size` bytes, so a run makes a few system calls
  // per buffer, not several per record.
  Services(Os& os, std::vector<std::string> arguments,
           size_t buffer_size = kDefaultBufferSize,
           NameRule name_rule = NameRule::kFirstWord);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Clears an interactive terminal and homes its cursor; writes nothing when
  // standard output is redirected.
  void ClearScreen();
  // Writes `text` and CR LF to standard output (buffered; see FlushConsole).
  // A failed write sets the error state without clearing it first.
  void PrintLine(std::string_view text);
  // Sends buffered console text on its way now.
  void FlushConsole();
  // Writes `text` to standard output as it is, buffered like PrintLine (a
  // text of the buffer's size or more, with nothing buffered before it, is
  // written at once).
  void Print(std::string_view text);
  // Writes `text` to standard error at once, after the console text so far.
  void PrintError(std::string_view text);
  // The width of the terminal behind standard output; 0 when redirected.
  int ConsoleWidth() { return os_.TerminalWidth(kStdoutHandle); }
  // True when standard output is an interactive terminal, whether or not it
  // takes control sequences (see Os::IsInteractive).
  bool ConsoleIsInteractive() { return os_.IsInteractive(kStdoutHandle); }
  // The processors the run may use at once (see Os::UsableCpuCount).
  unsigned UsableCpuCount() { return os_.UsableCpuCount(); }

  // The arguments joined by single spaces, without leading spaces and tabs.
  ByteString CommandTail() const;
  // The name of the file to work on, by the services' NameRule; empty when
  // there is none.
  ByteString InputName() const;

  // True when a regular file (or a link to one) matches `name`, whose last
  // path component may hold the wildcards of WildcardMatch. Folders and other
  // kinds of file do not count. Clears the error state and never sets it.
  bool FileExists(const ByteString& name);
  enum class Identity { kDifferent, kSame, kUnknown };
  // kSame when both names exist and are one file (same device and inode),
  // kDifferent when they are not, kUnknown when the system could not tell.
  // Clears the error state and never sets it.
  Identity SameFile(const ByteString& first, const ByteString& second);

  // Opens `name` for reading and writing at position 1, creating it when it
  // does not exist.
  void OpenBinary(const ByteString& name, int number);
  // Opens an existing `name` for reading only at position 1; never creates.
  void OpenReadOnly(const ByteString& name, int number);
  // Creates `name`, or empties it, and leaves it open at position 1.
  void CreateEmpty(const ByteString& name, int number);
  // Creates `name`, which must not exist in any form, and leaves it open at
  // position 1; EEXIST is recorded when it does. `permissions` less the
  // process's mask. A signal that ends the process removes the file, until
  // RenameFile or RemoveFile is given its name.
  void CreateNew(const ByteString& name, int number, unsigned permissions);
  // Opens an existing `name` for reading and writing without following a
  // symbolic link at its last component, and without waiting.
  void OpenInPlace(const ByteString& name, int number);

  // What the open file is now, whatever its name leads to; a failure is
  // recorded and leaves kind kMissing.
  FileInfo DescribeFile(int number);
  // What stands under `name` itself (a symbolic link is described, not
  // followed); kMissing when nothing does. Clears the error state and
  // records a failure.
  FileInfo DescribeName(const ByteString& name);
  // As DescribeName, following symbolic links.
  FileInfo DescribeTarget(const ByteString& name);
  // True when the caller may write the existing file `name`. Clears the
  // error state and never sets it.
  bool MayWrite(const ByteString& name);
  // Gives the open file the owner, group and permission bits of `like`, as
  // far as the system allows: a refusal is no failure, and leaves the file
  // as it was created.
  void MatchOwnerAndMode(int number, const FileInfo& like);
  // Empties the open file and moves to position 1.
  void Truncate(int number);
  // Gives the file `from` the name `to`, replacing the entry there.
  void RenameFile(const ByteString& from, const ByteString& to);
  // Removes the entry `name`.
  void RemoveFile(const ByteString& name);
  // A number for a temporary file's name (see Os::UniqueNumber).
  uint64_t UniqueNumber() { return os_.UniqueNumber(); }
  uint32_t EffectiveUser() { return os_.EffectiveUser(); }

  // Takes over `handle`, already open (standard input, say), as `number`.
  // It is read from where its offset stands, which counts as position 1;
  // reads in order never move it, so a pipe works. CloseFile frees the
  // number without closing the handle, which stays its owner's.
  void AdoptHandle(int handle, int number);

  // Reads `size` bytes at the current position into `data` and returns how
  // many were delivered. Bytes not delivered keep their previous content;
  // delivering fewer sets code 62 when the file simply ended there, or the
  // code of the failure that stopped the read.
  size_t ReadNext(int number, char* data, size_t size);
  size_t ReadNext(int number, ByteString& buffer);
  // As ReadNext, but done once some bytes are delivered: those the buffer
  // holds, else those one read of the system gives, so that a pipe's bytes
  // are had as they come, not once `size` of them have come. Delivers 0
  // only at the file's end (code 62) or on a failure.
  size_t ReadAvailable(int number, char* data, size_t size);
  // Moves to the 1-based `position`, then as ReadNext. A read of a buffer's
  // size or more goes straight into `data`.
  size_t ReadAt(int number, int64_t position, char* data, size_t size);
  size_t ReadAt(int number, int64_t position, ByteString& buffer);
  // Moves to `position` and reads a little-endian word into `value`; a byte
  // not delivered leaves that byte of `value` unchanged. Returns the bytes
  // delivered, 0 to 2.
  size_t ReadWordAt(int number, int64_t position, int16_t& value);
  // Moves to the 1-based `position` without reading.
  void SetPosition(int number, int64_t position);
  // The 1-based position of the next byte; 0 for a number that is not open.
  int64_t Position(int number);
  // Writes `text` at the current position. The bytes may wait in the buffer:
  // an error that shows only when they reach the system is recorded by the
  // operation that sends them, CloseFile at the latest. Once a write to a
  // file has failed, later writes to it store nothing and record the same
  // error, so the file never holds bytes beyond a gap.
  void WriteNext(int number, std::string_view text);
  // Sends pending bytes, closes the file and frees the number.
  void CloseFile(int number);

  // Reading in bulk from other threads: a reader of the open file
  // `number`, valid while it stays open, after the bytes waiting in its
  // buffer are sent. Operations on the number go on as before; the reader's
  // reads do not move its position, and see only what the file holds. For
  // a number that is not open, a reader that delivers nothing, and code 6
  // recorded.
  PositionalReader BeginPositionalReads(int number);

  // Writing in bulk from other threads, bypassing the buffer. Begin sends
  // the bytes waiting in the buffer and hands out a writer for the file
  // from its current position; until End, the number takes no other
  // operation and the writer's user owns the file's bytes from there on.
  // For a number that is not open, a file whose writes have already
  // failed, or a failed send, the writer fails every write with the code
  // WriteNext would record, and the error state holds it.
  PositionalWriter BeginPositionalWrites(int number);
  // Takes the file back on the services' thread, after the writer stored
  // `size` bytes from its offset 0, in order and without a gap, and then
  // met the failure `error` (0 for none) and wrote nothing more. The file
  // stands after those bytes; a failure is kept as a failed WriteNext keeps
  // it, and told by later writes and by CloseFile. Unlike the other file
  // operations it leaves the error state as it stands, so that the state
  // still tells the last read.
  void EndPositionalWrites(int number, int64_t size, int error);

  // While installed, a broken pipe or file-size limit makes a call fail
  // instead of ending the process, and an I/O, broken-pipe or file-too-large
  // failure records code 71. Installing twice, or restoring when not
  // installed, does nothing.
  void InstallDeviceErrorTrap();
  void RestoreDeviceErrorTrap();

  // The code left by the last file operation or trapped device error.
  int ErrorState() const { return error_state_; }
  // The system's own error number of the failure that set ErrorState() (EIO
  // behind a trapped device error, say); 0 when the state is 0 or holds one
  // of the services' own codes (6, 55, 61, 62).
  int SystemError() const { return system_error_; }

  // The first failure of a write to standard output since the services were
  // made, kept whatever file operations clear the error state meanwhile:
  // its code as ErrorState() would give it, and its system error number
  // (as SystemError()). Both 0 while every console write has succeeded.
  // Console writes go on being attempted after a failure.
  int ConsoleError() const { return console_error_; }
  int ConsoleSystemError() const { return console_system_error_; }

  // Sends the console text and ends the process with exit code 0.
  void EndProgram();

 private:
  struct FileSlot {
    bool open = false;
    bool adopted = false;  // the handle is not ours to close
    int handle = -1;
    int64_t position = 0;            // 0-based offset of the next byte
    int64_t os_offset = 0;           // where the handle's own offset stands
    std::unique_ptr<char[]> buffer;  // buffer_size_ bytes, uninitialised
    int64_t buffer_start = 0;        // file offset of buffer[0]
    size_t cached = 0;    // bytes read ahead, valid from buffer_start
    size_t pending = 0;   // bytes to be written, from buffer_start
    int write_error = 0;  // the code of the first failed write
  };

  // Clears the error state and returns the slot, or records code 6 and
  // returns nullptr when `number` is out of range or not open.
  FileSlot* BeginFileOperation(int number);
  // As above, also refusing a position before the file's first byte.
  FileSlot* BeginFileOperation(int number, int64_t position);
  void Open(const ByteString& name, int number, OpenMode mode);
  std::unique_ptr<char[]> NewBuffer() const;
  // Takes the number for a file the system just opened as `opened`.
  void Adopt(int number, const IoResult& opened,
             std::unique_ptr<char[]> buffer);
  // Clears the error state and checks that `number` may take a new file.
  bool NumberFree(int number);
  struct Failure {
    int code = 0;    // as ErrorState() gives it
    int system = 0;  // as SystemError() gives it
  };

  void ClearError();
  // The code that the system's `error` records: 71 for a device error while
  // the trap is installed, else `error` itself.
  int CodeOf(int error) const;
  // DescribeName (a link described itself) or DescribeTarget.
  FileInfo Describe(const ByteString& name, bool follow_links);
  void RecordError(int code);
  void RecordSystemError(int error);
  // Moves the handle's offset to `offset` when it stands elsewhere.
  bool SeekTo(FileSlot& slot, int64_t offset);
  // Writes all of `size` bytes, recording the first failure; false on one,
  // which is then also told in `failure` whatever the state held before.
  bool WriteAll(int handle, const char* data, size_t size,
                Failure* failure = nullptr);
  // Writes console text, keeping the first failure as the console's error.
  void WriteConsole(std::string_view text);
  // Writes `size` bytes at the file's `offset`; once that fails, the file
  // takes no more writes (see WriteNext).
  void Send(FileSlot& slot, int64_t offset, const char* data, size_t size);
  void Flush(FileSlot& slot);
  // Delivers bytes from `offset` until `size` are, the file ends or a read
  // fails; with `at_once`, stops as soon as some are delivered.
  size_t Read(FileSlot& slot, int64_t offset, char* data, size_t size,
              bool at_once = false);

  Os& os_;
  std::vector<std::string> arguments_;
  size_t buffer_size_;
  NameRule name_rule_;
  std::array<FileSlot, kMaxFileNumber + 1> files_;  // [0] is never used
  int error_state_ = 0;
  int system_error_ = 0;
  int console_error_ = 0;
  int console_system_error_ = 0;
  bool trap_installed_ = false;
  std::string console_;
};

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_SERVICES_H_
