#!/usr/bin/python3
"""The differences of two snapshots (snapshot.py): prints "FILES BYTES LOST",
the regular files and bytes that are the same in both and the entries that
differ, shows the first differences on standard error, and fails when LOST
is more than 0.

  compare_snapshots.py OLD NEW
"""

import sys


def read_snapshot(name):
    entries = {}
    with open(name, encoding="utf-8", errors="surrogateescape") as source:
        for line in source:
            fields = line.rstrip("\n").split("\t")
            entries[fields[0]] = fields[1:]
    return entries


def compare(old_name, new_name):
    old, new = read_snapshot(old_name), read_snapshot(new_name)
    files = bytes_verified = lost = 0
    shown = 0
    for path in sorted(set(old) | set(new)):
        before, after = old.get(path), new.get(path)
        if before == after:
            if before[0] == "f":
                files += 1
                bytes_verified += int(before[2])
            continue
        lost += 1
        if shown < 20:
            shown += 1
            sys.stderr.write("differs: %s\n  before %s\n  after  %s\n" % (path, before, after))
    print(files, bytes_verified, lost)
    return 1 if lost else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(compare(sys.argv[1], sys.argv[2]))
