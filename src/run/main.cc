/*
 * Checks that there is memory to begin before any argument is copied, then hands over to
 * ConvertFile; both paths return 0.
 */
#include <string>
#include <utility>
#include <vector>

#include "run/convert_file.h"
#include "services/posix_os.h"
#include "services/services.h"

int main(int argc, char** argv) {
  zorvane::PosixOs os;
  if (!zorvane::PosixOs::HasMemoryToBegin()) {
    zorvane::TellNoMemoryToBegin(os);
    return 0;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  zorvane::Services services(os, std::move(arguments));
  zorvane::ConvertFile(services);
  return 0;
}
