#!/usr/bin/python3
"""One line per entry below DIR, sorted by name: path, type, mode, size, link
target and sha256, tab-separated.

  snapshot.py DIR

The walk goes through directory handles, so a tree whose full paths are
longer than the system's path limit is read whole.
"""

import hashlib
import os
import stat
import sys


def entry_type(mode):
    for test, letter in ((stat.S_ISREG, "f"), (stat.S_ISDIR, "d"), (stat.S_ISLNK, "l"),
                         (stat.S_ISFIFO, "p"), (stat.S_ISSOCK, "s"), (stat.S_ISCHR, "c"),
                         (stat.S_ISBLK, "b")):
        if test(mode):
            return letter
    return "?"


def file_digest(name, dir_fd):
    digest = hashlib.sha256()
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        while True:
            block = os.read(fd, 1 << 20)
            if not block:
                break
            digest.update(block)
    finally:
        os.close(fd)
    return digest.hexdigest()


def snapshot(root):
    lines = []
    for top, dirs, files, dir_fd in os.fwalk(root, follow_symlinks=False):
        relative = os.path.relpath(top, root)
        for name in dirs + files:
            path = name if relative == "." else relative + "/" + name
            info = os.lstat(name, dir_fd=dir_fd)
            kind = entry_type(info.st_mode)
            size, target, digest = "-", "-", "-"
            if kind == "f":
                size = str(info.st_size)
                digest = file_digest(name, dir_fd)
            elif kind == "l":
                target = os.readlink(name, dir_fd=dir_fd)
                size = str(len(os.fsencode(target)))
            mode = "%04o" % stat.S_IMODE(info.st_mode)
            lines.append("\t".join((path, kind, mode, size, target, digest)))
    lines.sort()
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    snapshot(sys.argv[1])
