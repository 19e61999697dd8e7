// The yardstick of the whole-program benchmark: copies a file with plain
// read() and write() calls of 256 KiB, the least any program that reads a
// file and writes another must do.
//
//   zorvane-bench-copy FROM TO
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FROM TO\n", argv[0]);
    return 2;
  }
  constexpr size_t kBlock = size_t{1} << 18;
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  auto block = std::make_unique<char[]>(kBlock);
  for (;;) {
    ssize_t got = read(in, block.get(), kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::perror("read");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = write(out, block.get() + done, got - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        std::perror("write");
        return 1;
      }
      done += wrote;
    }
  }
  if (close(out) != 0) {
    std::perror("close");
    return 1;
  }
  close(in);
  return 0;
}
