// Writes a large, realistic ABK file for benchmarks (see abk_corpus.h),
// ending in the end record. The same seed and size give the same bytes.
// Prints the number of records before the end record.
//
//   zorvane-generate-abk OUT SIZE_MIB [SEED]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "abk_corpus.h"
#include "format/abk.h"

using zorvane::bench::Entry;
using zorvane::bench::Random;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT SIZE_MIB [SEED]\n", argv[0]);
    return 2;
  }
  const uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
  Random random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::string chunk = std::string(zorvane::kFileIdSignature) + "BENCHMK";
  uint64_t written = 0;
  uint64_t records = 0;
  const std::string end_record("\x32\x00\x00", 3);
  while (written + chunk.size() + end_record.size() < target) {
    if (chunk.size() >= (1u << 20)) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
    std::string entry = Entry(random);
    if (written + chunk.size() + entry.size() + end_record.size() > target) {
      break;
    }
    chunk += entry;
    ++records;
  }
  chunk += end_record;
  written += std::fwrite(chunk.data(), 1, chunk.size(), out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(records));
  return 0;
}
