#include "run/convert_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

#include "version.h"

namespace zorvane {

namespace {

// The run's files in the services' file table.
constexpr int kInputFile = 1;
constexpr int kOutputFile = 2;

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
// The banner and the verdict of a run that memory ran out for, as the
// console lines ConvertFile prints, joined at compile time.
constexpr std::string_view kNoMemoryBefore = "\r\n";
constexpr std::string_view kNoMemoryBetween = "\r\n";
constexpr std::string_view kNoMemoryAfter =
    "\r\n\r\n\r\n\r\nConversion failed\r\n";
constexpr size_t kNoMemorySize = kNoMemoryBefore.size() + kTitle.size() +
                                 kNoMemoryBetween.size() + kNotice.size() +
                                 kNoMemoryAfter.size();
constexpr std::array<char, kNoMemorySize> kNoMemoryChars = [] {
  std::array<char, kNoMemorySize> chars{};
  auto next =
      std::copy(kNoMemoryBefore.begin(), kNoMemoryBefore.end(), chars.begin());
  next = std::copy(kTitle.begin(), kTitle.end(), next);
  next = std::copy(kNoMemoryBetween.begin(), kNoMemoryBetween.end(), next);
  next = std::copy(kNotice.begin(), kNotice.end(), next);
  std::copy(kNoMemoryAfter.begin(), kNoMemoryAfter.end(), next);
  return chars;
}();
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

// Where the converted records go. Normally a new file under a temporary
// name in the output's folder, renamed onto the output name once it is
// whole: the output name then never shows a part of an output, and nothing
// is written through a link or into a FIFO that stands there.
struct Output {
  bool temporary = false;  // written under temporary_name
  ByteString temporary_name;
};

// Longest file name (one path component) the usual file systems take.
constexpr size_t kNameLimit = 255;
constexpr size_t kUniqueDigits = 8;
// A name found taken this many times in a row is not a coincidence.
constexpr int kCreateAttempts = 100;

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.kind != FileKind::kMissing && b.kind != FileKind::kMissing &&
         a.device == b.device && a.inode == b.inode;
}

// ".NAME.XXXXXXXX" beside `output_name`: hidden, telling what it belongs
// to, and different for every run. NAME is the output's own file name,
// cut to `name_room` bytes (never inside a UTF-8 character) so that the
// whole fits the file system's limit.
ByteString TemporaryName(const ByteString& output_name, uint64_t unique,
                         size_t name_room) {
  size_t slash = output_name.rfind('/');
  size_t base = slash == ByteString::npos ? 0 : slash + 1;
  size_t length = std::min(output_name.size() - base, name_room);
  if (length < output_name.size() - base) {
    while (length > 0 &&
           (static_cast<unsigned char>(output_name[base + length]) & 0xC0) ==
               0x80) {
      --length;
    }
  }
  ByteString name = output_name.substr(0, base);
  name.push_back('.');
  name.append(output_name, base, length);
  name.push_back('.');
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
  for (size_t i = 0; i < kUniqueDigits; ++i) {
    name.push_back(kDigits[unique & 31]);
    unique >>= 5;
  }
  return name;
}

// Creates the temporary file as file number 2. Returns 0 or the error of
// the last attempt.
int CreateTemporary(Services& services, const ByteString& output_name,
                    unsigned permissions, ByteString& name) {
  size_t name_room = kNameLimit - 2 - kUniqueDigits;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    name = TemporaryName(output_name, services.UniqueNumber(), name_room);
    services.CreateNew(name, kOutputFile, permissions);
    int error = services.ErrorState();
    if (error == ENAMETOOLONG && name_room > 0) {
      // A file system with a smaller limit: a shorter name part.
      name_room /= 2;
    } else if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}

// The folder refuses a new file, though an existing file in it may still
// be written.
bool FolderRefused(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The output's folder as the system describes it; `described` is false
// when it could not be.
FileInfo OutputFolder(Services& services, const ByteString& output_name,
                      bool& described) {
  size_t slash = output_name.rfind('/');
  ByteString folder_name = slash == ByteString::npos ? ByteString(".")
                           : slash == 0              ? ByteString("/")
                                        : output_name.substr(0, slash);
  FileInfo folder = services.DescribeTarget(folder_name);
  described = services.ErrorState() == 0;
  return folder;
}

// True when the folder keeps the existing entry from being replaced by
// this user: the rename would fail after the whole run. A sticky folder
// keeps another user's entry; an append-only one keeps every entry.
bool FolderKeepsEntry(Services& services, const FileInfo& folder,
                      const FileInfo& existing) {
  if (folder.append_only) return true;
  uint32_t user = services.EffectiveUser();
  return folder.sticky && user != 0 && existing.owner != user &&
         folder.owner != user;
}

// Opens the output for the records: a new temporary file, or, where the
// folder takes no new file, the existing output itself, emptied. Returns
// false when neither can be had.
bool PrepareOutput(Services& services, const RunState& run,
                   const FileInfo& input, const FileInfo& existing,
                   Output& output) {
  bool replacing = existing.kind == FileKind::kRegular;
  // Until the old output's owner and bits are on it, the new file is
  // readable by its creator alone.
  unsigned permissions = replacing ? existing.permissions & 0600u : 0666u;
  bool described = false;
  FileInfo folder = OutputFolder(services, run.output_name, described);
  // A temporary file made in an append-only folder could be neither
  // renamed onto the output nor removed again: without an existing output
  // to write in place, nothing is made there.
  if (described && folder.append_only && !replacing) return false;
  if (!replacing || !described ||
      !FolderKeepsEntry(services, folder, existing)) {
    int error = CreateTemporary(services, run.output_name, permissions,
                                output.temporary_name);
    if (error == 0) {
      output.temporary = true;
      if (replacing) services.MatchOwnerAndMode(kOutputFile, existing);
      return true;
    }
    if (!replacing || !FolderRefused(error)) return false;
  }
  // In place: the checks are made on the open file, not on its name,
  // which may have changed since it was looked at.
  services.OpenInPlace(run.output_name, kOutputFile);
  if (services.ErrorState() != 0) return false;
  FileInfo opened = services.DescribeFile(kOutputFile);
  if (services.ErrorState() != 0 || opened.kind != FileKind::kRegular) {
    return false;
  }
  if (SameFile(opened, input)) {
    services.PrintLine("Output file would overwrite the input file");
    return false;
  }
  services.Truncate(kOutputFile);
  return services.ErrorState() == 0;
}

// True when the output name may be given a new file: the system could tell
// what stands there (when it cannot, the output is not risked), it is no
// folder, and an existing file is one the user may write. Its owner
// protected it otherwise; a rename would replace it all the same, as
// renaming asks only the folder's permission.
bool MayReplace(Services& services, const RunState& run, bool known,
                const FileInfo& existing) {
  if (!known || existing.kind == FileKind::kDirectory) return false;
  return existing.kind != FileKind::kRegular ||
         services.MayWrite(run.output_name);
}

// Closes what is open and removes the temporary file: the output name
// keeps what it held.
void Abandon(Services& services, Output& output) {
  services.CloseFile(kInputFile);
  services.CloseFile(kOutputFile);
  if (output.temporary) services.RemoveFile(output.temporary_name);
  output = Output{};
}

// Puts the whole temporary file under the output name, unless the output
// name has meanwhile become the input's own entry. Returns false when the
// output name was left as it was.
bool Publish(Services& services, const RunState& run, const FileInfo& input,
             const Output& output) {
  FileInfo now = services.DescribeName(run.output_name);
  bool looked = services.ErrorState() == 0;
  if (looked && SameFile(now, input)) {
    services.PrintLine("Output file would overwrite the input file");
  } else if (looked) {
    services.RenameFile(output.temporary_name, run.output_name);
    if (services.ErrorState() == 0) return true;
  }
  services.RemoveFile(output.temporary_name);
  return false;
}

// From the open input to the closed files. Returns the run's verdict in
// `run.failed`; `output` tells what is left to clean up should an
// allocation fail on the way.
void Convert(Services& services, const LoopOptions& options, RunState& run,
             Output& output) {
  services.OpenReadOnly(run.input_name, kInputFile);
  // By now the name may lead elsewhere than when it was found: the open
  // file itself must be a regular file.
  FileInfo input = services.DescribeFile(kInputFile);
  if (input.kind != FileKind::kRegular || !CheckFileId(services, kInputFile)) {
    services.PrintLine("Bad File ID record in .ABK file");
    run.failed = true;
    services.CloseFile(kInputFile);
    return;
  }
  FileInfo target = services.DescribeTarget(run.output_name);
  // A loop of links leads to no file, certainly not to the input.
  bool known = services.ErrorState() == 0 || services.ErrorState() == ELOOP;
  FileInfo existing = services.DescribeName(run.output_name);
  known = known && services.ErrorState() == 0;
  if (SameFile(target, input) || SameFile(existing, input)) {
    // Writing the output would destroy the file still being read.
    services.PrintLine("Output file would overwrite the input file");
    run.failed = true;
  } else if (!MayReplace(services, run, known, existing) ||
             !PrepareOutput(services, run, input, existing, output)) {
    run.failed = true;
  }
  if (run.failed) {
    Abandon(services, output);
    return;
  }

  services.FlushConsole();
  LoopOutcome outcome =
      RunRecordLoop(services, kInputFile, kOutputFile, options);
  if (outcome.partial) run.status_text = kStatusPartial;
  // The input ended early or could not be read: what was converted before
  // the damage is still a whole output, and is kept.
  bool input_failed = !outcome.reached_end || services.ErrorState() != 0;
  services.CloseFile(kInputFile);
  services.CloseFile(kOutputFile);
  // Only the output's close matters: it sends the last buffered records.
  bool output_failed = outcome.output_failed || services.ErrorState() != 0;
  if (output.temporary && output_failed) {
    services.RemoveFile(output.temporary_name);
  } else if (output.temporary && !Publish(services, run, input, output)) {
    output_failed = true;
  }
  output = Output{};
  run.failed = input_failed || output_failed;
}

}  // namespace

void TellNoMemoryToBegin(Os& os) {
  // A reader that went away must not turn this into a kill by signal.
  os.SetDeviceSignalsIgnored(true);
  auto send = [&os](std::string_view text) {
    while (!text.empty()) {
      IoResult sent = os.Write(kStdoutHandle, text.data(), text.size());
      if (sent.error != 0 || sent.value <= 0) return;
      text.remove_prefix(static_cast<size_t>(sent.value));
    }
  };
  if (os.IsTerminal(kStdoutHandle)) send(kClearScreenSequence);
  send(std::string_view(kNoMemoryChars.data(), kNoMemoryChars.size()));
}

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
  run.input_name = services.InputName();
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
  Output output;
  try {
    Convert(services, options, run, output);
  } catch (const std::bad_alloc&) {
    // Memory ran out on the way: the output could not be completed, so
    // the output name keeps what it held.
    Abandon(services, output);
    run.failed = true;
  }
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
