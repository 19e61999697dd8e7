#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "run/convert_file.h"
#include "services/posix_os.h"
#include "services/services.h"

namespace {

// Memory enough for the arguments, the failure of a larger allocation and
// the lines that tell it. The C++ run-time needs memory to report that an
// allocation failed; where the process cannot even have this much, it would
// end the program instead of letting the run tell its verdict.
constexpr size_t kStartingMemory = size_t{64} << 10;

}  // namespace

int main(int argc, char** argv) {
  zorvane::PosixOs os;
  // Asked of the C library, since even a non-throwing new may throw
  // inside; given back at once, so that the allocations that follow take
  // it again.
  void* room = std::malloc(kStartingMemory);
  if (room == nullptr) {
    zorvane::TellNoMemoryToBegin(os);
    return 0;
  }
  std::free(room);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  zorvane::Services services(os, std::move(arguments));
  zorvane::ConvertFile(services);
  return 0;
}
