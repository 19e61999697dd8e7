/*
 * Launches a binary inside a temporary folder and gathers what it printed, how it ended and its
 * peak memory. StartProgram forks a child wired to pipes and returns the pid with the read ends;
 * FinishProgram reads those to their end and then reaps the child, so each started program needs
 * that second call. RunProgram chains the two. When the tests run as root, an unprivileged run
 * switches user in the child, by the same steps that UnprivilegedRunsUnavailable tries beforehand.
 */
#include "program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zorvane::testing {

namespace fs = std::filesystem;

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(ZORVANE_SOURCE_DIR) + "/examples/" + name,
                   std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string DrainTerminal(int terminal) {
  std::string seen;
  char chunk[4096];
  struct pollfd ready = {terminal, POLLIN, 0};
  // The timeout starts afresh after each chunk, so it bounds the silence and not the whole read:
  // output arriving every 150 ms is still read to its end.
  while (poll(&ready, 1, 200) > 0) {
    ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got <= 0) break;
    seen.append(chunk, static_cast<size_t>(got));
  }
  close(terminal);
  return seen;
}

bool RunningAsRoot() { return geteuid() == 0; }

std::string UnprivilegedRunsUnavailable(const ScratchFolder& folder) {
  if (!RunningAsRoot()) return "";
  // Tried in a child because root, once given up through setuid, cannot be taken back, and the
  // test process must keep it.
  pid_t child = fork();
  if (child < 0)
    return "cannot fork to try user " + std::to_string(kUnprivilegedId);
  if (child == 0) {
    // Groups go before the user: after setuid the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
        setuid(kUnprivilegedId) != 0) {
      _exit(1);
    }
    // Status 0 means the folder can be entered, 2 that it cannot, and 1 above that the switch
    // itself failed.
    _exit(chdir(folder.path().c_str()) == 0 ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return "user " + std::to_string(kUnprivilegedId) + " cannot enter " +
           folder.path() + " (set TMPDIR to a folder every user can enter)";
  }
  return "running as root, but cannot switch to user " +
         std::to_string(kUnprivilegedId);
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "zorvane-XXXXXX").string();
  // mkdtemp fills in the X's in place, so afterwards the pattern holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
  // Traversable by the unprivileged user, who may run the program here.
  chmod(path_.c_str(), 0755);
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  // Give every folder back its write bit, or removal fails without root.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Links are skipped because setting permissions follows them and could change a folder outside
    // this one.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      error);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

void ScratchFolder::Write(const std::string& name, const std::string& data,
                          unsigned mode) const {
  std::string path = *this / name;
  // A fresh file replaces the old one, so a read-only file or a link under this name is not opened
  // for writing.
  fs::remove(path);
  std::ofstream out(path, std::ios::binary);
  out << data;
  out.close();
  chmod(path.c_str(), mode);
}

std::string ScratchFolder::Read(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

bool ScratchFolder::Exists(const std::string& name) const {
  std::error_code error;
  // The link itself is looked at, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(*this / name, error));
}

void ScratchFolder::MakeFolder(const std::string& name, unsigned mode) const {
  std::string path = *this / name;
  mkdir(path.c_str(), 0755);
  // The umask cuts mkdir's mode but not chmod's: under umask 077 the folder starts as 0700 and
  // ends with exactly `mode`.
  chmod(path.c_str(), mode);
}

void ScratchFolder::GiveAway() const {
  if (!RunningAsRoot()) return;
  lchown(path_.c_str(), kUnprivilegedId, kUnprivilegedId);
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId);
  }
}

StartedProgram StartProgram(const ScratchFolder& folder,
                            const std::vector<std::string>& arguments,
                            const ProgramOptions& options) {
  std::string binary = options.binary.empty() ? ZORVANE_BINARY : options.binary;
  if (options.unprivileged && RunningAsRoot()) {
    // The build folder may not be reachable for that user: run a copy.
    std::string copy = folder / ".zorvane-under-test";
    if (!fs::exists(copy)) {
      fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
      chmod(copy.c_str(), 0755);
    }
    binary = copy;
  }
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes on 1 and
  // 2 lack the flag and survive.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.pipe_capacity > 0) {
    fcntl(pipe_fds[0], F_SETPIPE_SZ, options.pipe_capacity);
  }
  // Closed before the fork, so the child inherits no read end and its writes meet a broken pipe.
  if (!options.read_output) close(pipe_fds[0]);
  int error_fds[2] = {-1, -1};
  if (options.read_errors && pipe2(error_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(options.read_errors ? error_fds[1] : null, 2);
    dup2(pipe_fds[1], 1);
    if (chdir(folder.path().c_str()) != 0) _exit(120);
    if (options.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
          setuid(kUnprivilegedId) != 0) {
        _exit(121);
      }
    }
    // Runs after the redirections and the user switch, so it can override them, and limits set
    // here carry over through exec.
    if (options.before_exec) options.before_exec();
    std::vector<char*> argv;
    argv.push_back(binary.data());
    // execv takes non-const pointers; these strings own the bytes argv points to and must stay
    // unchanged until the call.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, FinishProgram's read would never see the end of the output.
  close(pipe_fds[1]);
  if (options.read_errors) close(error_fds[1]);
  return {child, options.read_output ? pipe_fds[0] : -1, error_fds[0]};
}

ProgramResult FinishProgram(StartedProgram& program) {
  ProgramResult result;
  auto drain = [](int& fd, std::string& into) {
    if (fd < 0) return;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
      into.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    fd = -1;
  };
  // Standard error carries a few lines at most: it is read once the
  // output has ended.
  drain(program.output, result.console);
  drain(program.errors, result.errors);
  int status = 0;
  struct rusage usage = {};
  // wait4 reports this child's usage, not a maximum over all the children the tests have run.
  wait4(program.pid, &status, 0, &usage);
  result.peak_kib = usage.ru_maxrss;
  // An exit with 3 gives exit_code 3 and signal 0; death by signal 9 leaves exit_code at -1 and
  // sets signal to 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProgramResult RunProgram(const ScratchFolder& folder,
                         const std::vector<std::string>& arguments,
                         const ProgramOptions& options) {
  StartedProgram program = StartProgram(folder, arguments, options);
  return FinishProgram(program);
}

std::vector<std::string> NamesStartingWith(const ScratchFolder& folder,
                                           const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder.path(), error)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Clang tells its sanitizers by feature, GCC by macro.
#if defined(__has_feature)
#define ZORVANE_HAS_FEATURE(name) __has_feature(name)
#else
// Keeps the conditions below valid for compilers without __has_feature, leaving the decision to
// the __SANITIZE macros.
#define ZORVANE_HAS_FEATURE(name) 0
#endif

bool ThreadSanitized() {
#if defined(__SANITIZE_THREAD__) || ZORVANE_HAS_FEATURE(thread_sanitizer)
  return true;
#else
  return false;
#endif
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || ZORVANE_HAS_FEATURE(address_sanitizer) || \
    ZORVANE_HAS_FEATURE(memory_sanitizer)
  return true;
#else
  // A ThreadSanitizer build counts as sanitized too.
  return ThreadSanitized();
#endif
}

}  // namespace zorvane::testing
