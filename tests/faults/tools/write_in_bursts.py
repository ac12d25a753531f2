#!/usr/bin/python3
"""Opens FILE for writing, appends to, truncates, overwrites or rewrites it,
and closes it again, over and over with short pauses, until STOP exists;
makes each change to SHADOW as well, so that FILE must end equal to SHADOW.
Prints how often it did each, as name=count pairs.

  write_in_bursts.py FILE SHADOW STOP
"""

import os
import random
import sys
import time

from compressible_text import text_block


def change(rng, chunk, fds, operation, counts):
    """Makes one change to both files, open on fds."""
    size = os.fstat(fds[1]).st_size
    if operation == "append":
        data = chunk[rng.randrange(0, 4096):][:rng.randrange(1, 256 * 1024)]
        for fd in fds:
            os.pwrite(fd, data, size)
    elif operation == "truncate":
        length = max(size - rng.randrange(1, 256 * 1024), 0)
        for fd in fds:
            os.ftruncate(fd, length)
    elif operation == "overwrite":
        offset = rng.randrange(0, size + 1)
        data = (b"rewritten %d " % counts["overwrite"]) * rng.randrange(1, 20000)
        for fd in fds:
            os.pwrite(fd, data, offset)
    else:
        length = rng.randrange(1 << 20, 16 << 20)
        for fd in fds:
            os.ftruncate(fd, 0)
            written = 0
            while written < length:
                written += os.pwrite(fd, chunk[:length - written], written)


def writer(target, shadow, stop):
    """Comes and goes: each change is made between an open and a close of its
    own, so that zoplex meets the file closed most of the time."""
    rng = random.Random(11)
    chunk = text_block(rng, 1 << 20)
    counts = {"append": 0, "truncate": 0, "overwrite": 0, "rewrite": 0}
    while not os.path.exists(stop):
        operation = rng.choice(("append", "append", "truncate", "overwrite", "overwrite", "rewrite"))
        fds = [os.open(target, os.O_WRONLY), os.open(shadow, os.O_WRONLY)]
        change(rng, chunk, fds, operation, counts)
        for fd in fds:
            os.close(fd)
        counts[operation] += 1
        time.sleep(rng.random() * 0.05)
    print(" ".join("%s=%d" % item for item in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(writer(sys.argv[1], sys.argv[2], sys.argv[3]))
