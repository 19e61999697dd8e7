// Entry texts in a named character set (--encoding), shown as UTF-8.
//
// The conversion itself is the C library's iconv. A build without it (the
// browser edition, say) defines ZORVANE_NO_ICONV: every name is then refused
// and texts are shown byte by byte, as without --encoding.
#ifndef ZORVANE_DUMP_TEXT_DECODER_H_
#define ZORVANE_DUMP_TEXT_DECODER_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane {

class TextDecoder {
 public:
  // A decoder from the character set `name`, or nullptr with the reason in
  // `reason` when the system cannot convert from it.
  static std::unique_ptr<TextDecoder> Open(const std::string& name,
                                           std::string* reason);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Appends the shown form of `bytes`, the next piece of one text: every
  // character that decodes to a printable one as UTF-8 (a backslash
  // doubled), every other byte escaped (see shown_form.h). A character cut
  // by the end of the piece is finished by the next piece.
  void Append(std::string_view bytes, std::string& out);
  // Ends the text: bytes of a character left unfinished are escaped, and
  // the next text starts afresh.
  void Finish(std::string& out);
  // Ends a text cut short: bytes of a character left unfinished are
  // forgotten, and the next text starts afresh. Asks for no memory.
  void Discard();

 private:
  TextDecoder() = default;
  // Converts `pending_` when it holds a whole character; returns false
  // while more bytes are needed.
  bool ConvertPending(std::string& out);
  void Reset();

  void* converter_ = nullptr;  // the iconv descriptor
  // For character sets of one byte per character: the shown form of every
  // byte, worked out once. Empty when characters may take several bytes.
  std::array<std::string, 256> single_;
  bool single_byte_ = false;
  std::string pending_;  // bytes of a character not yet complete
};

}  // namespace zorvane

#endif  // ZORVANE_DUMP_TEXT_DECODER_H_
