// Realistic ABK content for benchmarks: entries of all six types in
// agenda-like proportions with short texts (words, some line breaks, some
// marked heads), and about one in a hundred of an unknown type. The same
// seed gives the same entries.
#ifndef ZORVANE_BENCH_ABK_CORPUS_H_
#define ZORVANE_BENCH_ABK_CORPUS_H_

#include <cstdint>
#include <string>

#include "format/abk.h"
#include "random.h"

namespace zorvane::bench {

using Random = testing::Random;

// The index is drawn below the array's length, so adding, removing or reordering words changes the
// entries that a seed gives.
inline const char* const kWords[] = {
    "meeting", "lunch", "call",   "review", "team",   "budget", "dentist",
    "room",    "4B",    "with",   "Bob",    "Alice",  "report", "travel",
    "flight",  "hotel", "pay",    "rent",   "school", "pickup", "gym",
    "doctor",  "notes", "agenda", "Q3",     "plan",   "draft",  "send",
};

// Joins 0 to max_words words, so the text may be empty. With line_breaks, about one gap in six is
// a zero byte instead of a space; without it no number is drawn for the gap.
inline std::string Words(Random& random, int max_words, bool line_breaks) {
  std::string text;
  int count = random.Below(max_words + 1);
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      text.push_back(line_breaks && random.Below(6) == 0 ? '\0' : ' ');
    }
    text += kWords[random.Below(sizeof kWords / sizeof kWords[0])];
  }
  return text;
}

// The last byte stops at 28, so that the day exists in every month.
inline void Date(std::string& out, Random& random) {
  out.push_back(static_cast<char>(80 + random.Below(60)));
  out.push_back(static_cast<char>(1 + random.Below(12)));
  out.push_back(static_cast<char>(1 + random.Below(28)));
}

// Low byte first: 300 becomes 2C 01.
inline void Word(std::string& out, int value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

inline std::string Entry(Random& random) {
  int roll = random.Below(100);
  // The bounds are cumulative: rolls 35 to 54 give type 2, a fifth of the entries. Roll 99 gives 7
  // to 46, which stays below the end record's 0x32, so no entry ends the file early.
  int type = roll < 35   ? 1
             : roll < 55 ? 2
             : roll < 67 ? 3
             : roll < 77 ? 4
             : roll < 87 ? 5
             : roll < 99 ? 6
                         : 7 + random.Below(40);
  std::string data;
  data.push_back(static_cast<char>(random.Below(4)));  // Flags
  auto gated = [&] {
    data.push_back(static_cast<char>(random.Below(24)));
    data.push_back(static_cast<char>(random.Below(60)));
  };
  auto gate = [&] { Word(data, random.Below(3) == 0 ? 0 : random.Below(240)); };
  auto byte = [&] { data.push_back(static_cast<char>(random.Below(256))); };
  switch (type) {
    case 1:
      // The comma operator runs these left to right, which fixes the order of the bytes and of the
      // draws.
      Date(data, random), gated(), gate(), byte();
      break;
    case 2:
      data.push_back(static_cast<char>(1 + random.Below(7)));
      gated(), Date(data, random), gate(), Date(data, random), byte();
      break;
    case 3:
      byte(), gated(), Date(data, random), gate(), Date(data, random), byte();
      break;
    case 4:
    case 5:
      data.push_back(static_cast<char>(1 + random.Below(12)));
      byte(), gated(), Date(data, random), gate(), Date(data, random), byte();
      break;
    case 6:
      byte(), Date(data, random), Date(data, random);
      break;
    default:
      // The count is drawn once, so 0 to 29 bytes follow the flags.
      for (int i = random.Below(30); i > 0; --i) byte();
      break;
  }
  if (IsConvertibleType(type)) {
    std::string head = Words(random, 3, false);
    // The mark goes in before the size is taken, so it counts as part of the head, even of an
    // empty one.
    if (random.Below(10) == 0) head.insert(head.begin(), '_');
    std::string body = Words(random, 10, true);
    // Both lengths precede both texts. Three seven-letter words, two spaces and the mark make 24,
    // so the head's length fits its single byte.
    data.push_back(static_cast<char>(head.size()));
    Word(data, static_cast<int>(body.size()));
    data += head;
    data += body;
  }
  std::string record(1, static_cast<char>(type));
  // The length counts the data only, not the three bytes of type and length before it.
  Word(record, static_cast<int>(data.size()));
  return record + data;
}

}  // namespace zorvane::bench

#endif  // ZORVANE_BENCH_ABK_CORPUS_H_
