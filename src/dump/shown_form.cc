/*
 * Turns raw bytes into printable escaped text, and such text into JSON string contents.
 * AppendByteForm decides the form of a single byte; the functions for whole strings copy what
 * stands for itself and call it for the rest. File names are first decoded as UTF-8, so that a
 * multi-byte character is kept only when it is both valid and shown. No state is kept between
 * calls.
 */
#include "dump/shown_form.h"

#include <array>

namespace zorvane {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsPrintableAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F;
}

}  // namespace

void AppendByteForm(unsigned char byte, std::string& out) {
  switch (byte) {
    case '\\':
      out += "\\\\";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    default:
      break;
  }
  if (IsPrintableAscii(byte)) {
    out += static_cast<char>(byte);
    return;
  }
  // The array has no terminating zero, so its length is passed along: 0x9F gives the four
  // characters \x9F.
  char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
  out.append(escaped, sizeof escaped);
}

void AppendBytesForm(std::string_view bytes, std::string& out) {
  size_t run = 0;  // start of the run of bytes that stand for themselves
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (IsPrintableAscii(byte) && byte != '\\') continue;
    out.append(bytes.substr(run, i - run));
    AppendByteForm(byte, out);
    run = i + 1;
  }
  // If the last byte was escaped, `run` equals the size, for which substr gives an empty view and
  // does not throw.
  out.append(bytes.substr(run));
}

size_t DecodeUtf8(std::string_view bytes, uint32_t* code_point) {
  if (bytes.empty()) return 0;
  auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length;
  uint32_t value;
  uint32_t least;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF only continue a character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    value = value << 6 | (next & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below its least 0x800; F4 90 80 80 decodes to 0x110000, past the last
  // code point.
  if (value < least || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code_point = value;
  return length;
}

bool IsShownCharacter(uint32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
    return false;
  }
  switch (code_point) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte-order mark
      return false;
    default:
      break;
  }
  // Direction embeddings and overrides, and the isolates.
  if (code_point >= 0x202A && code_point <= 0x202E) return false;
  return code_point < 0x2066 || code_point > 0x2069;
}

void AppendNameForm(std::string_view name, std::string& out) {
  while (!name.empty()) {
    uint32_t code_point = 0;
    size_t length = DecodeUtf8(name, &code_point);
    // ASCII (length 1) goes to AppendByteForm, which escapes backslashes and controls. After an
    // invalid start (length 0) a single byte is dropped, so decoding resumes at the very next one.
    if (length > 1 && IsShownCharacter(code_point)) {
      out.append(name.substr(0, length));
      name.remove_prefix(length);
    } else {
      AppendByteForm(static_cast<unsigned char>(name[0]), out);
      name.remove_prefix(1);
    }
  }
}

std::string NameForm(std::string_view name) {
  std::string form;
  AppendNameForm(name, form);
  return form;
}

void AppendJsonContents(std::string_view form, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < form.size(); ++i) {
    // A newline shown as \n therefore becomes \\n, which a JSON parser reads back as the shown
    // form.
    if (form[i] != '\\' && form[i] != '"') continue;
    out.append(form.substr(run, i - run));
    out += '\\';
    out += form[i];
    run = i + 1;
  }
  out.append(form.substr(run));
}

}  // namespace zorvane
