#!/usr/bin/env python3
"""Runs a command again and again while another process keeps exchanging
pairs of names in a directory, and counts how often the files that stand in
for the others (device nodes, say) were opened meanwhile.

  exchange_files.py DIRECTORY PAIRS RUNS -- COMMAND...

The names fileN.txt (regular files) and stand-inN, N from 1 to PAIRS, are
exchanged with renameat2(RENAME_EXCHANGE), one pair after the other, every
PAUSE seconds; each fileN.txt is the regular file again at the end. Opens
of the stand-ins are counted with inotify (IN_OPEN, which an O_PATH
descriptor does not raise). Prints the count.
"""
import ctypes
import os
import stat
import subprocess
import sys
import time

IN_OPEN = 0x20
RENAME_EXCHANGE = 2
AT_FDCWD = -100
# Between two exchanges: a listing of the directory that meets an exchange
# misses both names of its pair.
PAUSE = 0.0001
EVENT_SIZE = 16  # struct inotify_event without a name: a watch on a file has none


def main(arguments):
    separator = arguments.index("--")
    directory, pairs, runs = arguments[:separator]
    command = arguments[separator + 1:]
    names = [(b"file%d.txt" % n, b"stand-in%d" % n) for n in range(1, int(pairs) + 1)]
    libc = ctypes.CDLL(None, use_errno=True)
    os.chdir(directory)

    def exchange(pair):
        libc.renameat2(AT_FDCWD, pair[0], AT_FDCWD, pair[1], RENAME_EXCHANGE)

    def put_back():
        for pair in names:
            if not stat.S_ISREG(os.lstat(pair[0]).st_mode):
                exchange(pair)

    put_back()
    watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if watch < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    for pair in names:
        if libc.inotify_add_watch(watch, pair[1], IN_OPEN) < 0:
            sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    exchanger = os.fork()
    if exchanger == 0:
        while True:
            for pair in names:
                exchange(pair)
                time.sleep(PAUSE)
    opens = 0
    try:
        for _ in range(int(runs)):
            subprocess.run(command, stdout=subprocess.DEVNULL, check=False)
            try:
                while True:
                    opens += len(os.read(watch, 65536)) // EVENT_SIZE
            except BlockingIOError:
                pass
    finally:
        os.kill(exchanger, 9)
        os.waitpid(exchanger, 0)
        put_back()
    print(opens)


if __name__ == "__main__":
    main(sys.argv[1:])
