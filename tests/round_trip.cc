#include "round_trip.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dump/dump.h"
#include "format/abk.h"
#include "format/layout.h"
#include "memory_os.h"
#include "run/convert_file.h"
#include "services/services.h"

namespace zorvane::testing {
namespace {

std::vector<std::string_view> Lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    size_t end = out.find('\n');
    if (end == std::string_view::npos) end = out.size() - 1;
    lines.push_back(out.substr(0, end));
    out.remove_prefix(end + 1);
  }
  return lines;
}

// The value of member `key` of a listing's JSON line, as it is spelt: a
// number, null, a quoted string or a flat object; "" when the line has no
// such member. Inside a string every quote is escaped, so `"key":` can
// only be a member's name.
std::string_view Member(std::string_view line, std::string_view key) {
  std::string name = "\"" + std::string(key) + "\":";
  size_t at = line.find(name);
  if (at == std::string_view::npos) return {};
  std::string_view value = line.substr(at + name.size());
  size_t end = 0;
  if (value.empty()) return value;
  if (value[0] == '{') {
    end = value.find('}');
    end = end == std::string_view::npos ? value.size() : end + 1;
  } else if (value[0] == '"') {
    end = 1;
    while (end < value.size() && value[end] != '"') {
      end += value[end] == '\\' ? 2 : 1;
    }
    end = std::min(end + 1, value.size());
  } else {
    end = value.find_first_of(",}");
    if (end == std::string_view::npos) end = value.size();
  }
  return value.substr(0, end);
}

int NumberOf(std::string_view value) {
  if (value.empty() || value == "null") return -1;
  int number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string At(size_t record, std::string_view line) {
  return "record " + std::to_string(record) + " (" + std::string(line) + "): ";
}

}  // namespace

InMemoryListing ListInMemory(const std::string& file, bool json,
                             size_t read_block) {
  MemoryOs os;
  os.AddFile("-f", file);
  Services services(os, {}, std::min(read_block, Services::kDefaultBufferSize));
  std::vector<std::string> arguments;
  if (json) arguments.emplace_back("--json");
  arguments.emplace_back("--");
  arguments.emplace_back("-f");
  int status = RunDump(services, arguments, read_block);
  return {status, os.Console()};
}

std::string ConvertInMemory(const std::string& input) {
  MemoryOs os;
  os.AddFile("in.abk", input);
  Services services(os, {"in.abk"});
  ConvertFile(services);
  return os.FileData("in.KTN");
}

std::string RoundTripFault(const std::string& input,
                           const std::string& output) {
  const InMemoryListing text = ListInMemory(output, false);
  const InMemoryListing json = ListInMemory(output, true);
  if (json.status != kDumpClean || text.status != kDumpClean) {
    return "the output lists with status " + std::to_string(json.status) +
           " (text form " + std::to_string(text.status) + ")";
  }
  // A sound record's line ends with its text, which ends in CR LF CR LF;
  // damage would be told after it. (The text form shows a text's quotes as
  // they are, so a text may itself hold the word.)
  constexpr std::string_view kShownEnd = "\\r\\n\\r\\n\"";
  std::vector<std::string_view> shown = Lines(text.out);
  for (size_t i = 1; i < shown.size(); ++i) {
    std::string_view line = shown[i];
    if (line.empty() || line[0] != '@' || line.size() < kShownEnd.size() ||
        line.substr(line.size() - kShownEnd.size()) != kShownEnd) {
      return "the text listing tells damage: " + std::string(line);
    }
  }
  // Records and their texts fall across the ends of blocks this small.
  const InMemoryListing blocks = ListInMemory(output, true, 7);
  if (blocks.status != json.status || blocks.out != json.out) {
    return "read in blocks of 7 bytes, the output lists otherwise: " +
           blocks.out;
  }
  std::vector<std::string_view> written = Lines(json.out);
  if (written.empty()) return "the output's listing is empty";
  std::string_view format = Member(written[0], "format");
  if (format != (output.empty() ? "\"empty\"" : "\"kestrin\"")) {
    return "the output lists as " + std::string(written[0]);
  }
  written.erase(written.begin());

  // The entries the converter takes: whole records of the six types, up to
  // the end record. Those cut short or after the end are not entries.
  const InMemoryListing source = ListInMemory(input, true);
  std::vector<std::string_view> entries;
  for (std::string_view line : Lines(source.out)) {
    if (Member(line, "record") == "\"entry\"") entries.push_back(line);
  }
  if (written.size() != entries.size()) {
    return "the output lists " + std::to_string(written.size()) +
           " records for " + std::to_string(entries.size()) + " entries";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    std::string_view record = written[i];
    if (Member(record, "record") != "\"kestrin\"") {
      return At(i, record) + "not a KESTRIN record";
    }
    if (record.find("\"damage\":") != std::string_view::npos) {
      return At(i, record) + "damaged";
    }
    int type = NumberOf(Member(entry, "type"));
    if (!IsConvertibleType(type)) return At(i, entry) + "no entry type";
    const EntryLayout& layout = LayoutForType(type);
    if (NumberOf(Member(record, "kind")) != layout.kind ||
        NumberOf(Member(record, "header_length")) != layout.header_length) {
      return At(i, record) + "not the kind and header length of type " +
             std::to_string(type);
    }
    // Only a span has a status; a dated entry whose option and swapped
    // word look like one is indistinguishable, so the other way is not
    // checked.
    if (type == 6 && Member(record, "form") != "\"span\"") {
      return At(i, record) + "a span not listed as one";
    }
    // Both listings show these as the same day number and byte whenever
    // the entry holds them.
    for (std::string_view key : {"second_date", "param"}) {
      if (type == 6 && key == "second_date") continue;  // kept only if flagged
      std::string_view from = Member(entry, key);
      if (from.empty() || from == "null") continue;
      if (Member(record, key) != from) {
        return At(i, record) + std::string(key) + " differs from the entry's " +
               std::string(from);
      }
    }
  }
  return "";
}

std::string CutOutputFault(const std::string& output, size_t cut) {
  const InMemoryListing whole = ListInMemory(output, true);
  const InMemoryListing part = ListInMemory(output.substr(0, cut), true);
  const InMemoryListing blocks = ListInMemory(output.substr(0, cut), true, 7);
  if (blocks.status != part.status || blocks.out != part.out) {
    return "cut at " + std::to_string(cut) +
           ", read in blocks of 7 bytes, the output lists otherwise: " +
           blocks.out;
  }
  std::vector<std::string_view> records = Lines(whole.out);
  std::vector<std::string_view> listed = Lines(part.out);
  // Fewer bytes than a record's first three do not tell the format.
  if (cut > 0 && cut < 3) {
    return part.status == kDumpTrouble && part.out.empty()
               ? ""
               : "cut at " + std::to_string(cut) + ": " + part.out;
  }
  if (records.empty() || listed.empty()) return "no listing";
  records.erase(records.begin());
  listed.erase(listed.begin());
  // The records that end at or before the cut.
  size_t before = 0;
  while (before < records.size()) {
    size_t end = before + 1 < records.size()
                     ? static_cast<size_t>(
                           NumberOf(Member(records[before + 1], "offset")))
                     : output.size();
    if (end > cut) break;
    ++before;
  }
  size_t cut_record_start =
      before < records.size()
          ? static_cast<size_t>(NumberOf(Member(records[before], "offset")))
          : output.size();
  size_t expected = before + (cut > cut_record_start ? 1 : 0);
  if (listed.size() != expected) {
    return "cut at " + std::to_string(cut) + ": " +
           std::to_string(listed.size()) + " records listed for " +
           std::to_string(expected) + ": " + part.out;
  }
  for (size_t i = 0; i < before; ++i) {
    if (listed[i] != records[i]) {
      return "cut at " + std::to_string(cut) + ": " + std::string(listed[i]) +
             " for " + std::string(records[i]);
    }
  }
  if (expected > before) {
    std::string_view last = listed[before];
    if (last.find("\"damage\":") == std::string_view::npos &&
        Member(last, "offset") != Member(records[before], "offset")) {
      return "cut at " + std::to_string(cut) + ": " + std::string(last);
    }
  }
  bool damaged = expected > before &&
                 listed[before].find("\"damage\":") != std::string_view::npos;
  if (part.status != (damaged ? kDumpDamaged : kDumpClean)) {
    return "cut at " + std::to_string(cut) + ": status " +
           std::to_string(part.status);
  }
  return "";
}

}  // namespace zorvane::testing
