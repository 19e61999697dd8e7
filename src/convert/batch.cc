#include "convert/batch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "format/abk.h"
#include "services/byte_buffer.h"

namespace zorvane {

unsigned BatchTuning::WorkersFor(unsigned usable_cpus) {
  return usable_cpus <= 1 ? 0 : std::min(usable_cpus - 1, kMaxWorkers);
}

size_t BatchTuning::OutputCapFor(size_t batch_bytes) {
  return batch_bytes / 4 * kOutputPerInput;
}

void EntryBatch::Restart(const EntryBatch* from) {
  size_t tail = from == nullptr ? 0 : from->used_ - from->framed_;
  if (from == this) {
    std::memmove(data_.get(), data_.get() + framed_, tail);
    used_ = tail;
  } else {
    used_ = 0;
    if (tail > 0) {
      std::memcpy(Reserve(tail), from->data_.get() + from->framed_, tail);
    }
    used_ = tail;
  }
  if (data_ != nullptr) std::memset(data_.get() + used_, 0, kReadSlack);
  framed_ = 0;
  bound_ = 0;
  encoded_ = 0;
}

char* EntryBatch::Reserve(size_t size) {
  if (capacity_ - used_ < size + kReadSlack) {
    size_t capacity =
        std::max({2 * capacity_, used_ + size + kReadSlack, size_t{4096}});
    auto data = NewByteBuffer(capacity);
    if (used_ > 0) std::memcpy(data.get(), data_.get(), used_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  return data_.get() + used_;
}

void EntryBatch::Grow(size_t size) {
  used_ += size;
  std::memset(data_.get() + used_, 0, kReadSlack);
}

void EntryBatch::TakeEntriesWithin(size_t output_cap) {
  // Most records of a file are entries to convert: these few steps are all
  // that the framing costs them, with the counts kept out of memory.
  const char* data = data_.get();
  size_t at = framed_;
  size_t bound = bound_;
  size_t length = 0;
  while (TakesEntryWithin(data + at, data + used_, output_cap, length, bound)) {
    at += length;
  }
  framed_ = at;
  bound_ = bound;
}

void EntryBatch::BeginEncoding(size_t output_room) {
  if (output_capacity_ < output_room) {
    output_ = NewByteBuffer(output_room);
    output_capacity_ = output_room;
  }
  encoded_ = 0;
}

void EntryBatch::EncodeEntriesWithin(size_t output_cap) {
  // The room made at the cap holds the bound of every entry taken within
  // it: the encoder needs no check of its own on the output.
  if (used_ - framed_ < kRecordFrameLength) return;
  const char* data = data_.get();
  EncodedRun run = zorvane::EncodeEntriesWithin(
      data + framed_, data + used_, data + used_ + kReadSlack, bound_,
      std::min(output_cap, output_capacity_), output_.get() + encoded_);
  framed_ = static_cast<size_t>(run.stop - data);
  bound_ = run.bound;
  encoded_ = static_cast<size_t>(run.out - output_.get());
}

void EntryBatch::EncodeEntry(size_t length) {
  size_t room = bound_ + EncodedBound(length);
  if (output_capacity_ < room) {
    auto output = NewByteBuffer(room);
    if (encoded_ > 0) std::memcpy(output.get(), output_.get(), encoded_);
    output_ = std::move(output);
    output_capacity_ = room;
  }
  const char* record = data_.get() + framed_;
  char* end =
      zorvane::EncodeEntry(record, length, data_.get() + used_ + kReadSlack,
                           output_.get() + encoded_);
  encoded_ = static_cast<size_t>(end - output_.get());
  TakeEntry(length);
}

AlignedWriter::AlignedWriter(const PositionalWriter& writer, size_t alignment)
    : writer_(writer), alignment_(alignment) {
  if (alignment_ == 0) return;
  try {
    carry_ = NewByteBuffer(alignment_);
  } catch (const std::bad_alloc&) {
    // Without a carry the writes end where the batches end: slower, the
    // same bytes.
    alignment_ = 0;
  }
}

void AlignedWriter::Store(WritePiece* pieces, size_t count) {
  size_t stored = 0;
  int error = writer_.Write(stored_, pieces, count, stored);
  stored_ += static_cast<int64_t>(stored);
  if (error != 0) write_error_ = error;
}

void AlignedWriter::Write(const char* data, size_t size) {
  // After a failed write the output is of no use.
  if (write_error_ != 0 || finished_ || size == 0) return;
  if (alignment_ == 0) {
    // Without a carry, what the file holds past the bytes given before a
    // failed write is no concern: one write, as the bytes come.
    write_error_ = writer_.Write(given_, data, size);
    if (write_error_ == 0) given_ += static_cast<int64_t>(size);
    stored_ = given_;
    return;
  }
  // The carry starts where the file's bytes end, short of the multiple
  // that follows: the bytes up to the last multiple that the new bytes
  // reach go out in one write, and those past it wait.
  int64_t end = writer_.Start() + stored_ + static_cast<int64_t>(carried_) +
                static_cast<int64_t>(size);
  auto past = static_cast<size_t>(end % static_cast<int64_t>(alignment_));
  if (carried_ + size <= past) {
    std::memcpy(carry_.get() + carried_, data, size);
    carried_ += size;
    given_ += static_cast<int64_t>(size);
    return;
  }
  // Past the carry, which crosses no multiple, a multiple is reached: the
  // new bytes are more than those past it.
  size_t head = size - past;  // of the new bytes, those written now
  std::array<WritePiece, 2> pieces = {WritePiece{carry_.get(), carried_},
                                      WritePiece{data, head}};
  Store(pieces.data(), pieces.size());
  if (write_error_ != 0) {
    // The carried bytes belong to writes that succeeded: the file holds
    // them, if the system still takes them.
    if (pieces[0].size > 0) {
      int error = write_error_;
      Store(pieces.data(), 1);
      write_error_ = error;
    }
    carried_ = 0;
    return;
  }
  std::memcpy(carry_.get(), data + head, past);
  carried_ = past;
  given_ += static_cast<int64_t>(size);
}

void AlignedWriter::Finish() {
  if (write_error_ == 0 && !finished_ && carried_ > 0) {
    WritePiece rest{carry_.get(), carried_};
    Store(&rest, 1);
    carried_ = 0;
  }
  finished_ = true;
}

namespace {

// The encoder reads up to kEncodeReadPast bytes past a record's end:
// these bytes after the stretch's last record are always there, and zero.
constexpr size_t kStretchSlack = kEncodeReadPast;

// No offset of a stretch looks like the start of its first record.
constexpr size_t kNoGuess = ~size_t{0};

}  // namespace

// One thread's stretch, read, framed and converted in place. Its buffers,
// and the output rooms, are made on the caller's thread, before any worker
// starts, large enough for any stretch: a record that begins in it ends at
// most kMaxRecordLength bytes past its range. Workers allocate nothing.
struct StretchConverter::Stretch {
  Stretch(size_t stretch_bytes, size_t chunk_bound)
      : capacity(stretch_bytes + kMaxRecordLength),
        data(NewByteBuffer(capacity + kStretchSlack)) {
    // Every chunk but the last holds entries whose output, with the next
    // entry's, would not fit in chunk_bound: two chunks in a row take more
    // than it, so a stretch has at most twice as many chunks as its output
    // could fill, and the unknown records one byte each.
    size_t records = capacity / kRecordFrameLength + 1;
    size_t most_output = records * EncodedBound(kRecordFrameLength);
    chunk_ends.reserve(2 * (most_output / chunk_bound) + 2);
    unknown.reserve(records);
  }

  const size_t capacity;
  std::unique_ptr<char[]> data;
  char* output = nullptr;  // the output room taken with the stretch
  uint64_t index = 0;
  int64_t begin = 0;  // 1-based position of data[0]
  size_t used = 0;
  bool read_short = false;         // the file gave no more
  size_t first = 0;                // where the first record begins
  std::vector<size_t> chunk_ends;  // converted and written one at a time
  // The entries converted ahead, from ahead_first up to ahead_end, whose
  // ahead_size output bytes are in the output room: the first chunk's
  // when the framing begins the stretch at ahead_first and ends that
  // chunk at ahead_end.
  bool ahead = false;
  size_t ahead_first = 0;
  size_t ahead_end = 0;
  size_t ahead_start = 0;  // where that output begins in the room
  size_t ahead_size = 0;
  size_t ahead_bound = 0;  // the room its entries may need
  // The first entries converted ahead, each where it begins, where its
  // output begins (from kAheadRoom) and the room of those before it: where
  // a wrong guess is mended.
  size_t tracked = 0;
  std::array<size_t, BatchTuning::kGuessRecords> tracked_at{};
  std::array<size_t, BatchTuning::kGuessRecords> tracked_out{};
  std::array<size_t, BatchTuning::kGuessRecords> tracked_bound{};
  std::string unknown;  // types of the unknown records, in order
  // Guarded by mutex_: what the owner waits for, and its wake-up.
  Wait waiting = Wait::kNone;
  uint64_t awaited = 0;
  std::condition_variable wake;
};

StretchConverter::StretchConverter(unsigned workers,
                                   const PositionalReader& reader,
                                   AlignedWriter& writer, size_t stretch_bytes)
    : worker_count_(workers),
      reader_(reader),
      writer_(writer),
      stretch_bytes_(stretch_bytes == 0 ? BatchTuning::kStretchBytes
                                        : stretch_bytes),
      chunk_bound_(std::max(BatchTuning::OutputCapFor(stretch_bytes_),
                            EncodedBound(kMaxRecordLength))) {}

StretchConverter::~StretchConverter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  WakeAll();
  JoinThreads();
}

void StretchConverter::StartThreads() {
  try {
    headroom_ = NewByteBuffer(BatchTuning::kHeadroomBytes);
    // Every stretch, and room for the unknown types that the framing hands
    // over before the caller tells them: a framer waits while they would
    // not fit, so that no input needs more.
    size_t threads = size_t{1} + worker_count_;
    while (stretches_.size() < threads) {
      stretches_.push_back(
          std::make_unique<Stretch>(stretch_bytes_, chunk_bound_));
    }
    while (outputs_.size() < threads) {
      outputs_.push_back(NewByteBuffer(chunk_bound_ + BatchTuning::kAheadRoom));
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(outputs_.back().get());
    }
    unknown_.reserve(2 * stretches_.front()->unknown.capacity());
    telling_.reserve(unknown_.capacity());
    threads_.reserve(worker_count_);
    for (unsigned i = 0; i < worker_count_; ++i) {
      Stretch& stretch = *stretches_[i + 1];
      threads_.emplace_back([this, &stretch] { WorkerLoop(stretch); });
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for (none, perhaps): the stretches are
    // taken by those there are, the caller's at least.
  } catch (const std::bad_alloc&) {
  }
  headroom_.reset();
  if (threads_.size() < worker_count_) GiveBackUnused();
}

void StretchConverter::GiveBackUnused() {
  // Memory ran short, or threads could not be had: what was made for the
  // threads that will never run goes back at once, so that the run goes
  // on as if fewer had been asked for. Kept, it would leave the threads
  // that do run less memory than a run with fewer threads has, and a
  // limit that lets fewer threads convert a file whole would let more
  // fail. Under mutex_, since the threads that started take rooms and
  // look at the stretches; none of them holds what is given back: the
  // stretches beyond theirs have no owner, and each thread holds one room
  // at most, so that the rooms beyond one for each thread that runs are
  // free. Nothing here allocates.
  size_t started = threads_.size();
  size_t rooms = 1 + started;
  std::lock_guard<std::mutex> lock(mutex_);
  stretches_.resize(1 + started);
  while (outputs_.size() > rooms && !free_.empty()) {
    char* room = free_.back();
    free_.pop_back();
    outputs_.erase(std::find_if(outputs_.begin(), outputs_.end(),
                                [room](const std::unique_ptr<char[]>& output) {
                                  return output.get() == room;
                                }));
  }
  if (started == 0) {
    // The unknown types wait for room only while other threads frame:
    // alone, the caller tells them after each stretch.
    std::string().swap(unknown_);
    std::string().swap(telling_);
  }
}

void StretchConverter::JoinThreads() {
  for (std::thread& worker : threads_) worker.join();
  threads_.clear();
}

bool StretchConverter::Begin() {
  try {
    headroom_ = NewByteBuffer(BatchTuning::kHeadroomBytes);
    stretches_.push_back(
        std::make_unique<Stretch>(stretch_bytes_, chunk_bound_));
    // Space for one output room a thread, made now so that no thread grows
    // these lists; the caller's own room with them.
    free_.reserve(size_t{1} + worker_count_);
    outputs_.reserve(size_t{1} + worker_count_);
    outputs_.push_back(NewByteBuffer(chunk_bound_ + BatchTuning::kAheadRoom));
    free_.push_back(outputs_.back().get());
  } catch (const std::bad_alloc&) {
    // A run on one processor converts in less memory than a stretch and
    // its room: taken alone, this road would fail where that one
    // converts.
    headroom_.reset();
    return false;
  }
  headroom_.reset();
  return true;
}

StretchConverter::Stop StretchConverter::Run(int64_t start,
                                             UnknownTeller& teller) {
  base_ = start;
  framing_start_ = start;
  teller_ = &teller;
  Stretch& own = *stretches_.front();
  uint64_t index = 0;
  bool first = true;
  while (Tell(), Take(own, index)) {
    ReadStretch(own, index);
    // A file that ends within the first stretch is done soonest alone.
    if (first && worker_count_ > 0 && !own.read_short) StartThreads();
    first = false;
    FinishStretch(own);
  }
  JoinThreads();
  Tell();
  return stop_;
}

void StretchConverter::WorkerLoop(Stretch& stretch) {
  uint64_t index = 0;
  while (Take(stretch, index)) {
    ReadStretch(stretch, index);
    FinishStretch(stretch);
  }
}

bool StretchConverter::Take(Stretch& stretch, uint64_t& index) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The stretch written next holds a room already: the wait ends.
  Await(lock, stretch, Wait::kRoom, 0,
        [&] { return stopped_ || abandoned_ || !free_.empty(); });
  if (stopped_ || abandoned_) return false;
  stretch.output = free_.back();
  free_.pop_back();
  index = next_++;
  return true;
}

void StretchConverter::Tell() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unknown_.empty()) return;
    // Told with the lock released; both strings keep their room.
    std::swap(unknown_, telling_);
  }
  room_.notify_all();
  for (char type : telling_) teller_->Tell(static_cast<unsigned char>(type));
  telling_.clear();
}

template <typename Done>
void StretchConverter::Await(std::unique_lock<std::mutex>& lock,
                             Stretch& stretch, Wait what, uint64_t awaited,
                             Done done) {
  // The caller tells the unknown types while it waits, so that a framer
  // waiting for room never waits on it.
  bool caller = &stretch == stretches_.front().get();
  while (!done()) {
    if (caller && !unknown_.empty()) {
      lock.unlock();
      Tell();
      lock.lock();
      continue;
    }
    stretch.waiting = what;
    stretch.awaited = awaited;
    stretch.wake.wait(lock);
    // Woken (or not, spuriously): the test above tells which.
    stretch.waiting = Wait::kNone;
  }
}

std::condition_variable* StretchConverter::Claim(Wait what, uint64_t awaited) {
  // A thread claimed is no longer listed as waiting, so that the next
  // event of the kind wakes another: each room freed wakes a thread of
  // its own. One woken finds, under the lock, whether it can go on.
  for (const auto& stretch : stretches_) {
    if (stretch->waiting == what &&
        (what == Wait::kRoom || stretch->awaited == awaited)) {
      stretch->waiting = Wait::kNone;
      return &stretch->wake;
    }
  }
  return nullptr;
}

std::condition_variable* StretchConverter::ClaimCaller() {
  Stretch& caller = *stretches_.front();
  if (caller.waiting == Wait::kNone) return nullptr;
  caller.waiting = Wait::kNone;
  return &caller.wake;
}

void StretchConverter::WakeAll() {
  // Rare (the framing's end, an abandoned run): whoever waits sees it.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stretch : stretches_) {
    stretch->waiting = Wait::kNone;
    stretch->wake.notify_all();
  }
  room_.notify_all();
}

bool StretchConverter::ReadOn(Stretch& stretch, size_t size) const {
  if (stretch.used >= size) return true;
  if (stretch.read_short || size > stretch.capacity) return false;
  size_t want =
      std::min(std::max(size, stretch.used + BatchTuning::kReadOnBytes),
               stretch.capacity) -
      stretch.used;
  size_t got = reader_.Read(stretch.begin + static_cast<int64_t>(stretch.used),
                            stretch.data.get() + stretch.used, want);
  got = std::min(got, want);
  stretch.used += got;
  std::memset(stretch.data.get() + stretch.used, 0, kStretchSlack);
  if (got < want) stretch.read_short = true;
  return stretch.used >= size;
}

StretchConverter::Step StretchConverter::StepAt(Stretch& stretch, size_t at,
                                                size_t& length) const {
  if (!ReadOn(stretch, at + kRecordFrameLength)) return Step::kNotWhole;
  length = RecordLength(stretch.data.get() + at);
  if (!ReadOn(stretch, at + length)) return Step::kNotWhole;
  int type = static_cast<unsigned char>(stretch.data[at]);
  if (IsConvertibleType(type)) return Step::kEntry;
  return type == kEndRecordType ? Step::kEnd : Step::kUnknown;
}

void StretchConverter::ReadStretch(Stretch& stretch, uint64_t index) {
  stretch.index = index;
  stretch.begin = base_ + static_cast<int64_t>(index * stretch_bytes_);
  stretch.used = 0;
  stretch.read_short = false;
  stretch.ahead = false;
  // With a little more, so that the record cut by its end mostly comes too.
  ReadOn(stretch, stretch_bytes_ + BatchTuning::kReadOnBytes);
}

bool StretchConverter::Frame(Stretch& stretch, size_t first, Stop& stop,
                             int64_t& next) const {
  stretch.first = first;
  stretch.chunk_ends.clear();
  stretch.unknown.clear();
  const char* data = stretch.data.get();
  size_t bound = 0;
  size_t at = first;
  size_t end_length = 0;
  bool stopped = false;
  while (at < stretch_bytes_) {
    // Most records are entries to convert that came whole with the
    // stretch: these few steps are all that the framing costs them, with
    // the counts kept out of memory. The loop below takes the others.
    size_t taken = 0;
    while (at < stretch_bytes_ &&
           TakesEntryWithin(data + at, data + stretch.used, chunk_bound_, taken,
                            bound)) {
      at += taken;
    }
    if (at >= stretch_bytes_) break;
    size_t length = 0;
    Step step = StepAt(stretch, at, length);
    if (step == Step::kNotWhole) {
      stopped = true;
      break;
    }
    if (step == Step::kEntry) {
      size_t record_bound = EncodedBound(length);
      if (bound + record_bound > chunk_bound_) {
        stretch.chunk_ends.push_back(at);
        bound = 0;
      }
      bound += record_bound;
    } else if (step == Step::kEnd) {
      stop.reached_end = true;
      end_length = length;
      stopped = true;
      break;
    } else {
      stretch.unknown.push_back(data[at]);
    }
    at += length;
  }
  if (at > first) stretch.chunk_ends.push_back(at);
  next = stretch.begin + static_cast<int64_t>(at);
  stop.position = next + static_cast<int64_t>(end_length);
  return stopped;
}

size_t StretchConverter::GuessFirst(const Stretch& stretch) const {
  // A record cut by the stretch's start may hold bytes that look like
  // entries: a wrong guess costs a second walk, never a wrong byte.
  const char* data = stretch.data.get();
  size_t offsets = std::min(stretch.used, BatchTuning::kGuessBytes);
  for (size_t offset = 0; offset < offsets; ++offset) {
    size_t at = offset;
    int entries = 0;
    while (entries < BatchTuning::kGuessRecords &&
           stretch.used - at >= kRecordFrameLength &&
           IsConvertibleType(static_cast<unsigned char>(data[at]))) {
      at += RecordLength(data + at);
      ++entries;
      if (at > stretch.used) break;
    }
    if (entries == BatchTuning::kGuessRecords && at <= stretch.used) {
      return offset;
    }
  }
  return kNoGuess;
}

bool StretchConverter::FrameAndConvert(Stretch& stretch, size_t first,
                                       Stop& stop, int64_t& next,
                                       bool& stops) const {
  stretch.first = first;
  stretch.chunk_ends.clear();
  stretch.unknown.clear();
  const char* data = stretch.data.get();
  // The room's first bytes are kept for the mending of a wrong guess.
  char* const begin = stretch.output + BatchTuning::kAheadRoom;
  char* out = begin;
  size_t bound = 0;
  size_t at = first;
  size_t end_length = 0;
  bool stopped = false;
  bool fits = true;
  stretch.tracked = 0;
  size_t length = 0;
  while (stretch.tracked < stretch.tracked_at.size() && at < stretch_bytes_) {
    size_t before = bound;
    if (!TakesEntryWithin(data + at,
                          data + std::min(stretch.used, stretch_bytes_),
                          chunk_bound_, length, bound)) {
      break;
    }
    size_t k = stretch.tracked++;
    stretch.tracked_at[k] = at;
    stretch.tracked_out[k] = static_cast<size_t>(out - begin);
    stretch.tracked_bound[k] = before;
    out = EncodeEntry(data + at, length, data + stretch.used + kStretchSlack,
                      out);
    at += length;
  }
  while (at < stretch_bytes_) {
    // The records that begin in the stretch and came whole with it, in one
    // pass; the loop below takes the others, as Frame does.
    size_t whole_end = std::min(stretch.used, stretch_bytes_);
    EncodedRun run = EncodeEntriesWithin(data + at, data + whole_end,
                                         data + stretch.used + kStretchSlack,
                                         bound, chunk_bound_, out);
    at = static_cast<size_t>(run.stop - data);
    out = run.out;
    bound = run.bound;
    if (at >= stretch_bytes_) break;
    Step step = StepAt(stretch, at, length);
    if (step == Step::kNotWhole) {
      stopped = true;
      break;
    }
    if (step == Step::kEntry) {
      size_t record_bound = EncodedBound(length);
      if (bound + record_bound > chunk_bound_) {
        fits = false;
        break;
      }
      bound += record_bound;
      out = EncodeEntry(data + at, length, data + stretch.used + kStretchSlack,
                        out);
    } else if (step == Step::kEnd) {
      stop.reached_end = true;
      end_length = length;
      stopped = true;
      break;
    } else {
      stretch.unknown.push_back(data[at]);
    }
    at += length;
  }
  stretch.ahead = true;
  stretch.ahead_first = first;
  stretch.ahead_end = at;
  stretch.ahead_start = BatchTuning::kAheadRoom;
  stretch.ahead_size = static_cast<size_t>(out - begin);
  stretch.ahead_bound = bound;
  if (!fits) return false;
  if (at > first) stretch.chunk_ends.push_back(at);
  next = stretch.begin + static_cast<int64_t>(at);
  stop.position = next + static_cast<int64_t>(end_length);
  stops = stopped;
  return true;
}

bool StretchConverter::Realign(Stretch& stretch, size_t first) const {
  const char* data = stretch.data.get();
  char* room = stretch.output;
  size_t at = first;
  size_t bound = 0;
  char* out = room;
  std::array<char, BatchTuning::kRealignRecords> unknown{};
  size_t unknowns = 0;
  size_t k = 0;
  for (int records = 0; records < BatchTuning::kRealignRecords; ++records) {
    while (k < stretch.tracked && stretch.tracked_at[k] < at) ++k;
    if (k == stretch.tracked || at >= stretch_bytes_) return false;
    if (stretch.tracked_at[k] == at) {
      // Met: the output converted ahead stands from entry k on.
      size_t ahead_bound =
          stretch.ahead_bound - stretch.tracked_bound[k] + bound;
      if (ahead_bound > chunk_bound_) return false;
      auto front = static_cast<size_t>(out - room);
      size_t start = BatchTuning::kAheadRoom + stretch.tracked_out[k] - front;
      std::memmove(room + start, room, front);
      stretch.ahead_size = stretch.ahead_start + stretch.ahead_size - start;
      stretch.ahead_start = start;
      stretch.ahead_bound = ahead_bound;
      stretch.ahead_first = first;
      stretch.first = first;
      stretch.unknown.insert(0, unknown.data(), unknowns);
      return true;
    }
    size_t length = 0;
    Step step = StepAt(stretch, at, length);
    if (step == Step::kNotWhole || step == Step::kEnd) return false;
    if (step == Step::kEntry) {
      // Converted at the room's start, clear of the output that stands.
      bound += EncodedBound(length);
      if (bound > BatchTuning::kAheadRoom) return false;
      out = EncodeEntry(data + at, length, data + stretch.used + kStretchSlack,
                        out);
    } else {
      unknown[unknowns++] = data[at];
    }
    at += length;
  }
  return false;
}

void StretchConverter::FinishStretch(Stretch& stretch) {
  size_t guess = kNoGuess;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (framing_ == stretch.index) {
      guess = static_cast<size_t>(framing_start_ - stretch.begin);
    }
  }
  // Converted before its framing is known, from where it most likely
  // begins: the framing, handed over once the stretch before is converted,
  // then only confirms it. After a failed write nothing is converted, and
  // where guesses keep going wrong the stretches wait for their framing.
  bool guessing = unmended_.load(std::memory_order_relaxed) *
                      BatchTuning::kGuessesPerMiss <=
                  stretch.index;
  if (guess == kNoGuess && guessing) guess = GuessFirst(stretch);
  bool converted = false;
  Stop stop;
  int64_t next = 0;
  bool stops = false;
  if (guess != kNoGuess && !write_failed_.load(std::memory_order_relaxed)) {
    converted = FrameAndConvert(stretch, guess, stop, next, stops);
  }
  size_t first = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Await(lock, stretch, Wait::kFraming, stretch.index,
          [&] { return stopped_ || abandoned_ || framing_ == stretch.index; });
    // The records ended in a stretch before it, or the run was abandoned.
    if (stopped_ || abandoned_) {
      free_.push_back(stretch.output);
      return;
    }
    first = static_cast<size_t>(framing_start_ - stretch.begin);
  }
  if (!converted || (first != guess && !Realign(stretch, first))) {
    if (guess != kNoGuess && first != guess) {
      unmended_.fetch_add(1, std::memory_order_relaxed);
    }
    stop = Stop{};
    stops = Frame(stretch, first, stop, next);
  }
  std::condition_variable* framer = nullptr;
  std::condition_variable* caller = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stretch.unknown.empty()) {
      while (!abandoned_ && !unknown_.empty() &&
             unknown_.size() + stretch.unknown.size() > unknown_.capacity()) {
        if (&stretch == stretches_.front().get()) {
          lock.unlock();
          Tell();
          lock.lock();
        } else {
          room_.wait(lock);
        }
      }
      if (abandoned_) return;
      unknown_.append(stretch.unknown);
    }
    if (stops) {
      stopped_ = true;
      stop_ = stop;
    } else {
      framing_start_ = next;
      ++framing_;
      framer = Claim(Wait::kFraming, framing_);
    }
    // The caller tells them, whatever it waits for.
    if (!stretch.unknown.empty()) caller = ClaimCaller();
  }
  if (stops) WakeAll();
  if (framer != nullptr) framer->notify_one();
  if (caller != nullptr) caller->notify_one();
  ConvertAndWrite(stretch);
}

void StretchConverter::ConvertAndWrite(Stretch& stretch) {
  const char* data = stretch.data.get();
  const char* readable_end = data + stretch.used + kStretchSlack;
  char* output = stretch.output;
  bool my_turn = false;
  size_t from = stretch.first;
  size_t chunks = stretch.chunk_ends.size();
  // A stretch that no record begins in has nothing to write, but passes
  // the turn on all the same.
  for (size_t i = 0; i < chunks || (i == 0 && chunks == 0); ++i) {
    // After a failed write the output is of no use: nothing is converted.
    const char* bytes = output;
    size_t size = 0;
    if (i == 0 && chunks > 0 && stretch.ahead && stretch.ahead_first == from &&
        stretch.ahead_end == stretch.chunk_ends[0]) {
      bytes = output + stretch.ahead_start;
      size = stretch.ahead_size;
      from = stretch.chunk_ends[0];
    } else if (i < chunks && !write_failed_.load(std::memory_order_relaxed)) {
      size_t to = stretch.chunk_ends[i];
      char* end = EncodeRecords(data + from, data + to, readable_end, output);
      size = static_cast<size_t>(end - output);
      from = to;
    }
    if (!my_turn) {
      // Written by this thread, from the cache the output was made in.
      std::unique_lock<std::mutex> lock(mutex_);
      Await(lock, stretch, Wait::kTurn, stretch.index,
            [&] { return abandoned_ || writing_ == stretch.index; });
      if (abandoned_) return;
      my_turn = true;
    }
    // The turn passed under the lock: the two results are this thread's.
    WriteOutput(bytes, size);
  }
  PassTurn(output);
}

void StretchConverter::WriteOutput(const char* bytes, size_t size) {
  writer_.Write(bytes, size);
  if (writer_.WriteError() != 0) {
    write_failed_.store(true, std::memory_order_relaxed);
  }
}

void StretchConverter::PassTurn(char* done) {
  std::unique_lock<std::mutex> lock(mutex_);
  free_.push_back(done);
  std::condition_variable* taker = Claim(Wait::kRoom, 0);
  ++writing_;
  std::condition_variable* writer = Claim(Wait::kTurn, writing_);
  lock.unlock();
  if (taker != nullptr) taker->notify_one();
  if (writer != nullptr) writer->notify_one();
}

}  // namespace zorvane
