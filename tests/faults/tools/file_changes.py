"""The changes that the writers of the fault tests make to a file and to its
shadow alike: an append, a truncation, an overwrite in place or a rewrite of
the whole, chosen at random."""

import os

OPERATIONS = ("append", "append", "truncate", "overwrite", "overwrite", "rewrite")


def new_counts():
    """How often each change was made, all none yet."""
    return {"append": 0, "truncate": 0, "overwrite": 0, "rewrite": 0}


def make_change(rng, chunk, fds, counts):
    """Makes one change, chosen by rng, to both files open on fds (the
    target, then its shadow), with data taken from chunk; counts it."""
    operation = rng.choice(OPERATIONS)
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


def print_counts(counts):
    print(" ".join("%s=%d" % item for item in sorted(counts.items())))
