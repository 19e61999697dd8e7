// The type 1 and type 2 entries worked through by hand, and the KESTRIN
// records they become, in the hexadecimal pairs of Hex() and ToHex().
#ifndef ZORVANE_TESTS_WORKED_RECORDS_H_
#define ZORVANE_TESTS_WORKED_RECORDS_H_

#include <string>

namespace zorvane::testing {

struct WorkedRecord {
  const char* abk;     // the ABK record: type, length word, data
  const char* header;  // the KESTRIN header it becomes
  const char* text;    // the KESTRIN text after the header, its space first
};

// Option present, gate positive: "Lunch" and "with Bob" on 1996-06-15.
inline constexpr WorkedRecord kWorkedType1 = {
    "01 19 00 01 60 06 0F 0A 1E 3C 00 05 05 08 00 4C 75 6E 63 68 77 69 74 68 "
    "20 42 6F 62",
    "00 01 0A 7B 17 1E 0A 3C 00 05",
    "20 4C 75 6E 63 68 0D 0A 77 69 74 68 20 42 6F 62 0D 0A 0D 0A"};

// No option, the first Sunday from 1980-01-01, no texts.
inline constexpr WorkedRecord kWorkedType2 = {
    "02 10 00 00 01 0A 1E 50 01 01 3C 00 50 0C 1F 07 00 00 00",
    "00 03 0E 07 00 1E 0A 3C 00 F5 06 00 6E 01", "20 0D 0A 0D 0A"};

// The whole KESTRIN record, header then text.
inline std::string KestrinHex(const WorkedRecord& record) {
  return std::string(record.header) + " " + record.text;
}

}  // namespace zorvane::testing

#endif  // ZORVANE_TESTS_WORKED_RECORDS_H_
