/*
 * Serves the program's file calls from one flat folder whose bytes lie in the page's store. A name
 * leads through names_ to a store id, and an open handle keeps that id with its own offset and
 * write right, so reads and writes no longer depend on the name once a file is open. The read-only
 * mark belongs to the id and therefore follows a file through a rename. Failures come back as
 * errno codes, and standard output and error bypass the store.
 */
#include "services/browser_os.h"

#include <algorithm>
#include <cerrno>

// The page's store of file bytes. Counts are returned as they are, errors
// as negative error codes.
extern "C" {
// Offsets cross to the page as double, which holds whole numbers exactly up to 2^53.
int ZorvaneStoreRead(int id, double offset, char* data, int size);
int ZorvaneStoreWrite(int id, double offset, const char* data, int size);
// As ZorvaneStoreRead and ZorvaneStoreWrite, but the page may suspend the
// program in the call until it is ready.
int ZorvaneStoreReadWaiting(int id, double offset, char* data, int size);
int ZorvaneStoreWriteWaiting(int id, double offset, const char* data, int size);
int ZorvaneStoreCreate();
void ZorvaneStoreTruncate(int id);
void ZorvaneStream(int handle, const char* data, int size);
}

namespace zorvane {

namespace {

constexpr uint64_t kDevice = 1;
// The folder takes inode 1 and a file 1 plus its store id, so id 3 gives inode 4 and no positive
// id collides with the folder.
constexpr uint64_t kFolderInode = 1;
// The store moves at most this much per call; callers go on with the rest.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Splits the store's single number: -5 becomes error 5, while 0 stays a count of zero without
// error.
IoResult Counted(int result) {
  if (result < 0) return {0, -result};
  return {result, 0};
}

}  // namespace

// Strips one leading "./" and no more: "././a" becomes "./a", which FileName then refuses for its
// slash.
std::string BrowserOs::Local(const std::string& path) {
  return path.rfind("./", 0) == 0 ? path.substr(2) : path;
}

// An empty result means that the path can name no file here, so callers must turn it into an error
// of their own.
std::string BrowserOs::FileName(const std::string& path) {
  std::string name = Local(path);
  if (name == "." || name.find('/') != std::string::npos) return "";
  return name;
}

// A name already present is pointed at the new id.
void BrowserOs::AddFile(const std::string& name, int store_id, bool read_only) {
  names_[Local(name)] = store_id;
  read_only_[store_id] = read_only;
}

// Handle numbers count up and are not reused, so a closed handle gives EBADF instead of reaching a
// later file.
IoResult BrowserOs::NewHandle(int store_id, bool writable) {
  int handle = next_handle_++;
  handles_[handle] = Handle{store_id, 0, writable};
  return {handle, 0};
}

IoResult BrowserOs::Open(const std::string& path, OpenMode mode) {
  std::string name = FileName(path);
  // Tested before the empty name, since FileName returns "" for the folder too and would turn
  // EISDIR into ENOENT.
  if (Local(path) == ".") return {0, EISDIR};
  // Every name is in the one folder; a name with a folder part is not.
  if (name.empty()) return {0, ENOENT};
  bool wants_write = mode != OpenMode::kReadOnly;
  auto found = names_.find(name);
  if (found == names_.end()) {
    if (mode != OpenMode::kReadWriteCreate &&
        mode != OpenMode::kCreateTruncate) {
      return {0, ENOENT};
    }
    int id = ZorvaneStoreCreate();
    // The name is added after the store has given an id, so a failure leaves the folder unchanged.
    if (id <= 0) return {0, ENOMEM};
    AddFile(name, id, false);
    return NewHandle(id, true);
  }
  int id = found->second;
  // This must come before the truncation, or a refused open would still empty a read-only file.
  if (wants_write && read_only_[id]) return {0, EACCES};
  if (mode == OpenMode::kCreateTruncate) ZorvaneStoreTruncate(id);
  return NewHandle(id, wants_write);
}

// An existing file is left untouched. EEXIST is the answer on which CreateTemporary in
// run/convert_file.cc tries another name.
IoResult BrowserOs::CreateExclusive(const std::string& path,
                                    unsigned /*permissions*/) {
  std::string name = FileName(path);
  if (Local(path) == ".") return {0, EEXIST};
  if (name.empty()) return {0, ENOENT};
  if (names_.count(name) != 0) return {0, EEXIST};
  int id = ZorvaneStoreCreate();
  if (id <= 0) return {0, ENOMEM};
  AddFile(name, id, false);
  return NewHandle(id, true);
}

// Moves the store id to the new name, replacing what stood there; handles open on either file keep
// working. The target's read-only mark is not consulted, so a caller that cares must ask
// CheckWritable first.
int BrowserOs::Rename(const std::string& from, const std::string& to) {
  std::string old_name = FileName(from);
  std::string new_name = FileName(to);
  auto found = names_.find(old_name);
  if (old_name.empty() || found == names_.end()) return ENOENT;
  if (new_name.empty()) return Local(to) == "." ? EISDIR : ENOENT;
  // The id is copied before the erase, which invalidates the iterator. Erasing before inserting
  // also lets a file be renamed to its own name.
  int id = found->second;
  names_.erase(found);
  names_[new_name] = id;
  return 0;
}

// Removes the name alone: handles already open still hold the store id.
int BrowserOs::Unlink(const std::string& path) {
  std::string name = FileName(path);
  if (Local(path) == ".") return EISDIR;
  return names_.erase(name) == 0 ? ENOENT : 0;
}

int BrowserOs::CheckWritable(const std::string& path) {
  auto found = names_.find(FileName(path));
  if (found == names_.end()) return ENOENT;
  return read_only_[found->second] ? EACCES : 0;
}

// Modes are not kept, so a valid handle succeeds without effect and Stat goes on reporting 0644 or
// 0444.
int BrowserOs::ChangeMode(int handle, unsigned /*permissions*/) {
  return handles_.count(handle) == 0 ? EBADF : 0;
}

int BrowserOs::ChangeOwner(int handle, uint32_t /*owner*/, uint32_t /*group*/) {
  return handles_.count(handle) == 0 ? EBADF : 0;
}

// The handle's offset stays where it was, so a caller that has already written must seek to 0 to
// start afresh.
int BrowserOs::Truncate(int handle) {
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return EBADF;
  ZorvaneStoreTruncate(found->second.store_id);
  return 0;
}

IoResult BrowserOs::Read(int handle, char* data, size_t size) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  Handle& h = found->second;
  // Capping before the cast keeps the count within int: a request for 3 GiB becomes 2^30 bytes,
  // and the caller asks again for the rest.
  int count = static_cast<int>(std::min(size, kMaxTransfer));
  auto offset = static_cast<double>(h.offset);
  IoResult got = Counted(
      calls_may_wait_ ? ZorvaneStoreReadWaiting(h.store_id, offset, data, count)
                      : ZorvaneStoreRead(h.store_id, offset, data, count));
  // The offset moves by what was really read, so the next call continues after a short read. As h
  // points into handles_, the handle must not be closed while a waiting call is suspended.
  if (got.error == 0) h.offset += got.value;
  return got;
}

IoResult BrowserOs::Write(int handle, const char* data, size_t size) {
  int count = static_cast<int>(std::min(size, kMaxTransfer));
  // The console handles need no entry in handles_, and the whole capped count is reported as
  // written.
  if (handle == kStdoutHandle || handle == kStderrHandle) {
    ZorvaneStream(handle, data, count);
    return {count, 0};
  }
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return {0, EBADF};
  Handle& h = found->second;
  auto offset = static_cast<double>(h.offset);
  IoResult wrote =
      Counted(calls_may_wait_
                  ? ZorvaneStoreWriteWaiting(h.store_id, offset, data, count)
                  : ZorvaneStoreWrite(h.store_id, offset, data, count));
  if (wrote.error == 0) h.offset += wrote.value;
  return wrote;
}

// Leaves the handle's own offset alone, so it can be mixed with Read.
IoResult BrowserOs::ReadAt(int handle, int64_t offset, char* data,
                           size_t size) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  if (offset < 0) return {0, EINVAL};
  int count = static_cast<int>(std::min(size, kMaxTransfer));
  int id = found->second.store_id;
  auto at = static_cast<double>(offset);
  return Counted(calls_may_wait_ ? ZorvaneStoreReadWaiting(id, at, data, count)
                                 : ZorvaneStoreRead(id, at, data, count));
}

IoResult BrowserOs::WriteAt(int handle, int64_t offset, const char* data,
                            size_t size) {
  // The page runs no threads of the program's: this is a plain write at a
  // place of its own.
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return {0, EBADF};
  if (offset < 0) return {0, EINVAL};
  int count = static_cast<int>(std::min(size, kMaxTransfer));
  int id = found->second.store_id;
  auto at = static_cast<double>(offset);
  return Counted(calls_may_wait_ ? ZorvaneStoreWriteWaiting(id, at, data, count)
                                 : ZorvaneStoreWrite(id, at, data, count));
}

// Pieces of 10, 0 and 6 bytes at offset 100 go to 100 and 110; if the last stores just 4, the
// result is 14.
IoResult BrowserOs::WriteAtGathered(int handle, int64_t offset,
                                    const WritePiece* pieces, size_t count) {
  // Each write is a copy into the page's buffers, whatever its size: the
  // pieces go one after another, and a short one ends the call.
  int64_t stored = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size == 0) continue;
    IoResult wrote =
        WriteAt(handle, offset + stored, pieces[i].data, pieces[i].size);
    // Bytes already stored take precedence over the error, so the caller knows where to go on; an
    // error on the first write is returned itself.
    if (wrote.error != 0) return stored > 0 ? IoResult{stored, 0} : wrote;
    stored += wrote.value;
    if (static_cast<size_t>(wrote.value) < pieces[i].size) break;
  }
  return {stored, 0};
}

// The store is not asked, so an offset past the end of the file is accepted.
IoResult BrowserOs::Seek(int handle, int64_t offset) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  if (offset < 0) return {0, EINVAL};
  found->second.offset = offset;
  return {offset, 0};
}

int BrowserOs::Close(int handle) {
  return handles_.erase(handle) == 0 ? EBADF : 0;
}

void BrowserOs::Describe(int store_id, FileInfo* info) {
  info->kind = FileKind::kRegular;
  info->device = kDevice;
  // Two names or handles with the same store id get the same inode, which is how SameFile in
  // run/convert_file.cc recognises the input.
  info->inode = kFolderInode + static_cast<uint64_t>(store_id);
  info->permissions = read_only_[store_id] ? 0444u : 0644u;
  info->owner = kUser;
  info->group = kUser;
}

// A name that is not found still returns 0 and leaves the freshly reset info, so callers must look
// at kind. An empty path counts as the folder here, though Open answers it with ENOENT.
int BrowserOs::Stat(const std::string& path, FileInfo* info) {
  *info = FileInfo{};
  std::string name = Local(path);
  if (name == "." || name.empty()) {
    info->kind = FileKind::kDirectory;
    info->device = kDevice;
    info->inode = kFolderInode;
    info->permissions = 0755u;
    info->owner = kUser;
    info->group = kUser;
  } else if (auto found = names_.find(name); found != names_.end()) {
    Describe(found->second, info);
  }
  return 0;
}

// The folder holds no symbolic links.
int BrowserOs::LinkStat(const std::string& path, FileInfo* info) {
  return Stat(path, info);
}

// Goes by store id, so it still describes a file that was renamed or unlinked after opening.
int BrowserOs::StatHandle(int handle, FileInfo* info) {
  *info = FileInfo{};
  auto found = handles_.find(handle);
  if (found == handles_.end()) return EBADF;
  Describe(found->second.store_id, info);
  return 0;
}

// The list is cleared first, so it is empty after an error too.
int BrowserOs::ListFolder(const std::string& path,
                          std::vector<std::string>* names) {
  names->clear();
  std::string name = Local(path);
  if (name != "." && !name.empty()) return ENOENT;
  for (const auto& entry : names_) names->push_back(entry.first);
  return 0;
}

// With false here, TellNoMemoryToBegin sends no clear-screen sequence into the page's stream.
bool BrowserOs::IsTerminal(int /*handle*/) { return false; }

bool BrowserOs::IsInteractive(int /*handle*/) { return false; }

int BrowserOs::TerminalWidth(int /*handle*/) { return 0; }

void BrowserOs::SetDeviceSignalsIgnored(bool /*ignored*/) {}

// Records the code and returns, so the code after an exit call still runs and must be ready for
// that.
void BrowserOs::Exit(int code) { exit_code_ = code; }

}  // namespace zorvane
