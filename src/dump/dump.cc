#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "abk/reader.h"
#include "convert/fields.h"
#include "convert/header.h"
#include "convert/layout.h"
#include "convert/text.h"

namespace zorvane {

namespace {

constexpr std::string_view kUsage =
    "usage: zorvane-dump [--json] FILE...\n"
    "Lists the records of ABK and KESTRIN files, one line each (--json: one\n"
    "JSON object each), with every field decoded. Exit status: 0 when every\n"
    "file was read whole and undamaged, 1 when something was damaged, 2 for\n"
    "a usage error or a file that cannot be read.\n";

constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};

std::string Hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}

std::string IsoDate(int day_number) {
  std::optional<CalendarDate> date = DateOfDayNumber(day_number);
  if (!date) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", 1900 + date->year,
                date->month, date->day);
  return text;
}

// One record's fields, rendered as a text line or a JSON object. Values
// are added in listing order.
class RecordOut {
 public:
  RecordOut(bool json, std::string_view file, int64_t offset) : json_(json) {
    if (json_) {
      line_ = "{";
      AddText("file", file);
      AddNumber("offset", offset);
    } else {
      line_ = "@" + std::to_string(offset);
    }
  }

  void AddNumber(std::string_view key, int64_t value) {
    Key(key);
    line_ += std::to_string(value);
  }
  // A name or label, with no bytes to escape.
  void AddWord(std::string_view key, std::string_view word) {
    Key(key);
    if (json_) {
      line_ += '"';
      line_ += word;
      line_ += '"';
    } else {
      line_ += word;
    }
  }
  void AddHex(std::string_view key, int value) {
    if (json_) {
      AddNumber(key, value & 0xFFFF);
    } else {
      AddWord(key, Hex4(value));
    }
  }
  // Text with its control bytes made visible.
  void AddText(std::string_view key, std::string_view bytes) {
    Key(key);
    line_ += '"';
    for (char c : bytes) {
      auto byte = static_cast<unsigned char>(c);
      char escaped[8];
      if (c == '"' || c == '\\') {
        line_ += '\\';
        line_ += c;
      } else if (c == '\0' && !json_) {
        line_ += "\\0";
      } else if (c == '\r') {
        line_ += "\\r";
      } else if (c == '\n') {
        line_ += "\\n";
      } else if (byte < 0x20 || byte >= 0x7F) {
        std::snprintf(escaped, sizeof escaped, json_ ? "\\u%04x" : "\\x%02X",
                      byte);
        line_ += escaped;
      } else {
        line_ += c;
      }
    }
    line_ += '"';
  }
  // A day number with its date and weekday.
  void AddDay(std::string_view key, int day_number) {
    std::string iso = IsoDate(day_number);
    std::string_view weekday = kWeekdays[WeekDay(day_number) - 1];
    if (json_) {
      Key(key);
      line_ += "{\"day\":" + std::to_string(day_number) +
               ",\"date\":" + (iso.empty() ? "null" : "\"" + iso + "\"") +
               ",\"weekday\":\"" + std::string(weekday) + "\"}";
    } else {
      Key(key);
      line_ += (iso.empty() ? "?" : iso) + "(day " +
               std::to_string(day_number) + ", " + std::string(weekday) + ")";
    }
  }
  void AddDamage(std::string_view what) { damage_.emplace_back(what); }
  bool Damaged() const { return !damage_.empty(); }

  // The finished line, ending in a line feed; a text line is cut to
  // `width` columns when `width` is not 0.
  std::string Finish(size_t width) {
    if (json_) {
      if (!damage_.empty()) {
        Key("damage");
        line_ += '[';
        for (size_t i = 0; i < damage_.size(); ++i) {
          if (i > 0) line_ += ',';
          line_ += '"' + damage_[i] + '"';
        }
        line_ += ']';
      }
      line_ += "}\n";
      return line_;
    }
    for (const std::string& what : damage_) line_ += " DAMAGED: " + what + ";";
    if (!damage_.empty()) line_.pop_back();
    if (width != 0 && line_.size() > width) {
      line_.resize(width > 3 ? width - 3 : width);
      if (width > 3) line_ += "...";
    }
    return line_ + "\n";
  }

 private:
  void Key(std::string_view key) {
    if (json_) {
      if (line_.size() > 1) line_ += ',';
      line_ += '"';
      line_ += key;
      line_ += "\":";
    } else {
      line_ += ' ';
      line_ += key;
      line_ += '=';
    }
  }

  bool json_;
  std::string line_;
  std::vector<std::string> damage_;
};

// The last position of a layout's fields that `record` must hold.
int LastFieldPosition(const EntryLayout& at) {
  return std::max({at.first_date.abk + 2, at.second_date.abk + 2,
                   at.swapped.abk + 1, at.gate.abk + 1, at.option.abk,
                   at.param.abk, at.weekday, at.bit_number, at.head_length + 2,
                   kFlagsPosition});
}

void ListAbkEntry(std::string_view record, RecordOut& out) {
  int type = GetByte(record, 1);
  const EntryLayout& at = LayoutForType(type);
  int flags = GetByte(record, kFlagsPosition);
  std::string names;
  if (flags >= 0) {
    if (flags & kFlagOptionPresent) names += "option,";
    if (flags & kFlagSecondDatePresent) names += "second-date,";
    for (int bit = 2; bit < 8; ++bit) {
      if (flags & (1 << bit)) names += "bit" + std::to_string(bit) + ",";
    }
    if (!names.empty()) names.pop_back();
  }
  out.AddNumber("flags", flags);
  out.AddWord("flag_names", names.empty() ? "none" : names);
  if (at.weekday != 0) {
    int weekday = GetByte(record, at.weekday);
    out.AddNumber("weekday", weekday);
    out.AddWord("weekday_name", weekday >= 1 && weekday <= 7
                                    ? kWeekdays[weekday - 1]
                                    : "invalid");
  }
  if (at.bit_number != 0) {
    int bit = GetByte(record, at.bit_number);
    out.AddNumber("bit_number", bit);
    out.AddHex("bit_value", BitValue(bit));
  }
  if (at.param.abk != 0) out.AddNumber("param", GetByte(record, at.param.abk));
  out.AddDay("first_date", DayNumberAt(record, at.first_date.abk));
  if (at.second_date.abk != 0) {
    out.AddDay("second_date", DayNumberAt(record, at.second_date.abk));
  }
  if (at.gate.abk != 0) {
    out.AddHex("swapped", GetWordBE(record, at.swapped.abk));
    out.AddNumber("gate", GetWordLE(record, at.gate.abk));
  }
  if (at.option.abk != 0)
    out.AddNumber("option", GetByte(record, at.option.abk));
  int head_length = GetByte(record, at.head_length);
  int body_length =
      static_cast<uint16_t>(GetWordLE(record, at.head_length + 1));
  size_t head_at = static_cast<size_t>(at.head_length) + 2;
  std::string_view rest =
      record.size() > head_at ? record.substr(head_at) : std::string_view();
  std::string_view head = rest.substr(0, std::max(head_length, 0));
  std::string_view body =
      rest.substr(head.size(), static_cast<size_t>(body_length));
  out.AddText("head", head);
  out.AddText("body", body);
  if (static_cast<int>(record.size()) < LastFieldPosition(at)) {
    out.AddDamage("fields lie beyond the record's end");
  } else if (head.size() != static_cast<size_t>(head_length) ||
             body.size() != static_cast<size_t>(body_length)) {
    out.AddDamage("texts run past the record's end");
  }
}

// Reads what is left of file 1 from the current position.
std::string ReadRest(Services& services) {
  std::string data;
  char chunk[65536];
  for (;;) {
    int64_t before = services.Position(kInputFile);
    services.ReadNext(kInputFile, chunk, sizeof chunk);
    bool short_read = services.ErrorState() != 0;
    int64_t got = services.Position(kInputFile) - before;
    data.append(chunk, static_cast<size_t>(got));
    if (short_read) break;
  }
  return data;
}

// Lists an ABK file from the first record on; returns false on damage.
bool ListAbk(Services& services, bool json, size_t width,
             std::string_view name) {
  bool clean = true;
  ByteString record;
  for (;;) {
    int64_t start = services.Position(kInputFile);
    RecordOut out(json, name, start - 1);
    size_t length = ReadRecordFrame(services, start);
    if (length == 0) {
      out.AddWord("record", "missing-end");
      char type_byte;
      services.ReadAt(kInputFile, start, &type_byte, 1);
      out.AddDamage(services.ErrorState() == 0
                        ? "a record's frame is cut short"
                        : "the file ends without an end record");
      services.Print(out.Finish(width));
      return false;
    }
    record.assign(length, '\0');
    if (!ReadWholeRecord(services, start, record.data(), length)) {
      int64_t present = services.Position(kInputFile) - start;
      out.AddWord("record", "cut-short");
      out.AddNumber("type", GetByte(record, 1));
      out.AddNumber("data_length", static_cast<int64_t>(length) - 3);
      out.AddNumber("present", present - 3);
      out.AddDamage("the record runs past the end of the file");
      services.Print(out.Finish(width));
      return false;
    }
    int type = GetByte(record, 1);
    out.AddWord("record", IsConvertibleType(type)  ? "entry"
                          : type == kEndRecordType ? "end"
                                                   : "unknown");
    out.AddNumber("type", type);
    out.AddNumber("data_length", static_cast<int64_t>(length) - 3);
    if (IsConvertibleType(type)) ListAbkEntry(record, out);
    clean = clean && !out.Damaged();
    services.Print(out.Finish(width));
    if (type == kEndRecordType) break;
  }
  // Anything after the end record is never read by the converter.
  int64_t after = services.Position(kInputFile);
  size_t trailing = ReadRest(services).size();
  if (trailing > 0) {
    RecordOut out(json, name, after - 1);
    out.AddWord("record", "after-end");
    out.AddNumber("bytes", static_cast<int64_t>(trailing));
    services.Print(out.Finish(width));
  }
  return clean;
}

// Decodes the kind fields of one KESTRIN header.
void ListKestrinHeader(std::string_view header, int kind, RecordOut& out) {
  auto gated = [&](const EntryLayout& at) {
    int swapped = GetWordLE(header, at.swapped.kestrin);
    int gate = GetWordLE(header, at.gate.kestrin);
    if (swapped == -1 && gate == -1) {
      out.AddWord("swapped", "none");
      out.AddWord("gate", "none");
    } else {
      out.AddHex("swapped", swapped);
      out.AddNumber("gate", gate);
    }
    int option = GetByte(header, at.option.kestrin);
    if (option == kNoOption) {
      out.AddWord("option", "none");
    } else {
      out.AddNumber("option", option);
    }
  };
  std::optional<int> type = TypeForKind(kind);
  if (!type) {
    // Kind 1 comes from a dated entry or from a span; a span's status code
    // and zero last byte tell it apart.
    const EntryLayout& span = LayoutForType(6);
    int status = GetByte(header, span.status);
    bool is_span = GetByte(header, 10) == 0 &&
                   (status == kStatusMarked || status == kStatusOption ||
                    status == kStatusPlain);
    const EntryLayout& at = is_span ? span : LayoutForType(1);
    out.AddWord("form", is_span ? "span" : "dated");
    out.AddDay("first_date", GetWordLE(header, at.first_date.kestrin));
    if (is_span) {
      out.AddNumber("param", GetByte(header, at.param.kestrin));
      out.AddNumber("status", status);
      out.AddWord("status_name", status == kStatusMarked   ? "marked"
                                 : status == kStatusOption ? "option"
                                                           : "plain");
      int second = GetWordLE(header, at.second_date.kestrin);
      if (second == 0) {
        out.AddWord("second_date", "none");
      } else {
        out.AddDay("second_date", second);
      }
    } else {
      gated(at);
    }
    return;
  }
  const EntryLayout& at = LayoutForType(*type);
  if (at.fixed_seven != 0)
    out.AddNumber("word", GetWordLE(header, at.fixed_seven));
  if (at.mask != 0) out.AddHex("mask", GetWordLE(header, at.mask));
  if (at.bit_byte != 0) out.AddHex("bit_byte", GetByte(header, at.bit_byte));
  if (at.param.kestrin != 0) {
    out.AddNumber("param", GetByte(header, at.param.kestrin));
  }
  gated(at);
  out.AddDay("first_date", GetWordLE(header, at.first_date.kestrin));
  out.AddDay("second_date", GetWordLE(header, at.second_date.kestrin));
}

int HeaderLengthOfKind(int kind) {
  for (int type = 1; type <= 6; ++type) {
    if (KindForType(type) == kind) return HeaderLengthForType(type);
  }
  return 0;
}

// Lists a KESTRIN file held whole in `data`; returns false on damage.
bool ListKestrin(Services& services, std::string_view data, bool json,
                 size_t width, std::string_view name) {
  bool clean = true;
  size_t at = 0;
  while (at < data.size()) {
    RecordOut out(json, name, static_cast<int64_t>(at));
    std::string_view rest = data.substr(at);
    int kind = GetByte(rest, 2);
    int header_length = GetByte(rest, 3);
    out.AddWord("record", "kestrin");
    out.AddNumber("kind", kind);
    out.AddNumber("header_length", header_length);
    int expected = HeaderLengthOfKind(kind);
    // Header fields may hold zero bytes, the text never does: a whole
    // record ends at the first zero after its header, where the next one
    // starts. A damaged one is passed over up to the next zero byte.
    size_t text_at = static_cast<size_t>(std::max(header_length, 0)) + 1;
    bool whole_header =
        expected != 0 && header_length == expected && rest.size() >= text_at;
    size_t end = rest.find('\0', whole_header ? text_at : 1);
    std::string_view record = rest.substr(0, end);
    if (expected == 0) {
      out.AddDamage("unknown kind");
    } else if (header_length != expected) {
      out.AddDamage("header length does not match its kind");
    } else if (!whole_header) {
      out.AddDamage("the record runs past the end of the file");
    } else {
      ListKestrinHeader(record.substr(0, text_at - 1), kind, out);
      std::string_view text = record.substr(text_at);
      out.AddText("text", text);
      if (record[text_at - 1] != ' ') {
        out.AddDamage("no space after the header");
      }
      if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n") {
        out.AddDamage("the text does not end in CR LF CR LF");
      }
    }
    clean = clean && !out.Damaged();
    services.Print(out.Finish(width));
    at += record.size();
  }
  return clean;
}

int ListFile(Services& services, const std::string& name, bool json,
             size_t width) {
  services.OpenReadOnly(name, kInputFile);
  if (services.ErrorState() != 0) {
    services.PrintError("zorvane-dump: " + name + ": cannot open: " +
                        std::strerror(services.ErrorState()) + "\n");
    return kDumpTrouble;
  }
  ByteString block(kFileIdLength, '\0');
  services.ReadNext(kInputFile, block);
  int64_t got = services.Position(kInputFile) - 1;
  int status = kDumpClean;
  if (FileIdMatches(block.substr(0, static_cast<size_t>(got)))) {
    if (!json) services.Print("== " + name + ": ABK file\n");
    if (got < static_cast<int64_t>(kFileIdLength)) {
      RecordOut out(json, name, 0);
      out.AddWord("record", "file-id");
      out.AddDamage("the file-ID block is cut short");
      services.Print(out.Finish(width));
      status = kDumpDamaged;
    } else if (!ListAbk(services, json, width, name)) {
      status = kDumpDamaged;
    }
  } else if (got == 0 || block[0] == '\0') {
    services.SetPosition(kInputFile, 1);
    std::string data = ReadRest(services);
    if (!json) services.Print("== " + name + ": KESTRIN file\n");
    if (!ListKestrin(services, data, json, width, name)) status = kDumpDamaged;
  } else {
    services.PrintError("zorvane-dump: " + name +
                        ": neither an ABK nor a KESTRIN file\n");
    status = kDumpTrouble;
  }
  services.CloseFile(kInputFile);
  return status;
}

}  // namespace

int RunDump(Services& services, const std::vector<std::string>& arguments) {
  bool json = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (const std::string& argument : arguments) {
    if (!options_done && argument == "--") {
      options_done = true;
    } else if (!options_done && argument == "--json") {
      json = true;
    } else if (!options_done && (argument == "--help" || argument == "-h")) {
      services.Print(kUsage);
      services.FlushConsole();
      return kDumpClean;
    } else if (!options_done && argument.size() > 1 && argument[0] == '-') {
      services.PrintError("zorvane-dump: unknown option " + argument + "\n" +
                          std::string(kUsage));
      return kDumpTrouble;
    } else {
      files.push_back(argument);
    }
  }
  if (files.empty()) {
    services.PrintError(std::string(kUsage));
    return kDumpTrouble;
  }
  auto width = static_cast<size_t>(json ? 0 : services.ConsoleWidth());
  int status = kDumpClean;
  for (const std::string& name : files) {
    status = std::max(status, ListFile(services, name, json, width));
  }
  services.FlushConsole();
  return status;
}

}  // namespace zorvane
