#!/usr/bin/python3
"""A chain of LEVELS directories below DIR with names of LENGTH characters,
each holding one compressible file of 8 KiB.

  make_deep_chain.py DIR LEVELS LENGTH

Built through directory handles, since the full paths may be longer than the
system's path limit.
"""

import os
import sys


def make_deep(root, levels, name_length):
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_DIRECTORY)
    block = b"deep, deeper, deepest " * 400
    for level in range(levels):
        out = os.open("f.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
        os.write(out, block[:8192])
        os.close(out)
        name = ("%d" % level).rjust(name_length, "d")
        os.mkdir(name, dir_fd=fd)
        child = os.open(name, os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.close(fd)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    make_deep(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
