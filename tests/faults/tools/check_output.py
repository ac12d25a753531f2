#!/usr/bin/python3
"""Checks the output of a finished run: per-file lines naming files below
ROOT, an empty line and the summary, whose counts agree with the lines; with
quiet, the summary alone. Prints "COMPRESSED DECOMPRESSED CHANGE", the change
in free space as signed bytes (negative when the run freed space).

  check_output.py FILE ROOT [quiet]
"""

import re
import sys

SUMMARY = re.compile(r"(\d+) file\(s\) compressed, (\d+) file\(s\) decompressed, "
                     r"(\d+) bytes (more|less) free space\.")


def check_output(name, root, quiet=False):
    with open(name, "rb") as source:
        text = source.read().decode("utf-8", "surrogateescape")
    if not text.endswith("\n"):
        sys.stderr.write("output does not end with a line break\n")
        return 1
    lines = text[:-1].split("\n")
    if len(lines) < 2 or lines[-2] != "":
        sys.stderr.write("no summary line: %r\n" % text[-300:])
        return 1
    summary = SUMMARY.fullmatch(lines[-1])
    if not summary:
        sys.stderr.write("bad summary line: %r\n" % lines[-1])
        return 1
    change = int(summary.group(3)) * (1 if summary.group(4) == "less" else -1)
    if quiet:
        if len(lines) != 2:
            sys.stderr.write("a quiet run printed more than its summary: %r\n" % lines[0])
            return 1
        print(summary.group(1), summary.group(2), change)
        return 0
    compressed = decompressed = 0
    prefix = root.rstrip("/") + "/"
    for line in lines[:-2]:
        if line.endswith(" compressed."):
            compressed += 1
            path = line[:-len(" compressed.")]
        elif line.endswith(" decompressed."):
            decompressed += 1
            path = line[:-len(" decompressed.")]
        else:
            sys.stderr.write("unexpected line: %r\n" % line)
            return 1
        if not path.startswith(prefix):
            sys.stderr.write("line names a file outside %s: %r\n" % (root, line))
            return 1
    if (compressed, decompressed) != (int(summary.group(1)), int(summary.group(2))):
        sys.stderr.write("summary counts %s, %s differ from the lines: %d, %d\n" % (
            summary.group(1), summary.group(2), compressed, decompressed))
        return 1
    print(compressed, decompressed, change)
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["quiet"]):
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(check_output(sys.argv[1], sys.argv[2], len(sys.argv) == 4))
