#!/usr/bin/env bash
# The status of a run on standard error: a line redrawn on a terminal that
# leaves exactly the plain output once erased; a line for each SIGUSR1,
# which reaches no thread that rewrites a file; and, after a run in which
# files could not be switched, their counts by reason. Standard output is
# the same in every case.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" python3
MakeVolume 2G
cd "$volume"

# Two trees alike, so that a run of each can be compared line for line.
MakeTrees() {
  rm -rf a b
  mkdir a
  for i in 1 2 3 4 5 6; do seq "$i" 6000000 >"a/part$i.log"; done
  cp -a --reflink=never a b
  sync
}
Lines() { sed "s|$volume/[ab]/|TREE/|" "$1" | WithoutFigure /dev/stdin; }

# On a terminal: the run under a pseudo-terminal, standard output and error
# both on it, as a person would see it; then what stands on the screen once
# every carriage return and erase has done its work.
MakeTrees
RunCommand taskset -c 0 "$zoplex" "$volume/b/*.*"
cp "$workDir/output" "$workDir/plain"
Logged python3 - "$zoplex" "$volume/a/*.*" "$workDir" <<'PYTHON' || Fail "the terminal run failed"
import os, pty, re, subprocess, sys
zoplex, spec, work = sys.argv[1:4]
master, slave = pty.openpty()
run = subprocess.Popen(["taskset", "-c", "0", zoplex, spec], stdin=slave, stdout=slave, stderr=slave)
os.close(slave)
raw = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    raw += chunk
if run.wait() != 0:
    sys.exit("status %d" % run.returncode)
text = raw.decode().replace("\r\n", "\n")
open(work + "/raw", "w").write(text)
# What the screen holds: each line as the carriage returns and erases leave it.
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
open(work + "/screen", "w").write("\n".join(screen))
statuses = re.findall(r"\rzoplex: (\d+) file\(s\), ([0-9.]+) MB examined[^\r\x1b]*", text)
open(work + "/statuses", "w").write("\n".join("%s %s" % s for s in statuses) + "\n")
PYTHON
Lines "$workDir/plain" >"$workDir/plain-lines"
Lines "$workDir/screen" >"$workDir/screen-lines"
diff -u "$workDir/plain-lines" "$workDir/screen-lines" || Fail "the terminal shows other than the plain output"
[ "$(wc -l <"$workDir/statuses")" -ge 2 ] || Fail "fewer than two status lines were drawn: $(cat "$workDir/raw")"
sort -n -c "$workDir/statuses" 2>/dev/null || Fail "the files examined went down: $(cat "$workDir/statuses")"
[ "$(sort -u "$workDir/statuses" | wc -l)" -ge 2 ] || Fail "the figures never grew"
echo "terminal: $(wc -l <"$workDir/statuses") status lines drawn, the screen as the plain output"

# A storm of SIGUSR1, standard error to a file: a status line for each
# request taken and no other output changed. No rewrite is cut short by it:
# a signal is pending on a thread only where that thread does not block it,
# and every thread of the run blocks SIGUSR1 but the one that waits for it
# in sigwait, which the storm checks as it goes.
MakeTrees
RunCommand taskset -c 0 "$zoplex" "$volume/b/*.*"
cp "$workDir/output" "$workDir/plain"
Logged python3 - "$zoplex" "$volume/a/*.*" "$workDir" <<'PYTHON' || Fail "the signalled run failed: $(cat "$workDir/storm" 2>/dev/null)"
import os, signal, subprocess, sys, time
zoplex, spec, work = sys.argv[1:4]
run = subprocess.Popen(["taskset", "-c", "0", zoplex, spec],
                       stdout=open(work + "/output", "w"), stderr=open(work + "/errors", "w"))
def tasks():
    try:
        return os.listdir("/proc/%d/task" % run.pid)
    except OSError:
        return []
def in_sigwait(task):
    try:
        return open("/proc/%d/task/%s/syscall" % (run.pid, task)).read().split()[0] == "128"
    except (OSError, IndexError):
        return False
# Until the run waits for its signals: before that SIGUSR1 would end it.
deadline = time.monotonic() + 30
while run.poll() is None and not any(in_sigwait(task) for task in tasks()):
    if time.monotonic() > deadline:
        sys.exit("the run never waited for signals")
    time.sleep(0.002)
sent, unblocked, waiters = 0, set(), set()
while run.poll() is None:
    for task in tasks():
        try:
            status = open("/proc/%d/task/%s/status" % (run.pid, task)).read()
        except OSError:
            continue
        blocked = int(status.split("SigBlk:")[1].split()[0], 16)
        # A thread waiting in sigwait (rt_sigtimedwait, 128) has what it
        # waits for taken off its mask meanwhile: that is the one to take it.
        # The thread that takes the signals says so by its name.
        try:
            if in_sigwait(task) or open("/proc/%d/task/%s/comm" % (run.pid, task)).read().strip() == "zoplex signals":
                waiters.add(task)
        except OSError:
            pass
        if not blocked & (1 << (signal.SIGUSR1 - 1)):
            unblocked.add(task)
    try:
        os.kill(run.pid, signal.SIGUSR1)
        sent += 1
    except ProcessLookupError:
        pass
    time.sleep(0.005)
unblocked -= waiters
open(work + "/storm", "w").write("%d sent, threads not blocking it: %s\n" % (sent, sorted(unblocked)))
sys.exit(run.returncode or (1 if unblocked else 0))
PYTHON
sent=$(awk '{ print $1 }' "$workDir/storm")
[ "$sent" -ge 10 ] || Fail "only $sent signals were sent"
! grep -v '^zoplex: [0-9]* file(s), [0-9.]* MB examined, ' "$workDir/errors" || Fail "standard error holds other lines"
[ "$(wc -l <"$workDir/errors")" -ge 1 ] || Fail "no status line for SIGUSR1"
Lines "$workDir/plain" >"$workDir/plain-lines"
Lines "$workDir/output" >"$workDir/signalled-lines"
diff -u "$workDir/plain-lines" "$workDir/signalled-lines" || Fail "SIGUSR1 changed the output"
for file in a/*; do IsWhollyCompressed "$file" || Fail "$file is not stored wholly compressed"; done
echo "SIGUSR1: $sent sent, $(wc -l <"$workDir/errors") status lines, every thread blocking it"

# The files that could not be switched: one held open for writing, one too
# large for the room left; the counts by reason on standard error alone.
rm -rf a b
mkdir c
seq 1 300000 >c/held.log
seq 1 20000000 >c/large.log
sync
free=$(FreeRoom)
fallocate -l $((free - (120 << 20))) filler
sync
exec 3>>c/held.log
runStatus=0
Logged "$zoplex" "$volume/c/*.*" >"$workDir/output" 2>"$workDir/errors" || runStatus=$?
exec 3>&-
ExpectRun 0 "$nothingDone"
[ "$(cat "$workDir/errors")" = "zoplex: 2 file(s) could not be switched: 1 in use, 1 for want of room." ] ||
  Fail "standard error: $(cat "$workDir/errors")"
rm filler
echo "counts: $(cat "$workDir/errors")"
echo "passed"
