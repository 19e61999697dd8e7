/*
 * Copies the command line into strings, builds the services on the POSIX system object and returns
 * what RunDump returns; running out of memory ends in a fixed message and kDumpTrouble.
 */
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dump/dump.h"
#include "services/posix_os.h"
#include "services/services.h"

namespace {

constexpr std::string_view kNoMemory = "zorvane-dump: Cannot allocate memory\n";

}  // namespace

int main(int argc, char** argv) {
  zorvane::PosixOs os;
  if (!zorvane::PosixOs::HasMemoryToBegin()) {
    os.Write(zorvane::kStderrHandle, kNoMemory.data(), kNoMemory.size());
    return zorvane::kDumpTrouble;
  }
  try {
    // Skips argv[0]; the copying can itself throw bad_alloc, so it belongs inside the try.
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
