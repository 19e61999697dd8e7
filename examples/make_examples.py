#!/usr/bin/env python3
"""Writes the sample ABK files in this folder.

The samples are ours: a small agenda with one entry of each of the six entry
types, the same agenda with two entries of types this converter does not
know, and a copy cut off in the middle of a record. Run it from anywhere;
the expected KTN files beside them come from converting each sample.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FILE_ID = b"\xff\xff\x01\x00\x01" + b"ABKDEMO"


def record(kind, data):
    return bytes([kind]) + struct.pack("<H", len(data)) + data


def date(year, month, day):
    return bytes([year - 1900, month, day])


def texts(head, body):
    return bytes([len(head)]) + struct.pack("<H", len(body)) + head + body


def swapped(value):
    return struct.pack(">H", value)


def gate(value):
    return struct.pack("<h", value)


def agenda():
    entries = [
        # Type 1: one day; option byte present.
        record(1, b"\x01" + date(2027, 3, 14) + swapped(0x0930) + gate(45)
               + b"\x02" + texts(b"Dentist", b"Dr. Lee\0Bring the card")),
        # Type 2: every Monday from the first one in 2027.
        record(2, b"\x00\x02" + swapped(0x0900) + date(2027, 1, 1)
               + gate(15) + date(2027, 12, 31) + b"\x00"
               + texts(b"Team standup", b"Room 4B")),
        # Type 3: monthly, on the 15th.
        record(3, b"\x01\x0f" + swapped(0) + date(2027, 1, 15) + gate(0)
               + date(2027, 12, 15) + b"\x01"
               + texts(b"Pay rent", b"Transfer to the landlord")),
        # Type 4: in the third month only.
        record(4, b"\x00\x03\x01" + swapped(0x1000) + date(2027, 3, 1)
               + gate(60) + date(2027, 3, 31) + b"\x00"
               + texts(b"Quarterly review of the budget", b"All hands")),
        # Type 5: the sixth bit.
        record(5, b"\x01\x06\x02" + swapped(0x1400) + date(2027, 6, 1)
               + gate(90) + date(2027, 6, 30) + b"\x03"
               + texts(b"Board meeting", b"\0Agenda to follow")),
        # Type 6: a marked span with its end date.
        record(6, b"\x02\x07" + date(2027, 8, 2) + date(2027, 8, 13)
               + texts(b"_Vacation", b"Lisbon\0Flight at 9:40\0")),
    ]
    return entries


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def main():
    entries = agenda()
    end = record(50, b"")
    write("agenda.abk", FILE_ID + b"".join(entries) + end)
    unknown = entries[:2] + [record(9, b"\x00" * 6)] + entries[2:4] + \
        [record(77, b"legacy")] + entries[4:]
    write("unknown.abk", FILE_ID + b"".join(unknown) + end)
    whole = FILE_ID + b"".join(entries[:4])
    write("damaged.abk", whole + entries[4][: len(entries[4]) // 2])


if __name__ == "__main__":
    main()
