#include "abk/reader.h"

#include <cstdint>
#include <string>

#include "convert/entry.h"
#include "convert/header.h"

namespace zorvane {

namespace {

constexpr std::string_view kUnknownTypeWarning =
    "WARNING: Unable to convert entry of unknown type ";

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

bool ReadNextRecord(Services& services, ByteString& record) {
  int64_t start = services.Position(kInputFile);
  if (services.ErrorState() != 0) return false;
  // Step over the type byte to the length; the record is then read whole,
  // type byte included, from its start.
  int16_t data_length = 0;
  services.ReadWordAt(kInputFile, start + 1, data_length);
  if (services.ErrorState() != 0) return false;
  record.assign(kRecordFrameLength + static_cast<uint16_t>(data_length), '\0');
  services.ReadAt(kInputFile, start, record);
  return services.ErrorState() == 0;
}

LoopOutcome RunRecordLoop(Services& services) {
  LoopOutcome outcome;
  ByteString record;
  EntryBuffers buffers;
  std::string warning(kUnknownTypeWarning);
  while (ReadNextRecord(services, record)) {
    int type = static_cast<unsigned char>(record[0]);
    if (IsConvertibleType(type)) {
      if (!ConvertEntry(services, record, buffers)) {
        // What follows could not be relied on: the output is already short.
        outcome.output_failed = true;
        break;
      }
    } else if (type == kEndRecordType) {
      outcome.reached_end = true;
      break;
    } else {
      warning.resize(kUnknownTypeWarning.size());
      warning.append(std::to_string(type));
      services.PrintLine(warning);
      outcome.partial = true;
    }
  }
  return outcome;
}

}  // namespace zorvane
