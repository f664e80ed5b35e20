#!/usr/bin/env python3
"""Checks driver/sample.txt against the line counts built into posre-driver.

The driver runs seven basic regular expressions over the sample with
REG_NEWLINE, case-sensitively and case-insensitively, and counts the lines
that hold a match; its exit status is 0 only when all 28 counts equal the
ones it has built in.  This script recomputes those counts independently of
our engine, with Python's re on bytes: the sample is split into lines, each
line is searched on its own (the period never crosses a newline), and
re.IGNORECASE on a bytes pattern folds ASCII letters only, as the C locale
does; bytes 0x80-0xFF are compared as they are.  The basic syntax of the
expressions is rewritten by hand into Python syntax (\\{1\\} becomes {1}).

It also checks the properties the driver's loading step relies on: no NUL
byte (a NUL would end a forward search early), fewer bytes 0x80-0xFF than
half the file (the UTF-8 copy must fit into 2 * size - 1 bytes), and a final
newline.  Cost: one pass over the sample per expression and case mode.

Usage: check_sample_counts.py [path/to/sample.txt] [-v]
Exit status 0 when every count agrees, 1 otherwise.  Run by ctest.
"""

import os
import re
import sys

ACCENTED = bytes([0xE4, 0xE1, 0xE0, 0xE2, 0xE9, 0xE8, 0xEA, 0xED, 0xEC, 0xEE,
                  0xF1, 0xF6, 0xF3, 0xF2, 0xF4, 0xFC, 0xFA, 0xF9, 0xFB])
A_VOWELS = bytes([0xE4, 0xE1, 0xE0, 0xE2])

# (expression as the driver prints it, Python equivalent, expected,
#  expected case-insensitively), in the driver's order.
EXPRESSIONS = [
    (b"[" + ACCENTED + b"]", b"[" + ACCENTED + b"]", 2, 2),
    (b"P.lno", b"P.lno", 2, 3),
    (b"P.\\{1\\}lno", b"P.{1}lno", 2, 3),
    (b"P.*lno", b"P.*lno", 3, 44),
    (b"[" + A_VOWELS + b"]", b"[" + A_VOWELS + b"]", 0, 0),
    (b"Vastrelm", b"Vastrelm", 2, 2),
    (b".Vastrelm", b".Vastrelm", 2, 2),
]


def matching_lines(lines, python_pattern, icase):
    flags = re.IGNORECASE if icase else 0
    rx = re.compile(python_pattern, flags)
    return [line for line in lines if rx.search(line)]


def main(argv):
    verbose = "-v" in argv
    paths = [a for a in argv[1:] if a != "-v"]
    if paths:
        path = paths[0]
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, os.pardir, "driver", "sample.txt")

    with open(path, "rb") as f:
        data = f.read()

    failures = 0

    def check(ok, what):
        nonlocal failures
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures += 1

    high = sum(1 for b in data if b >= 0x80)
    check(b"\0" not in data, "no NUL byte")
    check(len(data) > 0 and high < len(data),
          "UTF-8 copy fits into 2 * size - 1 bytes (%d high bytes of %d)"
          % (high, len(data)))
    check(data.endswith(b"\n"), "ends with a newline")

    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()

    for shown, python_pattern, expected, expected_icase in EXPRESSIONS:
        for icase, want in ((False, expected), (True, expected_icase)):
            found = matching_lines(lines, python_pattern, icase)
            what = "%r%s: %d lines, driver expects %d" % (
                shown, " case-insensitive" if icase else "", len(found), want)
            check(len(found) == want, what)
            if verbose:
                for line in found:
                    print("        " + line.decode("latin-1"))

    print("%d checks failed" % failures if failures else "all counts agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
