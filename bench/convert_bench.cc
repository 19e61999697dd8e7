// Micro-benchmarks of the conversion's hot path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abk/reader.h"
#include "abk_corpus.h"
#include "convert/encode.h"
#include "convert/entry.h"
#include "convert/header.h"
#include "convert/text.h"
#include "memory_os.h"
#include "run/convert_file.h"

namespace zorvane {
namespace {

// Entries back to back in one buffer, as a batch of the input holds them,
// and enough of them (about 14 MiB) that cycling through them leaves none
// in any cache: a converter meets each entry once, fresh from the input.
constexpr size_t kEntryCount = size_t{1} << 18;
constexpr size_t kEntryMask = kEntryCount - 1;

class Entries {
 public:
  Entries() {
    bench::Random random(7);
    std::vector<size_t> ends;
    while (ends.size() < kEntryCount) {
      std::string entry = bench::Entry(random);
      if (IsConvertibleType(static_cast<unsigned char>(entry[0]))) {
        bytes_ += entry;
        ends.push_back(bytes_.size());
      }
    }
    // The bytes that a batch keeps readable after its last record.
    bytes_.append(kEncodeReadPast, '\0');
    size_t begin = 0;
    for (size_t end : ends) {
      entries_.emplace_back(bytes_.data() + begin, end - begin);
      begin = end;
    }
  }
  std::string_view operator[](size_t i) const { return entries_[i]; }
  // The entries from `i` on that fit in about `bytes`, back to back.
  std::string_view Run(size_t i, size_t bytes) const {
    const char* begin = entries_[i].data();
    size_t count = 0;
    size_t size = 0;
    while (i + count < kEntryCount &&
           size + entries_[i + count].size() <= bytes) {
      size += entries_[i + count++].size();
    }
    return {begin, size};
  }
  const char* End() const { return bytes_.data() + bytes_.size(); }

 private:
  std::string bytes_;
  std::vector<std::string_view> entries_;
};

std::string AbkFile(size_t bytes) {
  bench::Random random(11);
  std::string file = std::string(kFileIdSignature) + "BENCHMK";
  while (file.size() < bytes) file += bench::Entry(random);
  return file + std::string("\x32\x00\x00", 3);
}

void BM_BuildHeader(benchmark::State& state) {
  const Entries entries;
  char header[kMaxHeaderLength];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteHeader(entries[i++ & kEntryMask], header));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildHeader);

void BM_ComposeEntryText(benchmark::State& state) {
  const Entries entries;
  std::vector<char> text(kMaxEntryText);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        WriteEntryText(entries[i++ & kEntryMask], text.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeEntryText);

void BM_ConvertEntry(benchmark::State& state) {
  const Entries entries;
  EntryBuffer buffer;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string_view entry = entries[i++ & kEntryMask];
    benchmark::DoNotOptimize(ConvertEntry(entry, buffer).data());
    bytes += static_cast<int64_t>(entry.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ConvertEntry);

// The encoder alone over slices of a batch's size, cycling through the
// entries, the way a one-processor run calls it, by `encode` (a call of
// EncodeRecordsBy or EncodeEntriesWithinBy); range(0) is the TextCopy.
// Items are entries, so that the report gives the time per entry.
template <typename Encode>
void EncodeSlices(benchmark::State& state, Encode encode) {
  auto copy = static_cast<TextCopy>(state.range(0));
  if (!CanEncodeBy(copy)) {
    state.SkipWithError("this processor cannot copy texts that way");
    return;
  }
  const Entries entries;
  constexpr size_t kSliceBytes = size_t{1} << 18;
  std::vector<std::string_view> slices;
  std::vector<int64_t> counts;
  for (size_t i = 0; i < kEntryCount;) {
    std::string_view slice = entries.Run(i, kSliceBytes);
    size_t count = 0;
    for (size_t at = 0; at < slice.size(); ++count) {
      at += entries[i + count].size();
    }
    slices.push_back(slice);
    counts.push_back(static_cast<int64_t>(count));
    i += count;
  }
  std::vector<char> out(EncodedBound(kSliceBytes) * 2);
  size_t i = 0;
  int64_t bytes_done = 0;
  int64_t entries_done = 0;
  for (auto _ : state) {
    size_t at = i++ % slices.size();
    std::string_view slice = slices[at];
    benchmark::DoNotOptimize(encode(copy, slice, entries.End(), out));
    bytes_done += static_cast<int64_t>(slice.size());
    entries_done += counts[at];
  }
  state.SetBytesProcessed(bytes_done);
  state.SetItemsProcessed(entries_done);
}

void BM_EncodeRecords(benchmark::State& state) {
  EncodeSlices(state, [](TextCopy copy, std::string_view slice,
                         const char* readable_end, std::vector<char>& out) {
    return EncodeRecordsBy(copy, slice.data(), slice.data() + slice.size(),
                           readable_end, out.data());
  });
}
BENCHMARK(BM_EncodeRecords)
    ->Arg(static_cast<int>(TextCopy::kPlain))
    ->Arg(static_cast<int>(TextCopy::kShuffled))
    ->Arg(static_cast<int>(TextCopy::kShuffledAvx2));

// The same slices framed and encoded in one pass, as a batch's run of
// entries is, with the output room as the cap.
void BM_EncodeEntriesWithin(benchmark::State& state) {
  EncodeSlices(state, [](TextCopy copy, std::string_view slice,
                         const char* readable_end, std::vector<char>& out) {
    return EncodeEntriesWithinBy(copy, slice.data(),
                                 slice.data() + slice.size(), readable_end, 0,
                                 out.size(), out.data())
        .out;
  });
}
BENCHMARK(BM_EncodeEntriesWithin)
    ->Arg(static_cast<int>(TextCopy::kPlain))
    ->Arg(static_cast<int>(TextCopy::kShuffled))
    ->Arg(static_cast<int>(TextCopy::kShuffledAvx2));

// The whole run over an in-memory file: reader, conversion, buffered
// output; no disk.
void BM_ConvertInMemory(benchmark::State& state) {
  const std::string file = AbkFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    MemoryOs os;
    os.AddFile("in.abk", file);
    Services services(os, {"in.abk"});
    ConvertFile(services);
    benchmark::DoNotOptimize(os.FileData("in.KTN").size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ConvertInMemory)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
}  // namespace zorvane
