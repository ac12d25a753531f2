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
from file_changes import make_change, new_counts, print_counts


def writer(target, shadow, stop):
    """Changes TARGET in place while zoplex works on it, and does the same to
    SHADOW, so that TARGET must end up equal to SHADOW."""
    rng = random.Random(7)
    chunk = text_block(rng, 1 << 20)
    counts = new_counts()
    fds = [os.open(target, os.O_WRONLY), os.open(shadow, os.O_WRONLY)]
    while not os.path.exists(stop):
        make_change(rng, chunk, fds, counts)
        if rng.randrange(8) == 0:
            os.fsync(fds[0])
    for fd in fds:
        os.close(fd)
    print_counts(counts)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(writer(sys.argv[1], sys.argv[2], sys.argv[3]))
