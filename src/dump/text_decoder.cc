#include "dump/text_decoder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dump/shown_form.h"

#ifndef ZORVANE_NO_ICONV
#include <iconv.h>
#endif

namespace zorvane {

namespace {

// Bytes of one character are never more than this in any character set
// iconv knows; a longer run without a character is taken as undecodable.
constexpr size_t kMaxCharacterBytes = 8;

// Appends the shown form of `utf8` (what `source` decoded to): its printable
// characters as they are, or, when any is not printable, `source` escaped.
void AppendDecoded(std::string_view utf8, std::string_view source,
                   std::string& out) {
  for (std::string_view rest = utf8; !rest.empty();) {
    uint32_t code_point = 0;
    size_t length = DecodeUtf8(rest, &code_point);
    if (length == 0 || !IsShownCharacter(code_point)) {
      for (char byte : source) {
        AppendByteForm(static_cast<unsigned char>(byte), out);
      }
      return;
    }
    rest.remove_prefix(length);
  }
  for (char c : utf8) {
    if (c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

#ifdef ZORVANE_NO_ICONV

std::unique_ptr<TextDecoder> TextDecoder::Open(const std::string& /*name*/,
                                               std::string* reason) {
  *reason = "this build converts no character sets";
  return nullptr;
}

TextDecoder::~TextDecoder() = default;
void TextDecoder::Reset() {}
bool TextDecoder::ConvertPending(std::string& out) {
  for (char byte : pending_)
    AppendByteForm(static_cast<unsigned char>(byte), out);
  pending_.clear();
  return true;
}

#else

namespace {

enum class Outcome { kDone, kIncomplete, kInvalid };

// Converts all of `in` to UTF-8 in `out`, from the descriptor's state.
Outcome Convert(iconv_t converter, std::string_view in, std::string* out) {
  char buffer[64];
  char* from = const_cast<char*>(in.data());
  size_t from_left = in.size();
  char* to = buffer;
  size_t to_left = sizeof buffer;
  size_t result = iconv(converter, &from, &from_left, &to, &to_left);
  out->assign(buffer, static_cast<size_t>(to - buffer));
  if (result != static_cast<size_t>(-1)) return Outcome::kDone;
  return errno == EINVAL ? Outcome::kIncomplete : Outcome::kInvalid;
}

}  // namespace

std::unique_ptr<TextDecoder> TextDecoder::Open(const std::string& name,
                                               std::string* reason) {
  iconv_t converter = iconv_open("UTF-8", name.c_str());
  // iconv_open's failure value is (iconv_t)-1.
  if (reinterpret_cast<intptr_t>(converter) == -1) {
    *reason = errno == EINVAL ? "not a character set this system can convert"
                              : std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TextDecoder> decoder(new TextDecoder);
  decoder->converter_ = converter;
  // A character set in which every byte alone is a whole character, or no
  // character at all, is looked up in a table: one conversion per byte
  // value, once, instead of one per byte of every text.
  decoder->single_byte_ = true;
  for (int value = 0; value < 256 && decoder->single_byte_; ++value) {
    decoder->Reset();
    const char byte = static_cast<char>(value);
    std::string utf8;
    std::string& form = decoder->single_[static_cast<size_t>(value)];
    switch (Convert(converter, std::string_view(&byte, 1), &utf8)) {
      case Outcome::kDone:
        if (utf8.empty()) {
          decoder->single_byte_ = false;  // a shift of state: not so simple
        } else {
          AppendDecoded(utf8, std::string_view(&byte, 1), form);
        }
        break;
      case Outcome::kInvalid:
        AppendByteForm(static_cast<unsigned char>(value), form);
        break;
      case Outcome::kIncomplete:
        decoder->single_byte_ = false;
        break;
    }
  }
  decoder->Reset();
  return decoder;
}

TextDecoder::~TextDecoder() { iconv_close(static_cast<iconv_t>(converter_)); }

void TextDecoder::Reset() {
  iconv(static_cast<iconv_t>(converter_), nullptr, nullptr, nullptr, nullptr);
}

bool TextDecoder::ConvertPending(std::string& out) {
  auto converter = static_cast<iconv_t>(converter_);
  std::string utf8;
  while (!pending_.empty()) {
    switch (Convert(converter, pending_, &utf8)) {
      case Outcome::kDone:
        AppendDecoded(utf8, pending_, out);
        pending_.clear();
        return true;
      case Outcome::kIncomplete:
        if (pending_.size() < kMaxCharacterBytes) return false;
        [[fallthrough]];
      case Outcome::kInvalid:
        // The first byte starts no character: it is shown escaped, and the
        // bytes after it are tried again on their own.
        AppendByteForm(static_cast<unsigned char>(pending_[0]), out);
        pending_.erase(0, 1);
        Reset();
        break;
    }
  }
  return true;
}

#endif  // ZORVANE_NO_ICONV

void TextDecoder::Append(std::string_view bytes, std::string& out) {
  if (single_byte_) {
    for (char byte : bytes) out += single_[static_cast<unsigned char>(byte)];
    return;
  }
  // Fed a byte at a time, so that each character is tied to the bytes it
  // came from: one that is not printable is shown as those bytes, escaped.
  for (char byte : bytes) {
    pending_ += byte;
    ConvertPending(out);
  }
}

void TextDecoder::Finish(std::string& out) {
  for (char byte : pending_)
    AppendByteForm(static_cast<unsigned char>(byte), out);
  pending_.clear();
  Reset();
}

void TextDecoder::Discard() {
  pending_.clear();
  Reset();
}

}  // namespace zorvane
