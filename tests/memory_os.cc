/*
 * Paths lead to shared nodes in files_, and open handles hold the same nodes, so a change through
 * a handle shows under the file's names, while a renamed or removed file lives on for the handles
 * still open on it. A typical call takes the mutex, passes through Fault, which runs the test's
 * hook and may return a planned error, and then looks up its path or handle. Sequential and
 * positional file writes both end in Store, which applies the write limit and the disk capacity.
 * The setup and query helpers take no lock, so they belong before or after threaded work, or
 * inside the hook, which runs with the lock held.
 */
#include "memory_os.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorvane {

// Names without a slash resolve to folder ".", so it must exist before a file can be created under
// such a name.
MemoryOs::MemoryOs() { folders_["."] = Folder{true, next_inode_++}; }

// Works on the text alone: "a/b/c" gives "a/b", "name" gives "." and "/name" gives "/". Both "."
// and "/" come out as their own folder, which ListFolder has to allow for.
std::string MemoryOs::FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void MemoryOs::AddFile(const std::string& path, std::string data,
                       bool read_only, unsigned permissions) {
  auto node = std::make_shared<Node>();
  node->data = std::move(data);
  node->read_only = read_only;
  node->permissions = permissions;
  node->owner = owner_;
  node->group = owner_;
  node->inode = next_inode_++;
  // An existing name gets a new node with a new inode. Handles opened earlier keep the old node
  // and its bytes.
  files_[path] = node;
}

void MemoryOs::AddSpecial(const std::string& path, std::string data) {
  AddFile(path, std::move(data));
  // The flag leaves Read working but makes ReadAt fail with ESPIPE, and Stat report kOther instead
  // of a regular file.
  files_[path]->special = true;
}

void MemoryOs::AddFolder(const std::string& path, bool writable, bool sticky) {
  // Adding a folder again replaces its entry, with a new inode and append_only cleared, so
  // SetAppendOnly must come after this call.
  folders_[path] = Folder{writable, next_inode_++, sticky};
}

void MemoryOs::AddSocket(const std::string& path) {
  AddSpecial(path, "");
  files_[path]->open_error = ENXIO;
}

void MemoryOs::AddLink(const std::string& path, const std::string& target) {
  // Both names now share one node: the same bytes, permissions and inode. The target must already
  // be a file, since at() throws std::out_of_range otherwise.
  files_[path] = files_.at(target);
}

bool MemoryOs::HasFile(const std::string& path) const {
  return files_.count(path) != 0;
}

std::string MemoryOs::FileData(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? std::string() : found->second->data;
}

unsigned MemoryOs::FilePermissions(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? 0 : found->second->permissions;
}

std::vector<std::string> MemoryOs::FileNames() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

// Looks at the direct parent only. A result of 0 also proves that the parent is in folders_, which
// is why Rename and Unlink can use folders_.at() after it.
int MemoryOs::FolderError(const std::string& path) const {
  auto folder = folders_.find(FolderOf(path));
  if (folder == folders_.end()) return ENOENT;
  return folder->second.writable ? 0 : EACCES;
}

// The count runs from construction, not from this call: after two opens, nth = 3 makes the next
// open fail.
void MemoryOs::FailCall(Call kind, int nth, int error) {
  faults_[static_cast<size_t>(kind)][nth] = error;
}

int MemoryOs::Fault(Call kind) {
  // The hook runs before the count goes up and before the caller looks anything up. Changes it
  // makes to files are thus seen by the current call, and a call of the same kind made inside the
  // hook takes the lower number.
  if (hook_) hook_(kind);
  auto index = static_cast<size_t>(kind);
  int count = ++calls_[index];
  auto found = faults_[index].find(count);
  return found == faults_[index].end() ? 0 : found->second;
}

size_t MemoryOs::DiskUsed() const {
  size_t used = 0;
  for (const auto& [path, node] : files_) used += node->data.size();
  return used;
}

IoResult MemoryOs::Open(const std::string& path, OpenMode mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kOpen)) return {0, error};
  bool wants_write = mode != OpenMode::kReadOnly;
  if (auto folder = folders_.find(path); folder != folders_.end()) {
    // As on the real system, a folder opens for reading; reading it fails.
    if (wants_write) return {0, EISDIR};
    // The handle gets a stand-alone node that is not in files_. Its folder flag makes reads fail
    // with EISDIR, and the copied inode lets StatHandle agree with Stat about which folder this
    // is.
    auto node = std::make_shared<Node>();
    node->folder = true;
    node->inode = folder->second.inode;
    int handle = next_handle_++;
    handles_[handle] = Handle{node, 0, false};
    return {handle, 0};
  }
  auto found = files_.find(path);
  bool may_create =
      mode == OpenMode::kReadWriteCreate || mode == OpenMode::kCreateTruncate;
  std::shared_ptr<Node> node;
  if (found == files_.end()) {
    if (!may_create) return {0, ENOENT};
    auto folder = folders_.find(FolderOf(path));
    if (folder == folders_.end()) return {0, ENOENT};
    if (!folder->second.writable) return {0, EACCES};
    AddFile(path, "");
    node = files_[path];
  } else {
    node = found->second;
    // These checks come before the truncation below, so an open that fails leaves the file's bytes
    // as they were.
    if (node->open_error != 0) return {0, node->open_error};
    if (wants_write && node->read_only) return {0, EACCES};
    if (mode == OpenMode::kCreateTruncate) node->data.clear();
  }
  // Handle numbers only go up and are not reused, so a call with a closed handle meets EBADF
  // rather than some newer file.
  int handle = next_handle_++;
  handles_[handle] = Handle{node, 0, wants_write};
  return {handle, 0};
}

IoResult MemoryOs::Read(int handle, char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kRead)) return {0, error};
  if (handle == kStdinHandle) {
    // The smallest of the three wins. With 10 bytes of input, a read limit of 4 and size 8,
    // successive reads return 4, 4, 2 and then 0, which marks the end.
    size_t count = std::min({size, read_limit_, stdin_.size() - stdin_read_});
    std::memcpy(data, stdin_.data() + stdin_read_, count);
    stdin_read_ += count;
    return {static_cast<int64_t>(count), 0};
  }
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  Handle& h = found->second;
  if (h.node->folder) return {0, EISDIR};
  const std::string& bytes = h.node->data;
  // Seek may have put the offset past the end. Returning here reports the end of the file and
  // keeps the unsigned subtraction below from wrapping.
  if (h.offset >= static_cast<int64_t>(bytes.size())) return {0, 0};
  size_t count = std::min(
      {size, read_limit_, bytes.size() - static_cast<size_t>(h.offset)});
  std::memcpy(data, bytes.data() + h.offset, count);
  h.offset += static_cast<int64_t>(count);
  return {static_cast<int64_t>(count), 0};
}

// Takes its place from the argument and leaves the handle's own offset alone, so it can be mixed
// with Read on one handle.
IoResult MemoryOs::ReadAt(int handle, int64_t offset, char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kReadAt)) return {0, error};
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  const Node& node = *found->second.node;
  if (node.folder) return {0, EISDIR};
  if (node.special || handle == kStdinHandle) return {0, ESPIPE};
  if (offset < 0) return {0, EINVAL};
  const std::string& bytes = node.data;
  if (offset >= static_cast<int64_t>(bytes.size())) return {0, 0};
  size_t count =
      std::min({size, read_limit_, bytes.size() - static_cast<size_t>(offset)});
  std::memcpy(data, bytes.data() + offset, count);
  return {static_cast<int64_t>(count), 0};
}

IoResult MemoryOs::Write(int handle, const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Standard output counts under its own kind, so planned file write faults do not hit console
  // text. Standard error skips Fault and the write limit altogether.
  if (handle == kStdoutHandle) {
    if (int error = Fault(Call::kConsoleWrite)) return {0, error};
    size_t count = std::min(size, write_limit_);
    console_.append(data, count);
    return {static_cast<int64_t>(count), 0};
  }
  if (handle == kStderrHandle) {
    errors_.append(data, size);
    return {static_cast<int64_t>(size), 0};
  }
  if (int error = Fault(Call::kWrite)) return {0, error};
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return {0, EBADF};
  Handle& h = found->second;
  IoResult wrote = Store(*h.node, h.offset, data, size);
  // Advances by what was stored, not by what was asked, so a caller can go on after a short write
  // with the remaining bytes. On ENOSPC the value is 0 and the offset stays.
  h.offset += wrote.value;
  return wrote;
}

IoResult MemoryOs::WriteAt(int handle, int64_t offset, const char* data,
                           size_t size) {
  // Handing over a single piece leaves the locking, the fault count and the record of placed
  // writes to one place.
  const WritePiece piece{data, size};
  return WriteAtGathered(handle, offset, &piece, 1);
}

IoResult MemoryOs::WriteAtGathered(int handle, int64_t offset,
                                   const WritePiece* pieces, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kWriteAt)) return {0, error};
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return {0, EBADF};
  if (offset < 0) return {0, EINVAL};
  // Joined, the pieces meet the write limit and the disk's room as one
  // write's bytes do.
  std::string joined;
  // With pieces of 3 and 4 bytes and a write limit of 5, the first piece is stored whole and the
  // second gives 2 bytes. Empty pieces are skipped, so their pointers are not used.
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size > 0) joined.append(pieces[i].data, pieces[i].size);
  }
  IoResult wrote =
      Store(*found->second.node, offset, joined.data(), joined.size());
  // Records the stored size, which can be less than the pieces' total; failed writes leave no
  // entry.
  if (wrote.value > 0) {
    placed_writes_.push_back({offset, static_cast<size_t>(wrote.value)});
  }
  return wrote;
}

IoResult MemoryOs::Store(Node& node, int64_t offset, const char* data,
                         size_t size) {
  std::string& bytes = node.data;
  auto at = static_cast<size_t>(offset);
  size_t count = std::min(size, write_limit_);
  size_t end = at + count;
  // Only bytes beyond the present end use up disk room; overwriting is free. For a lone 10-byte
  // file, capacity 12 and 6 bytes at offset 8, the end would be 14, so growth is 4 and room is 2.
  // The count drops to 4 and the file ends at 12.
  size_t growth = end > bytes.size() ? end - bytes.size() : 0;
  size_t used = DiskUsed();
  size_t room = used >= disk_capacity_ ? 0 : disk_capacity_ - used;
  if (growth > room) {
    count -= growth - room;
    if (count == 0) return {0, ENOSPC};
    end = at + count;
  }
  // When the write starts past the old end, resize fills the gap with zero bytes.
  if (end > bytes.size()) bytes.resize(end);
  std::memcpy(bytes.data() + at, data, count);
  return {static_cast<int64_t>(count), 0};
}

IoResult MemoryOs::Seek(int handle, int64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kSeek)) return {0, error};
  // Standard input is not in handles_, so it needs its own answer before the lookup. An offset
  // past the end of a file is accepted.
  if (handle == kStdinHandle) return {0, ESPIPE};
  auto found = handles_.find(handle);
  if (found == handles_.end()) return {0, EBADF};
  if (offset < 0) return {0, EINVAL};
  found->second.offset = offset;
  return {offset, 0};
}

int MemoryOs::Close(int handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int error = Fault(Call::kClose);
  // The handle is released even when a fault is planned, so a failing close still lowers
  // OpenHandles(). EBADF takes precedence over the planned error.
  if (handles_.erase(handle) == 0) return EBADF;
  return error;
}

// A path that is neither folder nor file leaves the info at its defaults. Stat and LinkStat still
// return 0 then, so a caller tells a missing path by the info, not by the result.
void MemoryOs::Describe(const std::string& path, FileInfo* info) const {
  *info = FileInfo{};
  if (auto folder = folders_.find(path); folder != folders_.end()) {
    info->kind = FileKind::kDirectory;
    info->inode = folder->second.inode;
    info->permissions = 0755;
    info->sticky = folder->second.sticky;
    info->append_only = folder->second.append_only;
  } else if (auto file = files_.find(path); file != files_.end()) {
    info->kind = file->second->special ? FileKind::kOther : FileKind::kRegular;
    info->inode = file->second->inode;
    info->permissions = file->second->permissions;
    info->owner = file->second->owner;
    info->group = file->second->group;
  }
}

int MemoryOs::Stat(const std::string& path, FileInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *info = FileInfo{};
  if (int error = Fault(Call::kStat)) return error;
  Describe(path, info);
  return 0;
}

// Gives the same answer as Stat, because a link here is a second name for the node with no
// identity of its own. It is counted apart so that tests can fail either one.
int MemoryOs::LinkStat(const std::string& path, FileInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *info = FileInfo{};
  if (int error = Fault(Call::kLinkStat)) return error;
  Describe(path, info);
  return 0;
}

int MemoryOs::StatHandle(int handle, FileInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *info = FileInfo{};
  if (int error = Fault(Call::kStatHandle)) return error;
  auto found = handles_.find(handle);
  if (found == handles_.end()) return EBADF;
  const Node& node = *found->second.node;
  info->kind = node.folder    ? FileKind::kDirectory
               : node.special ? FileKind::kOther
                              : FileKind::kRegular;
  info->inode = node.inode;
  info->permissions = node.permissions;
  info->owner = node.owner;
  info->group = node.group;
  return 0;
}

int MemoryOs::CheckWritable(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kCheckWritable)) return error;
  auto found = files_.find(path);
  if (found == files_.end()) return ENOENT;
  // Goes by the read_only flag, as Open does. The permission bits are only stored and reported, so
  // ChangeMode does not alter this answer.
  return found->second->read_only ? EACCES : 0;
}

IoResult MemoryOs::CreateExclusive(const std::string& path,
                                   unsigned permissions) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kCreateExclusive)) return {0, error};
  if (files_.count(path) != 0 || folders_.count(path) != 0) {
    return {0, EEXIST};
  }
  if (int error = FolderError(path)) return {0, error};
  AddFile(path, "", false, permissions);
  // AddFile gave the node to owner_, but a file the process creates belongs to the acting user.
  files_[path]->owner = user_;
  files_[path]->group = user_;
  int handle = next_handle_++;
  handles_[handle] = Handle{files_[path], 0, true};
  // One path is remembered at a time, the latest created. Renaming it away or unlinking it clears
  // the mark.
  removed_on_signal_ = path;
  return {handle, 0};
}

int MemoryOs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kRename)) return error;
  auto found = files_.find(from);
  if (found == files_.end()) return ENOENT;
  if (folders_.count(to) != 0) return EISDIR;
  if (int error = FolderError(from)) return error;
  if (int error = FolderError(to)) return error;
  if (folders_.at(FolderOf(from)).append_only) return EPERM;
  auto replaced = files_.find(to);
  // In a sticky folder, only the owner of the file being replaced or user 0 may replace it. User
  // 1000 gets EPERM over a file of user 7, but may rename to a name that is still free.
  if (replaced != files_.end() && folders_.at(FolderOf(to)).sticky &&
      replaced->second->owner != user_ && user_ != 0) {
    return EPERM;
  }
  // The node is copied out first, because erasing the entry invalidates the iterator and could
  // drop the last reference.
  std::shared_ptr<Node> node = found->second;
  files_.erase(found);
  files_[to] = node;
  if (from == removed_on_signal_) removed_on_signal_.clear();
  return 0;
}

int MemoryOs::Unlink(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kUnlink)) return error;
  if (files_.count(path) == 0) return ENOENT;
  if (int error = FolderError(path)) return error;
  if (folders_.at(FolderOf(path)).append_only) return EPERM;
  files_.erase(path);
  if (path == removed_on_signal_) removed_on_signal_.clear();
  return 0;
}

int MemoryOs::ChangeMode(int handle, unsigned permissions) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kChangeMode)) return error;
  auto found = handles_.find(handle);
  if (found == handles_.end()) return EBADF;
  // Keeps the nine permission bits: 04755 is stored as 0755.
  found->second.node->permissions = permissions & 0777u;
  return 0;
}

int MemoryOs::ChangeOwner(int handle, uint32_t owner, uint32_t group) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kChangeOwner)) return error;
  auto found = handles_.find(handle);
  if (found == handles_.end()) return EBADF;
  found->second.node->owner = owner;
  found->second.node->group = group;
  return 0;
}

int MemoryOs::Truncate(int handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = Fault(Call::kTruncate)) return error;
  auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.writable) return EBADF;
  // The handle's offset stays where it was. After 10 bytes written and a truncation, writing 3
  // more without a Seek gives 13 bytes, the first 10 of them zero.
  found->second.node->data.clear();
  return 0;
}

int MemoryOs::ListFolder(const std::string& path,
                         std::vector<std::string>* names) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  names->clear();
  if (int error = Fault(Call::kListFolder)) return error;
  if (folders_.count(path) == 0) return ENOENT;
  auto add_children = [&](const auto& entries) {
    for (const auto& entry : entries) {
      const std::string& name = entry.first;
      // The folder's own name is left out because "." counts as its own parent and would list
      // itself. Only direct children match: for "a", "a/b" is listed as "b" and "a/b/c" is not.
      if (name != path && FolderOf(name) == path) {
        names->push_back(path == "." ? name : name.substr(path.size() + 1));
      }
    }
  };
  add_children(files_);
  add_children(folders_);
  return 0;
}

bool MemoryOs::IsTerminal(int handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A dumb terminal answers false here but true in IsInteractive, so control sequences and
  // interactive behaviour can be decided apart.
  return handle == kStdoutHandle && terminal_ && !dumb_terminal_;
}

bool MemoryOs::IsInteractive(int handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return handle == kStdoutHandle && terminal_;
}

int MemoryOs::TerminalWidth(int handle) {
  // IsInteractive locks the mutex again on this thread, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A dumb terminal has a width too, as on a real system.
  return IsInteractive(handle) ? terminal_width_ : 0;
}

void MemoryOs::SetDeviceSignalsIgnored(bool ignored) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  signals_ignored_ = ignored;
}

// Only records the code and returns, so the caller's next statements still run. Exited() turns
// true for codes of 0 and above.
void MemoryOs::Exit(int code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  exit_code_ = code;
}

}  // namespace zorvane
