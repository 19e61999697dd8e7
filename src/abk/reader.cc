#include "abk/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

size_t ReadRecordFrame(Services& services, int64_t& start) {
  start = services.Position(kInputFile);
  if (services.ErrorState() != 0) return 0;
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

bool ReadNextRecord(Services& services, ByteString& record) {
  int64_t start = 0;
  size_t length = ReadRecordFrame(services, start);
  if (length == 0) return false;
  record.resize(length);
  if (ReadWholeRecord(services, start, record.data(), length)) return true;
  // What was not delivered reads as zero, as in a fresh buffer.
  int64_t delivered = std::clamp<int64_t>(services.Position(kInputFile) - start,
                                          0, static_cast<int64_t>(length));
  std::fill(record.begin() + delivered, record.end(), '\0');
  return false;
}

namespace {

// Dispatches one whole record: an entry to convert joins `batch`, an entry
// of another type is warned about. Returns false at the end record.
bool TakeRecord(Services& services, std::string_view record, EntryBatch& batch,
                LoopOutcome& outcome, std::string& warning) {
  int type = static_cast<unsigned char>(record[0]);
  if (IsConvertibleType(type)) {
    // A record read the careful way is already in place.
    char* room = batch.Reserve(record.size());
    if (room != record.data()) {
      std::memcpy(room, record.data(), record.size());
    }
    batch.Commit(record.size());
  } else if (type == kEndRecordType) {
    outcome.reached_end = true;
    return false;
  } else {
    warning.resize(kUnknownTypeWarning.size());
    warning.append(std::to_string(type));
    services.PrintLine(warning);
    outcome.partial = true;
  }
  return true;
}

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
  std::vector<std::string> converted;
  std::vector<uint32_t> run_ends;
  std::string warning(kUnknownTypeWarning);
  bool reading = true;
  bool converting = false;
  while (reading || converting) {
    EntryBatch& batch = batches[current];
    batch.Clear();
    while (reading && batch.bytes() < options.batch_bytes) {
      // Whole records inside the read-ahead are taken from it in one go;
      // one that reaches past it, or past the end of the file, is read the
      // careful way, which refills and tells a short read apart.
      std::string_view ahead =
          services.PeekNext(kInputFile, options.batch_bytes - batch.bytes());
      size_t taken = 0;
      // Entries next to each other join the batch in one copy.
      size_t run = 0;
      run_ends.clear();
      while (ahead.size() - taken >= kRecordFrameLength) {
        size_t length =
            kRecordFrameLength +
            (static_cast<unsigned char>(ahead[taken + 1]) |
             static_cast<size_t>(static_cast<unsigned char>(ahead[taken + 2]))
                 << 8);
        if (ahead.size() - taken < length) break;
        if (IsConvertibleType(static_cast<unsigned char>(ahead[taken]))) {
          if (run_ends.empty()) run = taken;
          taken += length;
          run_ends.push_back(static_cast<uint32_t>(taken - run));
          continue;
        }
        if (!run_ends.empty()) {
          batch.Append(ahead.substr(run, taken - run), run_ends);
          run_ends.clear();
        }
        reading = TakeRecord(services, ahead.substr(taken, length), batch,
                             outcome, warning);
        taken += length;
        if (!reading) break;
      }
      if (!run_ends.empty()) {
        batch.Append(ahead.substr(run, taken - run), run_ends);
      }
      services.SkipNext(kInputFile, taken);
      if (taken > 0 || !reading) continue;

      int64_t start = 0;
      size_t length = ReadRecordFrame(services, start);
      char* record = length == 0 ? nullptr : batch.Reserve(length);
      if (record == nullptr ||
          !ReadWholeRecord(services, start, record, length)) {
        reading = false;
        break;
      }
      reading = TakeRecord(services, {record, length}, batch, outcome, warning);
    }
    converted.clear();
    if (converting) {
      encoder.Finish(converted);
      converting = false;
    }
    if (batch.count() > 0) {
      encoder.Start(batch);
      converting = true;
      current ^= 1;
    }
    if (!WriteOutputRecords(services, converted)) {
      // What follows could not be relied on: the output is already short.
      outcome.output_failed = true;
      break;
    }
  }
  return outcome;
}

}  // namespace zorvane
