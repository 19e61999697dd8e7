// Runs one command and prints what it cost, as measured by the system:
//   wall_seconds user_seconds system_seconds peak_kib
// on one line to standard output. The command's own output is thrown away.
// With -c, the command runs on those processors only (a list such as 0,1 or
// 0-3), as if started under that affinity.
//
//   zorvane-bench-time [-c CPUS] COMMAND [ARG...]
#include <fcntl.h>
#include <sched.h>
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

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  cpu_set_t cpus;
  bool pinned = false;
  if (argc > 2 && std::strcmp(argv[1], "-c") == 0) {
    if (!ParseCpus(argv[2], &cpus)) {
      std::fprintf(stderr, "bad processor list: %s\n", argv[2]);
      return 2;
    }
    pinned = true;
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [-c CPUS] COMMAND [ARG...]\n", argv[0]);
    return 2;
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
