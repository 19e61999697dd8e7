#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dump/dump.h"
#include "services/posix_os.h"
#include "services/services.h"

namespace {

// Memory enough for the arguments, the failure of a larger allocation and
// the words that tell it. The C++ run-time needs memory to report that an
// allocation failed; where the process cannot even have this much, it would
// end the program instead.
constexpr size_t kStartingMemory = size_t{64} << 10;

constexpr std::string_view kNoMemory = "zorvane-dump: Cannot allocate memory\n";

}  // namespace

int main(int argc, char** argv) {
  zorvane::PosixOs os;
  // Asked of the C library, since even a non-throwing new may throw
  // inside; given back at once, so that the allocations that follow take
  // it again.
  void* room = std::malloc(kStartingMemory);
  if (room == nullptr) {
    os.Write(zorvane::kStderrHandle, kNoMemory.data(), kNoMemory.size());
    return zorvane::kDumpTrouble;
  }
  std::free(room);
  try {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    zorvane::Services services(os, {});
    return zorvane::RunDump(services, arguments);
  } catch (const std::bad_alloc&) {
    // Not even the listing's buffers could be had. Told without asking
    // for more memory.
    os.Write(zorvane::kStderrHandle, kNoMemory.data(), kNoMemory.size());
    return zorvane::kDumpTrouble;
  }
}
