#!/usr/bin/python3
"""COUNT entries below DIR in directories of a thousand: empty files and
small ones.

  make_many_files.py DIR COUNT
"""

import os
import sys


def make_many(root, count):
    os.makedirs(root, exist_ok=True)
    root_fd = os.open(root, os.O_DIRECTORY)
    dir_fd = -1
    try:
        for index in range(count):
            if index % 1000 == 0:
                if dir_fd >= 0:
                    os.close(dir_fd)
                name = "d%04d" % (index // 1000)
                os.mkdir(name, dir_fd=root_fd)
                dir_fd = os.open(name, os.O_DIRECTORY, dir_fd=root_fd)
                continue
            fd = os.open("f%06d.txt" % index, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dir_fd)
            if index % 2:
                os.write(fd, b"small file %d\n" % index * (index % 7 + 1))
            os.close(fd)
    finally:
        if dir_fd >= 0:
            os.close(dir_fd)
        os.close(root_fd)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    make_many(sys.argv[1], int(sys.argv[2]))
