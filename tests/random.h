// A small random source for generated inputs, shared by the tests and the
// benchmarks. The same seed gives the same numbers on every machine.
#ifndef ZORVANE_TESTS_RANDOM_H_
#define ZORVANE_TESTS_RANDOM_H_

#include <cstdint>

namespace zorvane::testing {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // splitmix64: small, fast and fully determined by the seed.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to `n` - 1, for a positive `n`.
  int Below(int n) {
    return static_cast<int>(Next() % static_cast<uint64_t>(n));
  }

 private:
  uint64_t state_;
};

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_RANDOM_H_
