// An in-memory system for tests and the fuzzer: files and folders in a map,
// standard output in a string, and faults on demand (the k-th call of a kind
// fails with a chosen error; reads and writes can be cut short; a disk can
// fill up).
#ifndef ZORVANE_TESTS_MEMORY_OS_H_
#define ZORVANE_TESTS_MEMORY_OS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "services/os.h"

namespace zorvane {

class MemoryOs final : public Os {
 public:
  enum class Call {
    kOpen,
    kRead,
    kReadAt,        // reads at a place of their own
    kWrite,         // writes to files at the handle's offset
    kWriteAt,       // writes to files at a place of their own
    kConsoleWrite,  // writes to standard output
    kSeek,
    kClose,
    kStat,
    kListFolder,
    kStatHandle,
    kLinkStat,
    kCheckWritable,
    kCreateExclusive,
    kRename,
    kUnlink,
    kChangeMode,
    kChangeOwner,
    kTruncate,
  };
  static constexpr size_t kCallKinds = 19;

  MemoryOs();
  // Not copyable: files are shared between names and open handles, so a
  // copy would share them with the original instead of holding its own.
  MemoryOs(const MemoryOs&) = delete;
  MemoryOs& operator=(const MemoryOs&) = delete;

  // Paths are taken literally: "dir/name" lies in folder "dir", a name
  // without a slash in folder ".". A folder must exist before files in it.
  void AddFile(const std::string& path, std::string data,
               bool read_only = false, unsigned permissions = 0644);
  // A name that is no regular file (a FIFO, a device) and reads `data`.
  void AddSpecial(const std::string& path, std::string data);
  void AddFolder(const std::string& path, bool writable = true,
                 bool sticky = false);
  // New files may be made in the folder, but none in it renamed or removed.
  void SetAppendOnly(const std::string& path) {
    folders_.at(path).append_only = true;
  }
  // The process acts as `user` (0 at first); files added from now on
  // belong to `owner`.
  void SetUsers(uint32_t user, uint32_t owner) {
    user_ = user;
    owner_ = owner;
  }
  // A name that exists but cannot be opened: a socket (ENXIO).
  void AddSocket(const std::string& path);
  // What reads of standard input deliver, in order; it cannot seek.
  void SetStandardInput(std::string data) { stdin_ = std::move(data); }
  // A second name for an existing file (hard or symbolic, alike here).
  void AddLink(const std::string& path, const std::string& target);
  bool HasFile(const std::string& path) const;
  // The file's bytes; an empty string when there is no such file.
  std::string FileData(const std::string& path) const;
  unsigned FilePermissions(const std::string& path) const;
  // Every file path, in order.
  std::vector<std::string> FileNames() const;
  // The file a signal would remove now (see Os::CreateExclusive); empty
  // when none.
  const std::string& RemovedOnSignal() const { return removed_on_signal_; }
  // Called at the start of every call, with its kind, before it acts: a
  // test can change the files between two calls of a run.
  void SetCallHook(std::function<void(Call)> hook) { hook_ = std::move(hook); }

  // Makes the `nth` call (1-based) of `kind` fail with `error`.
  void FailCall(Call kind, int nth, int error);
  // Every read delivers at most `limit` bytes.
  void SetReadLimit(size_t limit) { read_limit_ = limit; }
  // Every write stores at most `limit` bytes.
  void SetWriteLimit(size_t limit) { write_limit_ = limit; }
  // Files may hold `capacity` bytes in all, beyond which writes fail ENOSPC.
  void SetDiskCapacity(size_t capacity) { disk_capacity_ = capacity; }
  // Standard output becomes a terminal (or stops being one); a dumb one, an
  // editor's shell buffer say, takes no control sequences.
  void SetTerminal(bool terminal, bool dumb = false) {
    terminal_ = terminal;
    dumb_terminal_ = dumb;
  }
  void SetTerminalWidth(int width) { terminal_width_ = width; }
  void SetUsableCpuCount(unsigned count) { usable_cpus_ = count; }
  // What PrefersAlignedWrites says (false at first).
  void SetPrefersAlignedWrites(bool prefers) { prefers_aligned_ = prefers; }

  // A positional write (WriteAt or WriteAtGathered) that stored bytes:
  // where, and how many.
  struct PlacedWrite {
    int64_t offset = 0;
    size_t size = 0;
  };
  // Every such write, in the order made.
  std::vector<PlacedWrite> PlacedWrites() const { return placed_writes_; }

  int CallCount(Call kind) const { return calls_[static_cast<size_t>(kind)]; }
  const std::string& Console() const { return console_; }
  const std::string& Errors() const { return errors_; }
  bool Exited() const { return exit_code_ >= 0; }
  int ExitCode() const { return exit_code_; }
  bool SignalsIgnored() const { return signals_ignored_; }
  int OpenHandles() const { return static_cast<int>(handles_.size()); }

  IoResult Open(const std::string& path, OpenMode mode) override;
  IoResult Read(int handle, char* data, size_t size) override;
  IoResult ReadAt(int handle, int64_t offset, char* data, size_t size) override;
  IoResult Write(int handle, const char* data, size_t size) override;
  IoResult WriteAt(int handle, int64_t offset, const char* data,
                   size_t size) override;
  // One call as WriteAt is, counted and failed as one (Call::kWriteAt).
  IoResult WriteAtGathered(int handle, int64_t offset, const WritePiece* pieces,
                           size_t count) override;
  bool PrefersAlignedWrites() override { return prefers_aligned_; }
  IoResult Seek(int handle, int64_t offset) override;
  int Close(int handle) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int LinkStat(const std::string& path, FileInfo* info) override;
  int StatHandle(int handle, FileInfo* info) override;
  int CheckWritable(const std::string& path) override;
  IoResult CreateExclusive(const std::string& path,
                           unsigned permissions) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int ChangeMode(int handle, unsigned permissions) override;
  int ChangeOwner(int handle, uint32_t owner, uint32_t group) override;
  int Truncate(int handle) override;
  uint64_t UniqueNumber() override { return ++unique_; }
  uint32_t EffectiveUser() override { return user_; }
  int ListFolder(const std::string& path,
                 std::vector<std::string>* names) override;
  bool IsTerminal(int handle) override;
  bool IsInteractive(int handle) override;
  int TerminalWidth(int handle) override;
  unsigned UsableCpuCount() override { return usable_cpus_; }
  void SetDeviceSignalsIgnored(bool ignored) override;
  void Exit(int code) override;

 private:
  struct Node {
    std::string data;
    bool read_only = false;
    uint64_t inode = 0;
    unsigned permissions = 0644;
    bool special = false;  // a FIFO or device: no regular file
    uint32_t owner = 0;
    uint32_t group = 0;
    bool folder = false;  // a folder opened for reading: reads fail
    int open_error = 0;   // what opening it fails with, 0 when it opens
  };
  struct Folder {
    bool writable = true;
    uint64_t inode = 0;
    bool sticky = false;
    bool append_only = false;
  };
  struct Handle {
    std::shared_ptr<Node> node;
    int64_t offset = 0;
    bool writable = false;
  };

  // Stores up to `size` bytes at `offset` of `node`, as far as the write
  // limit and the disk's room allow.
  IoResult Store(Node& node, int64_t offset, const char* data, size_t size);
  // Counts the call; returns the error to fail it with, or 0.
  int Fault(Call kind);
  static std::string FolderOf(const std::string& path);
  size_t DiskUsed() const;
  // The error that creating or removing an entry in `path`'s folder meets.
  int FolderError(const std::string& path) const;
  void Describe(const std::string& path, FileInfo* info) const;

  // Held by every call of the Os interface, so that WriteAt may come from
  // any thread; recursive, for the call hook may make calls of its own.
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::map<std::string, Folder> folders_;
  std::map<int, Handle> handles_;
  int next_handle_ = 3;
  uint64_t next_inode_ = 1;
  std::array<int, kCallKinds> calls_ = {};
  std::array<std::map<int, int>, kCallKinds> faults_;
  size_t read_limit_ = SIZE_MAX;
  size_t write_limit_ = SIZE_MAX;
  size_t disk_capacity_ = SIZE_MAX;
  bool terminal_ = false;
  bool dumb_terminal_ = false;
  int terminal_width_ = 0;
  unsigned usable_cpus_ = 1;
  bool prefers_aligned_ = false;
  std::vector<PlacedWrite> placed_writes_;
  bool signals_ignored_ = false;
  int exit_code_ = -1;
  std::string console_;
  std::string errors_;
  std::string removed_on_signal_;
  uint64_t unique_ = 0;
  uint32_t user_ = 0;
  uint32_t owner_ = 0;
  std::function<void(Call)> hook_;
  std::string stdin_;
  size_t stdin_read_ = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_MEMORY_OS_H_
