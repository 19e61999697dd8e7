// Converts many ABK entries at once, on worker threads and on the caller's
// own. The conversion is a pure function of each record, so batches split
// into slices across threads give the very bytes that converting the
// entries one by one, in order, gives. No system call is made here: reading
// and writing stay with the caller.
#ifndef ZORVANE_CONVERT_BATCH_H_
#define ZORVANE_CONVERT_BATCH_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/encode.h"

namespace zorvane {

// How the work is shared out; every such choice is made here.
//
// On one processor there are no threads at all: the caller reads a batch,
// converts it and writes it, in batches small enough to stay in the
// processor's own cache. With more processors, the caller reads and writes
// while workers convert the batch before; batches are larger, to make the
// hand-over rare, and are cut into slices that the workers, and the caller
// once it has read the next batch, take one at a time.
struct BatchTuning {
  // Input bytes per batch, by the number of workers.
  static constexpr size_t kBatchBytesAlone = size_t{1} << 18;
  static constexpr size_t kBatchBytesShared = size_t{3} << 19;
  // Input bytes per slice: the output of one is written in one call.
  static constexpr size_t kSliceBytes = size_t{5} << 16;
  // A batch stops taking entries once their output could exceed this many
  // times its input bytes: what bounds the memory of inputs whose entries
  // are tiny or whose texts are all line breaks. Typical entries stay far
  // below it.
  static constexpr size_t kOutputPerInput = 9;  // in quarters
  // Converting outruns one reading and writing thread with a few workers;
  // more would only wait, each wake-up costing time of its own.
  static constexpr unsigned kMaxWorkers = 3;

  // Workers for `usable_cpus` processors: one fewer than there are, for the
  // caller's thread, and none on one.
  static unsigned WorkersFor(unsigned usable_cpus);
  static size_t BatchBytesFor(unsigned workers);
  // One slice when the caller converts alone; otherwise at least four.
  static size_t SliceBytesFor(size_t batch_bytes, unsigned workers);
  static size_t OutputCapFor(size_t batch_bytes);
};

// What a run may choose in place of the tuning above.
struct LoopOptions {
  static constexpr unsigned kWorkersFromSystem = ~0u;
  // Input bytes read and converted per batch; 0 leaves it to BatchTuning.
  size_t batch_bytes = 0;
  // Threads that convert besides the caller's; kWorkersFromSystem takes as
  // many as BatchTuning gives the usable processors. The output is the same
  // either way.
  unsigned workers = kWorkersFromSystem;
};

// A stretch of the input read in one go, framed into whole records and cut
// into slices, with room for the slices' KESTRIN output. The bytes of a
// record cut by the stretch's end stay behind the records and are carried
// to the front of the next batch.
class EntryBatch {
 public:
  EntryBatch() = default;

  // Empties the batch for `slice_bytes` slices, keeping only the bytes that
  // `from` (null, another batch or this one) read but did not take.
  void Restart(const EntryBatch* from, size_t slice_bytes);
  // Space for `size` more bytes at the end, valid until the next Reserve();
  // the bytes join the batch when Grow() follows.
  char* Reserve(size_t size);
  void Grow(size_t size);
  // Forgets the bytes read but not taken.
  void DropTail() { used_ = framed_; }

  const char* Data() const { return data_.get(); }
  // Bytes read in; of them, the whole records taken, from the start.
  size_t Bytes() const { return used_; }
  size_t Framed() const { return framed_; }
  // The output room the entries taken so far may need.
  size_t OutputBound() const { return bound_; }

  // Takes the next record, of `length` bytes at Framed(): an entry to
  // convert, or another record that the conversion passes over.
  void TakeEntry(size_t length) {
    bound_ += EncodedBound(length);
    Take(length);
  }
  void TakeOther(size_t length) { Take(length); }
  // Ends the last slice and makes room for the output, at least
  // `output_room` bytes. Call once, after the last record is taken.
  void Seal(size_t output_room);

  size_t SliceCount() const { return slices_.size(); }
  // Converts slice `i` into its own part of the output. Slices may be
  // converted at once on different threads.
  //
  // Runs on worker threads: reads only the batch's input bytes and slice
  // `i`'s bounds, writes only slice `i`'s part of the output and its
  // out_size, allocates nothing.
  void ConvertSlice(size_t i);
  // The KESTRIN records of slice `i`, once converted.
  std::string_view SliceOutput(size_t i) const {
    return {output_.get() + slices_[i].out_begin, slices_[i].out_size};
  }

 private:
  struct Slice {
    size_t begin = 0;      // input offset of its first record
    size_t end = 0;        // and the end of its last
    size_t out_begin = 0;  // where its output goes
    size_t out_size = 0;   // how much there is, once converted
  };

  // A slice ends once it holds slice_bytes_, unless less than half as much
  // again is left: the last slice takes that rather than stand alone.
  void Take(size_t length) {
    framed_ += length;
    if (framed_ - slice_begin_ >= slice_bytes_ &&
        used_ - framed_ >= slice_bytes_ / 2) {
      CutSlice();
    }
  }
  void CutSlice();

  // The text scan may read up to sixteen bytes at once, past the last byte
  // read: these bytes after it are always there, and zero.
  static constexpr size_t kReadSlack = 16;

  // Grown on demand and never initialised: a small file costs little.
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t framed_ = 0;
  size_t slice_bytes_ = 0;
  size_t slice_begin_ = 0;
  size_t slice_bound_ = 0;  // bound_ when the current slice began
  size_t bound_ = 0;
  std::vector<Slice> slices_;
  std::unique_ptr<char[]> output_;
  size_t output_capacity_ = 0;
};

class BatchConverter {
 public:
  // Converts with `workers` threads of its own besides the caller's; 0
  // converts on the caller's thread alone, in Finish(). Threads start at the
  // first batch of more than one slice. Threads that cannot be started are
  // no failure: the batches are then converted on the caller's thread.
  explicit BatchConverter(unsigned workers);
  ~BatchConverter();
  BatchConverter(const BatchConverter&) = delete;
  BatchConverter& operator=(const BatchConverter&) = delete;

  // Hands the slices of `batch` to the workers. The batch stays unchanged
  // until Finish(), and outlives the converter: the workers keep its address
  // until they are stopped.
  void Start(EntryBatch& batch);
  // Converts the slices that no worker has taken on the caller's thread,
  // then waits for the others. The batch's output is then complete.
  void Finish();

 private:
  void WorkerLoop();
  // Converts slices of the current batch until none is left to take;
  // returns how many it converted.
  size_t TakeSlices(EntryBatch& batch, size_t count);
  // False when the threads could not be had; none runs then.
  bool StartThreads();
  void StopThreads();

  unsigned worker_count_;
  // The current batch, as the caller's thread knows it.
  EntryBatch* own_batch_ = nullptr;
  size_t own_count_ = 0;
  bool shared_ = false;  // it went to the workers
  std::atomic<size_t> next_slice_{0};

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The batch handed to the workers last, as they know it.
  EntryBatch* batch_ = nullptr;
  size_t slice_count_ = 0;
  uint64_t generation_ = 0;
  size_t slices_done_ = 0;  // of the current batch, by all threads
  unsigned active_ = 0;     // workers taking slices of the current batch
  bool stopping_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_BATCH_H_
