#!/usr/bin/python3
"""Checks that the system calls which the btrfs layer's map of one file's way
(the header of fs/linux/layer.h) lists appear, in the map's order, among
those that strace -f saw in a run, from the open of the file on: an ordered
subsequence. Calls the map marks "[once a ...]" or puts in parentheses may
be missing.

  calls_in_order.py LAYER_HEADER STRACE_LOG FILE_NAME PART...
Each PART is WAY/FROM/BEFORE: the rows of the way whose heading begins with
WAY (as "A file kept compressed"), from the row whose engine's call begins
with FROM to the one before the row that begins with BEFORE (either empty:
from the first, to the last).
"""

import re
import sys

# The map's words for a call, and how strace names each.
IOCTLS = {"TREE_SEARCH_V2": "BTRFS_IOC_TREE_SEARCH_V2", "FIEMAP": "FS_IOC_FIEMAP",
          "FICLONERANGE": "FICLONERANGE", "FICLONE": "FICLONE", "DEFRAG_RANGE": "BTRFS_IOC_DEFRAG_RANGE",
          "GETFLAGS": "FS_IOC_GETFLAGS", "SETFLAGS": "FS_IOC_SETFLAGS", "FS_INFO": "BTRFS_IOC_FS_INFO",
          "INO_LOOKUP": "BTRFS_IOC_INO_LOOKUP", "GETVERSION": "FS_IOC_GETVERSION"}
CALLS = ["openat2", "openat", "open", "fstatfs", "fstat", "statx", "getdents64", "close", "fsetxattr",
         "fgetxattr", "fremovexattr", "fsync", "dup3", "ftruncate", "futimens", "uname", "fcntl F_SETLEASE", "fcntl F_GETLEASE", "fcntl F_OFD_SETLK"]
WORD = re.compile(r"\b(" + "|".join(sorted([re.escape(c) for c in CALLS] + list(IOCTLS), key=len,
                                          reverse=True)) + r")\b")


def token_of_map_word(word):
    if word in IOCTLS:
        return "ioctl " + IOCTLS[word]
    if word == "open":
        return "openat"
    if word == "futimens":
        return "utimensat"
    if word == "fstat":
        return "newfstatat"
    return word


def map_calls(header, part):
    """The calls the map lists for one part of a way, each with whether it
    must be seen."""
    way, first, before = part.split("/")
    text = header.split("#pragma once")[0]
    start = text.index("// " + way)
    end = text.find("\n//\n// A ", start + 1)
    section = text[start:end if end > 0 else len(text)]
    calls, collecting, taking = [], False, first == ""
    for line in section.split("\n"):
        body = line[2:].strip()
        if "->" in body:
            call = body.split("->")[0].strip()
            if first and call.startswith(first):
                taking = True
            if before and call.startswith(before):
                taking = False
        if body.startswith("calls:"):
            body = body[len("calls:"):].strip()
            # "none: ..." says why the row makes no call, in words that may
            # name calls.
            collecting = not body.startswith("none")
        elif body.startswith("keeps:") or "->" in body:
            collecting = False
        if collecting and taking:
            calls.append(body)
    joined = " ".join(calls)
    found = []
    depth = 0
    # Walk the text, noting what lies in parentheses, and what a "[once"
    # bracket follows.
    for piece in re.split(r"(\(|\)|\[once[^\]]*\])", joined):
        if piece == "(":
            depth += 1
        elif piece == ")":
            depth -= 1
        elif piece.startswith("[once"):
            if found:
                found[-1] = (found[-1][0], False)
        else:
            for word in WORD.findall(piece):
                found.append((token_of_map_word(word), depth == 0))
    return found


def seen_calls(log, file_name):
    """The calls strace saw from the first that names the file on, in order,
    named as the map's tokens are."""
    seen = []
    lines = open(log).read().split("\n")
    opened = next(i for i, line in enumerate(lines) if '"%s"' % file_name in line)
    for line in lines[opened:]:
        match = re.match(r"^\d+\s+(\w+)\((.*)", line)
        if not match:
            continue
        name, arguments = match.groups()
        if name == "ioctl":
            request = re.match(r"[^,]*, ([A-Z0-9_]+(?: or [A-Z0-9_]+)?)", arguments)
            if request:
                for alias in request.group(1).split(" or "):
                    seen.append("ioctl " + alias)
        elif name == "fcntl":
            command = re.match(r"[^,]*, (F_[A-Z_]+)", arguments)
            if command:
                seen.append("fcntl " + command.group(1))
        else:
            seen.append(name)
    return seen


def main():
    header, log, file_name = sys.argv[1:4]
    parts = sys.argv[4:]
    way = parts[-1].split("/")[0]
    expected = [call for part in parts for call in map_calls(open(header).read(), part)]
    seen = seen_calls(log, file_name)
    if not any(must for _, must in expected):
        sys.exit("the map lists no call for " + way)
    # The calls that may be missing are left out of the match: found or not,
    # they say nothing of the order of the others.
    required = [token for token, must in expected if must]
    at = 0
    for place, token in enumerate(required):
        try:
            at = seen.index(token, at) + 1
        except ValueError:
            sys.exit("%s: %s, call %d of the map, is not seen after the calls before it"
                     % (way, token, place + 1))
    print("%s: %d calls in the map's order" % (way, len(required)))


if __name__ == "__main__":
    main()
