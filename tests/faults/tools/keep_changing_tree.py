#!/usr/bin/python3
"""Replaces entries of TREE by symbolic links, renames and deletes them, each
change undone before the next, until STOP exists. Prints how often it made
each kind of change, as name=count pairs.

  keep_changing_tree.py TREE OUTSIDE STOP
"""

import os
import random
import stat
import sys
import time

from compressible_text import text_block


def race(tree, outside, stop):
    """Between zoplex's listing and its open: files are deleted, renamed and
    replaced by symbolic links (into OUTSIDE, inside the tree, dangling), and
    directories by links to OUTSIDE's directories and to the tree's parent.
    Every change is undone before the next, so the tree ends as it began."""
    rng = random.Random(11)
    files, dirs = [], []
    for top, subdirs, names, _ in os.fwalk(tree, follow_symlinks=False):
        dirs += [os.path.join(top, d) for d in subdirs]
        files += [os.path.join(top, n) for n in names
                  if stat.S_ISREG(os.lstat(os.path.join(top, n)).st_mode)]
    outside_files, outside_dirs = [], [outside]
    for top, subdirs, names, _ in os.fwalk(outside, follow_symlinks=False):
        outside_dirs += [os.path.join(top, d) for d in subdirs]
        outside_files += [os.path.join(top, n) for n in names]
    counts = {"file-link-outside": 0, "file-link-relative": 0, "file-link-inside": 0,
              "file-renamed": 0, "file-deleted": 0, "dir-link-outside": 0,
              "dir-link-parent": 0}
    pause = lambda: time.sleep(rng.choice((0, 0, 0.0002, 0.001, 0.003)))
    serial = 0
    while not os.path.exists(stop):
        operation = rng.choice(sorted(counts))
        serial += 1
        if operation.startswith("file-link"):
            victim = rng.choice(files)
            if operation == "file-link-outside":
                target = rng.choice(outside_files)
            elif operation == "file-link-relative":
                target = os.path.relpath(rng.choice(outside_files), os.path.dirname(victim))
            else:
                target = rng.choice(files)
            os.rename(victim, victim + ".away")
            os.symlink(target, victim)
            pause()
            os.unlink(victim)
            os.rename(victim + ".away", victim)
        elif operation == "file-renamed":
            victim = rng.choice(files)
            os.rename(victim, victim + ".moved")
            pause()
            os.rename(victim + ".moved", victim)
        elif operation == "file-deleted":
            # A file that exists only for a moment, next to the stable ones.
            temporary = os.path.join(rng.choice(dirs + [tree]), "gone%06d.txt" % serial)
            with open(temporary, "wb") as out:
                out.write(text_block(rng, 64 * 1024))
            pause()
            os.unlink(temporary)
        else:
            victim = rng.choice(dirs)
            target = rng.choice(outside_dirs) if operation == "dir-link-outside" else ".."
            os.rename(victim, victim + ".away")
            os.symlink(target, victim)
            pause()
            os.unlink(victim)
            os.rename(victim + ".away", victim)
        counts[operation] += 1
    print(" ".join("%s=%d" % item for item in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(race(sys.argv[1], sys.argv[2], sys.argv[3]))
