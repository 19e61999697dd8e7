#include "convert/batch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace zorvane {

namespace {

// A batch smaller than this is converted on the caller's thread: waking
// workers would cost more than it saves.
constexpr size_t kMinEntriesToShare = 4096;

}  // namespace

char* EntryBatch::Reserve(size_t size) {
  if (capacity_ - used_ < size) {
    size_t capacity = std::max({2 * capacity_, used_ + size, size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) std::memcpy(data.get(), data_.get(), used_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  return data_.get() + used_;
}

BatchEncoder::BatchEncoder(unsigned workers)
    : workers_count_(workers), outputs_(std::max(workers, 1u)) {
  buffers_.resize(outputs_.size());
}

BatchEncoder::~BatchEncoder() { StopThreads(); }

void BatchEncoder::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  stopping_ = false;
}

bool BatchEncoder::StartThreads() {
  try {
    for (size_t slice = 0; slice < workers_count_; ++slice) {
      workers_.emplace_back([this, slice] { Work(slice); });
    }
    return true;
  } catch (const std::system_error&) {
    // The system gives no more threads (a process limit, no memory for a
    // stack): the batches are converted on the caller's thread instead.
    StopThreads();
    workers_count_ = 0;
    return false;
  }
}

void BatchEncoder::Encode(size_t slice) {
  // Slice boundaries depend only on the batch and the slice count, so the
  // pieces joined in order are the records in order.
  size_t slices = std::max<size_t>(slices_, 1);
  size_t count = batch_->Count();
  size_t begin = count * slice / slices;
  size_t end = count * (slice + 1) / slices;
  // The pieces' string objects share cache lines; a worker appending to its
  // own in place would keep taking those lines from the others. It works on
  // a local one and puts it back once.
  std::string out = std::move(outputs_[slice]);
  out.clear();
  if (buffers_[slice] == nullptr) {
    buffers_[slice] = std::make_unique<EntryBuffers>();
  }
  EntryBuffers& buffers = *buffers_[slice];
  for (size_t i = begin; i < end; ++i) {
    out.append(ConvertEntry(batch_->Entry(i), buffers));
  }
  outputs_[slice] = std::move(out);
}

void BatchEncoder::Work(size_t slice) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    bool out_of_memory = false;
    try {
      Encode(slice);
    } catch (const std::bad_alloc&) {
      // Handed to the caller's thread, which ends the run.
      out_of_memory = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out_of_memory_ = out_of_memory_ || out_of_memory;
      --busy_;
    }
    done_.notify_one();
  }
}

void BatchEncoder::Start(const EntryBatch& batch) {
  batch_ = &batch;
  if (workers_count_ == 0 || batch.Count() < kMinEntriesToShare) {
    slices_ = 0;
    return;
  }
  if (workers_.empty() && !StartThreads()) {
    slices_ = 0;
    return;
  }
  slices_ = workers_count_;
  // Room for each piece is made here, so that the workers never allocate:
  // an allocating thread gets a heap of its own, which costs memory.
  size_t room = 2 * batch.Bytes() / slices_ + 4096;
  for (std::string& piece : outputs_) piece.reserve(room);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = slices_;
    ++generation_;
  }
  wake_.notify_all();
}

void BatchEncoder::Finish(std::vector<std::string>& pieces) {
  if (slices_ == 0) {
    Encode(0);
    for (size_t slice = 1; slice < outputs_.size(); ++slice) {
      outputs_[slice].clear();
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    if (std::exchange(out_of_memory_, false)) throw std::bad_alloc();
  }
  pieces.resize(outputs_.size());
  pieces.swap(outputs_);
}

}  // namespace zorvane
