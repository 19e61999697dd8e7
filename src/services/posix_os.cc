#include "services/posix_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

PosixOs::PosixOs() {
  // A descriptor below 3 that is closed would be handed out by the next
  // open(), and console lines written to "standard output" would then go
  // into that file. Parking /dev/null there keeps the streams and the files
  // apart.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int parked = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (parked >= 0 && parked != fd) {
        dup2(parked, fd);
        close(parked);
      }
    }
  }
}

IoResult PosixOs::Open(const std::string& path, OpenMode mode) {
  if (mode != OpenMode::kReadOnly) {
    return Retrying(
        [&] { return open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666); });
  }
  // Opening a FIFO for reading waits for a writer, possibly for ever; with
  // O_NONBLOCK the open returns at once and the caller can look at what it
  // got. Reads are then made blocking again, as callers expect.
  IoResult opened = Retrying([&] {
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  } else {
    info->kind = FileKind::kOther;
  }
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

int PosixOs::Stat(const std::string& path, FileInfo* info) {
  struct stat st;
  *info = FileInfo{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return errno;
  }
  Describe(st, info);
  return 0;
}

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
  if (isatty(handle) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

int PosixOs::TerminalWidth(int handle) {
  struct winsize size = {};
  if (isatty(handle) != 1 || ioctl(handle, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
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
