#include "convert/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "convert/fields.h"

namespace zorvane {

namespace {

constexpr std::array<int, 6> kHeadLengthPositions = {13, 17, 17, 18, 18, 12};
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kTextEnd = "\r\n\r\n";
constexpr std::string_view kThreeBreaks = "\r\n\r\n\r\n";
// The KESTRIN reader shows a head and the body's first word on one line when
// together they fit this many columns; otherwise the body follows directly.
constexpr int kLineWidth = 27;
// Stands for "no break in the body": larger than any width the rule tests.
constexpr size_t kNoBreak = 99;

// The `count` bytes of `record` from the 1-based `pos` on, or as many of
// them as the record holds.
std::string_view Slice(std::string_view record, int64_t pos, int64_t count) {
  if (pos < 1 || count <= 0 || static_cast<size_t>(pos) > record.size()) {
    return {};
  }
  size_t from = static_cast<size_t>(pos - 1);
  return record.substr(
      from, std::min<size_t>(static_cast<size_t>(count), record.size() - from));
}

// 1-based position of `c` in the body followed by its closing CR LF CR LF,
// which holds neither a NUL nor a space; kNoBreak when absent.
size_t BreakPosition(std::string_view body, char c) {
  size_t at = body.find(c);
  return at == std::string_view::npos ? kNoBreak : at + 1;
}

void AppendConvertingNul(ByteString& out, std::string_view part) {
  size_t start = 0;
  for (size_t nul = part.find('\0'); nul != std::string_view::npos;
       nul = part.find('\0', start)) {
    out.append(part, start, nul - start);
    out.append(kLineBreak);
    start = nul + 1;
  }
  out.append(part, start, std::string_view::npos);
}

}  // namespace

int HeadLengthPosition(int type) { return kHeadLengthPositions[type - 1]; }

void ComposeEntryText(std::string_view record, ByteString& text) {
  text.clear();
  int type = GetByte(record, 1);
  if (type < 1 || type > 6) return;
  int h = HeadLengthPosition(type);
  // A length beyond the record's end reads as -1; the body length is an
  // unsigned count.
  int head_length = GetByte(record, h);
  int64_t body_length = static_cast<uint16_t>(GetWordLE(record, h + 1));

  std::string_view head = Slice(record, h + 3, head_length);
  if (!head.empty() && head.front() == '_') head.remove_prefix(1);
  std::string_view body = Slice(record, h + 3 + head_length, body_length);

  // The break test looks at the stored head length, mark included, and at
  // the body's first word, which ends at its first NUL or space.
  size_t word_end =
      std::min(BreakPosition(body, '\0'), BreakPosition(body, ' '));
  bool insert_break = static_cast<int64_t>(kLineWidth - head_length) >=
                      static_cast<int64_t>(word_end);

  AppendConvertingNul(text, head);
  if (insert_break) text.append(kLineBreak);
  AppendConvertingNul(text, body);
  text.append(kTextEnd);
}

ByteString ComposeEntryText(std::string_view record) {
  ByteString text;
  ComposeEntryText(record, text);
  return text;
}

void FormatOutputRecord(std::string_view header, std::string_view text,
                        ByteString& out) {
  out.clear();
  out.append(header);
  out.push_back(' ');
  out.append(text);
  // Done once: a text ending in four line breaks keeps three.
  if (out.size() > kThreeBreaks.size() &&
      std::string_view(out).substr(out.size() - kThreeBreaks.size()) ==
          kThreeBreaks) {
    out.resize(out.size() - kLineBreak.size());
  }
}

}  // namespace zorvane
