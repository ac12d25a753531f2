#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of a given width, slowed down until it
has drawn a number of status lines, and writes what the terminal got.

  status_terminal.py COLUMNS PREFIX DRAWS -- COMMAND...

The command's standard input, output and error are the terminal, of COLUMNS
columns. It is stopped for 0.3 s and continued again (SIGSTOP, SIGCONT),
5 ms between, until it has drawn DRAWS status lines in place or ended; then
it runs on undisturbed. Its status line is redrawn once its redraw interval
(250 ms) is over, which it is after every stop: so the lines come whatever
the speed of the machine, and a line drawn during the work on one large file
shows how far that has got. At most 200 stops.

Writes PREFIX.raw (what the terminal got, its "\\r\\n" as "\\n"), PREFIX.screen
(what stands on the screen once every carriage return and erase has done its
work) and PREFIX.draws (each text drawn in place, one a line). Exits with the
command's exit status.
"""

import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

DRAWN = re.compile(rb"\r(zoplex: [^\r\x1b]*)\x1b\[K")


def read_all(master, received):
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the command and its children closed the terminal
            return
        if not chunk:
            return
        received.append(chunk)


def screen_of(text):
    screen = []
    for line in text.split("\n"):
        shown, column = [], 0
        for part in re.split(r"(\r|\x1b\[K)", line):
            if part == "\r":
                column = 0
            elif part == "\x1b[K":
                del shown[column:]
            else:
                for character in part:
                    if column < len(shown):
                        shown[column] = character
                    else:
                        shown.append(character)
                    column += 1
        screen.append("".join(shown))
    return "\n".join(screen)


def main():
    columns, prefix, draws = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    command = sys.argv[sys.argv.index("--") + 1:]
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    run = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    received = []
    reader = threading.Thread(target=read_all, args=(master, received))
    reader.start()
    stops = 0
    while run.poll() is None and stops < 200 and len(DRAWN.findall(b"".join(received))) < draws:
        time.sleep(0.005)
        try:
            os.kill(run.pid, signal.SIGSTOP)
            time.sleep(0.3)
            os.kill(run.pid, signal.SIGCONT)
        except ProcessLookupError:
            break
        stops += 1
    status = run.wait()
    reader.join()
    raw = b"".join(received)
    text = raw.decode().replace("\r\n", "\n")
    with open(prefix + ".raw", "w") as out:
        out.write(text)
    with open(prefix + ".screen", "w") as out:
        out.write(screen_of(text))
    with open(prefix + ".draws", "w") as out:
        out.writelines(drawn.decode() + "\n" for drawn in DRAWN.findall(raw))
    sys.exit(status)


main()
