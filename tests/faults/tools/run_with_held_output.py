#!/usr/bin/python3
"""Runs COMMAND with its output into OUT through a one-page pipe that is not
read after SKIP bytes until GO exists; prints "held" when COMMAND had not
ended by then, "through" when it had. Exits with COMMAND's status.

  run_with_held_output.py OUT SKIP HELD GO COMMAND...
"""

import fcntl
import math
import os
import struct
import sys
import termios
import time


def pass_on(reader, out, limit):
    """Passes on what READER gives to OUT until its end or LIMIT bytes."""
    passed = 0
    while passed < limit:
        data = os.read(reader, min(65536, limit - passed))
        if not data:
            break
        out.write(data)
        passed += len(data)


def held_run(out_path, skip, held, go, command):
    """COMMAND writes its output into a pipe of one page, passed to OUT_PATH.
    After SKIP bytes the passing on stops; once the pipe has stayed as full as it
    is for a moment (COMMAND waits in a write, or it has ended), HELD is made,
    holding COMMAND's process id. The passing on goes on when GO exists. Prints
    "held" when COMMAND was still running when GO appeared, "through" when it
    had ended. Returns COMMAND's exit status."""
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
    pid = os.fork()
    if pid == 0:
        os.dup2(writer, 1)
        os.close(reader)
        os.close(writer)
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)
    os.close(writer)
    with open(out_path, "wb") as out:
        pass_on(reader, out, skip)
        pending, unchanged = -1, 0
        while unchanged < 3:
            time.sleep(0.1)
            now = struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]
            unchanged = unchanged + 1 if now == pending else 0
            pending = now
        with open(held, "w") as note:
            note.write("%d\n" % pid)
        while not os.path.exists(go):
            time.sleep(0.01)
        ended, status = os.waitpid(pid, os.WNOHANG)
        pass_on(reader, out, math.inf)
    os.close(reader)
    if not ended:
        _, status = os.waitpid(pid, 0)
    print("through" if ended else "held")
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(held_run(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]))
