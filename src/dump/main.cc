#include <string>
#include <vector>

#include "dump/dump.h"
#include "services/posix_os.h"
#include "services/services.h"

int main(int argc, char** argv) {
  zorvane::PosixOs os;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  zorvane::Services services(os, {});
  return zorvane::RunDump(services, arguments);
}
