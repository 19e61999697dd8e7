#include "abk/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "convert/batch.h"
#include "convert/header.h"

namespace zorvane {

namespace {

constexpr std::string_view kUnknownTypeWarning =
    "WARNING: Unable to convert entry of unknown type ";
// More threads than this only wait for the reader.
constexpr unsigned kMaxWorkers = 8;

// Writes converted records to the output. Returns false when a write
// failed.
bool WriteOutputRecords(Services& services,
                        const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    services.WriteNext(kOutputFile, piece);
    if (services.ErrorState() != 0) return false;
  }
  return true;
}

}  // namespace

bool FileIdMatches(std::string_view block) {
  return block.substr(0, kFileIdSignature.size()) == kFileIdSignature;
}

bool CheckFileId(Services& services) {
  // Zero-filled, so a short or failed read can never pass.
  ByteString block(kFileIdLength, '\0');
  services.ReadNext(kInputFile, block);
  return FileIdMatches(block);
}

size_t ReadRecordFrame(Services& services, int64_t start) {
  // Step over the type byte to the length; the record is then read whole,
  // type byte included, from its start.
  int16_t data_length = 0;
  services.ReadWordAt(kInputFile, start + 1, data_length);
  if (services.ErrorState() != 0) return 0;
  return kRecordFrameLength + static_cast<uint16_t>(data_length);
}

bool ReadWholeRecord(Services& services, int64_t start, char* data,
                     size_t length) {
  services.ReadAt(kInputFile, start, data, length);
  return services.ErrorState() == 0;
}

namespace {

// The whole length of the record whose frame starts at `frame`.
size_t RecordLength(const char* frame) {
  return kRecordFrameLength +
         (static_cast<unsigned char>(frame[1]) |
          static_cast<size_t>(static_cast<unsigned char>(frame[2])) << 8);
}

// Reads the input into the batches, tells the unknown entries and stops at
// the end record or the first record that is not whole.
class BatchReader {
 public:
  BatchReader(Services& services, const LoopOptions& options,
              LoopOutcome& outcome)
      : services_(services),
        options_(options),
        outcome_(outcome),
        next_(services.Position(kInputFile)),
        warning_(kUnknownTypeWarning) {}

  bool Reading() const { return reading_; }

  // Fills the empty `batch` with about a batch's worth of the input.
  void Fill(EntryBatch& batch) {
    while (reading_ && batch.Bytes() < options_.batch_bytes) {
      if (!ReadBlock(batch)) ReadOneRecord(batch);
    }
  }

 private:
  // Reads a block of the input straight into the batch and takes the whole
  // records in it. A block that reaches past the end of the file is no
  // fault in itself: its last record, if cut short, is left for
  // ReadOneRecord, which tells a short read apart. Returns false when the
  // block held no whole record.
  bool ReadBlock(EntryBatch& batch) {
    size_t block = std::max(options_.batch_bytes - batch.Bytes(),
                            std::min(kMinBlockBytes, options_.batch_bytes));
    char* room = batch.Reserve(block);
    size_t got = services_.ReadAt(kInputFile, next_, room, block);
    size_t taken = 0;
    while (reading_ && got - taken >= kRecordFrameLength) {
      size_t length = RecordLength(room + taken);
      if (got - taken < length) break;
      Take(batch, batch.Bytes() + taken, room + taken, length,
           next_ + static_cast<int64_t>(taken));
      taken += length;
    }
    batch.Grow(taken);
    next_ += static_cast<int64_t>(taken);
    return taken > 0;
  }

  // Reads the record at the input's position on its own, the careful way.
  void ReadOneRecord(EntryBatch& batch) {
    size_t length = ReadRecordFrame(services_, next_);
    char* room = length == 0 ? nullptr : batch.Reserve(length);
    if (room == nullptr || !ReadWholeRecord(services_, next_, room, length)) {
      reading_ = false;
      return;
    }
    Take(batch, batch.Bytes(), room, length, next_);
    batch.Grow(length);
    next_ += static_cast<int64_t>(length);
  }

  // Dispatches the whole record at `record`, `offset` bytes into the batch
  // and at the 1-based `position` of the input.
  void Take(EntryBatch& batch, size_t offset, const char* record, size_t length,
            int64_t position) {
    int type = static_cast<unsigned char>(record[0]);
    if (IsConvertibleType(type)) {
      batch.AddEntry(offset, length);
    } else if (type == kEndRecordType) {
      outcome_.reached_end = true;
      reading_ = false;
      // The input stands right after the end record, as when it is read on
      // its own; bytes read past it are no concern of the run.
      services_.SetPosition(kInputFile,
                            position + static_cast<int64_t>(length));
    } else {
      warning_.resize(kUnknownTypeWarning.size());
      warning_.append(std::to_string(type));
      services_.PrintLine(warning_);
      outcome_.partial = true;
    }
  }

  // Below this, a block would mostly hold records cut at its end.
  static constexpr size_t kMinBlockBytes = size_t{1} << 16;

  Services& services_;
  const LoopOptions& options_;
  LoopOutcome& outcome_;
  int64_t next_;  // 1-based position of the next record
  std::string warning_;
  bool reading_ = true;
};

}  // namespace

unsigned LoopOptions::DefaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, kMaxWorkers);
}

LoopOutcome RunRecordLoop(Services& services, const LoopOptions& options) {
  LoopOutcome outcome;
  // While one batch is converted, the next is read into the other.
  std::array<EntryBatch, 2> batches;
  size_t current = 0;
  BatchEncoder encoder(options.workers);
  BatchReader reader(services, options, outcome);
  std::vector<std::string> converted;
  bool converting = false;
  while (reader.Reading() || converting) {
    EntryBatch& batch = batches[current];
    batch.Clear();
    if (reader.Reading()) reader.Fill(batch);
    converted.clear();
    if (converting) {
      encoder.Finish(converted);
      converting = false;
    }
    if (batch.Count() > 0) {
      encoder.Start(batch);
      converting = true;
      current ^= 1;
    }
    // After a failed write the loop still reads on to the end record, so
    // that every entry of an unknown type gets its warning; the failed
    // file takes no more bytes.
    if (!outcome.output_failed && !WriteOutputRecords(services, converted)) {
      outcome.output_failed = true;
    }
  }
  return outcome;
}

}  // namespace zorvane
