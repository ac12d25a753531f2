#!/usr/bin/env bash
# The status of a run on standard error: a line redrawn on a terminal in its
# width that leaves exactly the plain output once erased, and whose bytes
# rewritten move during one large file; a line for each SIGUSR1, which
# reaches no thread that rewrites a file; and, after a run in which files
# could not be switched or were passed over for data a snapshot shares, their
# counts by reason. Standard output is the same in every case.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" python3
MakeVolume 4G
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

# On a terminal: runs under a pseudo-terminal of 80 columns and of 40,
# standard output and error both on it, as a person would see them, slowed
# down by stops until the line was drawn a few times (status_terminal.py).
# What stands on the screen once every carriage return and erase has done its
# work is the plain output; every line drawn fits in the width, one column
# to spare; its figures never go back.
# TerminalRun COLUMNS NAME DRAWS SPEC: $workDir/NAME.raw, .screen, .draws.
TerminalRun() {
  Logged python3 "$projectDir/tests/btrfs/status_terminal.py" "$1" "$workDir/$2" "$3" -- \
    taskset -c 0 "$zoplex" "$4" || Fail "the terminal run in $1 columns ended with $?"
  ! grep -v '^zoplex: [0-9]* file(s)' "$workDir/$2.draws" ||
    Fail "in $1 columns, drawn lines of another kind: $(cat "$workDir/$2.raw")"
  awk -v most=$(($1 - 1)) 'length($0) > most { exit 1 }' "$workDir/$2.draws" ||
    Fail "in $1 columns, lines drawn wider than $(($1 - 1)): $(cat "$workDir/$2.draws")"
  ! grep -- '-0\.0' "$workDir/$2.draws" || Fail "in $1 columns, a figure of -0.0"
  awk '{ print $2 }' "$workDir/$2.draws" | sort -n -c ||
    Fail "in $1 columns, the files examined went down: $(cat "$workDir/$2.draws")"
}
for columns in 80 40; do
  MakeTrees
  RunCommand taskset -c 0 "$zoplex" "$volume/b/*.*"
  Lines "$workDir/output" >"$workDir/plain-lines"
  TerminalRun "$columns" "terminal$columns" 3 "$volume/a/*.*"
  Lines "$workDir/terminal$columns.screen" >"$workDir/screen-lines"
  diff -u "$workDir/plain-lines" "$workDir/screen-lines" ||
    Fail "in $columns columns, the terminal shows other than the plain output"
  [ "$(wc -l <"$workDir/terminal$columns.draws")" -ge 3 ] ||
    Fail "in $columns columns, fewer than three status lines were drawn: $(cat "$workDir/terminal$columns.raw")"
  [ "$(sort -u "$workDir/terminal$columns.draws" | wc -l)" -ge 2 ] ||
    Fail "in $columns columns, the figures never moved: $(cat "$workDir/terminal$columns.draws")"
  echo "terminal of $columns columns: $(wc -l <"$workDir/terminal$columns.draws") status lines drawn," \
    "each within $((columns - 1)) columns, the screen as the plain output; the last:" \
    "$(tail -1 "$workDir/terminal$columns.draws")"
done

# One large file, after one whose data does not compress: while the large
# one is in work, the bytes rewritten grow, never beyond the two files' size,
# and the free space gained by a file switched back reads 0.0, not -0.0.
rm -rf a b
mkdir large
head -c 8M /dev/urandom >large/a-noise.bin
head -c 1G /dev/zero >large/b-zeros.dat
sync
TerminalRun 80 large 8 "$volume/large/*.*"
grep '^zoplex: 1 file(s)' "$workDir/large.draws" | grep -o '[0-9.]* MB rewritten' | cut -d' ' -f1 \
  >"$workDir/rewritten" || true
sort -n -c "$workDir/rewritten" || Fail "the bytes rewritten went down: $(cat "$workDir/large.draws")"
[ "$(sort -u "$workDir/rewritten" | wc -l)" -ge 2 ] ||
  Fail "the bytes rewritten did not move during the large file: $(cat "$workDir/large.draws")"
awk '$1 > 1082.2 { exit 1 }' "$workDir/rewritten" ||
  Fail "more bytes rewritten than the files have: $(cat "$workDir/large.draws")"
grep -q '^zoplex: 1 file(s),.* 0\.0 MB freed' "$workDir/large.draws" ||
  Fail "no line drawn of the free space after a file switched back: $(cat "$workDir/large.draws")"
IsWhollyCompressed large/b-zeros.dat || Fail "b-zeros.dat is not stored wholly compressed"
echo "one large file: rewritten during it, in MB: $(paste -sd' ' "$workDir/rewritten")"
rm -r large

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
! grep -v '^zoplex: [0-9]* file(s), [0-9.]* MB examined, [0-9.]* MB rewritten, ' "$workDir/errors" ||
  Fail "standard error holds other lines"
! grep -- '-0\.0' "$workDir/errors" || Fail "a figure of -0.0"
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

# Files whose data a read-only snapshot shares, as snapper and timeshift keep
# them: passed over, and counted on a line of their own, apart from the one
# held open for writing, which could not be switched; a file written since
# the snapshot is compressed. Once the snapshot is gone, they are compressed.
rm -rf c
btrfs -q subvolume create home
for i in 1 2 3; do seq 1 $((200000 + i)) >"home/part$i.log"; done
seq 1 300000 >home/held.log
sync
btrfs -q subvolume snapshot -r home home-snapshot
seq 1 250000 >home/new.log
sync
exec 3>>home/held.log
runStatus=0
"$zoplex" "$volume/home/*.*" >"$workDir/output" 2>"$workDir/errors" || runStatus=$?
exec 3>&-
ExpectRun 0 "$volume/home/new.log compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(cat "$workDir/errors")" = "zoplex: 1 file(s) could not be switched: 1 in use.
zoplex: 3 file(s) passed over: 3 whose data is shared with a snapshot or another file (switching would take more room while it is shared)." ] ||
  Fail "standard error with the snapshot: $(cat "$workDir/errors")"
for file in home/part*.log home/held.log; do
  ! IsStoredCompressed "$file" || Fail "$file, shared with the snapshot, was switched"
  cmp -s "$file" "home-snapshot/${file#home/}" || Fail "$file differs from the snapshot's"
done
echo "with a read-only snapshot: $(tail -1 "$workDir/errors")"
btrfs -q subvolume delete --commit-after home-snapshot
btrfs -q subvolume sync "$volume"
RunZoplex "$volume/home/*.*" 2>"$workDir/errors"
lines=""
for file in $(ls -U home); do [ "$file" = new.log ] || lines+="$volume/home/$file compressed."$'\n'; done
ExpectRun 0 "$lines
4 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ ! -s "$workDir/errors" ] || Fail "standard error once the snapshot is gone: $(cat "$workDir/errors")"
echo "the snapshot deleted: the files it shared are compressed"
echo "passed"
