// Converts many ABK entries at once, on worker threads and on the caller's
// own. The conversion is a pure function of each record, so batches split
// into slices across threads give the very bytes that converting the
// entries one by one, in order, gives. The caller frames the records; the
// threads share the copying of the input blocks (through a
// PositionalReader) and write the output they made (through a
// PositionalWriter).
#ifndef ZORVANE_CONVERT_BATCH_H_
#define ZORVANE_CONVERT_BATCH_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/encode.h"
#include "services/services.h"

namespace zorvane {

// How the work is shared out; every such choice is made here.
//
// On one processor there are no threads at all: the caller reads a batch,
// converts it and writes it, in batches small enough to stay in the
// processor's own cache. With more processors, the caller fills batches
// (its blocks read in pieces by whichever threads are free) while workers
// convert and write those filled before; several batches are in flight,
// each small enough that a read into it finds few of its bytes in other
// processors' caches, and each cut into slices that the workers, and the
// caller while it waits for a batch to reuse, take one at a time.
struct BatchTuning {
  // Input bytes per batch, by the number of workers.
  static constexpr size_t kBatchBytesAlone = size_t{1} << 18;
  static constexpr size_t kBatchBytesShared = size_t{1} << 19;
  // Input bytes per piece of a read shared among threads.
  static constexpr size_t kReadPieceBytes = size_t{1} << 16;
  // Input bytes per slice: the output of one is written in one call.
  static constexpr size_t kSliceBytes = size_t{1} << 17;
  // Batches a run reads into in turn: while the caller reads one, the
  // others are converted and written.
  static constexpr size_t kBatchesInFlight = 4;
  // A batch stops taking entries once their output could exceed this many
  // times its input bytes: what bounds the memory of inputs whose entries
  // are tiny or whose texts are all line breaks. Typical entries stay far
  // below it.
  static constexpr size_t kOutputPerInput = 9;  // in quarters
  // More measured no faster, and each costs processor time of its own:
  // the threads share the machine's caches and memory.
  static constexpr unsigned kMaxWorkers = 3;
  // Input bytes per stretch: with workers, each thread reads, frames,
  // converts and writes one stretch at a time, so that its bytes stay in
  // that one processor's cache.
  static constexpr size_t kStretchBytes = size_t{1} << 18;
  // Bytes read past what framing needs at once, when a record runs on
  // past what was read: the rest of it comes in one call, mostly.
  static constexpr size_t kReadOnBytes = size_t{1} << 12;

  // Workers for `usable_cpus` processors: one fewer than there are, for the
  // caller's thread, and none on one.
  static unsigned WorkersFor(unsigned usable_cpus);
  static size_t BatchBytesFor(unsigned workers);
  // One slice when the caller converts alone; otherwise at least four.
  static size_t SliceBytesFor(size_t batch_bytes, unsigned workers);
  static size_t OutputCapFor(size_t batch_bytes);
  static size_t StretchBytesFor(size_t batch_bytes);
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

// Converts the batches it is given and writes their output through a
// PositionalWriter, batch after batch and slice after slice, exactly as if
// one thread converted and wrote the entries one by one: a slice's output
// is written once every slice before it is written: by the thread that
// converted it, or by the one writing when it was done, so the file never
// holds bytes beyond a gap. After a failed write nothing more is written,
// nor converted.
//
// Threads: Start, Wait, WaitAll, Read and the results are called on the
// one thread that owns the converter (the caller's). Workers read pieces of
// the caller's read, convert slices and call the writer; the caller does
// the same while it waits for its read or for a batch. A batch handed to
// Start is read by every thread, and its output written by the ones
// converting it, until Wait returns for it; it outlives the converter,
// whose destructor stops threads that may still be using it. The reader
// and writer given outlive the calls that use them.
class BatchConverter {
 public:
  // Converts with `workers` threads of its own besides the caller's; 0
  // converts and writes on the caller's thread alone, in Start. Threads
  // start at the first batch of more than one slice. Threads that cannot be
  // started are no failure: the batches are then converted on the caller's
  // thread.
  BatchConverter(unsigned workers, const PositionalWriter& writer);
  ~BatchConverter();
  BatchConverter(const BatchConverter&) = delete;
  BatchConverter& operator=(const BatchConverter&) = delete;

  // Queues sealed `batch` behind the batches queued before it. With no
  // worker running, converts and writes it at once. At most kMaxQueued
  // batches wait at a time: Start waits for the oldest beyond that.
  void Start(EntryBatch& batch);
  // Returns once `batch` (when queued) and every batch queued before it are
  // converted and written; meanwhile converts its slices that no worker has
  // taken. The batch is then the caller's again.
  void Wait(const EntryBatch& batch);
  // As Wait, for every batch queued.
  void WaitAll();
  // False while no worker runs: Start has then converted and written the
  // batch by the time it returns.
  bool Shares() const { return !threads_.empty(); }

  // Reads `size` bytes at the 1-based `position` through `reader` into
  // `data` and returns how many were delivered, as reader.Read would, with
  // the copying shared in pieces among the caller and the workers that are
  // free; workers take pieces before slices. `data` must be no queued
  // batch's bytes; it is the caller's again on return.
  size_t Read(const PositionalReader& reader, int64_t position, char* data,
              size_t size);

  // After WaitAll: the output bytes written from the writer's offset 0, in
  // order and without a gap, and the code of the write that failed, 0 when
  // none did.
  int64_t BytesWritten() const { return bytes_written_; }
  int WriteError() const { return write_error_; }
  // Before the first Start: the writer's first `bytes_written` bytes are
  // written already, and `write_error` (0 for none) stopped the writing.
  void ContinueAfter(int64_t bytes_written, int write_error) {
    bytes_written_ = bytes_written;
    write_error_ = write_error;
  }

  static constexpr size_t kMaxQueued = BatchTuning::kBatchesInFlight;

 private:
  struct Queued {
    EntryBatch* batch = nullptr;
    size_t count = 0;
    size_t taken = 0;             // slices handed to a thread
    size_t written = 0;           // slices whose output is written, in order
    std::vector<char> converted;  // by slice
  };

  // The read the caller shares out; no pieces when there is none.
  struct SharedRead {
    const PositionalReader* reader = nullptr;
    int64_t position = 0;
    char* data = nullptr;
    size_t size = 0;
    size_t pieces = 0;
    size_t taken = 0;
    size_t done = 0;
    std::vector<size_t> got;  // bytes delivered, by piece
  };

  void WorkerLoop();
  // Takes the next piece of the shared read and reads it with `lock`
  // released. `lock` holds mutex_.
  void ReadOne(std::unique_lock<std::mutex>& lock);
  // The oldest batch queued before queue position `end` with a slice to
  // take, or null.
  Queued* Untaken(uint64_t end);
  // Takes slice `entry.taken`, converts it with `lock` released, then
  // writes the output that is due. `lock` holds mutex_.
  void ConvertOne(std::unique_lock<std::mutex>& lock, Queued& entry);
  // Writes, in order, every converted slice whose predecessors are
  // written, unless another thread is doing so; drops batches wholly
  // written from the queue.
  void WriteDue(std::unique_lock<std::mutex>& lock);
  // False when the threads could not be had; none runs then.
  bool StartThreads();
  void StopThreads();

  unsigned worker_count_;
  const PositionalWriter writer_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;                   // guards everything below
  std::condition_variable wake_;       // workers: a slice to take, or stop
  std::condition_variable done_;       // the caller: a batch was written
  std::condition_variable read_done_;  // the caller: the pieces are read
  SharedRead read_;
  std::array<Queued, kMaxQueued> queue_;
  uint64_t head_ = 0;  // queue_[head_ % kMaxQueued] is the oldest
  uint64_t tail_ = 0;
  // Held by the thread writing; it alone changes the two results, the
  // others read them under mutex_.
  bool writing_ = false;
  int64_t bytes_written_ = 0;
  int write_error_ = 0;
  bool stopping_ = false;
};

// Reads, frames, converts and writes the records of an input on several
// threads, each of which owns a stretch of the input end to end: it reads
// the stretch's bytes, frames the records that begin in it, converts them
// and writes their output, so that the bytes stay in that one processor's
// cache. Stretch k holds the records that begin in its fixed range of
// kStretchBytes; its reading starts at once, its framing once stretch k-1
// has framed its own and handed over where the first record of stretch k
// begins, and its writing once stretch k-1 is written: the output is what
// converting the entries one by one gives, and the file never holds bytes
// beyond a gap. A record cut by a stretch's end belongs to the stretch it
// begins in, whose owner reads on to its end, however long it is.
//
// After a failed write nothing more is written, nor converted; framing
// goes on, so that every later entry of an unknown type is told.
//
// Threads: Run and the results are called on the one thread that owns the
// converter (the caller's), which owns stretches too and tells the
// unknown entries. The reader and writer given outlive the converter.
class StretchConverter {
 public:
  // Told, on the caller's thread and in file order, of each record of a
  // type that is neither an entry to convert nor the end record.
  class UnknownTeller {
   public:
    virtual void Tell(int type) = 0;

   protected:
    ~UnknownTeller() = default;
  };

  // Where the framing stopped.
  struct Stop {
    // True at the end record; false at a record that was not read whole,
    // where the file ended or a read failed, which is not told apart here.
    bool reached_end = false;
    // 1-based: the position after the end record, or the start of the
    // record not read whole. The records before it are written (as far as
    // the writing went).
    int64_t position = 0;
  };

  // Converts with `workers` threads of its own besides the caller's, which
  // start once the first stretch is read whole; threads that cannot be
  // started are no failure: the caller's thread then does the work.
  // `stretch_bytes` 0 leaves the stretches to BatchTuning.
  StretchConverter(unsigned workers, const PositionalReader& reader,
                   const PositionalWriter& writer, size_t stretch_bytes);
  ~StretchConverter();
  StretchConverter(const StretchConverter&) = delete;
  StretchConverter& operator=(const StretchConverter&) = delete;

  // Reads the records from the 1-based `start` up to the end record or the
  // first record that is not read whole, converts and writes them; returns
  // once every thread is done. Call once.
  Stop Run(int64_t start, UnknownTeller& teller);

  // After Run: the output bytes written from the writer's offset 0, in
  // order and without a gap, and the code of the write that failed, 0 when
  // none did.
  int64_t BytesWritten() const { return bytes_written_; }
  int WriteError() const { return write_error_; }

 private:
  struct Stretch;

  void WorkerLoop(Stretch& stretch);
  // Takes the next stretch into `index`; false once the framing stopped.
  bool Take(uint64_t& index);
  // Reads stretch `index` into `stretch`.
  void ReadStretch(Stretch& stretch, uint64_t index);
  // Frames, converts and writes the stretch read last.
  void FinishStretch(Stretch& stretch);
  // Makes `stretch` hold at least `size` bytes from its start, reading on;
  // false when the file does not give them.
  bool ReadOn(Stretch& stretch, size_t size) const;
  // Frames the records that begin in `stretch`, from `first`, into chunks
  // whose output fits the room. True when the framing stops there (`stop`
  // tells where); else `next` is where the next stretch's first record
  // begins.
  bool Frame(Stretch& stretch, size_t first, Stop& stop, int64_t& next) const;
  void ConvertAndWrite(Stretch& stretch);
  void Tell(UnknownTeller& teller);
  void StartThreads();
  void JoinThreads();

  const unsigned worker_count_;
  const PositionalReader reader_;
  const PositionalWriter writer_;
  const size_t stretch_bytes_;
  const size_t chunk_bound_;  // output room: a chunk's entries fit in it
  int64_t base_ = 0;          // 1-based position where stretch 0 begins
  std::vector<std::unique_ptr<Stretch>> stretches_;  // the caller's first
  std::vector<std::thread> threads_;

  std::mutex mutex_;                 // guards everything below
  std::condition_variable framed_;   // a stretch was framed, or framing ended
  std::condition_variable written_;  // a stretch was written
  uint64_t next_ = 0;                // the next stretch to take
  uint64_t framing_ = 0;             // the stretch that may frame now
  int64_t framing_start_ = 0;        // where its first record begins
  bool stopped_ = false;             // framing ended: stop_ tells where
  Stop stop_;
  uint64_t writing_ = 0;  // the stretch that may write now
  std::string unknown_;   // types framed, not yet told
  // Changed only by the thread whose turn it is to write (the turn passes
  // under mutex_); write_failed_ lets the others skip converting.
  int64_t bytes_written_ = 0;
  int write_error_ = 0;
  std::atomic<bool> write_failed_{false};
};

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_BATCH_H_
