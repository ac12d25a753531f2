#!/usr/bin/python3
"""Tree tools of the fault tests.

  tree.py snapshot DIR            one line per entry below DIR, sorted by name:
                                  path, type, mode, size, link target, sha256
  tree.py compare OLD NEW         differences of two snapshots; prints
                                  "FILES BYTES LOST" and fails when LOST > 0
  tree.py make DIR COUNT SEED     a tree of COUNT mixed entries
  tree.py many DIR COUNT          COUNT empty and small files
  tree.py deep DIR LEVELS LENGTH  a chain of LEVELS directories
  tree.py output FILE ROOT [quiet]  checks a run's output; prints
                                  "COMPRESSED DECOMPRESSED CHANGE"
  tree.py writer FILE SHADOW STOP appends to, truncates and rewrites FILE (and
                                  the same to SHADOW) until STOP exists
  tree.py race TREE OUTSIDE STOP  swaps entries of TREE for links, renames and
                                  deletes them, restoring each, until STOP exists
  tree.py held OUT SKIP HELD GO COMMAND...
                                  runs COMMAND with its output into OUT through
                                  a one-page pipe that is not read after SKIP
                                  bytes until GO exists; prints "held" when
                                  COMMAND had not ended by then

The walks go through directory handles, so trees whose full paths are longer
than the system's path limit are read whole.
"""

import fcntl
import hashlib
import math
import os
import random
import re
import stat
import struct
import sys
import termios
import time

FICLONE = 0x40049409


def entry_type(mode):
    for test, letter in ((stat.S_ISREG, "f"), (stat.S_ISDIR, "d"), (stat.S_ISLNK, "l"),
                         (stat.S_ISFIFO, "p"), (stat.S_ISSOCK, "s"), (stat.S_ISCHR, "c"),
                         (stat.S_ISBLK, "b")):
        if test(mode):
            return letter
    return "?"


def file_digest(name, dir_fd):
    digest = hashlib.sha256()
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        while True:
            block = os.read(fd, 1 << 20)
            if not block:
                break
            digest.update(block)
    finally:
        os.close(fd)
    return digest.hexdigest()


def snapshot(root):
    lines = []
    for top, dirs, files, dir_fd in os.fwalk(root, follow_symlinks=False):
        relative = os.path.relpath(top, root)
        for name in dirs + files:
            path = name if relative == "." else relative + "/" + name
            info = os.lstat(name, dir_fd=dir_fd)
            kind = entry_type(info.st_mode)
            size, target, digest = "-", "-", "-"
            if kind == "f":
                size = str(info.st_size)
                digest = file_digest(name, dir_fd)
            elif kind == "l":
                target = os.readlink(name, dir_fd=dir_fd)
                size = str(len(os.fsencode(target)))
            mode = "%04o" % stat.S_IMODE(info.st_mode)
            lines.append("\t".join((path, kind, mode, size, target, digest)))
    lines.sort()
    sys.stdout.write("".join(line + "\n" for line in lines))


def read_snapshot(name):
    entries = {}
    with open(name, encoding="utf-8", errors="surrogateescape") as source:
        for line in source:
            fields = line.rstrip("\n").split("\t")
            entries[fields[0]] = fields[1:]
    return entries


def compare(old_name, new_name):
    old, new = read_snapshot(old_name), read_snapshot(new_name)
    files = bytes_verified = lost = 0
    shown = 0
    for path in sorted(set(old) | set(new)):
        before, after = old.get(path), new.get(path)
        if before == after:
            if before[0] == "f":
                files += 1
                bytes_verified += int(before[2])
            continue
        lost += 1
        if shown < 20:
            shown += 1
            sys.stderr.write("differs: %s\n  before %s\n  after  %s\n" % (path, before, after))
    print(files, bytes_verified, lost)
    return 1 if lost else 0


def text_block(rng, size):
    words = ["alpha", "beta", "gamma", "delta", "log", "entry", "value", "request",
             "reply", "status", "ok", "error", "12345", "user", "session", "\n"]
    out = []
    length = 0
    while length < size:
        word = rng.choice(words) + " "
        out.append(word)
        length += len(word)
    return "".join(out).encode()[:size]


def make_tree(root, count, seed):
    """Mixed entries: compressible, incompressible, empty, inline, sparse, large,
    reflinked, hard-linked, symbolic links and FIFOs, spread over subdirectories."""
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


def make_many(root, count):
    """COUNT entries in directories of a thousand: empty files and small ones."""
    os.makedirs(root, exist_ok=True)
    root_fd = os.open(root, os.O_DIRECTORY)
    dir_fd = -1
    try:
        for index in range(count):
            if index % 1000 == 0:
                if dir_fd >= 0:
                    os.close(dir_fd)
                name = "d%04d" % (index // 1000)
                os.mkdir(name, dir_fd=root_fd)
                dir_fd = os.open(name, os.O_DIRECTORY, dir_fd=root_fd)
                continue
            fd = os.open("f%06d.txt" % index, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dir_fd)
            if index % 2:
                os.write(fd, b"small file %d\n" % index * (index % 7 + 1))
            os.close(fd)
    finally:
        if dir_fd >= 0:
            os.close(dir_fd)
        os.close(root_fd)


def make_deep(root, levels, name_length):
    """A chain of LEVELS directories with names of NAME_LENGTH characters, each
    holding one compressible file of 8 KiB; built through directory handles,
    since the full paths may be longer than the system's path limit."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_DIRECTORY)
    block = b"deep, deeper, deepest " * 400
    for level in range(levels):
        out = os.open("f.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
        os.write(out, block[:8192])
        os.close(out)
        name = ("%d" % level).rjust(name_length, "d")
        os.mkdir(name, dir_fd=fd)
        child = os.open(name, os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.close(fd)


SUMMARY = re.compile(r"(\d+) file\(s\) compressed, (\d+) file\(s\) decompressed, "
                     r"(\d+) bytes (more|less) free space\.")


def check_output(name, root, quiet=False):
    """A finished run: per-file lines naming files below ROOT, an empty line and
    the summary, whose counts agree with the lines; with quiet, the summary
    alone."""
    with open(name, "rb") as source:
        text = source.read().decode("utf-8", "surrogateescape")
    if not text.endswith("\n"):
        sys.stderr.write("output does not end with a line break\n")
        return 1
    lines = text[:-1].split("\n")
    if len(lines) < 2 or lines[-2] != "":
        sys.stderr.write("no summary line: %r\n" % text[-300:])
        return 1
    summary = SUMMARY.fullmatch(lines[-1])
    if not summary:
        sys.stderr.write("bad summary line: %r\n" % lines[-1])
        return 1
    change = int(summary.group(3)) * (1 if summary.group(4) == "less" else -1)
    if quiet:
        if len(lines) != 2:
            sys.stderr.write("a quiet run printed more than its summary: %r\n" % lines[0])
            return 1
        print(summary.group(1), summary.group(2), change)
        return 0
    compressed = decompressed = 0
    prefix = root.rstrip("/") + "/"
    for line in lines[:-2]:
        if line.endswith(" compressed."):
            compressed += 1
            path = line[:-len(" compressed.")]
        elif line.endswith(" decompressed."):
            decompressed += 1
            path = line[:-len(" decompressed.")]
        else:
            sys.stderr.write("unexpected line: %r\n" % line)
            return 1
        if not path.startswith(prefix):
            sys.stderr.write("line names a file outside %s: %r\n" % (root, line))
            return 1
    if (compressed, decompressed) != (int(summary.group(1)), int(summary.group(2))):
        sys.stderr.write("summary counts %s, %s differ from the lines: %d, %d\n" % (
            summary.group(1), summary.group(2), compressed, decompressed))
        return 1
    change = int(summary.group(3)) * (1 if summary.group(4) == "less" else -1)
    print(compressed, decompressed, change)
    return 0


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


def copy_from(reader, out, limit):
    """Copies what READER gives to OUT until its end or LIMIT bytes."""
    copied = 0
    while copied < limit:
        data = os.read(reader, min(65536, limit - copied))
        if not data:
            break
        out.write(data)
        copied += len(data)


def held_run(out_path, skip, held, go, command):
    """COMMAND writes its output into a pipe of one page, copied to OUT_PATH.
    After SKIP bytes the copying stops; once the pipe has stayed as full as it
    is for a moment (COMMAND waits in a write, or it has ended), HELD is made,
    holding COMMAND's process id. The copying goes on when GO exists. Prints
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
        copy_from(reader, out, skip)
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
        copy_from(reader, out, math.inf)
    os.close(reader)
    if not ended:
        _, status = os.waitpid(pid, 0)
    print("through" if ended else "held")
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "snapshot" and len(argv) == 3:
        snapshot(argv[2])
        return 0
    if command == "compare" and len(argv) == 4:
        return compare(argv[2], argv[3])
    if command == "make" and len(argv) == 5:
        make_tree(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if command == "many" and len(argv) == 4:
        make_many(argv[2], int(argv[3]))
        return 0
    if command == "deep" and len(argv) == 5:
        make_deep(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if command == "output" and len(argv) in (4, 5) and argv[4:] in ([], ["quiet"]):
        return check_output(argv[2], argv[3], len(argv) == 5)
    if command == "writer" and len(argv) == 5:
        return writer(argv[2], argv[3], argv[4])
    if command == "race" and len(argv) == 5:
        return race(argv[2], argv[3], argv[4])
    if command == "held" and len(argv) > 6:
        return held_run(argv[2], int(argv[3]), argv[4], argv[5], argv[6:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
