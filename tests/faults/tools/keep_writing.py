#!/usr/bin/python3
"""Appends to, truncates, overwrites and rewrites FILE while zoplex works on
it, and does the same to SHADOW, until STOP exists; FILE must then end equal
to SHADOW. Prints how often it did each, as name=count pairs.

  keep_writing.py FILE SHADOW STOP
"""

import os
import random
import sys

from compressible_text import text_block


def writer(target, shadow, stop):
    """Changes TARGET in place while zoplex works on it, and does the same to
    SHADOW, so that TARGET must end up equal to SHADOW."""
    rng = random.Random(7)
    chunk = text_block(rng, 1 << 20)
    counts = {"append": 0, "truncate": 0, "overwrite": 0, "rewrite": 0}
    fds = [os.open(target, os.O_WRONLY), os.open(shadow, os.O_WRONLY)]
    while not os.path.exists(stop):
        operation = rng.choice(("append", "append", "truncate", "overwrite", "overwrite", "rewrite"))
        size = os.fstat(fds[1]).st_size
        if operation == "append":
            data = chunk[rng.randrange(0, 4096):][:rng.randrange(1, 512 * 1024)]
            for fd in fds:
                os.pwrite(fd, data, size)
        elif operation == "truncate":
            # Mostly a piece off the end; a file grown large is cut anywhere.
            if size > (48 << 20):
                length = rng.randrange(0, size + 1)
            else:
                length = max(size - rng.randrange(1, 256 * 1024), 0)
            for fd in fds:
                os.ftruncate(fd, length)
        elif operation == "overwrite":
            offset = rng.randrange(0, size + 1)
            data = (b"rewritten %d " % counts["overwrite"]) * rng.randrange(1, 20000)
            for fd in fds:
                os.pwrite(fd, data, offset)
        else:
            # The whole file anew, through the same descriptor.
            length = rng.randrange(1 << 20, 24 << 20)
            for fd in fds:
                os.ftruncate(fd, 0)
                written = 0
                while written < length:
                    written += os.pwrite(fd, chunk[:length - written], written)
        counts[operation] += 1
        if rng.randrange(8) == 0:
            os.fsync(fds[0])
    for fd in fds:
        os.close(fd)
    print(" ".join("%s=%d" % item for item in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(writer(sys.argv[1], sys.argv[2], sys.argv[3]))
