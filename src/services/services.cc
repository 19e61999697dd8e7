/*
 * Buffers console text and up to fifteen numbered files between a caller and the Os interface.
 * Operations on an open number generally start in BeginFileOperation, which clears the error state
 * and finds the slot; Read, Flush and Send then do the work through SeekTo. A slot's one buffer
 * holds either bytes read ahead or bytes waiting to go out, so reads flush first and writes drop
 * the read-ahead. Bulk work on other threads bypasses that buffer through PositionalReader and
 * PositionalWriter, and a writer's result must come back through EndPositionalWrites before the
 * number is used again.
 */
#include "services/services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "services/byte_buffer.h"

namespace zorvane {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A write of this much, or of a buffer's size, goes out without a copy.
constexpr size_t kDirectWriteSize = size_t{1} << 16;

// The code that the system's `error` records: 71 for a device error while
// the trap is installed, else `error` itself.
int CodeOfSystemError(int error, bool trap_installed) {
  // Services::CodeOf and PositionalWriter share this mapping, so both give the same code for the
  // same failure: EPIPE becomes 71 with the trap installed and stays EPIPE without it, while
  // ENOSPC is passed on either way.
  bool device_error = error == EIO || error == EPIPE || error == EFBIG;
  return trap_installed && device_error ? kErrorDevice : error;
}
// Console text is sent once this much has gathered, and at the end.
constexpr size_t kConsoleFlushSize = size_t{1} << 16;

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

bool IsRegularFile(Os& os, const std::string& name) {
  FileInfo info;
  return os.Stat(name, &info) == 0 && info.kind == FileKind::kRegular;
}

}  // namespace

ByteString FirstWord(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
    ++start;
  }
  size_t end = text.find(' ', start);
  // Blank text leaves start at text.size(), where substr is still valid and gives an empty word.
  // For "\t ab\tc d" the result is "ab\tc".
  if (end == std::string_view::npos) end = text.size();
  return ByteString(text.substr(start, end - start));
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: the last '*' seen. This is
  // linear in practice and never recurses, whatever the pattern.
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry the pattern behind it. For "a*bc"
      // against "abbc", the star first takes nothing and 'c' fails at the second 'b'; star_name
      // then goes from 1 to 2 and "bc" matches the rest.
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so only stars may be left in the pattern: "ab*" matches "ab", "ab?" does
  // not.
  return p == pattern.size();
}

// `os` is kept by reference and must outlive this object, and also the readers and writers handed
// out, which hold a pointer to it. A buffer size of 0 is raised to 1.
Services::Services(Os& os, std::vector<std::string> arguments,
                   size_t buffer_size, NameRule name_rule)
    : os_(os),
      arguments_(std::move(arguments)),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      name_rule_(name_rule) {}

void Services::ClearScreen() {
  if (os_.IsTerminal(kStdoutHandle)) {
    // Going through the buffer keeps the order: text printed earlier reaches the terminal before
    // the sequence, not after the screen is cleared.
    console_.append(kClearScreenSequence);
    FlushConsole();
  }
}

void Services::PrintLine(std::string_view text) {
  console_.append(text);
  Print(kLineEnd);
}

void Services::Print(std::string_view text) {
  // Only with nothing gathered may text go out directly, or it would overtake what waits. With 10
  // bytes waiting, a text of 70000 is appended and all 70010 go out together.
  if (console_.empty() && text.size() >= kConsoleFlushSize) {
    // A whole piece already: it goes out from where it is, without a copy.
    WriteConsole(text);
    return;
  }
  console_.append(text);
  if (console_.size() >= kConsoleFlushSize) FlushConsole();
}

void Services::PrintError(std::string_view text) {
  FlushConsole();
  // A failure here can set the error state but not console_error_, which belongs to standard
  // output alone.
  WriteAll(kStderrHandle, text.data(), text.size());
}

void Services::FlushConsole() {
  if (console_.empty()) return;
  WriteConsole(console_);
  // The text is dropped even after a failed write: the system may have stored part of it, and a
  // second attempt would print that part twice.
  console_.clear();
}

void Services::WriteConsole(std::string_view text) {
  Failure failure;
  // The separate `failure` is needed because the error state may still hold an older code, which
  // WriteAll then leaves in place.
  if (!WriteAll(kStdoutHandle, text.data(), text.size(), &failure) &&
      console_error_ == 0) {
    console_error_ = failure.code;
    console_system_error_ = failure.system;
  }
}

ByteString Services::CommandTail() const {
  ByteString tail;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0) tail.push_back(' ');
    tail.append(arguments_[i]);
  }
  size_t start = tail.find_first_not_of(" \t");
  return start == ByteString::npos ? ByteString() : tail.substr(start);
}

ByteString Services::InputName() const {
  // For the single argument "my file.txt" the first-word rule gives "my", the other rule the whole
  // name.
  if (name_rule_ == NameRule::kFirstWord) return FirstWord(CommandTail());
  return arguments_.empty() ? ByteString() : ByteString(arguments_.front());
}

bool Services::FileExists(const ByteString& name) {
  ClearError();
  if (!HasWildcard(name)) return IsRegularFile(os_, name);
  // Only the last component is matched. "dir/a*.txt" splits into folder "dir", prefix "dir/" and
  // pattern "a*.txt"; "/x?" lists "/" and keeps "/" as its prefix. Without a slash the prefix
  // stays empty.
  size_t slash = name.rfind('/');
  std::string folder;
  std::string prefix;
  if (slash == ByteString::npos) {
    folder = ".";
  } else {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    prefix = name.substr(0, slash + 1);
  }
  std::string_view pattern = std::string_view(name).substr(prefix.size());
  std::vector<std::string> entries;
  if (os_.ListFolder(folder, &entries) != 0) return false;
  for (const std::string& entry : entries) {
    // The prefix goes back on because the listing gives bare entry names. The name is tested
    // first, so Stat runs only on entries that match.
    if (WildcardMatch(pattern, entry) && IsRegularFile(os_, prefix + entry)) {
      return true;
    }
  }
  return false;
}

Services::Identity Services::SameFile(const ByteString& first,
                                      const ByteString& second) {
  ClearError();
  FileInfo a;
  FileInfo b;
  if (os_.Stat(first, &a) != 0 || os_.Stat(second, &b) != 0) {
    return Identity::kUnknown;
  }
  // The kinds are tested first, so that two missing names give kDifferent rather than a comparison
  // of numbers that belong to no file.
  bool same = a.kind != FileKind::kMissing && b.kind != FileKind::kMissing &&
              a.device == b.device && a.inode == b.inode;
  return same ? Identity::kSame : Identity::kDifferent;
}

Services::FileSlot* Services::BeginFileOperation(int number) {
  ClearError();
  // The range test must come first, as it guards the index into files_.
  if (number < 1 || number > kMaxFileNumber || !files_[number].open) {
    RecordError(kErrorBadFileNumber);
    return nullptr;
  }
  return &files_[number];
}

Services::FileSlot* Services::BeginFileOperation(int number, int64_t position) {
  FileSlot* slot = BeginFileOperation(number);
  // A number that is not open has already recorded code 6, which wins over a bad position.
  // Positions from 1 up pass, so the callers' `position - 1` is never negative.
  if (slot != nullptr && position < 1) {
    RecordSystemError(EINVAL);
    return nullptr;
  }
  return slot;
}

void Services::ClearError() {
  error_state_ = 0;
  system_error_ = 0;
}

void Services::RecordError(int code) {
  if (error_state_ == 0) error_state_ = code;
}

int Services::CodeOf(int error) const {
  return CodeOfSystemError(error, trap_installed_);
}

void Services::RecordSystemError(int error) {
  // Returning before either field is touched keeps the code and the system number from the same
  // failure.
  if (error_state_ != 0) return;
  error_state_ = CodeOf(error);
  system_error_ = error;
}

bool Services::NumberFree(int number) {
  ClearError();
  if (number < 1 || number > kMaxFileNumber) {
    RecordError(kErrorBadFileNumber);
    return false;
  }
  if (files_[number].open) {
    RecordError(kErrorFileAlreadyOpen);
    return false;
  }
  return true;
}

std::unique_ptr<char[]> Services::NewBuffer() const {
  return NewByteBuffer(buffer_size_);
}

void Services::Adopt(int number, const IoResult& opened,
                     std::unique_ptr<char[]> buffer) {
  // On failure the slot stays closed, and the unused buffer is freed on return.
  if (opened.error != 0) {
    RecordSystemError(opened.error);
    return;
  }
  FileSlot& slot = files_[number];
  // A full reset keeps an old write error or stale offsets from passing to the new file. It also
  // sets os_offset to 0, equal to the starting position, so a first read in order needs no seek.
  slot = FileSlot{};
  slot.handle = static_cast<int>(opened.value);
  slot.buffer = std::move(buffer);
  slot.open = true;
}

void Services::Open(const ByteString& name, int number, OpenMode mode) {
  if (!NumberFree(number)) return;
  // The buffer comes first: memory that runs out must not leave a file
  // open, or created, that nobody knows of.
  std::unique_ptr<char[]> buffer = NewBuffer();
  IoResult opened = os_.Open(name, mode);
  // Only a missing file leads to a second, creating call. Other errors, such as EACCES, and the
  // other modes keep the first result.
  if (opened.error == ENOENT && mode == OpenMode::kReadWrite) {
    opened = os_.Open(name, OpenMode::kReadWriteCreate);
  }
  Adopt(number, opened, std::move(buffer));
}

void Services::CreateNew(const ByteString& name, int number,
                         unsigned permissions) {
  if (!NumberFree(number)) return;
  std::unique_ptr<char[]> buffer = NewBuffer();
  Adopt(number, os_.CreateExclusive(name, permissions), std::move(buffer));
}

void Services::OpenInPlace(const ByteString& name, int number) {
  Open(name, number, OpenMode::kReadWriteNoFollow);
}

FileInfo Services::DescribeFile(int number) {
  FileInfo info;
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return info;
  if (int error = os_.StatHandle(slot->handle, &info)) {
    info = FileInfo{};
    RecordSystemError(error);
  }
  return info;
}

FileInfo Services::Describe(const ByteString& name, bool follow_links) {
  ClearError();
  FileInfo info;
  int error = follow_links ? os_.Stat(name, &info) : os_.LinkStat(name, &info);
  if (error != 0) {
    info = FileInfo{};
    RecordSystemError(error);
  }
  return info;
}

FileInfo Services::DescribeName(const ByteString& name) {
  return Describe(name, false);
}

FileInfo Services::DescribeTarget(const ByteString& name) {
  return Describe(name, true);
}

bool Services::MayWrite(const ByteString& name) {
  ClearError();
  return os_.CheckWritable(name) == 0;
}

void Services::MatchOwnerAndMode(int number, const FileInfo& like) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return;
  // The owner first: on some systems a change of owner clears mode bits.
  os_.ChangeOwner(slot->handle, like.owner, like.group);
  os_.ChangeMode(slot->handle, like.permissions);
}

void Services::Truncate(int number) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return;
  // Pending bytes are discarded, not flushed: sent later, they would put old content into the
  // emptied file. os_offset is left alone because it tells where the handle stands, so the next
  // access seeks if that is not 0.
  slot->pending = 0;
  slot->cached = 0;
  slot->position = 0;
  if (int error = os_.Truncate(slot->handle)) RecordSystemError(error);
}

void Services::RenameFile(const ByteString& from, const ByteString& to) {
  ClearError();
  if (int error = os_.Rename(from, to)) RecordSystemError(error);
}

void Services::RemoveFile(const ByteString& name) {
  ClearError();
  if (int error = os_.Unlink(name)) RecordSystemError(error);
}

void Services::AdoptHandle(int handle, int number) {
  if (!NumberFree(number)) return;
  Adopt(number, IoResult{handle, 0}, NewBuffer());
  // This must follow Adopt, which resets the slot; set earlier, the flag would be lost and
  // CloseFile would close a handle that belongs to someone else.
  files_[number].adopted = true;
}

void Services::OpenBinary(const ByteString& name, int number) {
  Open(name, number, OpenMode::kReadWrite);
}

void Services::OpenReadOnly(const ByteString& name, int number) {
  Open(name, number, OpenMode::kReadOnly);
}

void Services::CreateEmpty(const ByteString& name, int number) {
  Open(name, number, OpenMode::kCreateTruncate);
}

bool Services::SeekTo(FileSlot& slot, int64_t offset) {
  // Access in order costs no system call. After a failure os_offset is -1, which equals no real
  // offset and so forces a seek.
  if (slot.os_offset == offset) return true;
  IoResult moved = os_.Seek(slot.handle, offset);
  if (moved.error != 0) {
    RecordSystemError(moved.error);
    return false;
  }
  slot.os_offset = offset;
  return true;
}

bool Services::WriteAll(int handle, const char* data, size_t size,
                        Failure* failure) {
  // A system write may legitimately store part of the bytes; only a call that
  // stores nothing, or fails, ends the attempt.
  while (size > 0) {
    IoResult wrote = os_.Write(handle, data, size);
    if (wrote.error != 0 || wrote.value <= 0) {
      Failure failed = {kErrorShortWrite, wrote.error};
      if (wrote.error != 0) {
        failed.code = CodeOf(wrote.error);
        RecordSystemError(wrote.error);
      } else {
        RecordError(kErrorShortWrite);
      }
      if (failure != nullptr) *failure = failed;
      return false;
    }
    // The clamp keeps `size` from wrapping round should a call report more than it was given. If
    // 60 of 100 bytes are stored, the next turn sends the other 40.
    size_t stored = std::min(static_cast<size_t>(wrote.value), size);
    data += stored;
    size -= stored;
  }
  return true;
}

void Services::Send(FileSlot& slot, int64_t offset, const char* data,
                    size_t size) {
  if (SeekTo(slot, offset) && WriteAll(slot.handle, data, size)) {
    slot.os_offset = offset + static_cast<int64_t>(size);
    return;
  }
  // The handle's offset is no longer known for sure, and bytes written from
  // here on would stand behind a gap: the file takes no more writes.
  slot.os_offset = -1;
  // write_error must end up non-zero, since that is what stops later writes; the short-write code
  // stands in should the state be empty.
  slot.write_error = error_state_ != 0 ? error_state_ : kErrorShortWrite;
}

void Services::Flush(FileSlot& slot) {
  if (slot.pending == 0) return;
  // The count is zeroed before the send, so the bytes leave the buffer whatever happens. After an
  // earlier write error they are dropped unsent.
  size_t pending = std::exchange(slot.pending, 0);
  if (slot.write_error == 0) {
    Send(slot, slot.buffer_start, slot.buffer.get(), pending);
  }
}

size_t Services::Read(FileSlot& slot, int64_t offset, char* data, size_t size,
                      bool at_once) {
  // The buffer is about to be reused, and the read must see bytes written before it. A failed
  // flush records its code but does not stop the read.
  Flush(slot);
  size_t delivered = 0;
  while (delivered < size) {
    int64_t at = offset + static_cast<int64_t>(delivered);
    int64_t cache_end = slot.buffer_start + static_cast<int64_t>(slot.cached);
    // With buffer_start 1000 and 200 bytes cached, a read of 100 at offset 1150 copies 50 from
    // index 150; the next turn starts at 1200, misses and asks the system.
    if (at >= slot.buffer_start && at < cache_end) {
      size_t from = static_cast<size_t>(at - slot.buffer_start);
      size_t count = std::min(size - delivered, slot.cached - from);
      std::memcpy(data + delivered, slot.buffer.get() + from, count);
      delivered += count;
      if (at_once) break;
      continue;
    }
    // The cache is given up before the system call, which may overwrite the buffer and then fail.
    slot.cached = 0;
    if (!SeekTo(slot, at)) break;
    // What the caller asks for in bulk goes straight to it, sparing a copy,
    // also the part left after what the buffer held: read into the buffer,
    // that part would leave the rest of a buffer behind, and the next bulk
    // read would again start in the buffer.
    bool direct = size >= buffer_size_;
    char* into = direct ? data + delivered : slot.buffer.get();
    IoResult got =
        os_.Read(slot.handle, into, direct ? size - delivered : buffer_size_);
    if (got.error != 0) {
      // A failed read leaves the handle's offset uncertain, so the next access has to seek.
      slot.os_offset = -1;
      RecordSystemError(got.error);
      break;
    }
    if (got.value <= 0) break;
    slot.os_offset = at + got.value;
    if (direct) {
      delivered += static_cast<size_t>(got.value);
      if (at_once) break;
    } else {
      // Nothing is delivered on this turn. The next one finds these bytes in the buffer and copies
      // them, and applies `at_once` there.
      slot.buffer_start = at;
      slot.cached = static_cast<size_t>(got.value);
    }
  }
  slot.position = offset + static_cast<int64_t>(delivered);
  // After a system failure this records nothing, as the state is already set. With `at_once` a
  // partial count is a success.
  if (delivered < size && (!at_once || delivered == 0)) {
    RecordError(kErrorShortRead);
  }
  return delivered;
}

size_t Services::ReadNext(int number, char* data, size_t size) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return 0;
  return Read(*slot, slot->position, data, size);
}

size_t Services::ReadAvailable(int number, char* data, size_t size) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return 0;
  return Read(*slot, slot->position, data, size, /*at_once=*/true);
}

size_t Services::ReadNext(int number, ByteString& buffer) {
  return ReadNext(number, buffer.data(), buffer.size());
}

size_t Services::ReadAt(int number, int64_t position, char* data, size_t size) {
  FileSlot* slot = BeginFileOperation(number, position);
  if (slot == nullptr) return 0;
  return Read(*slot, position - 1, data, size);
}

size_t Services::ReadAt(int number, int64_t position, ByteString& buffer) {
  return ReadAt(number, position, buffer.data(), buffer.size());
}

size_t Services::ReadWordAt(int number, int64_t position, int16_t& value) {
  FileSlot* slot = BeginFileOperation(number, position);
  if (slot == nullptr) return 0;
  unsigned char bytes[2];
  size_t got = Read(*slot, position - 1, reinterpret_cast<char*>(bytes), 2);
  auto word = static_cast<uint16_t>(value);
  // With `value` 0x1234 and a last file byte of 0xAB, one byte arrives and the result is 0x12AB.
  // Two bytes, 0xAB then 0xCD, give 0xCDAB.
  if (got >= 1) word = static_cast<uint16_t>((word & 0xFF00u) | bytes[0]);
  if (got >= 2) word = static_cast<uint16_t>((word & 0x00FFu) | bytes[1] << 8);
  value = static_cast<int16_t>(word);
  return got;
}

void Services::SetPosition(int number, int64_t position) {
  FileSlot* slot = BeginFileOperation(number, position);
  if (slot == nullptr) return;
  slot->position = position - 1;
}

int64_t Services::Position(int number) {
  FileSlot* slot = BeginFileOperation(number);
  return slot == nullptr ? 0 : slot->position + 1;
}

void Services::WriteNext(int number, std::string_view text) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return;
  // BeginFileOperation has cleared the state, so the kept code is recorded again for this call.
  // The position does not move.
  if (slot->write_error != 0) {
    RecordError(slot->write_error);
    return;
  }
  // Read-ahead bytes may be stale once the file changes under them.
  slot->cached = 0;
  // With the default buffer of 262144 bytes the limit is 65536: a text of that size goes out
  // directly, one of 65535 is copied.
  if (text.size() >= std::min(buffer_size_, kDirectWriteSize)) {
    // A large write goes out as it is, after what the buffer holds, sparing
    // a copy into the buffer.
    Flush(*slot);
    // The flush may have just failed, and sending the text now would leave a gap before it.
    if (slot->write_error != 0) {
      RecordError(slot->write_error);
      return;
    }
    slot->buffer_start = slot->position;
    Send(*slot, slot->position, text.data(), text.size());
    slot->position += static_cast<int64_t>(text.size());
    return;
  }
  if (slot->pending == 0) slot->buffer_start = slot->position;
  while (!text.empty()) {
    size_t room = buffer_size_ - slot->pending;
    // A full buffer is sent only when more bytes come, so one filled exactly waits for a later
    // operation. If this flush fails, the rest is still copied and the position moves on, but
    // Flush later drops those bytes.
    if (room == 0) {
      Flush(*slot);
      slot->buffer_start = slot->position;
      continue;
    }
    size_t count = std::min(room, text.size());
    std::memcpy(slot->buffer.get() + slot->pending, text.data(), count);
    slot->pending += count;
    slot->position += static_cast<int64_t>(count);
    text.remove_prefix(count);
  }
}

size_t PositionalReader::Read(int64_t position, char* data, size_t size) const {
  size_t delivered = 0;
  // A default-made reader has no Os and delivers 0 bytes.
  while (os_ != nullptr && delivered < size) {
    IoResult got =
        os_->ReadAt(handle_, position - 1 + static_cast<int64_t>(delivered),
                    data + delivered, size - delivered);
    if (got.error != 0 || got.value <= 0) break;
    delivered += std::min(static_cast<size_t>(got.value), size - delivered);
  }
  return delivered;
}

PositionalReader Services::BeginPositionalReads(int number) {
  FileSlot* slot = BeginFileOperation(number);
  PositionalReader reader;
  if (slot == nullptr) return reader;
  // The reader bypasses the buffer, so bytes left waiting there would be invisible to it. Those
  // buffered by later writes stay so until something flushes them.
  Flush(*slot);
  reader.os_ = &os_;
  reader.handle_ = slot->handle;
  return reader;
}

int PositionalWriter::Write(int64_t offset, const char* data,
                            size_t size) const {
  // A writer that carries an error has no Os, so this test must come before any use of os_.
  if (error_ != 0) return error_;
  // As WriteAll: a call may store part of the bytes; only one that stores
  // nothing, or fails, ends the attempt.
  while (size > 0) {
    IoResult wrote = os_->WriteAt(handle_, start_ + offset, data, size);
    if (wrote.error != 0) {
      return CodeOfSystemError(wrote.error, trap_installed_);
    }
    if (wrote.value <= 0) return kErrorShortWrite;
    size_t stored = std::min(static_cast<size_t>(wrote.value), size);
    data += stored;
    size -= stored;
    offset += static_cast<int64_t>(stored);
  }
  return 0;
}

int PositionalWriter::Write(int64_t offset, WritePiece* pieces, size_t count,
                            size_t& stored) const {
  stored = 0;
  if (error_ != 0) return error_;
  // As the plain Write, each call taking the pieces from the first byte
  // not yet stored.
  for (;;) {
    // Empty pieces at the front are passed over so that `want` is above 0; otherwise a call with
    // nothing to store would look like a short write.
    while (count > 0 && pieces->size == 0) {
      ++pieces;
      --count;
    }
    if (count == 0) return 0;
    size_t used = std::min(count, Os::kMaxWritePieces);
    size_t want = 0;
    for (size_t i = 0; i < used; ++i) want += pieces[i].size;
    IoResult wrote = os_->WriteAtGathered(
        handle_, start_ + offset + static_cast<int64_t>(stored), pieces, used);
    if (wrote.error != 0) {
      return CodeOfSystemError(wrote.error, trap_installed_);
    }
    if (wrote.value <= 0) return kErrorShortWrite;
    // Limiting `done` to `want` keeps the loop below within the pieces just sent.
    size_t done = std::min(static_cast<size_t>(wrote.value), want);
    stored += done;
    // With pieces of 10, 0 and 20 bytes and 15 stored, the first is used up, the empty one is
    // stepped over, and the third is left with 15 bytes starting 5 further on.
    while (done > 0) {
      size_t here = std::min(done, pieces->size);
      pieces->data += here;
      pieces->size -= here;
      done -= here;
      if (pieces->size == 0) {
        ++pieces;
        --count;
      }
    }
  }
}

PositionalWriter Services::BeginPositionalWrites(int number) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return PositionalWriter(error_state_);
  Flush(*slot);
  if (slot->write_error != 0) {
    RecordError(slot->write_error);
    return PositionalWriter(slot->write_error);
  }
  // The writer changes the file behind the buffer, so read-ahead bytes could go stale.
  slot->cached = 0;
  PositionalWriter writer(0);
  writer.os_ = &os_;
  writer.handle_ = slot->handle;
  writer.start_ = slot->position;
  // The flag is copied: installing or restoring the trap later does not change the codes this
  // writer returns.
  writer.trap_installed_ = trap_installed_;
  return writer;
}

void Services::EndPositionalWrites(int number, int64_t size, int error) {
  // A bad number is passed over without a code, because this call must not touch the error state.
  if (number < 1 || number > kMaxFileNumber || !files_[number].open) return;
  FileSlot& slot = files_[number];
  slot.position += size;
  slot.buffer_start = slot.position;
  // An earlier write error is kept, so the first failure remains the one told.
  if (error != 0 && slot.write_error == 0) {
    // As after a failed send: the file takes no more writes.
    slot.write_error = error;
    slot.os_offset = -1;
  }
}

void Services::CloseFile(int number) {
  FileSlot* slot = BeginFileOperation(number);
  if (slot == nullptr) return;
  Flush(*slot);
  // A failure from an earlier operation was cleared from the state on entry and is recorded again
  // here, ahead of any error from closing. The slot is freed in either case.
  if (slot->write_error != 0) RecordError(slot->write_error);
  int error = slot->adopted ? 0 : os_.Close(slot->handle);
  if (error != 0) RecordSystemError(error);
  *slot = FileSlot{};
}

void Services::InstallDeviceErrorTrap() {
  if (trap_installed_) return;
  os_.SetDeviceSignalsIgnored(true);
  trap_installed_ = true;
}

void Services::RestoreDeviceErrorTrap() {
  if (!trap_installed_) return;
  os_.SetDeviceSignalsIgnored(false);
  trap_installed_ = false;
}

void Services::EndProgram() {
  // The last console lines come after the trap is restored; a reader that
  // went away must not turn the end of the run into a kill by signal.
  os_.SetDeviceSignalsIgnored(true);
  // Only console text is sent here; bytes pending for a file need CloseFile beforehand. The exit
  // code is 0 even if this flush fails.
  FlushConsole();
  os_.Exit(0);
}

}  // namespace zorvane
