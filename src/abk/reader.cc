#include "abk/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/batch.h"
#include "convert/encode.h"
#include "services/byte_string.h"

namespace zorvane {

namespace {

constexpr std::string_view kUnknownTypeWarning =
    "WARNING: Unable to convert entry of unknown type ";

}  // namespace

bool CheckFileId(Services& services, int input) {
  // Zero-filled, so a short or failed read can never pass.
  ByteString block(kFileIdLength, '\0');
  services.ReadNext(input, block);
  return FileIdMatches(block);
}

size_t ReadRecordLength(Services& services, int input, int64_t start) {
  // Step over the type byte to the length; the record is then read whole,
  // type byte included, from its start.
  char frame[kRecordFrameLength] = {};
  services.ReadAt(input, start + 1, frame + 1, kRecordFrameLength - 1);
  if (services.ErrorState() != 0) return 0;
  return RecordLength(frame);
}

bool ReadWholeRecord(Services& services, int input, int64_t start, char* data,
                     size_t length) {
  services.ReadAt(input, start, data, length);
  return services.ErrorState() == 0;
}

namespace {

// Reads the input into a batch at a time, on the caller's thread, tells
// the unknown entries and stops at the end record or the first record that
// is not whole.
class BatchReader {
 public:
  BatchReader(Services& services, int input, size_t batch_bytes,
              LoopOutcome& outcome)
      : services_(services),
        input_(input),
        blocks_(services.BeginPositionalReads(input)),
        batch_bytes_(std::max<size_t>(batch_bytes, 1)),
        output_cap_(BatchTuning::OutputCapFor(batch_bytes_)),
        outcome_(outcome),
        base_(services.Position(input)),
        warning_(kUnknownTypeWarning) {}

  bool Reading() const { return reading_; }

  // Fills `batch`, written already, with about a batch's worth of the
  // input, after the bytes of the record that the batch filled last left
  // cut at its end; encodes its entries as it takes them when `encode`
  // says so (after a failed write nothing is converted).
  void Fill(EntryBatch& batch, bool encode) {
    if (last_ != nullptr) base_ += static_cast<int64_t>(last_->Framed());
    batch.Restart(last_);
    last_ = &batch;
    full_ = false;
    encode_ = encode;
    if (encode_) batch.BeginEncoding(output_cap_);
    // Every turn takes a record, reads more or stops the reading, so that a
    // batch always gains something: a cut record at its front as long as a
    // whole batch is read on until it is whole.
    while (reading_) {
      DispatchRecords(batch);
      if (!reading_ || full_) break;
      if (batch.Framed() > 0 && batch.Bytes() >= batch_bytes_) break;
      if (at_end_) {
        ReadOneRecord(batch);
      } else {
        ReadBlock(batch);
      }
    }
  }

 private:
  // Takes the whole records read into the batch and not yet taken, each by
  // its type: an entry to convert, the end record, or an entry of another
  // type, which is told and passed over.
  void DispatchRecords(EntryBatch& batch) {
    const char* data = batch.Data();
    size_t used = batch.Bytes();
    while (true) {
      if (encode_) {
        batch.EncodeEntriesWithin(output_cap_);
      } else {
        batch.TakeEntriesWithin(output_cap_);
      }
      size_t at = batch.Framed();
      if (used - at < kRecordFrameLength) return;
      size_t length = RecordLength(data + at);
      if (used - at < length) return;
      int type = static_cast<unsigned char>(data[at]);
      if (IsConvertibleType(type)) {
        if (batch.OutputBound() > 0 &&
            batch.OutputBound() + EncodedBound(length) > output_cap_) {
          full_ = true;
          return;
        }
        if (encode_) {
          batch.EncodeEntry(length);
        } else {
          batch.TakeEntry(length);
        }
      } else if (type == kEndRecordType) {
        outcome_.reached_end = true;
        reading_ = false;
        // The input stands right after the end record, as when it is read
        // on its own; bytes read past it are no concern of the run.
        services_.SetPosition(input_, base_ + static_cast<int64_t>(at) +
                                          static_cast<int64_t>(length));
        return;
      } else {
        warning_.resize(kUnknownTypeWarning.size());
        warning_.append(std::to_string(type));
        services_.PrintLine(warning_);
        outcome_.partial = true;
        batch.TakeOther(length);
      }
    }
  }

  // Reads a block of the input straight into the batch, behind the bytes
  // already there: at least a batch's worth, and at least the rest of a
  // record cut short there. A block
  // that reaches past the end of the file, or whose read fails, is no
  // fault in itself: it only comes back short, and its last record, if cut
  // short, is left for ReadOneRecord, which reads through the services and
  // tells a short read apart.
  void ReadBlock(EntryBatch& batch) {
    size_t tail = batch.Bytes() - batch.Framed();
    size_t missing = tail >= kRecordFrameLength
                         ? RecordLength(batch.Data() + batch.Framed()) - tail
                         : kRecordFrameLength - tail;
    size_t block = std::max(batch_bytes_, missing);
    char* room = batch.Reserve(block);
    int64_t at = base_ + static_cast<int64_t>(batch.Bytes());
    size_t got = std::min(blocks_.Read(at, room, block), block);
    batch.Grow(got);
    if (got < block) at_end_ = true;
  }

  // Reads the record after the last one taken on its own, the careful way.
  void ReadOneRecord(EntryBatch& batch) {
    batch.DropTail();
    int64_t start = base_ + static_cast<int64_t>(batch.Framed());
    size_t length = ReadRecordLength(services_, input_, start);
    char* room = length == 0 ? nullptr : batch.Reserve(length);
    if (room == nullptr ||
        !ReadWholeRecord(services_, input_, start, room, length)) {
      reading_ = false;
      return;
    }
    batch.Grow(length);
    // The input went on after all: blocks may be read again.
    at_end_ = false;
  }

  Services& services_;
  const int input_;
  const PositionalReader blocks_;  // for the blocks
  const size_t batch_bytes_;
  const size_t output_cap_;
  LoopOutcome& outcome_;
  int64_t base_;  // 1-based position of the first byte of the batch
  const EntryBatch* last_ = nullptr;  // the batch filled last
  std::string warning_;
  bool reading_ = true;
  bool at_end_ = false;  // a block read came back short
  bool full_ = false;    // the batch's output room is taken
  bool encode_ = false;  // the batch encodes its entries
};

// Tells each entry of an unknown type on the console.
class WarningPrinter final : public StretchConverter::UnknownTeller {
 public:
  WarningPrinter(Services& services, LoopOutcome& outcome)
      : services_(services), outcome_(outcome), line_(kUnknownTypeWarning) {}

  void Tell(int type) override {
    line_.resize(kUnknownTypeWarning.size());
    line_.append(std::to_string(type));
    services_.PrintLine(line_);
    outcome_.partial = true;
  }

 private:
  Services& services_;
  LoopOutcome& outcome_;
  std::string line_;
};

}  // namespace

LoopOutcome RunRecordLoop(Services& services, int input, int output,
                          const LoopOptions& options) {
  LoopOutcome outcome;
  unsigned workers = options.workers != LoopOptions::kWorkersFromSystem
                         ? options.workers
                         : BatchTuning::WorkersFor(services.UsableCpuCount());
  // The output is written from the threads that convert it, at its place
  // in the file; the output's file number takes no other operation until
  // the loop gives it back.
  const PositionalWriter positional = services.BeginPositionalWrites(output);
  size_t alignment = options.write_alignment;
  if (alignment == LoopOptions::kAlignmentFromSystem) {
    alignment =
        positional.PrefersAlignedWrites() ? BatchTuning::kWriteAlignment : 0;
  }
  // Its carry is taken before the batches and stretches, which need more:
  // under a memory limit that leaves no room for it, none is left for
  // them either.
  AlignedWriter writer(positional, alignment);
  if (workers > 0) {
    // Each thread reads, frames, converts and writes stretches of its own,
    // up to the end record or a record that does not come whole: from
    // there on the careful reading below takes over, which tells a short
    // read apart and reads a failed block again.
    // Where the memory for it cannot be had, the loop below converts every
    // record, in less.
    StretchConverter stretches(workers, services.BeginPositionalReads(input),
                               writer, options.batch_bytes);
    if (stretches.Begin()) {
      WarningPrinter printer(services, outcome);
      StretchConverter::Stop stop =
          stretches.Run(services.Position(input), printer);
      // The input stands right after the end record, as when it is read on
      // its own; bytes read past it are no concern of the run.
      services.SetPosition(input, stop.position);
      outcome.reached_end = stop.reached_end;
    }
  }
  if (!outcome.reached_end) {
    size_t batch_bytes = options.batch_bytes != 0
                             ? options.batch_bytes
                             : BatchTuning::kBatchBytesAlone;
    // One batch, converted and written on this thread and read into again,
    // its bytes still in this processor's cache; its output goes after
    // what the threads wrote.
    EntryBatch batch;
    BatchConverter converter(writer);
    BatchReader reader(services, input, batch_bytes, outcome);
    while (reader.Reading()) {
      reader.Fill(batch, converter.WriteError() == 0);
      converter.Write(batch);
    }
  }
  writer.Finish();
  int write_error = writer.WriteError();
  // After a failed write the loop still read on to the end record, so that
  // every entry of an unknown type got its warning; the failed file took
  // no more bytes.
  services.EndPositionalWrites(output, writer.BytesWritten(), write_error);
  outcome.output_failed = write_error != 0;
  return outcome;
}

}  // namespace zorvane
