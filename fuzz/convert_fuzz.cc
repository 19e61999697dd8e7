// libFuzzer target: the input is a whole ABK file, converted on the
// in-memory system. Besides the sanitizers' own checks it asserts what the
// converter guarantees: the run ends with exit code 0 and an untouched
// input, the console tells exactly the verdict an independent walk of the
// records predicts, and the output is a sequence of well-formed KESTRIN
// records, one per entry converted, identical whatever the buffer size and
// byte for byte what the checked accessors give for each entry on its own.
// The inspector, an independent decoder of both formats, must read that
// output back as sound: no damage, one record per entry of its listing of
// the input, each of its entry's kind and header length, the copied fields
// alike; and the output cut short must list its whole records unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "abk_builder.h"
#include "convert/header.h"
#include "convert/text.h"
#include "format/abk.h"
#include "memory_os.h"
#include "round_trip.h"
#include "run/convert_file.h"

namespace {

using zorvane::testing::kBanner;
using zorvane::testing::kFailed;

#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, \
                   __LINE__);                                                  \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

struct Prediction {
  bool file_id_ok = false;
  bool reached_end = false;
  int entries = 0;
  std::string warnings;
  std::string output;  // the entries converted one by one, field by field
};

// One KESTRIN record through BuildHeader and ComposeEntryText.
std::string CarefulRecord(const std::string& record) {
  std::string out =
      zorvane::BuildHeader(record) + " " + zorvane::ComposeEntryText(record);
  if (out.size() > 6 && out.compare(out.size() - 6, 6, "\r\n\r\n\r\n") == 0) {
    out.resize(out.size() - 2);
  }
  return out;
}

// Walks the records the way the format defines them, independently of the
// converter's reader.
Prediction Predict(const std::string& file) {
  Prediction p;
  p.file_id_ok = zorvane::FileIdMatches(file);
  if (!p.file_id_ok) return p;
  size_t at = 12;
  while (at + 3 <= file.size()) {
    auto type = static_cast<unsigned char>(file[at]);
    size_t length =
        static_cast<unsigned char>(file[at + 1]) |
        static_cast<size_t>(static_cast<unsigned char>(file[at + 2])) << 8;
    if (at + 3 + length > file.size()) break;
    if (zorvane::IsConvertibleType(type)) {
      ++p.entries;
      p.output += CarefulRecord(file.substr(at, 3 + length));
    } else if (type == zorvane::kEndRecordType) {
      p.reached_end = true;
      break;
    } else {
      p.warnings += "WARNING: Unable to convert entry of unknown type " +
                    std::to_string(type) + "\r\n";
    }
    at += 3 + length;
  }
  return p;
}

// Returns the number of well-formed KESTRIN records in `out`; aborts on a
// malformed one.
int CountRecords(const std::string& out) {
  int count = 0;
  size_t at = 0;
  while (at < out.size()) {
    FUZZ_CHECK(out[at] == 0);
    FUZZ_CHECK(at + 3 <= out.size());
    int kind = static_cast<unsigned char>(out[at + 1]);
    size_t length = static_cast<unsigned char>(out[at + 2]);
    FUZZ_CHECK((kind == 1 && length == 10) || (kind == 3 && length == 14) ||
               (kind == 4 && length == 15) || (kind == 5 && length == 16));
    FUZZ_CHECK(at + length < out.size() && out[at + length] == ' ');
    size_t text = at + length + 1;
    size_t end = out.find('\0', text);
    if (end == std::string::npos) end = out.size();
    FUZZ_CHECK(end - text >= 4 && out.compare(end - 4, 4, "\r\n\r\n") == 0);
    ++count;
    at = end;
  }
  return count;
}

struct Run {
  std::string console;
  std::string output;
  bool output_exists;
};

Run Convert(const std::string& file, size_t buffer_size,
            const zorvane::LoopOptions& options) {
  zorvane::MemoryOs os;
  os.AddFile("in.abk", file);
  zorvane::Services services(os, {"in.abk"}, buffer_size);
  zorvane::ConvertFile(services, options);
  FUZZ_CHECK(os.ExitCode() == 0);
  FUZZ_CHECK(os.OpenHandles() == 0);
  FUZZ_CHECK(os.FileData("in.abk") == file);
  return {os.Console(), os.FileData("in.KTN"), os.HasFile("in.KTN")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const Prediction p = Predict(file);
  const Run run = Convert(file, 4096, zorvane::LoopOptions());

  if (!p.file_id_ok) {
    FUZZ_CHECK(run.console ==
               kBanner + "Bad File ID record in .ABK file\r\n" + kFailed);
    FUZZ_CHECK(!run.output_exists);
    return 0;
  }
  std::string verdict =
      p.reached_end
          ? zorvane::testing::Success("in.abk", "in.KTN", !p.warnings.empty())
          : kFailed;
  FUZZ_CHECK(run.console == kBanner + p.warnings + verdict);
  FUZZ_CHECK(CountRecords(run.output) == p.entries);
  FUZZ_CHECK(run.output == p.output);
  const std::string fault = zorvane::testing::RoundTripFault(file, run.output);
  if (!fault.empty()) {
    std::fprintf(stderr, "the inspector does not read the output back: %s\n",
                 fault.c_str());
    std::abort();
  }
  // And so must that output cut short anywhere: at a place the input's
  // last bytes choose, and one byte short of the end.
  if (!run.output.empty()) {
    size_t cut = (static_cast<size_t>(data[size - 1]) << 8 | data[size - 2]) %
                 (run.output.size() + 1);
    for (size_t at : {cut, run.output.size() - 1}) {
      const std::string cut_fault =
          zorvane::testing::CutOutputFault(run.output, at);
      if (!cut_fault.empty()) {
        std::fprintf(stderr, "the inspector misreads the cut output: %s\n",
                     cut_fault.c_str());
        std::abort();
      }
    }
  }

  // Buffer, block and batch boundaries fall inside records and fields here,
  // and the writes are cut at multiples of 16 bytes of the file.
  zorvane::LoopOptions tiny;
  tiny.batch_bytes = 61;
  tiny.workers = 0;
  tiny.write_alignment = 16;
  const Run small = Convert(file, 7, tiny);
  FUZZ_CHECK(small.console == run.console);
  FUZZ_CHECK(small.output == run.output);

  // And threads that frame and write stretches as small in turn, their
  // writes cut at multiples of a few dozen bytes of the file, the bytes
  // past the last carried into the next write.
  zorvane::LoopOptions shared = tiny;
  shared.workers = 2;
  shared.write_alignment = 64;
  const Run threads = Convert(file, 7, shared);
  FUZZ_CHECK(threads.console == run.console);
  FUZZ_CHECK(threads.output == run.output);
  return 0;
}
