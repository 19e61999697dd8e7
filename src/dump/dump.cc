#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "convert/fields.h"
#include "convert/header.h"
#include "dump/listing_forms.h"
#include "dump/shown_form.h"
#include "dump/text_decoder.h"
#include "format/abk.h"
#include "format/kestrin.h"
#include "format/layout.h"
#include "services/byte_buffer.h"
#include "version.h"

namespace zorvane {

namespace {

constexpr std::string_view kProgram = "zorvane-dump";
constexpr std::string_view kUsage =
    "usage: zorvane-dump [--json] [--encoding NAME | --encoding=NAME] [--] "
    "FILE...\n"
    "       zorvane-dump -h | --help | --version\n"
    "Lists the records of ABK and KESTRIN files, one line each (--json: one\n"
    "JSON object each), with every field decoded; FILE - is standard input,\n"
    "and -- ends the options, for a FILE whose name starts with -.\n"
    "--encoding shows entry texts decoded from the character set NAME.\n"
    "-h and --help print this, --version the program's version.\n"
    "Exit status: 0 when every file was read whole and undamaged, 1 when\n"
    "something was damaged, 2 for a usage error, a file that cannot be read\n"
    "or is neither format, or a listing that cannot be written.\n";

constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};

// The damage of a record whose bytes could not all be read.
constexpr std::string_view kReadCutShort =
    "the rest of the file could not be read";

// The file being listed, in the services' file table.
constexpr int kListedFile = 1;
// A text decoded from a character set is decoded this much at a time, so
// that a text of any length is shown in pieces.
constexpr size_t kPieceSize = size_t{1} << 14;

// What the services' codes mean where no system error lies behind them.
std::string DescribeError(int code, int system_error) {
  if (system_error != 0) return std::strerror(system_error);
  switch (code) {
    case kErrorBadFileNumber:
      return "file number not open";
    case kErrorFileAlreadyOpen:
      return "file number already open";
    case kErrorShortWrite:
      return "nothing could be written";
    case kErrorShortRead:
      return "the file ended early";
    case kErrorDevice:
      return "device error";
    default:
      return std::strerror(code);
  }
}

enum class Verdict { kClean, kDamaged, kUnreadable, kOutputFailed };

// The open input (kListedFile), read in order in blocks, never moved back, so
// that a pipe reads as well as a file. Callers ask for the bytes they need
// next and look at them where they lie.
class Input {
 public:
  // `offset` is the file offset of the input's first byte: not 0 where the
  // file holds the listed file's bytes from there on.
  Input(Services& services, size_t block, int64_t offset = 0)
      : services_(services),
        block_(std::max<size_t>(block, 1)),
        capacity_(block_ + kMaxRecordLength),
        buffer_(NewByteBuffer(capacity_)),
        offset_(offset) {}

  // Makes `count` (at most kMaxRecordLength) bytes from the current place
  // available as far as the file holds them; returns how many are, which
  // may be more. When a read fails, returns what is there and Failed()
  // turns true.
  size_t Want(size_t count) {
    while (end_ - begin_ < count && !ended_ && !failed_) {
      if (capacity_ - end_ < block_) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Takes what the file has at once, so that the records of a pipe
      // that pauses are listed before the pause, not after it.
      size_t got = services_.ReadAvailable(kListedFile, buffer_.get() + end_,
                                           capacity_ - end_);
      end_ += got;
      if (got != 0) continue;
      // Nothing delivered is the end of the file, or a failure, which is
      // never taken for the end.
      if (services_.ErrorState() == kErrorShortRead ||
          services_.ErrorState() == 0) {
        ended_ = true;
      } else {
        failed_ = true;
        error_ = services_.ErrorState();
        system_error_ = services_.SystemError();
      }
    }
    return end_ - begin_;
  }
  std::string_view View() const {
    return {buffer_.get() + begin_, end_ - begin_};
  }
  void Skip(size_t count) {
    begin_ += count;
    offset_ += static_cast<int64_t>(count);
  }
  // The file offset of View()'s first byte.
  int64_t Offset() const { return offset_; }
  bool Failed() const { return failed_; }
  std::string Reason() const { return DescribeError(error_, system_error_); }

 private:
  Services& services_;
  size_t block_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t offset_;
  bool ended_ = false;
  bool failed_ = false;
  int error_ = 0;
  int system_error_ = 0;
};

// The listing's output: lines gather in one block, which goes to the
// services' console once kSendSize bytes have gathered (at a line's end, or
// within a line that outgrows the block), so that the console gets large
// pieces and a line of any length is still written in pieces. On a
// terminal (a dumb one too), where a person waits for each line, the block
// goes out at the end of every line instead, and on to the terminal at
// once. A writer asks for room for the most it can store, then stores
// unchecked.
class OutputBlock {
 public:
  // A block is sent once this much has gathered.
  static constexpr size_t kSendSize = size_t{1} << 16;
  // The most room one writer may ask for.
  static constexpr size_t kMaxRoom = size_t{1} << 15;

  explicit OutputBlock(Services& services)
      : services_(services),
        data_(NewByteBuffer(kSendSize + kMaxRoom)),
        cursor_(data_.get()),
        limit_(data_.get() + kSendSize + kMaxRoom),
        line_at_a_time_(services.ConsoleIsInteractive()) {}

  // Where `count` bytes (at most kMaxRoom) may be stored; the writer then
  // says with Advance where it stopped.
  char* Room(size_t count) {
    if (static_cast<size_t>(limit_ - cursor_) < count) Send();
    return cursor_;
  }
  void Advance(char* to) { cursor_ = to; }
  // Appends `text`, of any length.
  void Append(std::string_view text) {
    while (!text.empty()) {
      size_t count = std::min(text.size(), kMaxRoom);
      char* to = Room(count);
      std::memcpy(to, text.data(), count);
      cursor_ = to + count;
      text.remove_prefix(count);
    }
  }
  // Just after a line's line feed: the block goes once it is full enough.
  void LineEnded() {
    if (line_at_a_time_ ||
        static_cast<size_t>(cursor_ - data_.get()) >= kSendSize) {
      Send();
    }
  }
  // Sends what has gathered. Once a write of the listing has failed,
  // nothing more is tried.
  void Send() {
    auto size = static_cast<size_t>(cursor_ - data_.get());
    cursor_ = data_.get();
    if (size == 0 || services_.ConsoleError() != 0) return;
    services_.Print(std::string_view(data_.get(), size));
    if (line_at_a_time_) services_.FlushConsole();
  }

 private:
  Services& services_;
  std::unique_ptr<char[]> data_;
  char* cursor_;
  char* limit_;
  bool line_at_a_time_;  // standard output is a terminal, a dumb one too
};

// Stores a string literal's bytes, its terminating zero left out.
template <size_t kSize>
char* PutLiteral(char* to, const char (&text)[kSize]) {
  std::memcpy(to, text, kSize - 1);
  return to + kSize - 1;
}

// A weekday's name as it ends a date: in text "Sunday)", in JSON
// "Sunday\"}", padded so that it is stored by one unchecked copy.
struct WeekdayForm {
  std::array<char, 16> text;
  std::array<char, 16> json;
  size_t text_size;
  size_t json_size;
};
constexpr auto kWeekdayForms = [] {
  std::array<WeekdayForm, 7> forms{};
  for (size_t i = 0; i < 7; ++i) {
    WeekdayForm& form = forms[i];
    for (char c : kWeekdays[i]) {
      form.text[form.text_size++] = c;
      form.json[form.json_size++] = c;
    }
    form.text[form.text_size++] = ')';
    form.json[form.json_size++] = '"';
    form.json[form.json_size++] = '}';
  }
  return forms;
}();

// A name padded so that it is stored by one unchecked copy.
struct PaddedName {
  std::array<char, 16> text;
  size_t size;
};
constexpr PaddedName Padded(std::string_view name) {
  PaddedName padded{};
  for (char c : name) padded.text[padded.size++] = c;
  return padded;
}
// The names of the flag byte's bits, lowest first.
constexpr std::array<PaddedName, 8> kFlagNames = {
    Padded("option"), Padded("second-date"), Padded("bit2"), Padded("bit3"),
    Padded("bit4"),   Padded("bit5"),        Padded("bit6"), Padded("bit7")};

// The listing: one line per record, text or JSON, written through the
// services in pieces. Fields are added in listing order. Keys, words and
// labels are the listing's own names, each shorter than 64 bytes.
class Listing {
 public:
  Listing(Services& services, bool json, TextDecoder* decoder)
      : services_(services), json_(json), decoder_(decoder), out_(services) {}

  bool Failed() const { return services_.ConsoleError() != 0; }
  bool Json() const { return json_; }
  // True once the listing is to stop: a write failed, or the rows asked
  // for are listed.
  bool Done() const { return Failed() || rows_left_ <= 0; }
  // Lists no more than `rows` lines.
  void LimitRows(int64_t rows) { rows_left_ = rows; }
  // The next row lists the record at file offset `offset`, from which the
  // records' loop can start again with the same rows (see RowIndexer).
  void ResumesHere(int64_t /*offset*/) {}
  // Hands what has gathered to the console: before anything is told on
  // standard error, and at the end.
  void Send() { out_.Send(); }

  // The line that starts a file's listing.
  void Heading(std::string_view name_form, std::string_view format,
               std::string_view description) {
    if (json_) {
      // Made before the line begins: memory that runs out leaves no part
      // of it.
      form_.clear();
      AppendJsonContents(name_form, form_);
      out_.Append("{\"record\":\"file\",\"file\":\"");
      out_.Append(form_);
      out_.Append("\",\"format\":\"");
      out_.Append(format);
      out_.Append("\"}\n");
    } else {
      out_.Append("== ");
      out_.Append(name_form);
      out_.Append(": ");
      out_.Append(description);
      out_.Append("\n");
    }
    out_.LineEnded();
    --rows_left_;
  }

  void Begin(std::string_view name_form, int64_t offset) {
    damage_count_ = 0;
    row_open_ = true;
    if (json_) {
      // Every object of a file starts alike: made once per file.
      if (name_form != begun_name_) {
        begun_name_ = name_form;
        begin_ = "{\"file\":\"";
        AppendJsonContents(name_form, begin_);
        begin_ += "\",\"offset\":";
        // Padded, so that it is stored sixteen bytes at a time.
        begin_size_ = begin_.size();
        begin_.resize((begin_size_ + 15) / 16 * 16);
      }
      if (begin_.size() + kIntegerRoom > OutputBlock::kMaxRoom) {
        out_.Append(std::string_view(begin_).substr(0, begin_size_));
        out_.Advance(PutInteger(out_.Room(kIntegerRoom), offset));
        return;
      }
      char* to = out_.Room(begin_.size() + kIntegerRoom);
      for (size_t at = 0; at < begin_size_; at += 16) {
        std::memcpy(to + at, begin_.data() + at, 16);
      }
      out_.Advance(PutInteger(to + begin_size_, offset));
    } else {
      char* to = out_.Room(kIntegerRoom + 1);
      *to = '@';
      out_.Advance(PutInteger(to + 1, offset));
    }
  }

  [[gnu::always_inline]] void Number(std::string_view key, int64_t value) {
    out_.Advance(PutInteger(Key(key), value));
  }
  // A field that the record does not hold.
  [[gnu::always_inline]] void Missing(std::string_view key) {
    char* to = Key(key);
    out_.Advance(json_ ? PutLiteral(to, "null") : PutLiteral(to, "missing"));
  }
  // A field whose bytes say that it has no value.
  [[gnu::always_inline]] void None(std::string_view key) {
    char* to = Key(key);
    out_.Advance(json_ ? PutLiteral(to, "null") : PutLiteral(to, "none"));
  }
  // A name or label, with no bytes to escape.
  [[gnu::always_inline]] void Word(std::string_view key,
                                   std::string_view word) {
    out_.Advance(PutWord(Key(key), word));
  }
  [[gnu::always_inline]] void Hex(std::string_view key, int value) {
    if (json_) {
      Number(key, value & 0xFFFF);
      return;
    }
    constexpr char kDigits[] = "0123456789ABCDEF";
    char* to = Key(key);
    to[0] = '0';
    to[1] = 'x';
    to[2] = kDigits[(value >> 12) & 15];
    to[3] = kDigits[(value >> 8) & 15];
    to[4] = kDigits[(value >> 4) & 15];
    to[5] = kDigits[value & 15];
    out_.Advance(to + 6);
  }
  // A day number (16 bits) with its date and weekday.
  [[gnu::always_inline]] void Day(std::string_view key, int day_number) {
    DayValue(Key(key), day_number);
  }
  // Labels: a JSON array of strings; in text joined by commas, or "none".
  template <size_t kSize>
  void Labels(std::string_view key,
              const std::array<std::string_view, kSize>& labels, size_t count) {
    static_assert(kSize <= 8, "a line's field has room for eight labels");
    char* to = Key(key);
    if (json_) *to++ = '[';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) *to++ = ',';
      to = PutWord(to, labels[i]);
    }
    if (json_) {
      *to++ = ']';
    } else if (count == 0) {
      to = PutLiteral(to, "none");
    }
    out_.Advance(to);
  }

  // The names of the bits set in `flags`, a byte, as Labels shows them.
  [[gnu::always_inline]] void FlagNames(std::string_view key, int flags) {
    FlagNamesValue(Key(key), flags);
  }
  // A text, given whole or in pieces between TextBegin and TextEnd.
  [[gnu::always_inline]] void Text(std::string_view key,
                                   std::string_view bytes) {
    TextBegin(key);
    TextPiece(bytes);
    TextEnd();
  }
  [[gnu::always_inline]] void TextBegin(std::string_view key) {
    char* to = Key(key);
    *to = '"';
    out_.Advance(to + 1);
    text_open_ = true;
  }
  void TextPiece(std::string_view bytes) {
    if (decoder_ != nullptr) {
      while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, kPieceSize);
        bytes.remove_prefix(piece.size());
        form_.clear();
        decoder_->Append(piece, form_);
        AppendForm();
      }
      return;
    }
    while (!bytes.empty()) {
      std::string_view piece = bytes.substr(0, kTextChunk);
      bytes.remove_prefix(piece.size());
      char* to = out_.Room(piece.size() * kLongestByteForm + kBytesFormSlack);
      out_.Advance(PutBytesForm(to, piece, json_));
    }
  }
  void TextEnd() {
    if (decoder_ != nullptr) {
      form_.clear();
      decoder_->Finish(form_);
      AppendForm();
    }
    char* to = out_.Room(1);
    *to = '"';
    out_.Advance(to + 1);
    text_open_ = false;
  }

  void Damage(std::string_view what) {
    if (damage_count_ < damage_.size()) damage_[damage_count_++] = what;
  }
  bool Damaged() const { return damage_count_ != 0; }

  // Ends the line; the block goes once it is full enough.
  void End() {
    if (json_) {
      if (damage_count_ != 0) {
        Labels("damage", damage_, damage_count_);
      }
      out_.Advance(PutLiteral(out_.Room(2), "}\n"));
    } else {
      char* to = out_.Room(kFieldRoom);
      for (size_t i = 0; i < damage_count_; ++i) {
        to = i == 0 ? PutLiteral(to, " DAMAGED: ")
                    : PutLiteral(to, "; DAMAGED: ");
        std::memcpy(to, damage_[i].data(), damage_[i].size());
        to += damage_[i].size();
      }
      *to = '\n';
      out_.Advance(to + 1);
    }
    out_.LineEnded();
    --rows_left_;
    row_open_ = false;
  }

  // Ends the line that memory ran out in the middle of, if one is begun,
  // as a record whose file could not be read further: its fields so far
  // stay, its text is closed and it is marked so, and every line of the
  // listing stays whole and readable.
  void EndCutLine() {
    if (text_open_) {
      // The character begun, if any, is not shown: its bytes are unknown.
      if (decoder_ != nullptr) decoder_->Discard();
      char* to = out_.Room(1);
      *to = '"';
      out_.Advance(to + 1);
      text_open_ = false;
    }
    if (row_open_) {
      Damage(kReadCutShort);
      End();
    }
  }

 private:
  // The room for one field other than a text: its key and its value.
  static constexpr size_t kFieldRoom = 256;
  // A text's bytes are shown this many at a time, within the most room a
  // writer may ask for.
  static constexpr size_t kTextChunk =
      (OutputBlock::kMaxRoom - kBytesFormSlack) / kLongestByteForm;

  // The values of Day and FlagNames, at `to`, where the key left off.
  void DayValue(char* to, int day_number) {
    const WeekdayForm& weekday = kWeekdayForms[WeekDay(day_number) - 1];
    if (json_) {
      to = PutLiteral(to, "{\"day\":");
      to = PutInteger(to, day_number);
      to = PutLiteral(to, ",\"date\":\"");
      to = PutIsoDate(to, day_number);
      to = PutLiteral(to, "\",\"weekday\":\"");
      std::memcpy(to, weekday.json.data(), weekday.json.size());
      to += weekday.json_size;
    } else {
      to = PutIsoDate(to, day_number);
      to = PutLiteral(to, "(day ");
      to = PutInteger(to, day_number);
      to = PutLiteral(to, ", ");
      std::memcpy(to, weekday.text.data(), weekday.text.size());
      to += weekday.text_size;
    }
    out_.Advance(to);
  }
  void FlagNamesValue(char* to, int flags) {
    if (json_) *to++ = '[';
    const auto all = static_cast<unsigned>(flags & 0xFF);
    for (unsigned bits = all; bits != 0; bits &= bits - 1) {
      if (bits != all) *to++ = ',';
      const PaddedName& name = kFlagNames[std::countr_zero(bits)];
      if (json_) *to++ = '"';
      std::memcpy(to, name.text.data(), name.text.size());
      to += name.size;
      if (json_) *to++ = '"';
    }
    if (json_) {
      *to++ = ']';
    } else if (all == 0) {
      to = PutLiteral(to, "none");
    }
    out_.Advance(to);
  }

  // Makes room for a field and stores its key; returns where its value
  // goes. Inlined into the fields' writers, which are inlined where they
  // are called, so that each key is stored as the constant it is, not
  // copied by a call.
  [[gnu::always_inline]] char* Key(std::string_view key) {
    char* to = out_.Room(kFieldRoom);
    if (json_) {
      to[0] = ',';
      to[1] = '"';
      std::memcpy(to + 2, key.data(), key.size());
      to += 2 + key.size();
      to[0] = '"';
      to[1] = ':';
      return to + 2;
    }
    to[0] = ' ';
    std::memcpy(to + 1, key.data(), key.size());
    to += 1 + key.size();
    to[0] = '=';
    return to + 1;
  }
  // A word, quoted in JSON.
  char* PutWord(char* to, std::string_view word) const {
    if (json_) *to++ = '"';
    std::memcpy(to, word.data(), word.size());
    to += word.size();
    if (json_) *to++ = '"';
    return to;
  }
  void AppendForm() {
    if (json_) {
      json_form_.clear();
      AppendJsonContents(form_, json_form_);
      out_.Append(json_form_);
    } else {
      out_.Append(form_);
    }
  }

  Services& services_;
  bool json_;
  TextDecoder* decoder_;
  OutputBlock out_;
  std::string form_;        // a text's shown form, piece by piece
  std::string json_form_;   // the same as JSON string contents
  std::string begun_name_;  // the file whose objects start with begin_
  std::string begin_;       // padded with zero bytes beyond begin_size_
  size_t begin_size_ = 0;
  // A record has at most two kinds of damage; the rest would only repeat.
  std::array<std::string_view, 2> damage_;
  size_t damage_count_ = 0;
  bool row_open_ = false;   // a line begun and not ended
  bool text_open_ = false;  // a text begun and not ended
  int64_t rows_left_ = std::numeric_limits<int64_t>::max();
};

// Goes through a file as the JSON listing does, with the listing's own
// loops, but writes nothing: it counts the rows, keeps the file's format,
// and tells `index` of places where the records' loop can start again, at
// least `every` rows apart, so that a reader can list any row later by
// listing from the place before it (ListRowsFrom). Each record's rows
// depend only on the bytes from its start on, which is what makes such a
// place good: the only rows that are not records' (the heading, a cut
// file-ID block, the bytes after the end record) are never told.
class RowIndexer {
 public:
  RowIndexer(ListingIndex& index, int64_t every)
      : index_(index), every_(std::max<int64_t>(every, 1)), next_(every_) {}

  int64_t Rows() const { return rows_; }
  const std::string& Format() const { return format_; }

  bool Failed() const { return false; }
  bool Done() const { return false; }
  void ResumesHere(int64_t offset) {
    if (rows_ < next_) return;
    index_.Take(rows_, offset);
    next_ = rows_ + every_;
  }
  void Send() {}
  void Heading(std::string_view /*name_form*/, std::string_view format,
               std::string_view /*description*/) {
    format_ = format;
    ++rows_;
  }
  void Begin(std::string_view /*name_form*/, int64_t /*offset*/) {
    damaged_ = false;
  }
  void Number(std::string_view /*key*/, int64_t /*value*/) {}
  void Missing(std::string_view /*key*/) {}
  void None(std::string_view /*key*/) {}
  void Word(std::string_view /*key*/, std::string_view /*word*/) {}
  void Hex(std::string_view /*key*/, int /*value*/) {}
  void Day(std::string_view /*key*/, int /*day_number*/) {}
  template <size_t kSize>
  void Labels(std::string_view /*key*/,
              const std::array<std::string_view, kSize>& /*labels*/,
              size_t /*count*/) {}
  void FlagNames(std::string_view /*key*/, int /*flags*/) {}
  void Text(std::string_view /*key*/, std::string_view /*bytes*/) {}
  void TextBegin(std::string_view /*key*/) {}
  void TextPiece(std::string_view /*bytes*/) {}
  void TextEnd() {}
  void Damage(std::string_view /*what*/) { damaged_ = true; }
  bool Damaged() const { return damaged_; }
  void End() { ++rows_; }

 private:
  ListingIndex& index_;
  int64_t every_;
  int64_t next_;  // the first row that may be told next
  int64_t rows_ = 0;
  std::string format_;
  bool damaged_ = false;
};

// True when `record` holds `width` bytes from the 1-based `position`.
bool Holds(std::string_view record, int position, int width) {
  return position >= 1 &&
         static_cast<size_t>(position) + static_cast<size_t>(width) - 1 <=
             record.size();
}

// The last position of a layout's fields that `record` must hold.
constexpr int LastFieldPosition(const EntryLayout& at) {
  return std::max({at.first_date.abk + 2, at.second_date.abk + 2,
                   at.swapped.abk + 1, at.gate.abk + 1, at.option.abk,
                   at.param.abk, at.weekday, at.bit_number, at.head_length + 2,
                   kFlagsPosition});
}
// The same for each convertible type, from 1 on.
constexpr auto kLastFieldPositions = [] {
  std::array<int, kEntryLayouts.size()> positions{};
  for (size_t i = 0; i < positions.size(); ++i) {
    positions[i] = LastFieldPosition(kEntryLayouts[i]);
  }
  return positions;
}();

template <typename Out>
void ListAbkEntry(std::string_view record, Out& out) {
  int type = GetByte(record, 1);
  const EntryLayout& at = LayoutForType(type);
  if (Holds(record, kFlagsPosition, 1)) {
    int flags = GetByte(record, kFlagsPosition);
    out.Number("flags", flags);
    out.FlagNames("flag_names", flags);
  } else {
    out.Missing("flags");
    out.Missing("flag_names");
  }
  // Inlined, as the fields' own calls are, so that each key is stored as
  // the constant it is.
  auto byte_field = [&](std::string_view key, int position)
      __attribute__((always_inline)) {
    if (Holds(record, position, 1)) {
      out.Number(key, GetByte(record, position));
    } else {
      out.Missing(key);
    }
  };
  auto date_field = [&](std::string_view key, int position)
      __attribute__((always_inline)) {
    if (Holds(record, position, 3)) {
      out.Day(key, DayNumberAt(record, position));
    } else {
      out.Missing(key);
    }
  };
  if (at.weekday != 0) {
    byte_field("weekday", at.weekday);
    int weekday = GetByte(record, at.weekday);
    if (weekday >= 1 && weekday <= 7) {
      out.Word("weekday_name", kWeekdays[weekday - 1]);
    } else if (weekday < 0) {
      out.Missing("weekday_name");
    } else {
      out.None("weekday_name");
    }
  }
  if (at.bit_number != 0) {
    byte_field("bit_number", at.bit_number);
    if (Holds(record, at.bit_number, 1)) {
      out.Hex("bit_value", BitValue(GetByte(record, at.bit_number)));
    } else {
      out.Missing("bit_value");
    }
  }
  if (at.param.abk != 0) byte_field("param", at.param.abk);
  date_field("first_date", at.first_date.abk);
  if (at.second_date.abk != 0) date_field("second_date", at.second_date.abk);
  if (at.gate.abk != 0) {
    if (Holds(record, at.swapped.abk, 2)) {
      out.Hex("swapped", GetWordBE(record, at.swapped.abk));
    } else {
      out.Missing("swapped");
    }
    if (Holds(record, at.gate.abk, 2)) {
      out.Number("gate", GetWordLE(record, at.gate.abk));
    } else {
      out.Missing("gate");
    }
  }
  if (at.option.abk != 0) byte_field("option", at.option.abk);
  EntryTexts texts = FindTexts(record);
  if (!texts.holds_head_length) {
    out.Missing("head");
  } else {
    out.Text("head", texts.head);
  }
  if (!texts.holds_body_length) {
    out.Missing("body");
  } else {
    out.Text("body", texts.body);
  }
  bool texts_cut =
      texts.holds_body_length &&
      (texts.head.size() != static_cast<size_t>(texts.head_length) ||
       texts.body.size() != static_cast<size_t>(texts.body_length));
  if (static_cast<int>(record.size()) < kLastFieldPositions[type - 1]) {
    out.Damage("fields lie beyond the record's end");
  } else if (texts_cut) {
    out.Damage("texts run past the record's end");
  }
}

// Lists an ABK file's records and what follows them, from the input's
// place, which starts a record.
template <typename Out>
Verdict ListAbkRecords(Input& in, Out& out, std::string_view name) {
  bool clean = true;
  for (;;) {
    if (out.Done()) return Verdict::kOutputFailed;
    int64_t offset = in.Offset();
    out.ResumesHere(offset);
    size_t available = in.Want(kRecordFrameLength);
    if (in.Failed()) return Verdict::kUnreadable;
    if (available < kRecordFrameLength) {
      out.Begin(name, offset);
      out.Word("record", "missing-end");
      out.Damage(available == 0 ? "the file ends without an end record"
                                : "a record's frame is cut short");
      out.End();
      return Verdict::kDamaged;
    }
    std::string_view frame = in.View();
    int type = static_cast<unsigned char>(frame[0]);
    size_t length = RecordLength(frame.data());
    available = in.Want(length);
    if (in.Failed()) return Verdict::kUnreadable;
    out.Begin(name, offset);
    if (available < length) {
      out.Word("record", "cut-short");
      out.Number("type", type);
      out.Number("data_length", static_cast<int64_t>(length) - 3);
      out.Number("present", static_cast<int64_t>(available) - 3);
      out.Damage("the record runs past the end of the file");
      out.End();
      return Verdict::kDamaged;
    }
    std::string_view record = in.View().substr(0, length);
    out.Word("record", IsConvertibleType(type)  ? "entry"
                       : type == kEndRecordType ? "end"
                                                : "unknown");
    out.Number("type", type);
    out.Number("data_length", static_cast<int64_t>(length) - 3);
    if (IsConvertibleType(type)) ListAbkEntry(record, out);
    clean = clean && !out.Damaged();
    out.End();
    in.Skip(length);
    if (type == kEndRecordType) break;
  }
  if (out.Done()) return Verdict::kOutputFailed;
  // The converter reads nothing after the end record; what is there is
  // counted, not listed.
  int64_t after = in.Offset();
  int64_t trailing = 0;
  while (size_t got = in.Want(1)) {
    trailing += static_cast<int64_t>(got);
    in.Skip(got);
  }
  if (in.Failed()) return Verdict::kUnreadable;
  if (trailing > 0) {
    out.Begin(name, after);
    out.Word("record", "after-end");
    out.Number("bytes", trailing);
    out.End();
  }
  return clean ? Verdict::kClean : Verdict::kDamaged;
}

// Lists an ABK file, whose file-ID block is at the input's place.
template <typename Out>
Verdict ListAbk(Input& in, Out& out, std::string_view name) {
  if (out.Done()) return Verdict::kOutputFailed;
  size_t available = in.Want(kFileIdLength);
  if (in.Failed()) return Verdict::kUnreadable;
  if (available < kFileIdLength) {
    out.Begin(name, 0);
    out.Word("record", "file-id");
    out.Damage("the file-ID block is cut short");
    out.End();
    return Verdict::kDamaged;
  }
  in.Skip(kFileIdLength);
  return ListAbkRecords(in, out, name);
}

// True when `bytes` start as a KESTRIN record does: a lead byte 0, a known
// kind and that kind's header length.
bool StartsKestrinRecord(std::string_view bytes) {
  if (bytes.size() < 3 || bytes[0] != '\0') return false;
  int length = HeaderLengthOfKind(static_cast<unsigned char>(bytes[1]));
  return length != 0 && length == static_cast<unsigned char>(bytes[2]);
}

// Decodes the kind fields of one whole KESTRIN header.
template <typename Out>
void ListKestrinHeader(std::string_view header, int kind, Out& out) {
  auto gated = [&](const EntryLayout& at) {
    int swapped = GetWordLE(header, at.swapped.kestrin);
    int gate = GetWordLE(header, at.gate.kestrin);
    if (swapped == -1 && gate == -1) {
      out.None("swapped");
      out.None("gate");
    } else {
      out.Hex("swapped", swapped);
      out.Number("gate", gate);
    }
    int option = GetByte(header, at.option.kestrin);
    if (option == kNoOption) {
      out.None("option");
    } else {
      out.Number("option", option);
    }
  };
  std::optional<int> type = TypeForKind(kind);
  if (!type) {
    // Kind 1 comes from a dated entry or from a span; a span's status code
    // and zero last byte tell it apart.
    bool is_span = IsSpanHeader(header);
    const EntryLayout& at = LayoutForType(is_span ? 6 : 1);
    out.Word("form", is_span ? "span" : "dated");
    out.Day("first_date", GetWordLE(header, at.first_date.kestrin));
    if (is_span) {
      out.Number("param", GetByte(header, at.param.kestrin));
      int status = GetByte(header, at.status);
      out.Number("status", status);
      out.Word("status_name", status == kStatusMarked   ? "marked"
                              : status == kStatusOption ? "option"
                                                        : "plain");
      int second = GetWordLE(header, at.second_date.kestrin);
      if (second == 0) {
        out.None("second_date");
      } else {
        out.Day("second_date", second);
      }
    } else {
      gated(at);
    }
    return;
  }
  const EntryLayout& at = LayoutForType(*type);
  if (at.fixed_seven != 0) {
    out.Number("word", GetWordLE(header, at.fixed_seven));
  }
  if (at.mask != 0) out.Hex("mask", GetWordLE(header, at.mask));
  if (at.bit_byte != 0) out.Hex("bit_byte", GetByte(header, at.bit_byte));
  if (at.param.kestrin != 0) {
    out.Number("param", GetByte(header, at.param.kestrin));
  }
  gated(at);
  out.Day("first_date", GetWordLE(header, at.first_date.kestrin));
  out.Day("second_date", GetWordLE(header, at.second_date.kestrin));
}

// Passes over a damaged KESTRIN record: from its lead byte up to the next
// place where a record starts (a zero byte, a known kind and its header
// length), or the end of the file. Returns false when a read failed.
bool SkipDamagedRecord(Input& in) {
  in.Skip(1);
  for (;;) {
    if (in.Want(1) == 0) return !in.Failed();
    std::string_view view = in.View();
    size_t zero = view.find('\0');
    if (zero == std::string_view::npos) {
      in.Skip(view.size());
      continue;
    }
    in.Skip(zero);
    in.Want(3);
    if (in.Failed()) return false;
    if (StartsKestrinRecord(in.View())) return true;
    in.Skip(1);
  }
}

// Lists a KESTRIN file from the input's place, which starts a record.
template <typename Out>
Verdict ListKestrin(Input& in, Out& out, std::string_view name) {
  bool damaged = false;
  auto finish = [&] {
    damaged = damaged || out.Damaged();
    out.End();
  };
  while (in.Want(1) > 0) {
    if (out.Done()) return Verdict::kOutputFailed;
    size_t available = in.Want(3);
    if (in.Failed()) return Verdict::kUnreadable;
    std::string_view view = in.View();
    out.ResumesHere(in.Offset());
    out.Begin(name, in.Offset());
    out.Word("record", "kestrin");
    int kind = available >= 2 ? static_cast<unsigned char>(view[1]) : -1;
    int header_length =
        available >= 3 ? static_cast<unsigned char>(view[2]) : -1;
    if (kind < 0) {
      out.Missing("kind");
    } else {
      out.Number("kind", kind);
    }
    if (header_length < 0) {
      out.Missing("header_length");
    } else {
      out.Number("header_length", header_length);
    }
    int expected = HeaderLengthOfKind(kind);
    if (available < 3) {
      out.Damage("the record runs past the end of the file");
      finish();
      in.Skip(available);
      continue;
    }
    if (expected == 0 || header_length != expected) {
      out.Damage(expected == 0 ? "unknown kind"
                               : "header length does not match its kind");
      finish();
      if (!SkipDamagedRecord(in)) return Verdict::kUnreadable;
      continue;
    }
    auto header_size = static_cast<size_t>(header_length);
    available = in.Want(header_size + 1);
    if (in.Failed()) {
      out.Damage(kReadCutShort);
      finish();
      return Verdict::kUnreadable;
    }
    if (available < header_size) {
      out.Damage("the record runs past the end of the file");
      finish();
      in.Skip(available);
      continue;
    }
    view = in.View();
    std::array<char, 16> header_bytes;
    std::memcpy(header_bytes.data(), view.data(), header_size);
    std::string_view header(header_bytes.data(), header_size);
    bool spaced = available > header_size && view[header_size] == ' ';
    // A zero byte where the space belongs is the next record's lead byte,
    // as no text holds one: it is left for that record.
    bool next_at_once = available > header_size && view[header_size] == '\0';
    ListKestrinHeader(header, kind, out);
    in.Skip(next_at_once ? header_size : std::min(available, header_size + 1));
    // The text runs to the next zero byte, which starts the next record,
    // or to the end of the file; it is written out as it is read.
    out.TextBegin("text");
    std::array<char, 4> tail = {};
    size_t text_length = 0;
    while (in.Want(1) > 0) {
      view = in.View();
      size_t zero = view.find('\0');
      std::string_view piece = view.substr(0, zero);
      out.TextPiece(piece);
      for (char c :
           piece.substr(piece.size() - std::min<size_t>(4, piece.size()))) {
        tail = {tail[1], tail[2], tail[3], c};
      }
      text_length += piece.size();
      in.Skip(piece.size());
      if (zero != std::string_view::npos) break;
      if (out.Failed()) return Verdict::kOutputFailed;
    }
    out.TextEnd();
    if (in.Failed()) {
      out.Damage(kReadCutShort);
      finish();
      return Verdict::kUnreadable;
    }
    if (!spaced) out.Damage("no space after the header");
    if (text_length < 4 || std::string_view(tail.data(), 4) != "\r\n\r\n") {
      out.Damage("the text does not end in CR LF CR LF");
    }
    finish();
  }
  if (in.Failed()) return Verdict::kUnreadable;
  return damaged ? Verdict::kDamaged : Verdict::kClean;
}

template <typename Out>
struct Run {
  Services& services;
  Out& out;
  size_t read_block;
};

// Tells on standard error, after the lines listed so far.
template <typename Out>
void ReportFile(Services& services, Out& out, std::string_view name_form,
                std::string_view what) {
  out.Send();
  std::string message(kProgram);
  message += ": ";
  message += name_form;
  message += ": ";
  message += what;
  message += '\n';
  services.PrintError(message);
}

// Opens `name` as kListedFile and checks that it is a file to list. Returns
// false, after telling why, when it is not.
template <typename Out>
bool OpenInput(Services& services, Out& out, const std::string& name,
               std::string_view name_form) {
  if (name == "-") {
    services.AdoptHandle(kStdinHandle, kListedFile);
    return services.ErrorState() == 0;
  }
  services.OpenReadOnly(name, kListedFile);
  if (services.ErrorState() != 0) {
    std::string reason =
        DescribeError(services.ErrorState(), services.SystemError());
    // A socket, say, cannot even be opened; its kind says more than the
    // system's reason.
    switch (services.DescribeTarget(name).kind) {
      case FileKind::kDirectory:
        ReportFile(services, out, name_form, "is a folder");
        return false;
      case FileKind::kOther:
        ReportFile(services, out, name_form, "is not a regular file");
        return false;
      default:
        ReportFile(services, out, name_form, "cannot open: " + reason);
        return false;
    }
  }
  // What was opened, whatever the name leads to by now.
  FileKind kind = services.DescribeFile(kListedFile).kind;
  if (kind == FileKind::kRegular) return true;
  if (kind == FileKind::kDirectory) {
    ReportFile(services, out, name_form, "is a folder");
  } else if (kind == FileKind::kOther) {
    ReportFile(services, out, name_form, "is not a regular file");
  } else {
    ReportFile(services, out, name_form,
               "cannot be read: " + DescribeError(services.ErrorState(),
                                                  services.SystemError()));
  }
  services.CloseFile(kListedFile);
  return false;
}

template <typename Out>
Verdict ListFile(const Run<Out>& run, const std::string& name) {
  Services& services = run.services;
  std::string name_form = NameForm(name);
  if (!OpenInput(services, run.out, name, name_form)) {
    return Verdict::kUnreadable;
  }
  Input in(services, run.read_block);
  size_t available = in.Want(kFileIdLength);
  std::string_view start = in.View();
  Verdict verdict = Verdict::kUnreadable;
  if (in.Failed()) {
    // Told below.
  } else if (available == 0) {
    run.out.Heading(name_form, "empty", "empty file");
    verdict = Verdict::kClean;
  } else if (FileIdMatches(start) && available >= kFileIdSignature.size()) {
    run.out.Heading(name_form, "abk", "ABK file");
    verdict = ListAbk(in, run.out, name_form);
  } else if (StartsKestrinRecord(start)) {
    run.out.Heading(name_form, "kestrin", "KESTRIN file");
    verdict = ListKestrin(in, run.out, name_form);
  } else {
    ReportFile(services, run.out, name_form,
               "neither an ABK nor a KESTRIN file");
    services.CloseFile(kListedFile);
    return Verdict::kUnreadable;
  }
  if (verdict == Verdict::kUnreadable) {
    ReportFile(services, run.out, name_form, "cannot be read: " + in.Reason());
  }
  services.CloseFile(kListedFile);
  return verdict;
}

// ListFile, except that memory running out while `name` is listed is told
// as that file's failure, like a read that fails: its listing ends there,
// and the files after it are still listed once the memory is given back.
template <typename Out>
Verdict ListFileWithinMemory(const Run<Out>& run, const std::string& name) {
  try {
    return ListFile(run, name);
  } catch (const std::bad_alloc&) {
    run.out.EndCutLine();
    run.services.CloseFile(kListedFile);
    ReportFile(run.services, run.out, NameForm(name),
               "cannot be read: " + DescribeError(ENOMEM, ENOMEM));
    return Verdict::kUnreadable;
  }
}

// Flushes the console and tells a write of it that failed; returns
// `status`, or kDumpTrouble after a failed write. Whatever the program
// prints ends here, so that a failed write is told alike for all of it.
int FinishOutput(Services& services, int status) {
  services.FlushConsole();
  if (services.ConsoleError() == 0) return status;
  // A reader that has gone away (a closed pipe) is no error to tell.
  if (services.ConsoleSystemError() != EPIPE) {
    services.PrintError(
        std::string(kProgram) + ": write error: " +
        DescribeError(services.ConsoleError(), services.ConsoleSystemError()) +
        "\n");
  }
  return kDumpTrouble;
}

// Hands the rest of the listing to the console and tells a failed write;
// returns `status`, or kDumpTrouble after a failed write.
int FinishListing(Services& services, Listing& out, int status) {
  out.Send();
  status = FinishOutput(services, status);
  services.RestoreDeviceErrorTrap();
  return status;
}

// Prints `text` (the usage or the version) and tells a failed write, as a
// listing does: a reader that has gone away is status 2, not a kill.
int PrintText(Services& services, std::string_view text) {
  services.InstallDeviceErrorTrap();
  services.Print(text);
  int status = FinishOutput(services, kDumpClean);
  services.RestoreDeviceErrorTrap();
  return status;
}

}  // namespace

int RunDump(Services& services, const std::vector<std::string>& arguments,
            size_t read_block) {
  bool json = false;
  std::string encoding;
  std::vector<std::string> files;
  bool options_done = false;
  auto usage_error = [&](const std::string& what) {
    services.PrintError(std::string(kProgram) + ": " + what + "\n" +
                        std::string(kUsage));
    return kDumpTrouble;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options_done || argument == "-" || argument.empty() ||
        argument[0] != '-') {
      files.push_back(argument);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "--json") {
      json = true;
    } else if (argument == "--encoding") {
      // An empty name is none, as after "--encoding=": taken as it is, it
      // would leave the texts undecoded without a word.
      if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
        return usage_error("--encoding needs a character set's name");
      }
      encoding = arguments[++i];
    } else if (argument.rfind("--encoding=", 0) == 0) {
      encoding = argument.substr(std::string_view("--encoding=").size());
      if (encoding.empty()) {
        return usage_error("--encoding needs a character set's name");
      }
    } else if (argument == "--help" || argument == "-h") {
      return PrintText(services, kUsage);
    } else if (argument == "--version") {
      return PrintText(
          services, std::string(kProgram) + " " + std::string(kVersion) + "\n");
    } else {
      return usage_error("unknown option " + NameForm(argument));
    }
  }
  if (files.empty()) {
    services.PrintError(std::string(kUsage));
    return kDumpTrouble;
  }
  std::unique_ptr<TextDecoder> decoder;
  if (!encoding.empty()) {
    std::string reason;
    decoder = TextDecoder::Open(encoding, &reason);
    if (decoder == nullptr) {
      services.PrintError(std::string(kProgram) + ": --encoding " +
                          NameForm(encoding) + ": " + reason + "\n");
      return kDumpTrouble;
    }
  }

  services.InstallDeviceErrorTrap();
  Listing out(services, json, decoder.get());
  Run<Listing> run{services, out, read_block};
  int status = kDumpClean;
  for (const std::string& name : files) {
    Verdict verdict = ListFileWithinMemory(run, name);
    if (verdict == Verdict::kDamaged) status = std::max(status, kDumpDamaged);
    if (verdict == Verdict::kUnreadable) status = kDumpTrouble;
    if (out.Failed()) break;
  }
  return FinishListing(services, out, status);
}

IndexedListing IndexListing(Services& services, const std::string& name,
                            int64_t every, ListingIndex& index,
                            size_t read_block) {
  RowIndexer indexer(index, every);
  Run<RowIndexer> run{services, indexer, read_block};
  Verdict verdict = ListFile(run, name);
  services.FlushConsole();
  int status = verdict == Verdict::kUnreadable ? kDumpTrouble
               : verdict == Verdict::kDamaged  ? kDumpDamaged
                                               : kDumpClean;
  return {status, indexer.Format(), indexer.Rows()};
}

int ListRowsFrom(Services& services, const std::string& name,
                 std::string_view format, int64_t first_row, int64_t offset,
                 int64_t rows, size_t read_block) {
  services.InstallDeviceErrorTrap();
  Listing out(services, /*json=*/true, nullptr);
  out.LimitRows(rows);
  Verdict verdict = Verdict::kClean;
  if (first_row == 0) {
    verdict = ListFile(Run<Listing>{services, out, read_block}, name);
  } else {
    std::string name_form = NameForm(name);
    if (!OpenInput(services, out, name, name_form)) {
      verdict = Verdict::kUnreadable;
    } else {
      Input in(services, read_block, offset);
      verdict = format == "abk" ? ListAbkRecords(in, out, name_form)
                                : ListKestrin(in, out, name_form);
      if (verdict == Verdict::kUnreadable) {
        ReportFile(services, out, name_form, "cannot be read: " + in.Reason());
      }
      services.CloseFile(kListedFile);
    }
  }
  return FinishListing(
      services, out,
      verdict == Verdict::kUnreadable ? kDumpTrouble : kDumpClean);
}

}  // namespace zorvane
