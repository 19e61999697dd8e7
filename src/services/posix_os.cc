#include "services/posix_os.h"

#include <dirent.h>
#include <fcntl.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

namespace zorvane {

namespace {

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return O_RDONLY;
    case OpenMode::kReadWrite:
      return O_RDWR;
    case OpenMode::kReadWriteCreate:
      return O_RDWR | O_CREAT;
    case OpenMode::kCreateTruncate:
      return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::kReadWriteNoFollow:
      return O_RDWR | O_NOFOLLOW;
  }
  return O_RDONLY;
}

// Runs a system call again while a signal interrupts it, and turns its -1
// into the error code.
template <typename Call>
IoResult Retrying(Call call) {
  int64_t result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  if (result < 0) return {0, errno};
  return {result, 0};
}

}  // namespace

bool PosixOs::HasMemoryToBegin() {
  // Enough for the arguments, the failure of a larger allocation and the
  // lines that tell it.
  constexpr size_t kStartingMemory = size_t{64} << 10;
  // Asked of the C library, since even a non-throwing new may throw inside;
  // given back at once, so that the allocations that follow take it again.
  void* room = std::malloc(kStartingMemory);
  const bool had = room != nullptr;
  std::free(room);
  return had;
}

PosixOs::PosixOs() {
  // A descriptor below 3 that is closed would be handed out by the next
  // open(), and console lines written to "standard output" would then go
  // into that file. Parking /dev/null there keeps the streams and the files
  // apart. It is opened the other way round, so that the stream still acts
  // as a closed one: a write to a parked standard output fails with EBADF,
  // never seeming to succeed, and so does a read of a parked standard input.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int parked = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (parked >= 0 && parked != fd) {
        dup2(parked, fd);
        close(parked);
      }
    }
  }
}

IoResult PosixOs::Open(const std::string& path, OpenMode mode) {
  if (mode != OpenMode::kReadOnly && mode != OpenMode::kReadWriteNoFollow) {
    return Retrying(
        [&] { return open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666); });
  }
  // Opening a FIFO waits for the other end, possibly for ever; with
  // O_NONBLOCK the open returns at once and the caller can look at what it
  // got. Transfers are then made blocking again, as callers expect.
  IoResult opened = Retrying([&] {
    return open(path.c_str(),
                OpenFlags(mode) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (opened.error != 0) return opened;
  int fd = static_cast<int>(opened.value);
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int error = errno;
    close(fd);
    return {0, error};
  }
  return opened;
}

IoResult PosixOs::Read(int handle, char* data, size_t size) {
  return Retrying([&] { return read(handle, data, size); });
}

IoResult PosixOs::Write(int handle, const char* data, size_t size) {
  return Retrying([&] { return write(handle, data, size); });
}

IoResult PosixOs::ReadAt(int handle, int64_t offset, char* data, size_t size) {
  return Retrying(
      [&] { return pread(handle, data, size, static_cast<off_t>(offset)); });
}

IoResult PosixOs::WriteAt(int handle, int64_t offset, const char* data,
                          size_t size) {
  return Retrying(
      [&] { return pwrite(handle, data, size, static_cast<off_t>(offset)); });
}

IoResult PosixOs::WriteAtGathered(int handle, int64_t offset,
                                  const WritePiece* pieces, size_t count) {
  std::array<iovec, kMaxWritePieces> vectors{};
  size_t used = std::min(count, vectors.size());
  for (size_t i = 0; i < used; ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data);
    vectors[i].iov_len = pieces[i].size;
  }
  return Retrying([&] {
    return pwritev(handle, vectors.data(), static_cast<int>(used),
                   static_cast<off_t>(offset));
  });
}

// Linux keeps a large file's pages in the page cache in units of up to
// some hundreds of KiB: a write that ends inside one has to finish it.
bool PosixOs::PrefersAlignedWrites() { return true; }

IoResult PosixOs::Seek(int handle, int64_t offset) {
  off_t at = lseek(handle, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return {0, errno};
  return {at, 0};
}

int PosixOs::Close(int handle) {
  // On Linux the descriptor is released even when close() reports an error,
  // so it is never retried.
  return close(handle) == 0 ? 0 : errno;
}

namespace {

void Describe(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info->kind = FileKind::kLink;
  } else {
    info->kind = FileKind::kOther;
  }
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->permissions = static_cast<unsigned>(st.st_mode) & 0777u;
  info->sticky = (st.st_mode & S_ISVTX) != 0;
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
}

// The signals whose default action ends the process and that a user or the
// system sends to stop a run. While a temporary file exists, their handler
// removes it and then lets the signal end the process as it would have.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,  SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM};

// The handler may run on any thread at any moment, so it reads only these:
// the name is written before the flag is raised and never while it is.
std::atomic<bool> removal_armed{false};
char removal_name[PATH_MAX + 1];
// The folder the file was made in, held open, and the file's own name in
// it: removed through the folder, the file is found even when the folder
// was renamed or moved meanwhile, where the name no longer leads to it.
// -1 where no handle could be had: then the name is all there is.
int removal_folder = -1;
const char* removal_base = removal_name;
struct sigaction previous_actions[std::size(kCleanupSignals)];
bool handlers_installed = false;

void RemoveAndDie(int signal_number) {
  if (removal_armed.load(std::memory_order_acquire)) {
    if (removal_folder >= 0) {
      unlinkat(removal_folder, removal_base, 0);
    } else {
      unlink(removal_name);
    }
  }
  // Back to the default action, then the same signal again: it is delivered
  // as the handler returns, and the parent sees the usual status.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

// Keeps the cleanup signals from this thread while a temporary file is
// created, renamed or removed, so that no signal falls between the call and
// the change of what the handler removes. A signal sent meanwhile waits and
// is handled when the hold ends.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kCleanupSignals) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~HoldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

namespace {

// A name that does not exist is described as missing, not as a failure.
int DescribeName(const std::string& path, FileInfo* info,
                 int (*look)(const char*, struct stat*)) {
  struct stat st;
  *info = FileInfo{};
  if (look(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return errno;
  }
  Describe(st, info);
  return 0;
}

}  // namespace

int PosixOs::Stat(const std::string& path, FileInfo* info) {
  int error = DescribeName(path, info, stat);
#if defined(__linux__)
  // The append-only attribute is not in the mode bits; the folder itself
  // tells it. A folder that cannot be opened is taken as an ordinary one.
  if (error == 0 && info->kind == FileKind::kDirectory) {
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (folder >= 0) {
      info->append_only = ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags & FS_APPEND_FL) != 0;
      close(folder);
    }
  }
#endif
  return error;
}

int PosixOs::LinkStat(const std::string& path, FileInfo* info) {
  return DescribeName(path, info, lstat);
}

int PosixOs::CheckWritable(const std::string& path) {
  return access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

namespace {

// The folder that holds removal_name, opened as a handle to name files in,
// if it holds the file open as `handle` under removal_base; else -1. Asks
// for no memory, so that the file just made is never left unmarked.
int OpenFolderHolding(int handle) {
  int opened = -1;
  if (removal_base == removal_name) {
    opened = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (removal_base == removal_name + 1) {
    opened = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    // The name up to its last slash, for a moment, while nothing reads it.
    auto slash = static_cast<size_t>(removal_base - removal_name) - 1;
    removal_name[slash] = '\0';
    opened = open(removal_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    removal_name[slash] = '/';
  }
  if (opened < 0) return -1;
  // The folder may have moved since the file was made in it.
  struct stat file;
  struct stat named;
  if (fstat(handle, &file) != 0 ||
      fstatat(opened, removal_base, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      file.st_dev != named.st_dev || file.st_ino != named.st_ino) {
    close(opened);
    return -1;
  }
  return opened;
}

}  // namespace

void PosixOs::SetRemovedOnSignal(const std::string& path, int handle) {
  removal_armed.store(false, std::memory_order_release);
  if (removal_folder >= 0) close(removal_folder);
  removal_folder = -1;
  if (path.empty()) {
    if (handlers_installed) {
      for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
        sigaction(kCleanupSignals[i], &previous_actions[i], nullptr);
      }
      handlers_installed = false;
    }
    return;
  }
  if (path.size() > PATH_MAX) return;
  std::memcpy(removal_name, path.c_str(), path.size() + 1);
  const char* slash = std::strrchr(removal_name, '/');
  removal_base = slash == nullptr ? removal_name : slash + 1;
  // Without a handle to spare (a limit on open files), the name serves.
  removal_folder = OpenFolderHolding(handle);
  removal_armed.store(true, std::memory_order_release);
  if (handlers_installed) return;
  struct sigaction action = {};
  action.sa_handler = RemoveAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCleanupSignals) {
    sigaddset(&action.sa_mask, signal_number);
  }
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    sigaction(kCleanupSignals[i], nullptr, &previous_actions[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous_actions[i].sa_handler == SIG_IGN) continue;
    sigaction(kCleanupSignals[i], &action, nullptr);
  }
  handlers_installed = true;
}

IoResult PosixOs::CreateExclusive(const std::string& path,
                                  unsigned permissions) {
  HoldSignals hold;
  IoResult created = Retrying([&] {
    return open(path.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(permissions & 0777u));
  });
  if (created.error == 0) {
    SetRemovedOnSignal(path, static_cast<int>(created.value));
  }
  return created;
}

int PosixOs::Rename(const std::string& from, const std::string& to) {
  HoldSignals hold;
  if (rename(from.c_str(), to.c_str()) != 0) return errno;
  if (removal_armed.load() && from == removal_name) SetRemovedOnSignal("");
  return 0;
}

int PosixOs::Unlink(const std::string& path) {
  HoldSignals hold;
  bool armed = removal_armed.load() && path == removal_name;
  // The file made under this name is removed where it is, through its
  // folder: a failed rename may well be the folder that moved.
  int removed = armed && removal_folder >= 0
                    ? unlinkat(removal_folder, removal_base, 0)
                    : unlink(path.c_str());
  if (removed != 0) return errno;
  if (armed) SetRemovedOnSignal("");
  return 0;
}

int PosixOs::ChangeMode(int handle, unsigned permissions) {
  return fchmod(handle, static_cast<mode_t>(permissions & 0777u)) == 0 ? 0
                                                                       : errno;
}

int PosixOs::ChangeOwner(int handle, uint32_t owner, uint32_t group) {
  return fchown(handle, static_cast<uid_t>(owner), static_cast<gid_t>(group)) ==
                 0
             ? 0
             : errno;
}

int PosixOs::Truncate(int handle) {
  IoResult done = Retrying([&] { return ftruncate(handle, 0); });
  return done.error;
}

uint64_t PosixOs::UniqueNumber() {
  // The process id keeps runs at once apart; the clock and a count keep
  // calls apart, and make the name hard to guess in advance.
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t mixed = static_cast<uint64_t>(getpid()) << 40 ^
                   static_cast<uint64_t>(now.tv_nsec) << 8 ^
                   static_cast<uint64_t>(now.tv_sec) << 20 ^ ++unique_calls_;
  // A final mix spreads every input bit over the whole number.
  mixed ^= mixed >> 33;
  mixed *= 0xff51afd7ed558ccdULL;
  mixed ^= mixed >> 33;
  return mixed;
}

uint32_t PosixOs::EffectiveUser() { return static_cast<uint32_t>(geteuid()); }

int PosixOs::StatHandle(int handle, FileInfo* info) {
  struct stat st;
  *info = FileInfo{};
  if (fstat(handle, &st) != 0) return errno;
  Describe(st, info);
  return 0;
}

int PosixOs::ListFolder(const std::string& path,
                        std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  return error;
}

bool PosixOs::IsTerminal(int handle) {
  if (!IsInteractive(handle)) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool PosixOs::IsInteractive(int handle) { return isatty(handle) == 1; }

int PosixOs::TerminalWidth(int handle) {
  struct winsize size = {};
  if (!IsInteractive(handle) || ioctl(handle, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

// The first bytes of a small system file such as those under /proc and
// /sys; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  // Read into the string itself rather than a buffer on the stack: a page
  // of stack here was the deepest point of a whole run, and made a run die
  // under stack limits that the program itself starts under. Made before
  // the file is opened, so that memory that runs out leaves nothing open.
  std::string text(4096, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  IoResult got = Retrying([&] { return read(fd, text.data(), text.size()); });
  text.resize(got.error == 0 ? static_cast<size_t>(got.value) : 0);
  close(fd);
  return text;
}

// Whole processors' worth of a CPU quota of `quota` per `period`, rounded
// up; 0 for no quota.
unsigned QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest CPU quota on the cgroup of this process and those above it,
// in processors; 0 when there is none. Both cgroup layouts are read: the
// unified one (cpu.max, "max 100000" or "200000 100000") and the older
// per-controller one (cpu.cfs_quota_us, -1 for none, over
// cpu.cfs_period_us).
unsigned CgroupCpuLimit() {
  std::string groups = ReadSmallFile("/proc/self/cgroup");
  unsigned limit = 0;
  auto tighten = [&limit](unsigned cpus) {
    if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
  };
  size_t line_start = 0;
  while (line_start < groups.size()) {
    size_t line_end = groups.find('\n', line_start);
    if (line_end == std::string::npos) line_end = groups.size();
    std::string line = groups.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // hierarchy-ID:controllers:path
    size_t first = line.find(':');
    size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool unified = controllers.empty();
    std::string root;
    if (unified) {
      root = "/sys/fs/cgroup";
    } else {
      bool has_cpu = false;
      size_t at = 0;
      while (at <= controllers.size()) {
        size_t comma = controllers.find(',', at);
        if (comma == std::string::npos) comma = controllers.size();
        if (controllers.compare(at, comma - at, "cpu") == 0) has_cpu = true;
        at = comma + 1;
      }
      if (!has_cpu) continue;
      root = "/sys/fs/cgroup/" + controllers;
    }
    // From the process's own group up to the root: a quota anywhere above
    // binds it too.
    for (;;) {
      std::string folder = root + (path == "/" ? "" : path);
      if (unified) {
        std::string max = ReadSmallFile(folder + "/cpu.max");
        if (!max.empty() && max.compare(0, 3, "max") != 0) {
          long long quota = 0;
          long long period = 0;
          if (std::sscanf(max.c_str(), "%lld %lld", &quota, &period) == 2) {
            tighten(QuotaCpus(quota, period));
          }
        }
      } else {
        std::string quota = ReadSmallFile(folder + "/cpu.cfs_quota_us");
        std::string period = ReadSmallFile(folder + "/cpu.cfs_period_us");
        if (!quota.empty() && !period.empty()) {
          tighten(
              QuotaCpus(std::atoll(quota.c_str()), std::atoll(period.c_str())));
        }
      }
      if (path.empty() || path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/"
                                                      : path.substr(0, slash);
    }
  }
  return limit;
}

}  // namespace

unsigned PosixOs::UsableCpuCount() {
  unsigned count = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    // More processors than the set can hold: at least those online.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<unsigned>(online);
  }
  unsigned quota = CgroupCpuLimit();
  if (quota > 0 && quota < count) count = quota;
  return count < 1 ? 1 : count;
}

void PosixOs::SetDeviceSignalsIgnored(bool ignored) {
  if (ignored == signals_ignored_) return;
  if (ignored) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_pipe_);
    sigaction(SIGXFSZ, &ignore, &previous_file_size_);
  } else {
    sigaction(SIGPIPE, &previous_pipe_, nullptr);
    sigaction(SIGXFSZ, &previous_file_size_, nullptr);
  }
  signals_ignored_ = ignored;
}

void PosixOs::Exit(int code) { _exit(code); }

}  // namespace zorvane
