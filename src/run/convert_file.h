// One run of the converter, from the banner to the summary.
#ifndef ZORVANE_RUN_CONVERT_FILE_H_
#define ZORVANE_RUN_CONVERT_FILE_H_

#include "abk/reader.h"
#include "services/byte_string.h"
#include "services/services.h"

namespace zorvane {

// The KESTRIN file's name for `input_name`: the name up to and including the
// first dot of its last path component, then "KTN"; with no dot there,
// the whole name and ".KTN". The input's own letters keep their case.
ByteString DeriveOutputName(const ByteString& input_name);

// Converts the ABK file named by the first word of the command line into a
// KESTRIN file beside it, telling success or failure on the console only,
// and ends with services.EndProgram(). Returns only where the services'
// system lets EndProgram return (in tests).
void ConvertFile(Services& services, const LoopOptions& options = {});

// Tells on the console, as ConvertFile tells memory that runs out, that
// the run could not even begin for want of memory: the banner, then
// "Conversion failed". Asks for no memory itself.
void TellNoMemoryToBegin(Os& os);

}  // namespace zorvane

#endif  // ZORVANE_RUN_CONVERT_FILE_H_
