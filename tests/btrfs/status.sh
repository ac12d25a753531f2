#!/usr/bin/env bash
# The status of a run on standard error: a line redrawn on a terminal that
# leaves exactly the plain output once erased; a line for each SIGUSR1,
# which reaches no thread that rewrites a file; and, after a run in which
# files could not be switched, their counts by reason. Standard output is
# the same in every case.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" python3 strace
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
python3 - "$zoplex" "$volume/a/*.*" "$workDir" <<'PYTHON' || Fail "the terminal run failed"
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
# request taken, no other output changed, and no rewrite cut short by it: a
# signal pending on a thread that rewrites would end its rewrite early and
# make it ask again, so the run asks for exactly the rewrites of a run
# without signals.
MakeTrees
CountRewrites() { grep -c 'BTRFS_IOC_DEFRAG_RANGE' "$1"; }
strace -f -qq -e trace=ioctl -o "$workDir/plain-calls" taskset -c 0 "$zoplex" "$volume/b/*.*" >"$workDir/plain"
python3 - "$zoplex" "$volume/a/*.*" "$workDir" <<'PYTHON' || Fail "the signalled run failed"
import os, signal, subprocess, sys, time
zoplex, spec, work = sys.argv[1:4]
run = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=ioctl", "-o", work + "/calls",
                        "taskset", "-c", "0", zoplex, spec],
                       stdout=open(work + "/output", "w"), stderr=open(work + "/errors", "w"))
time.sleep(0.5)
sent = 0
while run.poll() is None:
    for pid in os.popen("pgrep -f '^" + zoplex + " '").read().split():
        try:
            os.kill(int(pid), signal.SIGUSR1)
            sent += 1
        except ProcessLookupError:
            pass
    time.sleep(0.005)
open(work + "/sent", "w").write("%d\n" % sent)
sys.exit(run.returncode)
PYTHON
[ "$(cat "$workDir/sent")" -ge 10 ] || Fail "only $(cat "$workDir/sent") signals were sent"
! grep -v '^zoplex: [0-9]* file(s), [0-9.]* MB examined, ' "$workDir/errors" || Fail "standard error holds other lines"
[ "$(wc -l <"$workDir/errors")" -ge 1 ] || Fail "no status line for SIGUSR1"
Lines "$workDir/plain" >"$workDir/plain-lines"
Lines "$workDir/output" >"$workDir/signalled-lines"
diff -u "$workDir/plain-lines" "$workDir/signalled-lines" || Fail "SIGUSR1 changed the output"
[ "$(CountRewrites "$workDir/calls")" -eq "$(CountRewrites "$workDir/plain-calls")" ] ||
  Fail "SIGUSR1 cut rewrites short: $(CountRewrites "$workDir/calls") rewrites asked, $(CountRewrites "$workDir/plain-calls") without signals"
for file in a/*; do IsWhollyCompressed "$file" || Fail "$file is not stored wholly compressed"; done
echo "SIGUSR1: $(cat "$workDir/sent") sent, $(wc -l <"$workDir/errors") status lines, $(CountRewrites "$workDir/calls") rewrites asked as without"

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
"$zoplex" "$volume/c/*.*" >"$workDir/output" 2>"$workDir/errors" || runStatus=$?
exec 3>&-
ExpectRun 0 "$nothingDone"
[ "$(cat "$workDir/errors")" = "zoplex: 2 file(s) could not be switched: 1 in use, 1 for want of room." ] ||
  Fail "standard error: $(cat "$workDir/errors")"
rm filler
echo "counts: $(cat "$workDir/errors")"
echo "passed"
