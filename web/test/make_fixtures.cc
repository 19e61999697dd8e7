// Writes the inputs of the web edition's browser test into a folder: one
// file of every entry type, entries of unknown types, damaged tails, a bad
// signature, an empty file, a name with spaces, and a large generated file.
// The test converts each in the page and with the native program and
// compares the two.
//
//   zorvane-web-fixtures FOLDER [LARGE_MIB]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "abk_builder.h"
#include "abk_corpus.h"

namespace {

using zorvane::testing::AllTypesFile;
using zorvane::testing::EndRecord;
using zorvane::testing::FileId;
using zorvane::testing::Record;

bool WriteFile(const std::string& path, const std::string& data) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  return std::fclose(out) == 0 && written;
}

std::string LargeFile(unsigned mib) {
  zorvane::bench::Random random(1);
  std::string file = FileId('L');
  const size_t target = size_t{mib} << 20;
  for (;;) {
    std::string entry = zorvane::bench::Entry(random);
    if (file.size() + entry.size() + EndRecord().size() > target) break;
    file += entry;
  }
  return file + EndRecord();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [LARGE_MIB]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const unsigned large_mib =
      argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 64;
  const std::string all = AllTypesFile();
  const std::string entries = all.substr(0, all.size() - EndRecord().size());
  // The first entry: its frame's length word counts the bytes after it.
  const std::string first_entry = all.substr(
      12, 3 + static_cast<unsigned char>(all[13]) +
              (static_cast<size_t>(static_cast<unsigned char>(all[14])) << 8));
  std::string unknown = FileId('U');
  for (int type : {0, 7, 49, 51, 255}) {
    unknown += Record(type, std::string(static_cast<size_t>(type % 9), 'x'));
    unknown += first_entry;
  }
  unknown += EndRecord();

  const std::vector<std::pair<std::string, std::string>> files = {
      {"all_types.abk", all},
      {"unknown_types.abk", unknown},
      // Damaged tails: no end record; a frame cut short; a record whose
      // length runs past the end; bytes after the end record.
      {"no_end.abk", entries},
      {"cut_frame.abk", entries + "\x01\x20"},
      {"cut_record.abk", all.substr(0, all.size() - 20)},
      {"after_end.abk", all + "trailing bytes"},
      {"bad_signature.abk",
       std::string("\xFF\xFF\x01\x00\x02", 5) + all.substr(5)},
      {"short_id.abk", all.substr(0, 4)},
      {"empty.abk", ""},
      {"noextension", all},
      {"with spaces in name.abk", all},
  };
  for (const auto& [name, data] : files) {
    if (!WriteFile(folder + "/" + name, data)) {
      std::perror((folder + "/" + name).c_str());
      return 1;
    }
  }
  if (large_mib > 0 &&
      !WriteFile(folder + "/large.abk", LargeFile(large_mib))) {
    std::perror((folder + "/large.abk").c_str());
    return 1;
  }
  return 0;
}
