#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "convert/fields.h"
#include "convert/header.h"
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
    "usage: zorvane-dump [--json] [--encoding NAME] FILE...\n"
    "Lists the records of ABK and KESTRIN files, one line each (--json: one\n"
    "JSON object each), with every field decoded; FILE - is standard input.\n"
    "--encoding NAME shows entry texts decoded from that character set.\n"
    "Exit status: 0 when every file was read whole and undamaged, 1 when\n"
    "something was damaged, 2 for a usage error, a file that cannot be read\n"
    "or is neither format, or a listing that cannot be written.\n";

constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};

// The file being listed, in the services' file table.
constexpr int kListedFile = 1;
// A text line is sent on its way once this much of it has gathered, so that
// a text of any length is written in pieces.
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
  Input(Services& services, size_t block)
      : services_(services),
        block_(std::max<size_t>(block, 1)),
        capacity_(block_ + kMaxRecordLength),
        buffer_(NewByteBuffer(capacity_)) {}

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
      size_t room = capacity_ - end_;
      size_t got = services_.ReadNext(kListedFile, buffer_.get() + end_, room);
      end_ += got;
      if (got == room) continue;
      // A short read is the end of the file; anything else is a failure,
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
  int64_t offset_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  int error_ = 0;
  int system_error_ = 0;
};

// The line being made: a buffer that is sent on its way whenever it fills
// (and at the line's end), so that a line of any length is written in
// pieces of at most kPieceSize bytes.
class LineBuffer {
 public:
  explicit LineBuffer(Services& services)
      : services_(services), data_(NewByteBuffer(kPieceSize)) {}

  LineBuffer& operator+=(char c) {
    if (size_ == kPieceSize) Send();
    data_[size_++] = c;
    return *this;
  }
  LineBuffer& operator+=(std::string_view text) {
    if (text.size() <= kPieceSize - size_) {
      std::memcpy(data_.get() + size_, text.data(), text.size());
      size_ += text.size();
      return *this;
    }
    while (!text.empty()) {
      if (size_ == kPieceSize) Send();
      size_t count = std::min(kPieceSize - size_, text.size());
      std::memcpy(data_.get() + size_, text.data(), count);
      size_ += count;
      text.remove_prefix(count);
    }
    return *this;
  }
  void Append(const char* data, size_t size) {
    *this += std::string_view(data, size);
  }
  void Send() {
    services_.Print(std::string_view(data_.get(), size_));
    size_ = 0;
  }

 private:
  Services& services_;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// The listing: one line per record, text or JSON, written through the
// services in pieces. Fields are added in listing order.
class Listing {
 public:
  Listing(Services& services, bool json, TextDecoder* decoder)
      : services_(services), json_(json), decoder_(decoder), line_(services) {}

  bool Failed() const { return services_.ConsoleError() != 0; }
  bool Json() const { return json_; }

  // The line that starts a file's listing.
  void Heading(std::string_view name_form, std::string_view format,
               std::string_view description) {
    if (json_) {
      line_ += "{\"record\":\"file\",\"file\":\"";
      form_.clear();
      AppendJsonContents(name_form, form_);
      line_ += form_;
      line_ += "\",\"format\":\"";
      line_ += format;
      line_ += "\"}\n";
    } else {
      line_ += "== ";
      line_ += name_form;
      line_ += ": ";
      line_ += description;
      line_ += '\n';
    }
    Send();
  }

  void Begin(std::string_view name_form, int64_t offset) {
    damage_count_ = 0;
    first_ = true;
    if (json_) {
      // Every object of a file starts alike: made once per file.
      if (name_form != begun_name_) {
        begun_name_ = name_form;
        begin_ = "{\"file\":\"";
        AppendJsonContents(name_form, begin_);
        begin_ += "\",\"offset\":";
      }
      line_ += begin_;
      first_ = false;
    } else {
      line_ += '@';
    }
    AppendInteger(offset);
  }

  void Number(std::string_view key, int64_t value) {
    Key(key);
    AppendInteger(value);
  }
  // A field that the record does not hold.
  void Missing(std::string_view key) {
    Key(key);
    line_ += json_ ? "null" : "missing";
  }
  // A field whose bytes say that it has no value.
  void None(std::string_view key) {
    Key(key);
    line_ += json_ ? "null" : "none";
  }
  // A name or label, with no bytes to escape.
  void Word(std::string_view key, std::string_view word) {
    Key(key);
    if (json_) line_ += '"';
    line_ += word;
    if (json_) line_ += '"';
  }
  void Hex(std::string_view key, int value) {
    if (json_) {
      Number(key, value & 0xFFFF);
      return;
    }
    constexpr char kDigits[] = "0123456789ABCDEF";
    const char text[6] = {'0',
                          'x',
                          kDigits[(value >> 12) & 15],
                          kDigits[(value >> 8) & 15],
                          kDigits[(value >> 4) & 15],
                          kDigits[value & 15]};
    Word(key, std::string_view(text, sizeof text));
  }
  // A day number with its date and weekday.
  void Day(std::string_view key, int day_number) {
    CalendarDate date = DateOfDayNumber(day_number);
    // Day numbers are 16-bit: every date has a four-digit year.
    int year = 1900 + date.year;
    const char iso[10] = {static_cast<char>('0' + year / 1000 % 10),
                          static_cast<char>('0' + year / 100 % 10),
                          static_cast<char>('0' + year / 10 % 10),
                          static_cast<char>('0' + year % 10),
                          '-',
                          static_cast<char>('0' + date.month / 10),
                          static_cast<char>('0' + date.month % 10),
                          '-',
                          static_cast<char>('0' + date.day / 10),
                          static_cast<char>('0' + date.day % 10)};
    std::string_view weekday = kWeekdays[WeekDay(day_number) - 1];
    Key(key);
    if (json_) {
      line_ += "{\"day\":";
      AppendInteger(day_number);
      line_ += ",\"date\":\"";
      line_.Append(iso, sizeof iso);
      line_ += "\",\"weekday\":\"";
      line_ += weekday;
      line_ += "\"}";
    } else {
      line_.Append(iso, sizeof iso);
      line_ += "(day ";
      AppendInteger(day_number);
      line_ += ", ";
      line_ += weekday;
      line_ += ')';
    }
  }
  // Labels: a JSON array of strings; in text joined by commas, or "none".
  template <size_t kSize>
  void Labels(std::string_view key,
              const std::array<std::string_view, kSize>& labels, size_t count) {
    Key(key);
    if (json_) line_ += '[';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) line_ += ',';
      if (json_) line_ += '"';
      line_ += labels[i];
      if (json_) line_ += '"';
    }
    if (json_) {
      line_ += ']';
    } else if (count == 0) {
      line_ += "none";
    }
  }

  // A text, given whole or in pieces between TextBegin and TextEnd.
  void Text(std::string_view key, std::string_view bytes) {
    TextBegin(key);
    TextPiece(bytes);
    TextEnd();
  }
  void TextBegin(std::string_view key) {
    Key(key);
    line_ += '"';
  }
  void TextPiece(std::string_view bytes) {
    while (!bytes.empty()) {
      std::string_view piece = bytes.substr(0, kPieceSize);
      bytes.remove_prefix(piece.size());
      if (decoder_ != nullptr) {
        form_.clear();
        decoder_->Append(piece, form_);
        AppendForm();
      } else if (json_) {
        form_.clear();
        AppendBytesForm(piece, form_);
        AppendForm();
      } else {
        form_.clear();
        AppendBytesForm(piece, form_);
        line_ += form_;
      }
    }
  }
  void TextEnd() {
    if (decoder_ != nullptr) {
      form_.clear();
      decoder_->Finish(form_);
      AppendForm();
    }
    line_ += '"';
  }

  void Damage(std::string_view what) {
    if (damage_count_ < damage_.size()) damage_[damage_count_++] = what;
  }
  bool Damaged() const { return damage_count_ != 0; }

  // Ends the line and sends it.
  void End() {
    if (json_) {
      if (damage_count_ != 0) {
        Labels("damage", damage_, damage_count_);
      }
      line_ += "}\n";
    } else {
      for (size_t i = 0; i < damage_count_; ++i) {
        line_ += i == 0 ? " DAMAGED: " : "; DAMAGED: ";
        line_ += damage_[i];
      }
      line_ += '\n';
    }
    Send();
  }

 private:
  void Key(std::string_view key) {
    if (json_) {
      if (!first_) line_ += ',';
      line_ += '"';
      line_ += key;
      line_ += "\":";
    } else {
      line_ += ' ';
      line_ += key;
      line_ += '=';
    }
    first_ = false;
  }
  void AppendInteger(int64_t value) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    line_.Append(digits, static_cast<size_t>(end - digits));
  }
  void AppendForm() {
    if (json_) {
      json_form_.clear();
      AppendJsonContents(form_, json_form_);
      line_ += json_form_;
    } else {
      line_ += form_;
    }
  }
  void Send() { line_.Send(); }

  Services& services_;
  bool json_;
  TextDecoder* decoder_;
  LineBuffer line_;
  std::string form_;        // a text's shown form, piece by piece
  std::string json_form_;   // the same as JSON string contents
  std::string begun_name_;  // the file whose objects start with begin_
  std::string begin_;
  bool first_ = true;
  // A record has at most two kinds of damage; the rest would only repeat.
  std::array<std::string_view, 2> damage_;
  size_t damage_count_ = 0;
};

// True when `record` holds `width` bytes from the 1-based `position`.
bool Holds(std::string_view record, int position, int width) {
  return position >= 1 &&
         static_cast<size_t>(position) + static_cast<size_t>(width) - 1 <=
             record.size();
}

// The last position of a layout's fields that `record` must hold.
int LastFieldPosition(const EntryLayout& at) {
  return std::max({at.first_date.abk + 2, at.second_date.abk + 2,
                   at.swapped.abk + 1, at.gate.abk + 1, at.option.abk,
                   at.param.abk, at.weekday, at.bit_number, at.head_length + 2,
                   kFlagsPosition});
}

void ListAbkEntry(std::string_view record, Listing& out) {
  int type = GetByte(record, 1);
  const EntryLayout& at = LayoutForType(type);
  if (Holds(record, kFlagsPosition, 1)) {
    int flags = GetByte(record, kFlagsPosition);
    std::array<std::string_view, 8> names;
    constexpr std::array<std::string_view, 8> kFlagNames = {
        "option", "second-date", "bit2", "bit3",
        "bit4",   "bit5",        "bit6", "bit7"};
    size_t count = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((flags & (1 << bit)) != 0) names[count++] = kFlagNames[bit];
    }
    out.Number("flags", flags);
    out.Labels("flag_names", names, count);
  } else {
    out.Missing("flags");
    out.Missing("flag_names");
  }
  auto byte_field = [&](std::string_view key, int position) {
    if (Holds(record, position, 1)) {
      out.Number(key, GetByte(record, position));
    } else {
      out.Missing(key);
    }
  };
  auto date_field = [&](std::string_view key, int position) {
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
  if (static_cast<int>(record.size()) < LastFieldPosition(at)) {
    out.Damage("fields lie beyond the record's end");
  } else if (texts_cut) {
    out.Damage("texts run past the record's end");
  }
}

// Lists an ABK file, whose file-ID block is at the input's place.
Verdict ListAbk(Input& in, Listing& out, std::string_view name) {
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
  bool clean = true;
  for (;;) {
    if (out.Failed()) return Verdict::kOutputFailed;
    int64_t offset = in.Offset();
    available = in.Want(kRecordFrameLength);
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

// True when `bytes` start as a KESTRIN record does: a lead byte 0, a known
// kind and that kind's header length.
bool StartsKestrinRecord(std::string_view bytes) {
  if (bytes.size() < 3 || bytes[0] != '\0') return false;
  int length = HeaderLengthOfKind(static_cast<unsigned char>(bytes[1]));
  return length != 0 && length == static_cast<unsigned char>(bytes[2]);
}

// Decodes the kind fields of one whole KESTRIN header.
void ListKestrinHeader(std::string_view header, int kind, Listing& out) {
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
Verdict ListKestrin(Input& in, Listing& out, std::string_view name) {
  bool damaged = false;
  auto finish = [&] {
    damaged = damaged || out.Damaged();
    out.End();
  };
  while (in.Want(1) > 0) {
    if (out.Failed()) return Verdict::kOutputFailed;
    size_t available = in.Want(3);
    if (in.Failed()) return Verdict::kUnreadable;
    std::string_view view = in.View();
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
      out.Damage("the rest of the file could not be read");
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
    ListKestrinHeader(header, kind, out);
    in.Skip(std::min(available, header_size + 1));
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
      out.Damage("the rest of the file could not be read");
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

struct Run {
  Services& services;
  Listing& out;
  size_t read_block;
};

void ReportFile(Services& services, std::string_view name_form,
                std::string_view what) {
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
bool OpenInput(Services& services, const std::string& name,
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
        ReportFile(services, name_form, "is a folder");
        return false;
      case FileKind::kOther:
        ReportFile(services, name_form, "is not a regular file");
        return false;
      default:
        ReportFile(services, name_form, "cannot open: " + reason);
        return false;
    }
  }
  // What was opened, whatever the name leads to by now.
  FileKind kind = services.DescribeFile(kListedFile).kind;
  if (kind == FileKind::kRegular) return true;
  if (kind == FileKind::kDirectory) {
    ReportFile(services, name_form, "is a folder");
  } else if (kind == FileKind::kOther) {
    ReportFile(services, name_form, "is not a regular file");
  } else {
    ReportFile(services, name_form,
               "cannot be read: " + DescribeError(services.ErrorState(),
                                                  services.SystemError()));
  }
  services.CloseFile(kListedFile);
  return false;
}

Verdict ListFile(const Run& run, const std::string& name) {
  Services& services = run.services;
  std::string name_form = NameForm(name);
  if (!OpenInput(services, name, name_form)) return Verdict::kUnreadable;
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
    ReportFile(services, name_form, "neither an ABK nor a KESTRIN file");
    services.CloseFile(kListedFile);
    return Verdict::kUnreadable;
  }
  if (verdict == Verdict::kUnreadable) {
    ReportFile(services, name_form, "cannot be read: " + in.Reason());
  }
  services.CloseFile(kListedFile);
  return verdict;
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
      if (i + 1 == arguments.size()) {
        return usage_error("--encoding needs a character set's name");
      }
      encoding = arguments[++i];
    } else if (argument.rfind("--encoding=", 0) == 0) {
      encoding = argument.substr(std::string_view("--encoding=").size());
      if (encoding.empty()) {
        return usage_error("--encoding needs a character set's name");
      }
    } else if (argument == "--help" || argument == "-h") {
      services.Print(kUsage);
      services.FlushConsole();
      return services.ConsoleError() == 0 ? kDumpClean : kDumpTrouble;
    } else if (argument == "--version") {
      services.Print(std::string(kProgram) + " " + std::string(kVersion) +
                     "\n");
      services.FlushConsole();
      return services.ConsoleError() == 0 ? kDumpClean : kDumpTrouble;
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
  Run run{services, out, read_block};
  int status = kDumpClean;
  for (const std::string& name : files) {
    Verdict verdict = ListFile(run, name);
    if (verdict == Verdict::kDamaged) status = std::max(status, kDumpDamaged);
    if (verdict == Verdict::kUnreadable) status = kDumpTrouble;
    if (out.Failed()) break;
  }
  services.FlushConsole();
  if (out.Failed()) {
    status = kDumpTrouble;
    // A reader that has gone away (a closed pipe) is no error to tell.
    if (services.ConsoleSystemError() != EPIPE) {
      services.PrintError(std::string(kProgram) + ": write error: " +
                          DescribeError(services.ConsoleError(),
                                        services.ConsoleSystemError()) +
                          "\n");
    }
  }
  services.RestoreDeviceErrorTrap();
  return status;
}

}  // namespace zorvane
