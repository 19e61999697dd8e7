// The operating-system boundary. Everything the program asks of the system
// (files, folders, the terminal, signals, exit) goes through this interface so
// that tests and the fuzzer can substitute an in-memory or failing system.
// Calls are made from the thread that runs the program, except ReadAt,
// WriteAt and WriteAtGathered.
#ifndef ZORVANE_SERVICES_OS_H_
#define ZORVANE_SERVICES_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvane {

// The standard streams' handles on every implementation.
inline constexpr int kStdinHandle = 0;
inline constexpr int kStdoutHandle = 1;
inline constexpr int kStderrHandle = 2;

// Outcome of a call that yields a count or a handle: `error` is 0 on
// success (then `value` holds the result) or a positive errno-style code.
struct IoResult {
  int64_t value = 0;
  int error = 0;
};

// One run of the bytes of a gathered write (Os::WriteAtGathered).
struct WritePiece {
  const char* data = nullptr;
  size_t size = 0;
};

enum class OpenMode {
  // Existing file, reading only. The open itself never waits (a FIFO or a
  // device without a writer does not block it); reads then block as usual.
  kReadOnly,
  kReadWrite,        // existing file, reading and writing
  kReadWriteCreate,  // as kReadWrite, creating the file when it is missing
  kCreateTruncate,   // create, or empty an existing file; reading and writing
  // Existing file, reading and writing, never through a symbolic link at the
  // last component; the open never waits (as kReadOnly).
  kReadWriteNoFollow,
};

// kLink only from LinkStat: the name is a symbolic link.
enum class FileKind { kMissing, kRegular, kDirectory, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kMissing;
  uint64_t device = 0;
  uint64_t inode = 0;
  unsigned permissions = 0;  // the permission bits, 0777 at most
  // A folder in which only an entry's owner, or the folder's, may rename
  // or remove the entry.
  bool sticky = false;
  // A folder that takes new entries but lets none be removed or renamed,
  // so a file made in it stays under the name it was made with.
  bool append_only = false;
  uint32_t owner = 0;
  uint32_t group = 0;
};

class Os {
 public:
  virtual ~Os() = default;

  // Returns the new handle in `value`.
  virtual IoResult Open(const std::string& path, OpenMode mode) = 0;
  // Reads up to `size` bytes at the handle's offset; 0 in `value` is the end.
  virtual IoResult Read(int handle, char* data, size_t size) = 0;
  // Reads up to `size` bytes at `offset` bytes from the file's start and
  // leaves the handle's offset where it stands; 0 in `value` is the end.
  // Safe on any thread, as WriteAt.
  virtual IoResult ReadAt(int handle, int64_t offset, char* data,
                          size_t size) = 0;
  // Writes up to `size` bytes at the handle's offset; may store fewer.
  virtual IoResult Write(int handle, const char* data, size_t size) = 0;
  // Writes up to `size` bytes at `offset` bytes from the file's start and
  // leaves the handle's offset where it stands; may store fewer. With
  // ReadAt, the calls that threads other than the caller's make: safe on
  // any thread, at once with each other and with every other call on
  // another handle.
  virtual IoResult WriteAt(int handle, int64_t offset, const char* data,
                           size_t size) = 0;
  // As WriteAt, with the bytes of the `count` pieces joined in order, in
  // one call: may store fewer, always the first of them, and up to
  // kMaxWritePieces pieces at least.
  static constexpr size_t kMaxWritePieces = 4;
  virtual IoResult WriteAtGathered(int handle, int64_t offset,
                                   const WritePiece* pieces, size_t count) = 0;
  // True when writes to files cost the system less where each ends at a
  // large power of two of the file's offset (a page cache kept in large
  // units, which a write ending inside one has to finish filling): output
  // written in bulk is then best cut there. False where a write costs the
  // same wherever it ends.
  virtual bool PrefersAlignedWrites() { return false; }
  // Moves the handle's offset to `offset` bytes from the start.
  virtual IoResult Seek(int handle, int64_t offset) = 0;
  // Returns 0 or an error code; the handle is gone either way.
  virtual int Close(int handle) = 0;
  // Follows symbolic links. Returns 0 (with `info` filled, kind kMissing when
  // the name does not exist) or an error code for any other failure.
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // As Stat, but a symbolic link is described itself (kind kLink).
  virtual int LinkStat(const std::string& path, FileInfo* info) = 0;
  // What the open handle is, whatever its name leads to by now. Returns 0
  // with `info` filled, or an error code.
  virtual int StatHandle(int handle, FileInfo* info) = 0;
  // 0 when the caller may write the existing file `path`, else an error code.
  virtual int CheckWritable(const std::string& path) = 0;

  // Creates `path` for reading and writing, failing with EEXIST when the
  // name exists in any form (a link is never followed). `permissions` are
  // given to the file less the process's mask. Until the file is renamed or
  // removed through this interface, a signal that ends the process removes
  // it first; one such file at a time. Returns the handle in `value`.
  virtual IoResult CreateExclusive(const std::string& path,
                                   unsigned permissions) = 0;
  // Gives the entry `from` the name `to`, replacing whatever entry stood
  // there (never a link's target). Returns 0 or an error code.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Removes the entry `path`. Returns 0 or an error code.
  virtual int Unlink(const std::string& path) = 0;
  // Sets the open file's permission bits, exactly. Returns 0 or an error.
  virtual int ChangeMode(int handle, unsigned permissions) = 0;
  // Sets the open file's owner and group. Returns 0 or an error code.
  virtual int ChangeOwner(int handle, uint32_t owner, uint32_t group) = 0;
  // Empties the open file. Returns 0 or an error code.
  virtual int Truncate(int handle) = 0;
  // A number that differs from one call to the next and between processes
  // running at once, for names of temporary files.
  virtual uint64_t UniqueNumber() = 0;
  // The user the process acts as; 0 is the administrator.
  virtual uint32_t EffectiveUser() = 0;
  // The names in a folder, without "." and "..". Returns 0 or an error code.
  virtual int ListFolder(const std::string& path,
                         std::vector<std::string>* names) = 0;
  // True when the handle is an interactive terminal that understands ANSI
  // control sequences (so that the screen may be cleared).
  virtual bool IsTerminal(int handle) = 0;
  // True when the handle is an interactive terminal of any kind, one that
  // takes no control sequences included: a person may be reading what is
  // written to it as it comes. Every handle IsTerminal holds for is one.
  virtual bool IsInteractive(int handle) = 0;
  // The width in columns of the terminal behind the handle; 0 when it is
  // not a terminal or does not say.
  virtual int TerminalWidth(int handle) = 0;
  // How many processors this process may run on at once: those its
  // affinity allows, fewer under a CPU quota; at least 1. A system that
  // cannot tell, or runs no threads, says 1.
  virtual unsigned UsableCpuCount() { return 1; }
  // While set, a broken pipe or an exceeded file-size limit makes the call
  // fail instead of ending the process.
  virtual void SetDeviceSignalsIgnored(bool ignored) = 0;
  // Ends the process. Implementations used in tests may record the code and
  // return instead; callers must do nothing after it.
  virtual void Exit(int code) = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_OS_H_
