#!/usr/bin/python3
"""A tree of COUNT mixed entries below DIR, the same for the same SEED:
compressible, incompressible, empty, inline, sparse, large, reflinked,
hard-linked, symbolic links and FIFOs, spread over subdirectories.

  make_mixed_tree.py DIR COUNT SEED
"""

import fcntl
import os
import random
import sys

from compressible_text import text_block

FICLONE = 0x40049409


def make_tree(root, count, seed):
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    dirs = [root]
    regular = []
    for index in range(count):
        if index % 40 == 0:
            parent = rng.choice(dirs)
            child = os.path.join(parent, "dir%04d" % index)
            os.mkdir(child)
            dirs.append(child)
            continue
        parent = rng.choice(dirs)
        kind = rng.randrange(100)
        path = os.path.join(parent, "f%05d" % index)
        if kind < 40:
            with open(path + ".txt", "wb") as out:
                out.write(text_block(rng, rng.randrange(4096, 128 * 1024)))
            regular.append(path + ".txt")
        elif kind < 60:
            with open(path + ".bin", "wb") as out:
                out.write(os.urandom(rng.randrange(4096, 128 * 1024)))
            regular.append(path + ".bin")
        elif kind < 65:
            open(path + ".empty", "wb").close()
        elif kind < 75:
            with open(path + ".small", "wb") as out:
                out.write(text_block(rng, rng.randrange(1, 2048)))
        elif kind < 79:
            with open(path + ".sparse", "wb") as out:
                out.write(text_block(rng, 8192))
                out.seek(rng.randrange(1, 8) << 20)
                out.write(text_block(rng, 4096))
        elif kind < 81:
            with open(path + ".large", "wb") as out:
                block = text_block(rng, 1 << 20)
                for _ in range(rng.randrange(2, 6)):
                    out.write(block)
                    out.write(os.urandom(256 * 1024))
        elif kind < 85 and regular:
            source = rng.choice(regular)
            with open(source, "rb") as src, open(path + ".clone", "wb") as out:
                fcntl.ioctl(out.fileno(), FICLONE, src.fileno())
        elif kind < 88 and regular:
            os.link(rng.choice(regular), path + ".hard")
        elif kind < 95 and regular:
            os.symlink(os.path.relpath(rng.choice(regular), parent), path + ".link")
        elif kind < 97:
            os.mkfifo(path + ".fifo")
        else:
            os.symlink("missing-target", path + ".dangling")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    make_tree(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
