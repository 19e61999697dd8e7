// Converts many ABK entries at once, on worker threads. The conversion is a
// pure function of each record, so batches split across threads give the
// very bytes that converting the entries one by one, in order, gives. No
// system call is made here: reading and writing stay with the caller.
#ifndef ZORVANE_CONVERT_BATCH_H_
#define ZORVANE_CONVERT_BATCH_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/entry.h"

namespace zorvane {

// Whole ABK entry records of types 1 to 6, with the bytes around them: a
// batch is a stretch of the input read in one go, and the entries are the
// records in it that are to be converted.
class EntryBatch {
 public:
  EntryBatch() = default;

  // Space for `size` more bytes at the end of the batch, valid until the
  // next Reserve(); the bytes join the batch when Grow() follows.
  char* Reserve(size_t size);
  void Grow(size_t size) { used_ += size; }
  // Marks the `length` bytes from offset `begin` as an entry to convert.
  void AddEntry(size_t begin, size_t length) {
    begins_.push_back(static_cast<uint32_t>(begin));
    lengths_.push_back(static_cast<uint32_t>(length));
  }
  void Clear() {
    used_ = 0;
    begins_.clear();
    lengths_.clear();
  }

  size_t Bytes() const { return used_; }
  size_t Count() const { return begins_.size(); }
  std::string_view Entry(size_t i) const {
    return {data_.get() + begins_[i], lengths_[i]};
  }

 private:
  // Grown on demand and never initialised: a small file costs little.
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<uint32_t> begins_;
  std::vector<uint32_t> lengths_;
};

class BatchEncoder {
 public:
  // Converts on `workers` threads of its own, so that the caller can read
  // the next batch meanwhile; 0 converts on the caller's thread, in
  // Finish(). Threads start at the first batch large enough to share.
  explicit BatchEncoder(unsigned workers);
  ~BatchEncoder();
  BatchEncoder(const BatchEncoder&) = delete;
  BatchEncoder& operator=(const BatchEncoder&) = delete;

  // Starts converting `batch`, which must stay unchanged until Finish().
  void Start(const EntryBatch& batch);
  // Waits for the batch started last and swaps its KESTRIN records, in
  // order and in one or more pieces, into `pieces`. Throws std::bad_alloc
  // when memory ran out on any thread. Threads that cannot be started are
  // no failure: the batches are then converted on the caller's thread.
  void Finish(std::vector<std::string>& pieces);

 private:
  void Work(size_t slice);
  void Encode(size_t slice);
  // False when the threads could not be had; none runs then.
  bool StartThreads();
  void StopThreads();

  unsigned workers_count_;
  const EntryBatch* batch_ = nullptr;
  size_t slices_ = 0;  // 0: the batch is converted inline, in Finish()
  std::vector<std::string> outputs_;
  std::vector<std::unique_ptr<EntryBuffers>> buffers_;

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
  bool out_of_memory_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_BATCH_H_
