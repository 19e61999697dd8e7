#ifndef ZORVANE_SERVICES_POSIX_OS_H_
#define ZORVANE_SERVICES_POSIX_OS_H_

#include <csignal>

#include "services/os.h"

namespace zorvane {

// The real system. Construct one per process, before anything else opens a
// file: it makes sure descriptors 0 to 2 are open, so that a file the program
// opens can never land on a closed standard stream and receive console text.
class PosixOs final : public Os {
 public:
  PosixOs();

  IoResult Open(const std::string& path, OpenMode mode) override;
  IoResult Read(int handle, char* data, size_t size) override;
  IoResult Write(int handle, const char* data, size_t size) override;
  IoResult Seek(int handle, int64_t offset) override;
  int Close(int handle) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int StatHandle(int handle, FileInfo* info) override;
  int ListFolder(const std::string& path,
                 std::vector<std::string>* names) override;
  bool IsTerminal(int handle) override;
  int TerminalWidth(int handle) override;
  void SetDeviceSignalsIgnored(bool ignored) override;
  void Exit(int code) override;

 private:
  bool signals_ignored_ = false;
  struct sigaction previous_pipe_ = {};
  struct sigaction previous_file_size_ = {};
};

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_POSIX_OS_H_
