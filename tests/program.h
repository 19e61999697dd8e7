// Runs the built zorvane program in a scratch folder, for end-to-end tests.
#ifndef ZORVANE_TESTS_PROGRAM_H_
#define ZORVANE_TESTS_PROGRAM_H_

#include <functional>
#include <string>
#include <vector>

namespace zorvane::testing {

// The user that privilege-dropping tests run as.
inline constexpr unsigned kUnprivilegedId = 65534;

struct ProgramResult {
  std::string console;  // everything written to standard output
  int exit_code = -1;   // -1 when the program did not exit normally
  int signal = 0;       // the signal that ended it, if any
};

struct ProgramOptions {
  // Run as kUnprivilegedId when the tests run as root, so file modes bite.
  bool unprivileged = false;
  // Called in the child just before the program starts (set limits, close
  // or redirect standard output...). Standard output is a pipe unless this
  // changes it.
  std::function<void()> before_exec;
  // Read standard output; false leaves the pipe's read end closed at once.
  bool read_output = true;
  // The program to run: zorvane unless set.
  std::string binary;
};

// A scratch folder, removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  void Write(const std::string& name, const std::string& data,
             unsigned mode = 0644) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void MakeFolder(const std::string& name, unsigned mode = 0755) const;
  // Hands the folder and everything in it to kUnprivilegedId when root.
  void GiveAway() const;

 private:
  std::string path_;
};

// Runs the program with `arguments` in `folder`.
ProgramResult RunProgram(const ScratchFolder& folder,
                         const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

bool RunningAsRoot();

// Why runs with ProgramOptions::unprivileged cannot be made here, or "" when
// they can: as root they switch to kUnprivilegedId, who must be able to
// enter `folder`.
std::string UnprivilegedRunsUnavailable(const ScratchFolder& folder);

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_PROGRAM_H_
