// Small helpers that spell ABK files and expected bytes in tests.
#ifndef ZORVANE_TESTS_ABK_BUILDER_H_
#define ZORVANE_TESTS_ABK_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::testing {

// Bytes from hexadecimal pairs separated by blanks: "01 19 00".
std::string Hex(std::string_view pairs);
// "01 19 00" for the bytes, for readable failure messages.
std::string ToHex(std::string_view bytes);

// A file-ID block with the signature, the other seven bytes `filler`.
std::string FileId(char filler = 0);
// A record: type, little-endian length of `data`, `data`.
std::string Record(int type, std::string_view data);
std::string EndRecord();
// Year (from 1900), month, day.
std::string Date(int year, int month, int day);
std::string WordLE(int value);
std::string WordBE(int value);
// HeadLength, BodyLength, HeadText, BodyText.
std::string Texts(std::string_view head, std::string_view body);

// A whole ABK file of one entry of every type 1 to 6 (with texts that
// exercise breaks, NULs and the underscore mark) and the end record.
std::string AllTypesFile();
// The KESTRIN output of AllTypesFile(), entry by entry.
std::string AllTypesOutput();

// What every run prints first.
extern const std::string kBanner;
// The summary of a run that converted `input` into `output`.
std::string Success(const std::string& input, const std::string& output,
                    bool partial = false);
inline const std::string kFailed = "\r\nConversion failed\r\n";

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_ABK_BUILDER_H_
