// Runs one command and prints what it cost, as measured by the system:
//   wall_seconds user_seconds system_seconds peak_kib
// on one line to standard output. The command's own output is thrown away.
// With -c, the command runs on those processors only (a list such as 0,1 or
// 0-3), as if started under that affinity. With -w, MIB MiB of memory are
// touched and given back before the clock starts (see WarmMemory).
//
//   zorvane-bench-time [-w MIB] [-c CPUS] COMMAND [ARG...]
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Parses "0,1" or "0-3,6" into `set`; false on anything else.
bool ParseCpus(const char* text, cpu_set_t* set) {
  CPU_ZERO(set);
  std::string list(text);
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string part = list.substr(at, comma - at);
    char* end = nullptr;
    long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (part.empty() || *end != '\0' || first < 0 || last < first ||
        last >= CPU_SETSIZE) {
      return false;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
    at = comma + 1;
  }
  return true;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// A virtual machine may hand the memory its system keeps free back to the
// host a moment after it is freed (free page reporting), and the host then
// lends each page again only as it is first touched, at some 1.3 to 2 s a
// GiB. Which command of a round meets such memory for its output's page
// cache then depends on when the host last took it, not on the command.
// Memory touched and freed just before the run is what the command's
// output is then made of, as on a machine whose free memory is its own.
bool WarmMemory(long mib) {
  size_t size = static_cast<size_t>(mib) << 20;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  volatile char* bytes = static_cast<char*>(memory);
  for (size_t at = 0; at < size; at += 4096) bytes[at] = 1;
  return munmap(memory, size) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long warm_mib = 0;
  if (argc > first + 1 && std::strcmp(argv[first], "-w") == 0) {
    char* end = nullptr;
    warm_mib = std::strtol(argv[first + 1], &end, 10);
    if (*end != '\0' || warm_mib < 0 || warm_mib > (1L << 20)) {
      std::fprintf(stderr, "bad memory size: %s\n", argv[first + 1]);
      return 2;
    }
    first += 2;
  }
  cpu_set_t cpus;
  bool pinned = false;
  if (argc > first + 1 && std::strcmp(argv[first], "-c") == 0) {
    if (!ParseCpus(argv[first + 1], &cpus)) {
      std::fprintf(stderr, "bad processor list: %s\n", argv[first + 1]);
      return 2;
    }
    pinned = true;
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [-w MIB] [-c CPUS] COMMAND [ARG...]\n",
                 argv[0]);
    return 2;
  }
  if (warm_mib > 0 && !WarmMemory(warm_mib)) {
    std::perror("warming memory");
    return 1;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (pinned && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    execvp(argv[first], argv + first);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 1;
  }
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall =
      (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("%.6f %.6f %.6f %ld\n", wall, Seconds(usage.ru_utime),
              Seconds(usage.ru_stime), usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exit status %d\n", argv[first], status);
    return 1;
  }
  return 0;
}
