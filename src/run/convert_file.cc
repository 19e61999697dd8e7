#include "run/convert_file.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "version.h"

namespace zorvane {

namespace {

constexpr std::string_view kTitle = "ABK to KESTRIN file converter program";

// The notice line names the program and its version. It is joined at compile
// time, so that printing the banner needs no memory.
constexpr std::string_view kNoticeProgram = "  zorvane ";
constexpr std::string_view kNoticeRights =
    " - Copyright (c) 2026 The zorvane authors. MIT License.";
constexpr size_t kNoticeSize =
    kNoticeProgram.size() + kVersion.size() + kNoticeRights.size();
constexpr std::array<char, kNoticeSize> kNoticeChars = [] {
  std::array<char, kNoticeSize> chars{};
  auto next =
      std::copy(kNoticeProgram.begin(), kNoticeProgram.end(), chars.begin());
  next = std::copy(kVersion.begin(), kVersion.end(), next);
  std::copy(kNoticeRights.begin(), kNoticeRights.end(), next);
  return chars;
}();
constexpr std::string_view kNotice(kNoticeChars.data(), kNoticeChars.size());
constexpr std::string_view kStatusSuccess = "  successfully";
constexpr std::string_view kStatusPartial = " * partially * ";
constexpr std::string_view kOutputExtension = "KTN";

// The variables of one run.
struct RunState {
  ByteString input_name;
  ByteString output_name;
  ByteString status_text;
  bool failed = false;
};

// Creates the output empty and opens it for the records. Returns false when
// any step failed; the output is then not open.
bool PrepareOutput(Services& services, const ByteString& name) {
  services.CreateEmpty(name, kOutputFile);
  if (services.ErrorState() != 0) return false;
  services.CloseFile(kOutputFile);
  if (services.ErrorState() != 0) return false;
  services.OpenBinary(name, kOutputFile);
  return services.ErrorState() == 0;
}

// From the open input to the closed files. Returns the run's verdict in
// `run.failed`.
void Convert(Services& services, const LoopOptions& options, RunState& run) {
  bool output_open = false;
  services.OpenReadOnly(run.input_name, kInputFile);
  if (!CheckFileId(services)) {
    services.PrintLine("Bad File ID record in .ABK file");
    run.failed = true;
  } else if (Services::Identity identity =
                 services.SameFile(run.input_name, run.output_name);
             identity != Services::Identity::kDifferent) {
    // Creating the output would empty the file still being read; when the
    // system cannot tell, the output is not risked either.
    if (identity == Services::Identity::kSame) {
      services.PrintLine("Output file would overwrite the input file");
    }
    run.failed = true;
  } else if (!PrepareOutput(services, run.output_name)) {
    run.failed = true;
  } else {
    output_open = true;
    services.FlushConsole();
    LoopOutcome outcome = RunRecordLoop(services, options);
    if (outcome.partial) run.status_text = kStatusPartial;
    if (!outcome.reached_end || outcome.output_failed) run.failed = true;
  }

  if (services.ErrorState() != 0) run.failed = true;
  services.CloseFile(kInputFile);
  services.CloseFile(kOutputFile);
  // Only the output's close matters: it sends the last buffered records.
  if (output_open && services.ErrorState() != 0) run.failed = true;
}

}  // namespace

ByteString DeriveOutputName(const ByteString& input_name) {
  size_t slash = input_name.rfind('/');
  size_t base = slash == ByteString::npos ? 0 : slash + 1;
  size_t dot = input_name.find('.', base);
  if (dot == ByteString::npos) {
    ByteString name = input_name;
    name.push_back('.');
    name.append(kOutputExtension);
    return name;
  }
  ByteString name = input_name.substr(0, dot + 1);
  name.append(kOutputExtension);
  return name;
}

void ConvertFile(Services& services, const LoopOptions& options) {
  services.ClearScreen();
  services.PrintLine("");
  services.PrintLine(kTitle);
  services.PrintLine(kNotice);
  services.PrintLine("");
  services.PrintLine("");

  RunState run;
  run.input_name = FirstWord(services.CommandTail());
  if (run.input_name.empty()) {
    services.PrintLine("You must specify an input file name");
    services.PrintLine("    i.e.  ZORVANE my.abk");
    services.EndProgram();
    return;
  }

  services.InstallDeviceErrorTrap();
  if (!services.FileExists(run.input_name)) {
    services.PrintLine("File not found");
    services.RestoreDeviceErrorTrap();
    services.EndProgram();
    return;
  }

  run.output_name = DeriveOutputName(run.input_name);
  run.status_text = kStatusSuccess;
  run.failed = false;
  services.InstallDeviceErrorTrap();
  Convert(services, options, run);
  services.RestoreDeviceErrorTrap();

  if (run.failed) {
    services.PrintLine("");
    services.PrintLine("Conversion failed");
  } else {
    services.PrintLine("File: " + run.input_name);
    services.PrintLine("");
    services.PrintLine(run.status_text + " converted to");
    services.PrintLine("");
    services.PrintLine("      " + run.output_name);
  }
  services.RestoreDeviceErrorTrap();
  services.EndProgram();
}

}  // namespace zorvane
