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
  std::string errors;   // standard error, when ProgramOptions asks for it
  // The child's peak resident memory (getrusage), counting what the test's
  // own forked copy held before the program started: an upper bound.
  long peak_kib = 0;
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
  // The pipe's capacity in bytes when not 0 (at least a page): a program
  // whose output is not read then waits once it has printed this much.
  int pipe_capacity = 0;
  // Read standard error into ProgramResult::errors (else it is /dev/null).
  bool read_errors = false;
};

// A program started and not yet waited for.
struct StartedProgram {
  int pid = -1;
  int output = -1;  // read end of its standard output, or -1
  int errors = -1;  // read end of its standard error, or -1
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

// Starts the program as RunProgram does, without waiting for it.
StartedProgram StartProgram(const ScratchFolder& folder,
                            const std::vector<std::string>& arguments,
                            const ProgramOptions& options = {});
// Reads the started program's output to its end and waits for it.
ProgramResult FinishProgram(StartedProgram& program);

// The names in `folder` that begin with `prefix`.
std::vector<std::string> NamesStartingWith(const ScratchFolder& folder,
                                           const std::string& prefix);

// The bytes of the sample `name` in examples/; empty when it is not there.
std::string ReadSample(const std::string& name);

// Reads what the program wrote to the other side of pseudo-terminal
// `terminal` until it stays silent for 200 ms, then closes `terminal`.
std::string DrainTerminal(int terminal);

bool RunningAsRoot();
// True when built with a sanitizer that cannot run under a small limit on
// the address space.
bool Sanitized();
// True when built with ThreadSanitizer.
bool ThreadSanitized();

// Why runs with ProgramOptions::unprivileged cannot be made here, or "" when
// they can: as root they switch to kUnprivilegedId, who must be able to
// enter `folder`.
std::string UnprivilegedRunsUnavailable(const ScratchFolder& folder);

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_PROGRAM_H_
