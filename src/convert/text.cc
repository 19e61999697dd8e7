#include "convert/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/layout.h"

namespace zorvane {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kTextEnd = "\r\n\r\n";
constexpr std::string_view kThreeBreaks = "\r\n\r\n\r\n";
// Stands for "no break in the body": larger than any width the rule tests.
constexpr size_t kNoBreak = 99;

// The 1-based position of the body's first NUL or space, the end of its
// first word; kNoBreak when there is none. The rule compares it with
// kLineWidth - HeadLength, never above kLineWidth + 1, so the search stops
// there: any later break gives the same answer as none.
size_t FirstWordEnd(std::string_view body) {
  size_t limit = std::min(body.size(), size_t{kLineWidth} + 1);
  for (size_t i = 0; i < limit; ++i) {
    if (body[i] == '\0' || body[i] == ' ') return i + 1;
  }
  return kNoBreak;
}

bool HasZeroByte(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

char* WriteLineBreak(char* to) {
  std::memcpy(to, kLineBreak.data(), kLineBreak.size());
  return to + kLineBreak.size();
}

// Copies `part` to `to` with every NUL turned into CR LF; returns the end.
// Texts are short and NULs common, so eight bytes are tested at a time and
// copied whole when none is a NUL. May write up to 8 bytes past the end.
char* CopyConvertingNul(std::string_view part, char* to) {
  const char* from = part.data();
  const char* end = from + part.size();
  auto copy_byte = [&to](char c) {
    if (c == '\0') {
      to = WriteLineBreak(to);
    } else {
      *to++ = c;
    }
  };
  while (end - from >= 8) {
    uint64_t word;
    std::memcpy(&word, from, 8);
    if (!HasZeroByte(word)) {
      std::memcpy(to, &word, 8);
      to += 8;
      from += 8;
      continue;
    }
    for (const char* stop = from + 8; from < stop; ++from) copy_byte(*from);
  }
  for (; from < end; ++from) copy_byte(*from);
  return to;
}

}  // namespace

char* WriteEntryText(std::string_view record, char* to) {
  if (record.empty() ||
      !IsConvertibleType(static_cast<unsigned char>(record[0]))) {
    return to;
  }
  EntryTexts texts = FindTexts(record);
  std::string_view head = texts.head;
  if (!head.empty() && head.front() == kHeadMark) head.remove_prefix(1);
  // The break test looks at the stored head length, mark included, and at
  // the body's first word.
  bool insert_break = static_cast<int64_t>(kLineWidth - texts.head_length) >=
                      static_cast<int64_t>(FirstWordEnd(texts.body));
  to = CopyConvertingNul(head, to);
  if (insert_break) to = WriteLineBreak(to);
  to = CopyConvertingNul(texts.body, to);
  std::memcpy(to, kTextEnd.data(), kTextEnd.size());
  return to + kTextEnd.size();
}

ByteString ComposeEntryText(std::string_view record) {
  // Room for the worst case of this record: every byte a NUL.
  std::vector<char> room(2 * record.size() + kLineBreak.size() +
                         kTextEnd.size() + 8);
  char* end = WriteEntryText(record, room.data());
  return ByteString(room.data(), end);
}

char* TrimSurplusLineBreak(const char* begin, char* end) {
  auto size = static_cast<size_t>(end - begin);
  if (size > kThreeBreaks.size() &&
      std::memcmp(end - kThreeBreaks.size(), kThreeBreaks.data(),
                  kThreeBreaks.size()) == 0) {
    return end - kLineBreak.size();
  }
  return end;
}

}  // namespace zorvane
