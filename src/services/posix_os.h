#ifndef ZORVANE_SERVICES_POSIX_OS_H_
#define ZORVANE_SERVICES_POSIX_OS_H_

#include <csignal>

#include "services/os.h"

namespace zorvane {

// The real system. Construct one per process, before anything else opens a
// file: it makes sure descriptors 0 to 2 are open, so that a file the program
// opens can never land on a closed standard stream and receive console text.
// A closed stream stays one to the program: writes to it, or reads from it,
// fail with EBADF.
class PosixOs final : public Os {
 public:
  PosixOs();

  // Whether the process can have the memory that telling a failed
  // allocation takes: the C++ run-time needs some to report that one
  // failed, and where it finds none it ends the program instead. Checked
  // once at the start, before the first allocation of a program.
  static bool HasMemoryToBegin();

  IoResult Open(const std::string& path, OpenMode mode) override;
  IoResult Read(int handle, char* data, size_t size) override;
  IoResult ReadAt(int handle, int64_t offset, char* data, size_t size) override;
  IoResult Write(int handle, const char* data, size_t size) override;
  IoResult WriteAt(int handle, int64_t offset, const char* data,
                   size_t size) override;
  IoResult WriteAtGathered(int handle, int64_t offset, const WritePiece* pieces,
                           size_t count) override;
  bool PrefersAlignedWrites() override;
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
  uint64_t UniqueNumber() override;
  uint32_t EffectiveUser() override;
  int ListFolder(const std::string& path,
                 std::vector<std::string>* names) override;
  bool IsTerminal(int handle) override;
  bool IsInteractive(int handle) override;
  int TerminalWidth(int handle) override;
  unsigned UsableCpuCount() override;
  void SetDeviceSignalsIgnored(bool ignored) override;
  void Exit(int code) override;

 private:
  // Marks `path`, open as `handle`, as the file a terminating signal
  // removes, or none when empty; the caller holds the signals (see
  // HoldSignals in the .cc).
  void SetRemovedOnSignal(const std::string& path, int handle = -1);

  bool signals_ignored_ = false;
  uint64_t unique_calls_ = 0;
  struct sigaction previous_pipe_ = {};
  struct sigaction previous_file_size_ = {};
};

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_POSIX_OS_H_
