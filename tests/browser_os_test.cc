// The web edition's system layer, over a stand-in for the page's store:
// the file bytes live here in a map, as they live in the worker's Blobs.
#include "services/browser_os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abk_builder.h"
#include "dump/dump.h"
#include "run/convert_file.h"
#include "services/services.h"

namespace {

std::map<int, std::string> store;
int next_store_id = 1;
std::string streamed[3];
// The file reads and writes made through the plain and the waiting calls.
int plain_calls = 0;
int waiting_calls = 0;

int Read(int id, double offset, char* data, int size) {
  auto found = store.find(id);
  if (found == store.end()) return -EBADF;
  const std::string& bytes = found->second;
  auto at = static_cast<size_t>(offset);
  if (at >= bytes.size()) return 0;
  size_t count = std::min(bytes.size() - at, static_cast<size_t>(size));
  std::memcpy(data, bytes.data() + at, count);
  return static_cast<int>(count);
}

int Write(int id, double offset, const char* data, int size) {
  auto found = store.find(id);
  if (found == store.end()) return -EBADF;
  std::string& bytes = found->second;
  auto at = static_cast<size_t>(offset);
  if (bytes.size() < at + static_cast<size_t>(size)) {
    bytes.resize(at + static_cast<size_t>(size));
  }
  std::memcpy(bytes.data() + at, data, static_cast<size_t>(size));
  return size;
}

}  // namespace

extern "C" {

int ZorvaneStoreRead(int id, double offset, char* data, int size) {
  ++plain_calls;
  return Read(id, offset, data, size);
}

int ZorvaneStoreWrite(int id, double offset, const char* data, int size) {
  ++plain_calls;
  return Write(id, offset, data, size);
}

int ZorvaneStoreReadWaiting(int id, double offset, char* data, int size) {
  ++waiting_calls;
  return Read(id, offset, data, size);
}

int ZorvaneStoreWriteWaiting(int id, double offset, const char* data,
                             int size) {
  ++waiting_calls;
  return Write(id, offset, data, size);
}

int ZorvaneStoreCreate() {
  store[next_store_id] = "";
  return next_store_id++;
}

void ZorvaneStoreTruncate(int id) { store[id].clear(); }

void ZorvaneStream(int handle, const char* data, int size) {
  streamed[handle].append(data, static_cast<size_t>(size));
}

}  // extern "C"

namespace zorvane {
namespace {

using testing::AllTypesFile;
using testing::AllTypesOutput;
using testing::kBanner;
using testing::kFailed;
using testing::Success;

class BrowserOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.clear();
    for (std::string& text : streamed) text.clear();
    plain_calls = 0;
    waiting_calls = 0;
  }

  // Puts `bytes` into the folder as a picked file.
  static void Pick(BrowserOs& os, const std::string& name,
                   const std::string& bytes) {
    int id = ZorvaneStoreCreate();
    store[id] = bytes;
    os.AddFile(name, id, true);
  }

  // The folder's files and their bytes.
  static std::map<std::string, std::string> Folder(const BrowserOs& os) {
    std::map<std::string, std::string> files;
    for (const auto& [name, id] : os.Files()) files[name] = store[id];
    return files;
  }

  BrowserOs os_;
};

TEST_F(BrowserOsTest, ConvertsAPickedFileUnderItsWholeName) {
  // A name with spaces, taken whole; the folder ends with the input and the
  // output under its own name, nothing else.
  struct Case {
    std::string input;
    std::string console;
    std::map<std::string, std::string> folder;
  };
  const std::string all = AllTypesFile();
  const std::string cut = all.substr(0, all.size() - 3);  // no end record
  const std::string unsigned_file =
      std::string("\xFF\xFF\x01\x00\x02", 5) + all.substr(5);
  const Case cases[] = {
      {all,
       kBanner + Success("my notes.abk", "my notes.KTN"),
       {{"my notes.abk", all}, {"my notes.KTN", AllTypesOutput()}}},
      {cut,
       kBanner + kFailed,
       {{"my notes.abk", cut}, {"my notes.KTN", AllTypesOutput()}}},
      {unsigned_file,
       kBanner + "Bad File ID record in .ABK file\r\n" + kFailed,
       {{"my notes.abk", unsigned_file}}},
  };
  // The same with the calls that may wait: every file read and write goes
  // through them, and nothing else changes.
  for (bool may_wait : {false, true}) {
    for (const Case& c : cases) {
      SetUp();
      BrowserOs os;
      os.SetCallsMayWait(may_wait);
      Pick(os, "my notes.abk", c.input);
      Services services(os, {"my notes.abk"}, Services::kDefaultBufferSize,
                        Services::NameRule::kWholeArgument);
      LoopOptions options;
      options.workers = 0;
      ConvertFile(services, options);
      EXPECT_EQ(os.ExitCode(), 0);
      EXPECT_EQ(streamed[kStdoutHandle], c.console);
      EXPECT_EQ(Folder(os), c.folder);
      EXPECT_GT(may_wait ? waiting_calls : plain_calls, 0);
      EXPECT_EQ(may_wait ? plain_calls : waiting_calls, 0);
    }
  }
}

TEST_F(BrowserOsTest, ListsAFileThroughTheInspector) {
  Pick(os_, "agenda.abk", AllTypesFile());
  Services services(os_, {});
  EXPECT_EQ(RunDump(services, {"--json", "--", "agenda.abk"}), kDumpClean);
  const std::string& listing = streamed[kStdoutHandle];
  EXPECT_EQ(listing.substr(0, listing.find('\n')),
            R"({"record":"file","file":"agenda.abk","format":"abk"})");
  // The file line, six entries and the end record.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 8);
  EXPECT_EQ(streamed[kStderrHandle], "");
}

TEST_F(BrowserOsTest, OneFolderOfFiles) {
  Pick(os_, "in.abk", "bytes");
  FileInfo info;
  EXPECT_EQ(os_.Stat(".", &info), 0);
  EXPECT_EQ(info.kind, FileKind::kDirectory);
  EXPECT_EQ(os_.Stat("./in.abk", &info), 0);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.permissions, 0444u);
  EXPECT_EQ(os_.Stat("other", &info), 0);
  EXPECT_EQ(info.kind, FileKind::kMissing);

  // Opens: a picked file is read-only, no name has a folder part, and only
  // the creating modes make a file.
  struct Open {
    const char* name;
    OpenMode mode;
    int error;
  };
  const Open opens[] = {
      {"in.abk", OpenMode::kReadOnly, 0},
      {"in.abk", OpenMode::kReadWrite, EACCES},
      {"in.abk", OpenMode::kCreateTruncate, EACCES},
      {"missing", OpenMode::kReadOnly, ENOENT},
      {"missing", OpenMode::kReadWriteNoFollow, ENOENT},
      {"sub/in.abk", OpenMode::kReadWriteCreate, ENOENT},
      {".", OpenMode::kReadOnly, EISDIR},
  };
  for (const Open& open : opens) {
    IoResult opened = os_.Open(open.name, open.mode);
    EXPECT_EQ(opened.error, open.error) << open.name;
    if (opened.error == 0) {
      EXPECT_EQ(os_.Close(opened.value), 0);
    }
  }
  EXPECT_EQ(os_.CheckWritable("in.abk"), EACCES);
  EXPECT_EQ(os_.CheckWritable("missing"), ENOENT);

  // An exclusive create, written, renamed over another file, unlinked.
  EXPECT_EQ(os_.CreateExclusive("in.abk", 0600).error, EEXIST);
  IoResult made = os_.CreateExclusive(".out.tmp", 0600);
  ASSERT_EQ(made.error, 0);
  EXPECT_EQ(os_.Write(made.value, "new", 3).value, 3);
  EXPECT_EQ(os_.Seek(made.value, 1).error, 0);
  EXPECT_EQ(os_.Write(made.value, "EW!", 3).value, 3);
  // Pieces written one after another, in one call; where a write ends
  // costs nothing here.
  const WritePiece pieces[] = {{"", 0}, {"ab", 2}, {"cd", 2}};
  EXPECT_EQ(os_.WriteAtGathered(made.value, 4, pieces, 3).value, 4);
  EXPECT_FALSE(os_.PrefersAlignedWrites());
  EXPECT_EQ(os_.Close(made.value), 0);
  IoResult old = os_.Open("out.KTN", OpenMode::kReadWriteCreate);
  ASSERT_EQ(old.error, 0);
  EXPECT_EQ(os_.Write(old.value, "old", 3).value, 3);
  EXPECT_EQ(os_.Truncate(old.value), 0);
  EXPECT_EQ(os_.Close(old.value), 0);
  EXPECT_EQ(os_.Rename(".out.tmp", "out.KTN"), 0);
  EXPECT_EQ(os_.Rename(".out.tmp", "out.KTN"), ENOENT);
  std::vector<std::string> names;
  EXPECT_EQ(os_.ListFolder(".", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"in.abk", "out.KTN"}));
  EXPECT_EQ(Folder(os_).at("out.KTN"), "nEW!abcd");
  EXPECT_EQ(os_.Unlink("out.KTN"), 0);
  EXPECT_EQ(os_.Unlink("out.KTN"), ENOENT);
  EXPECT_EQ(os_.ListFolder("sub", &names), ENOENT);
  EXPECT_EQ(os_.Read(99, nullptr, 0).error, EBADF);
}

}  // namespace
}  // namespace zorvane
