// How the inspector shows bytes: one rule for every byte string it prints
// (entry texts and file names), on terminals and in files alike, so that no
// control byte from a file ever reaches a terminal and the bytes can always
// be told back from what is shown.
//
// The shown form: printable ASCII stays as it is, a backslash is doubled,
// and every other byte becomes \xNN (two upper-case hex digits), or one of
// the short forms \0, \t, \r and \n for those four bytes. A file name keeps,
// besides, every character that is valid UTF-8 and printable; a text keeps
// the printable characters its character set decodes to (see TextDecoder).
// In JSON the shown form is the string's value, so a JSON string always
// equals the text listing's form.
#ifndef ZORVANE_DUMP_SHOWN_FORM_H_
#define ZORVANE_DUMP_SHOWN_FORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane {

// Appends the shown form of one byte that is shown escaped (or as itself
// when it is printable ASCII).
void AppendByteForm(unsigned char byte, std::string& out);
// Appends the shown form of `bytes` when no character set is given: bytes
// outside printable ASCII are all escaped.
void AppendBytesForm(std::string_view bytes, std::string& out);
// Appends the shown form of a file name.
void AppendNameForm(std::string_view name, std::string& out);
// The shown form of a file name.
std::string NameForm(std::string_view name);

// The length of the valid UTF-8 sequence at the start of `bytes` (with its
// code point in `code_point`), or 0 when it does not start with one
// (overlong forms, surrogates and values beyond U+10FFFF are invalid).
size_t DecodeUtf8(std::string_view bytes, uint32_t* code_point);
// True for a character that may reach a terminal as it is: not a C0 or C1
// control, not DEL, and none of the invisible marks that reorder or hide
// text (direction overrides and isolates, line and paragraph separators,
// the byte-order mark).
bool IsShownCharacter(uint32_t code_point);

// Appends `form` (a shown form, or any UTF-8 without controls) as the
// contents of a JSON string: only the backslash and the quote need escaping.
void AppendJsonContents(std::string_view form, std::string& out);

}  // namespace zorvane

#endif  // ZORVANE_DUMP_SHOWN_FORM_H_
