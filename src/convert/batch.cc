#include "convert/batch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "services/byte_buffer.h"

namespace zorvane {

unsigned BatchTuning::WorkersFor(unsigned usable_cpus) {
  return usable_cpus <= 1 ? 0 : std::min(usable_cpus - 1, kMaxWorkers);
}

size_t BatchTuning::BatchBytesFor(unsigned workers) {
  return workers == 0 ? kBatchBytesAlone : kBatchBytesShared;
}

size_t BatchTuning::SliceBytesFor(size_t batch_bytes, unsigned workers) {
  if (workers == 0) return SIZE_MAX;
  return std::clamp<size_t>(batch_bytes / 4, 1, kSliceBytes);
}

size_t BatchTuning::OutputCapFor(size_t batch_bytes) {
  return batch_bytes / 4 * kOutputPerInput;
}

void EntryBatch::Restart(const EntryBatch* from, size_t slice_bytes) {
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
  slice_bytes_ = std::max<size_t>(slice_bytes, 1);
  slice_begin_ = 0;
  slice_bound_ = 0;
  bound_ = 0;
  slices_.clear();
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

void EntryBatch::CutSlice() {
  slices_.push_back({slice_begin_, framed_, slice_bound_, 0});
  slice_begin_ = framed_;
  slice_bound_ = bound_;
}

void EntryBatch::Seal(size_t output_room) {
  if (framed_ > slice_begin_) CutSlice();
  if (output_capacity_ < bound_) {
    output_capacity_ = std::max(bound_, output_room);
    output_ = NewByteBuffer(output_capacity_);
  }
}

void EntryBatch::ConvertSlice(size_t i) {
  Slice& slice = slices_[i];
  char* out = output_.get() + slice.out_begin;
  char* end = EncodeRecords(data_.get() + slice.begin, data_.get() + slice.end,
                            data_.get() + used_ + kReadSlack, out);
  slice.out_size = static_cast<size_t>(end - out);
}

BatchConverter::BatchConverter(unsigned workers) : worker_count_(workers) {}

BatchConverter::~BatchConverter() { StopThreads(); }

void BatchConverter::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : threads_) worker.join();
  threads_.clear();
  stopping_ = false;
}

bool BatchConverter::StartThreads() {
  try {
    for (unsigned i = 0; i < worker_count_; ++i) {
      threads_.emplace_back([this] { WorkerLoop(); });
    }
    return true;
  } catch (const std::system_error&) {
    // The system gives no more threads (a process limit, no memory for a
    // stack): the batches are converted on the caller's thread instead.
    StopThreads();
    worker_count_ = 0;
    return false;
  }
}

size_t BatchConverter::TakeSlices(EntryBatch& batch, size_t count) {
  size_t taken = 0;
  for (size_t i = next_slice_.fetch_add(1, std::memory_order_relaxed);
       i < count; i = next_slice_.fetch_add(1, std::memory_order_relaxed)) {
    batch.ConvertSlice(i);
    ++taken;
  }
  return taken;
}

void BatchConverter::WorkerLoop() {
  uint64_t seen = 0;
  for (;;) {
    EntryBatch* batch = nullptr;
    size_t count = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      // A worker that wakes only once every slice is done stays out: the
      // caller may be about to hand over the next batch.
      if (slices_done_ == slice_count_) continue;
      batch = batch_;
      count = slice_count_;
      ++active_;
    }
    size_t taken = TakeSlices(*batch, count);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slices_done_ += taken;
      --active_;
      last = active_ == 0 && slices_done_ == count;
    }
    if (last) done_.notify_one();
  }
}

void BatchConverter::Start(EntryBatch& batch) {
  own_batch_ = &batch;
  own_count_ = batch.SliceCount();
  shared_ = worker_count_ > 0 && own_count_ > 1;
  if (shared_ && threads_.empty() && !StartThreads()) shared_ = false;
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_ = &batch;
    slice_count_ = own_count_;
    next_slice_.store(0, std::memory_order_relaxed);
    slices_done_ = 0;
    ++generation_;
  }
  wake_.notify_all();
}

void BatchConverter::Finish() {
  if (!shared_) {
    for (size_t i = 0; i < own_count_; ++i) own_batch_->ConvertSlice(i);
    return;
  }
  size_t taken = TakeSlices(*own_batch_, own_count_);
  std::unique_lock<std::mutex> lock(mutex_);
  slices_done_ += taken;
  done_.wait(lock, [&] { return active_ == 0 && slices_done_ == own_count_; });
}

}  // namespace zorvane
