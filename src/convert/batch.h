// Converts many ABK entries at once, on one thread or on several. The
// conversion is a pure function of each record, so the output is the very
// bytes that converting the entries one by one, in order, gives. On one
// thread the caller frames the records into a batch (EntryBatch) and a
// BatchConverter converts and writes it; on several, each thread reads,
// frames, converts and writes stretches of its own (StretchConverter).
#ifndef ZORVANE_CONVERT_BATCH_H_
#define ZORVANE_CONVERT_BATCH_H_

#include <algorithm>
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
// converts it and writes it. With more, each thread owns a stretch of the
// input at a time, from its reading to its writing, so that its bytes
// stay in one processor's cache; only the framing (where a stretch's first
// record begins) and the writing (in file order) pass from one stretch to
// the next. A thread whose stretch is converted before its turn to write
// waits for the turn and writes the output itself, from its own cache,
// into which it then converts its next stretch: output left for whoever
// held the turn was copied from another processor's cache, at two to
// three times the write's one-core cost, and the next conversion into its
// room cost up to 1.7 times as much, the room's bytes being in another
// cache too.
// So an all-cores run took 1.30 to 1.37 times the processor time of a
// one-core run (256 MiB, four runs of 9 to 21 rounds), and 0.97 to 1.04
// times this way, with 1 MiB stretches. On 1 GiB (three runs of 11 to 15
// rounds) it took 0.98 to 1.03 times the copy program's time on all
// processors, against 1.14 to 1.15, and 1.12 to 1.20 on two, against
// 1.19 to 1.57.
struct BatchTuning {
  // Input bytes per batch on one processor: half the system calls of
  // 512 KiB batches and a quarter of those of 256 KiB ones, the output's
  // writes cut as for any batch (kWriteAlignment). On a processor with
  // 1 MiB of cache of its own, 1 MiB batches took 0.97 times the time of
  // 256 KiB ones (1 GiB, 11 rounds), though a batch and its output no
  // longer fit that cache; before the writes were cut at multiples, 0.91,
  // and 512 KiB ones 0.93 (256 MiB, 11 rounds). On a processor with half
  // as much cache, 1 MiB batches had measured 1.01 times the time.
  static constexpr size_t kBatchBytesAlone = size_t{1} << 20;
  // Input bytes per stretch. The writes, one per stretch and in file
  // order, are what bounds a run on many processors, and each hand-over of
  // the turn to write costs a thread's wake-up between two writes: 1 MiB
  // stretches took 0.83 and 0.89 times the time of 512 KiB ones (256 MiB,
  // 15 and 13 rounds) and 0.92 times their processor time. Smaller ones
  // measured slower and dearer in processor time; 2 MiB and larger ones
  // slower, some runs several times slower. Reading a stretch in parts as
  // its walk reaches them measured neither faster nor cheaper.
  static constexpr size_t kStretchBytes = size_t{1} << 20;
  // Bytes read past a stretch's range at once: most records cut by its
  // end come whole with the stretch.
  static constexpr size_t kReadOnBytes = size_t{1} << 12;
  // A batch stops taking entries once their output could exceed this many
  // times its input bytes: what bounds the memory of inputs whose entries
  // are tiny or whose texts are all line breaks. Typical entries stay far
  // below it. A stretch's output is converted and written in parts of
  // that room.
  static constexpr size_t kOutputPerInput = 9;  // in quarters
  // Three threads convert as fast as the writes, in file order, take the
  // output. Four measured 0.96 times the time and as much processor time
  // (1 GiB, 11 rounds), for a room and a stretch more of memory. Before
  // the threads wrote their own outputs, four measured dearer and slower,
  // and two a seventh cheaper in processor time but 1.14 to 1.23 times
  // the time on all processors.
  static constexpr unsigned kMaxWorkers = 2;
  // A stretch whose first record is not known yet is converted from where
  // it most likely begins, the first of its first kGuessBytes offsets that
  // begins kGuessRecords entries in a row, and converted again only where
  // the framing handed over says otherwise: one walk over most stretches,
  // and none that waits for the stretch before it to be framed.
  static constexpr size_t kGuessBytes = size_t{1} << 12;
  static constexpr int kGuessRecords = 8;
  static constexpr uint64_t kGuessesPerMiss = 16;
  // Where the guess was wrong, the records from the true first one mostly
  // meet the entries converted ahead within a few: only those before the
  // meeting are converted again, in front of the rest, when they are at
  // most this many and their output fits in kAheadRoom bytes.
  static constexpr int kRealignRecords = 64;
  static constexpr size_t kAheadRoom = size_t{1} << 12;
  // Memory still free once the threads are started, for what the caller's
  // thread asks for while they run (the console's lines among it): threads
  // start only where this much remains beside them, so that a memory limit
  // under which fewer threads convert a file lets more convert it too.
  static constexpr size_t kHeadroomBytes = size_t{1} << 20;
  // Where the system prefers it (Os::PrefersAlignedWrites), each output
  // write but the last ends where the file offset is a multiple of this,
  // the bytes past it carried into the next write (AlignedWriter): on
  // Linux with ext4, a write that ends inside one of the page cache's large
  // units of a file costs the kernel more. Copying a file in blocks of a
  // batch's output size measured a sixth faster so cut at 256 KiB, less at
  // 64 KiB, twice as slow at 1 MiB. In the converter 128 KiB measured 3 to
  // 11% faster than 256 KiB in four of five paired settings (the carry,
  // copied at each write, is half as large), and 64 KiB no faster than
  // 128 KiB in any.
  static constexpr size_t kWriteAlignment = size_t{1} << 17;

  // Workers for `usable_cpus` processors: one fewer than there are, for the
  // caller's thread, and none on one.
  static unsigned WorkersFor(unsigned usable_cpus);
  static size_t OutputCapFor(size_t batch_bytes);
};

// What a run may choose in place of the tuning above.
struct LoopOptions {
  static constexpr unsigned kWorkersFromSystem = ~0u;
  // Input bytes read and converted per batch, or per stretch with workers;
  // 0 leaves it to BatchTuning.
  size_t batch_bytes = 0;
  // Threads that convert besides the caller's; kWorkersFromSystem takes as
  // many as BatchTuning gives the usable processors. The output is the same
  // either way.
  unsigned workers = kWorkersFromSystem;
  static constexpr size_t kAlignmentFromSystem = ~size_t{0};
  // Each output write but the last ends at a multiple of this many bytes
  // of the file (see AlignedWriter); 0 writes each output as it is made.
  // kAlignmentFromSystem takes BatchTuning::kWriteAlignment where the
  // system prefers aligned writes, else 0. The output is the same either
  // way.
  size_t write_alignment = kAlignmentFromSystem;
};

// Writes a run's output in order from a PositionalWriter's offset 0, each
// write but the last ending where the file offset is a multiple of the
// alignment: the bytes given past the last such multiple wait in a carry
// and go with the next write, in the same call, or with Finish(). After a
// failed write nothing more is written but the carry, as far as it goes,
// so that the file holds every byte given before the failed write where
// the system lets it. Used by one thread at a time, the one that holds
// the turn to write.
class AlignedWriter {
 public:
  // `alignment` 0 writes the bytes as they are given, with no carry. The
  // carry's memory is taken here; where it cannot be had, the bytes are
  // written as they are given too.
  AlignedWriter(const PositionalWriter& writer, size_t alignment);

  // Writes `size` bytes after those given before, unless a write failed.
  void Write(const char* data, size_t size);
  // Writes the bytes the carry holds. After it, Write writes nothing.
  void Finish();

  // The bytes given that are in the file, from offset 0, in order and
  // without a gap; after Finish(), every byte given unless a write failed,
  // and then those given before it, as far as the system took them. And
  // the code of the write that failed, 0 when none did.
  int64_t BytesWritten() const { return std::min(stored_, given_); }
  int WriteError() const { return write_error_; }

 private:
  // Stores `count` pieces at the end of what the file holds, recording a
  // failure; the pieces hold what was not stored.
  void Store(WritePiece* pieces, size_t count);

  const PositionalWriter writer_;
  size_t alignment_;
  std::unique_ptr<char[]> carry_;  // alignment_ bytes
  size_t carried_ = 0;             // bytes in the carry
  // In the file from offset 0, with any that the failed write stored.
  int64_t stored_ = 0;
  int64_t given_ = 0;  // by the writes that did not fail
  bool finished_ = false;
  int write_error_ = 0;
};

// A stretch of the input read in one go and framed into whole records,
// with room for their KESTRIN output. The bytes of a record cut by the
// stretch's end stay behind the records and are carried to the front of
// the next batch.
class EntryBatch {
 public:
  EntryBatch() = default;

  // Empties the batch, keeping only the bytes that `from` (null, another
  // batch or this one) read but did not take.
  void Restart(const EntryBatch* from);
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
    framed_ += length;
  }
  void TakeOther(size_t length) { framed_ += length; }
  // Takes, as TakeEntry does, the entries to convert that lie whole and
  // back to back from Framed() on, while their output room stays within
  // `output_cap`; stops before the first record that is not such an
  // entry, is not read whole or would pass the cap.
  void TakeEntriesWithin(size_t output_cap);
  // Makes the output room for a batch that encodes its entries as it
  // takes them, at least `output_room` bytes, and empties the output. Call
  // after Restart(), before the first entry is taken.
  void BeginEncoding(size_t output_room);
  // As TakeEntriesWithin, and encodes each entry taken into the output in
  // the same pass, so that a record's bytes are looked at once.
  void EncodeEntriesWithin(size_t output_cap);
  // As TakeEntry, and encodes it; the output room grows where the entry
  // needs more than there is (a record longer than a batch's cap).
  void EncodeEntry(size_t length);

  // The KESTRIN records of the entries encoded since BeginEncoding().
  std::string_view Encoded() const { return {output_.get(), encoded_}; }

 private:
  // The encoder reads up to kEncodeReadPast bytes past a record's end:
  // these bytes after the last record are always there, and zero.
  static constexpr size_t kReadSlack = kEncodeReadPast;

  // Grown on demand and never initialised: a small file costs little.
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t framed_ = 0;
  size_t bound_ = 0;
  std::unique_ptr<char[]> output_;
  size_t output_capacity_ = 0;
  size_t encoded_ = 0;  // output bytes
};

// Writes the output of the batches it is given through an AlignedWriter,
// batch after batch, exactly as if the entries were converted and written
// one by one, on the caller's thread, after whatever the writer was given
// before. After a failed write nothing more is written; the caller
// converts nothing more either (WriteError() says so).
class BatchConverter {
 public:
  explicit BatchConverter(AlignedWriter& writer) : writer_(writer) {}

  // Writes the output that `batch` encoded, unless a write failed before.
  void Write(const EntryBatch& batch) {
    std::string_view records = batch.Encoded();
    writer_.Write(records.data(), records.size());
  }

  // The code of the write that failed, 0 when none did.
  int WriteError() const { return writer_.WriteError(); }

 private:
  AlignedWriter& writer_;
};

// Reads, frames, converts and writes the records of an input on several
// threads, each of which owns a stretch of the input end to end: it reads
// the stretch's bytes, frames the records that begin in it and converts
// them, so that the bytes stay in that one processor's cache. Stretch k
// holds the records that begin in its fixed range of kStretchBytes; its
// reading starts at once, and so do its framing and converting, in one
// walk, from where its first record most likely begins. Once stretch k-1
// has framed its own, it hands over where the first record of stretch k
// truly begins, which confirms the walk or has it mended (or done again);
// stretch k's framing is handed on after that, and its writing starts once
// stretch k-1 is written: the output is what converting the entries one by
// one gives, and the file never holds bytes beyond a gap.
// A stretch converted before its turn to write waits for it, holding its
// thread's one output room: the output is written from the processor's
// cache it was made in, and the room is filled again there. A record cut
// by a stretch's end belongs to the stretch it begins in, whose owner
// reads on to its end, however long it is.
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
  // started, for want of memory or of threads, are no failure: the caller's
  // thread then does the work, with no more memory than it needs alone.
  // `stretch_bytes` 0 leaves the stretches to BatchTuning. The output goes
  // to `writer` after whatever it was given before.
  StretchConverter(unsigned workers, const PositionalReader& reader,
                   AlignedWriter& writer, size_t stretch_bytes);
  ~StretchConverter();
  StretchConverter(const StretchConverter&) = delete;
  StretchConverter& operator=(const StretchConverter&) = delete;

  // Makes the caller's own stretch and output room, with
  // BatchTuning::kHeadroomBytes to spare; false when the memory cannot be
  // had: nothing is read or written then, and the records are better
  // converted without threads, in the little memory that takes. Call once,
  // before Run.
  bool Begin();
  // Reads the records from the 1-based `start` up to the end record or the
  // first record that is not read whole, converts and writes them; returns
  // once every thread is done. Call once, after Begin() gave true.
  Stop Run(int64_t start, UnknownTeller& teller);

 private:
  struct Stretch;

  // What a thread waits for, on its own stretch's wake-up: every event has
  // one thread that can go on, and only that one is woken.
  enum class Wait {
    kNone,     // not waiting, or woken and not yet back
    kRoom,     // an output room to take with the next stretch
    kFraming,  // its stretch's turn to frame
    kTurn,     // its stretch's turn to write
  };

  void WorkerLoop(Stretch& stretch);
  // Takes the next stretch into `index` and an output room for `stretch`,
  // waiting for one; false once the framing stopped.
  bool Take(Stretch& stretch, uint64_t& index);
  // Reads stretch `index` into `stretch`.
  void ReadStretch(Stretch& stretch, uint64_t index);
  // Frames, converts and writes the stretch read last.
  void FinishStretch(Stretch& stretch);
  // Makes `stretch` hold at least `size` bytes from its start, reading on;
  // false when the file does not give them.
  bool ReadOn(Stretch& stretch, size_t size) const;
  // What the record at `at` is, one that a run of entries did not take,
  // read whole if the file gives it: then `length` is its length.
  enum class Step { kNotWhole, kEntry, kEnd, kUnknown };
  Step StepAt(Stretch& stretch, size_t at, size_t& length) const;
  // Frames the records that begin in `stretch`, from `first`, into chunks
  // whose output fits the room. True when the framing stops there (`stop`
  // tells where); else `next` is where the next stretch's first record
  // begins.
  bool Frame(Stretch& stretch, size_t first, Stop& stop, int64_t& next) const;
  // Where the first record of `stretch` most likely begins (see
  // BatchTuning::kGuessBytes), or kNoGuess.
  size_t GuessFirst(const Stretch& stretch) const;
  // As Frame, from `first`, and converts the entries into the stretch's
  // output room in the same walk. False when their output would not fit
  // the room: the entries converted so far are the first chunk's, and
  // Frame frames the stretch again.
  bool FrameAndConvert(Stretch& stretch, size_t first, Stop& stop,
                       int64_t& next, bool& stops) const;
  // After FrameAndConvert from a wrong first record: when the records from
  // `first` meet the first entries converted ahead (see
  // BatchTuning::kRealignRecords), converts those before the meeting in
  // front of the output and returns true; the framing's results stand.
  bool Realign(Stretch& stretch, size_t first) const;
  // Converts the chunks not converted ahead and writes them in turn.
  void ConvertAndWrite(Stretch& stretch);
  // Writes `size` bytes at the end of the output, unless a write failed.
  // By the thread whose turn it is to write.
  void WriteOutput(const char* bytes, size_t size);
  // With the turn to write held and the room `done` written: gives it back
  // and passes the turn.
  void PassTurn(char* done);
  // Tells the unknown types handed over so far. On the caller's thread.
  void Tell();
  // Waits for `what` (the framing or the turn of stretch `awaited`) until
  // `done`, with `lock` holding mutex_; the owner of `stretch` is the
  // caller's thread or a worker.
  template <typename Done>
  void Await(std::unique_lock<std::mutex>& lock, Stretch& stretch, Wait what,
             uint64_t awaited, Done done);
  // With mutex_ held: the thread waiting for `what` (of stretch `awaited`,
  // but for a room) stops waiting, if one does; returns its wake-up, to
  // notify once mutex_ is released, or null.
  std::condition_variable* Claim(Wait what, uint64_t awaited);
  // With mutex_ held: the same for the caller's thread, whatever it waits
  // for, so that it tells the unknown types handed over.
  std::condition_variable* ClaimCaller();
  // Wakes every thread, after stopped_ or abandoned_ was set.
  void WakeAll();
  void StartThreads();
  // After StartThreads started fewer threads than asked for: gives back
  // the stretches, output rooms and reservations made for the others.
  void GiveBackUnused();
  void JoinThreads();

  const unsigned worker_count_;
  const PositionalReader reader_;
  // Used only by the thread whose turn it is to write (the turn passes
  // under mutex_).
  AlignedWriter& writer_;
  const size_t stretch_bytes_;
  const size_t chunk_bound_;  // output room: a chunk's entries fit in it
  int64_t base_ = 0;          // 1-based position where stretch 0 begins
  std::vector<std::unique_ptr<Stretch>> stretches_;  // the caller's first
  std::vector<std::unique_ptr<char[]>> outputs_;     // every output room
  std::vector<std::thread> threads_;
  // Held while the threads start (see BatchTuning::kHeadroomBytes).
  std::unique_ptr<char[]> headroom_;
  UnknownTeller* teller_ = nullptr;
  std::string telling_;  // the caller's: the types it tells now

  std::mutex mutex_;              // guards everything below
  std::condition_variable room_;  // unknown types were told
  uint64_t next_ = 0;             // the next stretch to take
  uint64_t framing_ = 0;          // the stretch that may frame now
  int64_t framing_start_ = 0;     // where its first record begins
  bool stopped_ = false;          // framing ended: stop_ tells where
  // The caller left Run early (telling a warning failed for want of
  // memory): the workers stop where they are and write nothing more, so
  // that none waits for a turn the caller will never pass on.
  bool abandoned_ = false;
  Stop stop_;
  uint64_t writing_ = 0;  // the stretch that may write now
  // The output rooms no stretch holds. Each stretch taken holds one until
  // it is written: one for each thread.
  std::vector<char*> free_;
  std::string unknown_;  // types framed, not yet told
  // Set by the thread whose turn it is to write once a write failed: the
  // others skip converting.
  std::atomic<bool> write_failed_{false};
  // Stretches whose guessed first record was wrong and not mended: where
  // they are more than one in BatchTuning::kGuessesPerMiss, stretches wait
  // for their framing rather than guess, so that no input has most of its
  // records converted twice.
  std::atomic<uint64_t> unmended_{0};
};

}  // namespace zorvane

#endif  // ZORVANE_CONVERT_BATCH_H_
