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
from file_changes import make_change, new_counts, print_counts


def writer(target, shadow, stop):
    """Comes and goes: each change is made between an open and a close of its
    own, so that zoplex meets the file closed most of the time."""
    rng = random.Random(11)
    chunk = text_block(rng, 1 << 20)
    counts = new_counts()
    while not os.path.exists(stop):
        fds = [os.open(target, os.O_WRONLY), os.open(shadow, os.O_WRONLY)]
        make_change(rng, chunk, fds, counts)
        for fd in fds:
            os.close(fd)
        time.sleep(rng.random() * 0.05)
    print_counts(counts)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(writer(sys.argv[1], sys.argv[2], sys.argv[3]))
