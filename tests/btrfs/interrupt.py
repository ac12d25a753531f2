#!/usr/bin/env python3
"""Runs a command with its standard output on a file, a pipe or a terminal,
waits until it has written a number of lines, interrupts it, and reports how
it ended.

  interrupt.py [options] -- COMMAND...

  --output file|pipe|terminal|closed-pipe
                    where standard output goes: the file OUT; a pipe read
                    here; a new pseudo-terminal whose controlling process the
                    command becomes (read here, line ends given back as "\\n");
                    or a pipe whose reader is gone before the command starts
  --out OUT         the file that gets what the command wrote
  --after-lines N   interrupt once N whole lines are out (default 1)
  --send SIGNAL     the interrupt: a signal sent with kill(), or on a terminal
                    "ctrl-c" (typed) and "hangup" (the terminal closed)
  --then SIGNAL     a second signal, sent once the first has been taken
  --ignore SIGNAL   the command starts with SIGNAL ignored

The command starts with the default action for every other signal, whatever
this script inherited (a background job of a shell starts with SIGINT
ignored). Prints "exit N" or "signal N" as the command ended, and fails when
the command ended before the lines were out.
"""

import argparse
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

TIME_LIMIT = 300


def signal_number(name):
    return int(getattr(signal, name)) if name.startswith("SIG") else int(name)


def start(command, output, out_path, ignored):
    """The process, and the descriptor to read its output from (or None)."""
    reader = None
    terminal = None
    if output == "file":
        stdout = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    elif output == "terminal":
        reader, stdout = os.openpty()
        attributes = termios.tcgetattr(stdout)
        attributes[3] &= ~termios.ECHO  # a typed Ctrl-C is not echoed as ^C
        termios.tcsetattr(stdout, termios.TCSANOW, attributes)
        terminal = stdout
    else:
        reader, stdout = os.pipe()
        if output == "closed-pipe":
            os.close(reader)
            reader = None

    def in_child():
        for number in range(1, signal.NSIG):
            if number in (signal.SIGKILL, signal.SIGSTOP):
                continue
            try:
                signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
            except (OSError, ValueError):
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if terminal is not None:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(
        command,
        stdin=terminal if terminal is not None else subprocess.DEVNULL,
        stdout=stdout,
        preexec_fn=in_child,
        restore_signals=False,
    )
    os.close(stdout)
    return process, reader


def signal_pending(pid, number):
    """Whether the signal still waits in the process's shared pending set."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) & (1 << (number - 1)))
    return False


class Run:
    def __init__(self, arguments):
        self.arguments = arguments
        self.process, self.reader = start(
            arguments.command, arguments.output, arguments.out,
            {signal_number(name) for name in arguments.ignore})
        self.received = b""
        self.deadline = time.monotonic() + TIME_LIMIT

    def read_some(self, timeout):
        """Reads what is there; False once the output has ended."""
        if self.reader is None:
            time.sleep(timeout)
            return self.process.poll() is None
        ready, _, _ = select.select([self.reader], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.reader, 65536)
        except OSError:  # EIO: the terminal's other side is closed
            data = b""
        self.received += data
        return bool(data)

    def lines_out(self):
        if self.arguments.output == "file":
            with open(self.arguments.out, "rb") as written:
                return written.read().count(b"\n")
        return self.received.count(b"\n")

    def wait_for_lines(self):
        while self.lines_out() < self.arguments.after_lines:
            if time.monotonic() > self.deadline:
                sys.exit(f"no {self.arguments.after_lines} lines within {TIME_LIMIT} s")
            if not self.read_some(0.005) or self.process.poll() is not None:
                self.drain()
                sys.exit("the command ended before its lines were out: "
                         + self.ending())

    def interrupt(self, name):
        if name == "ctrl-c":
            os.write(self.reader, b"\x03")
        elif name == "hangup":
            os.close(self.reader)
            self.reader = None
        else:
            self.process.send_signal(signal_number(name))

    def send_second(self, name):
        number = signal_number(name)
        first = self.arguments.send
        if first.startswith("SIG"):
            while self.process.poll() is None and signal_pending(self.process.pid,
                                                                 signal_number(first)):
                self.read_some(0.001)
        self.process.send_signal(number)

    def drain(self):
        while self.reader is not None and self.read_some(1):
            pass
        try:
            self.process.wait(max(1, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            sys.exit(f"the command did not end within {TIME_LIMIT} s")
        if self.arguments.output != "file":
            with open(self.arguments.out, "wb") as out:
                out.write(self.received.replace(b"\r\n", b"\n"))

    def ending(self):
        code = self.process.returncode
        return f"signal {-code}" if code < 0 else f"exit {code}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", choices=["file", "pipe", "terminal", "closed-pipe"],
                        required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--after-lines", type=int, default=1)
    parser.add_argument("--send")
    parser.add_argument("--then")
    parser.add_argument("--ignore", action="append", default=[])
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()

    run = Run(arguments)
    if arguments.send:
        run.wait_for_lines()
        run.interrupt(arguments.send)
        if arguments.then:
            run.send_second(arguments.then)
    run.drain()
    print(run.ending())


if __name__ == "__main__":
    main()
