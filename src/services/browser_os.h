// The system of the web edition: one folder of files whose bytes live in the
// page's script, outside the WebAssembly memory, so that a file of any size
// costs the program only the buffers it reads and writes through. A picked
// file is read in slices straight from the user's disk; a file the program
// writes is kept as a list of pieces that the page assembles. Standard
// output and standard error go to the page as they are written.
//
// The bytes are reached through a handful of imported functions (see the
// page's library script); names, handles and offsets are kept here.
#ifndef ZORVANE_SERVICES_BROWSER_OS_H_
#define ZORVANE_SERVICES_BROWSER_OS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/os.h"

namespace zorvane {

class BrowserOs final : public Os {
 public:
  // Puts the page's store `store_id` into the folder under `name`; a picked
  // file is read-only.
  void AddFile(const std::string& name, int store_id, bool read_only);
  // The files in the folder, by name, with their store ids.
  const std::map<std::string, int>& Files() const { return names_; }
  int ExitCode() const { return exit_code_; }
  // Whether reads and writes of files go through the store's waiting calls,
  // which may suspend the program until the page is ready (has fetched the
  // bytes, has room for more): the page then runs the program so that it
  // can be suspended. Off: every call is served at once.
  void SetCallsMayWait(bool may_wait) { calls_may_wait_ = may_wait; }

  IoResult Open(const std::string& path, OpenMode mode) override;
  IoResult Read(int handle, char* data, size_t size) override;
  IoResult ReadAt(int handle, int64_t offset, char* data, size_t size) override;
  IoResult Write(int handle, const char* data, size_t size) override;
  IoResult WriteAt(int handle, int64_t offset, const char* data,
                   size_t size) override;
  IoResult WriteAtGathered(int handle, int64_t offset, const WritePiece* pieces,
                           size_t count) override;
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
  uint32_t EffectiveUser() override { return kUser; }
  int ListFolder(const std::string& path,
                 std::vector<std::string>* names) override;
  bool IsTerminal(int handle) override;
  bool IsInteractive(int handle) override;
  int TerminalWidth(int handle) override;
  void SetDeviceSignalsIgnored(bool ignored) override;
  void Exit(int code) override;

 private:
  struct Handle {
    int store_id = 0;
    int64_t offset = 0;
    bool writable = false;
  };

  // The one user of the page, and not the administrator.
  static constexpr uint32_t kUser = 1000;

  // The one folder is the current one: "name" and "./name" are the same
  // file, and no other folder exists.
  static std::string Local(const std::string& path);
  // A name for a file in the folder, or "" for one elsewhere or the folder.
  static std::string FileName(const std::string& path);
  void Describe(int store_id, FileInfo* info);
  IoResult NewHandle(int store_id, bool writable);

  std::map<std::string, int> names_;  // name -> store id
  std::map<int, bool> read_only_;     // store id -> refuses writes
  std::map<int, Handle> handles_;
  int next_handle_ = 3;
  uint64_t unique_ = 0;
  int exit_code_ = -1;
  bool calls_may_wait_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_BROWSER_OS_H_
