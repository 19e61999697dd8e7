// zorvane-dump: a readable listing of ABK and KESTRIN files, one line (or
// one JSON object) per record, with every field decoded and damage reported
// where it is.
#ifndef ZORVANE_DUMP_DUMP_H_
#define ZORVANE_DUMP_DUMP_H_

#include <string>
#include <vector>

#include "services/services.h"

namespace zorvane {

// Exit statuses of the inspector.
inline constexpr int kDumpClean = 0;    // every file read whole, undamaged
inline constexpr int kDumpDamaged = 1;  // something was damaged
inline constexpr int kDumpTrouble = 2;  // usage error, or a file unreadable

// Lists the files named in `arguments` (options first: --json, --help) and
// returns the exit status. The listing goes to standard output, errors to
// standard error; the console is flushed before returning.
int RunDump(Services& services, const std::vector<std::string>& arguments);

}  // namespace zorvane

#endif  // ZORVANE_DUMP_DUMP_H_
