#!/usr/bin/env bash
# Runs stopped and continued again and again (SIGSTOP and SIGCONT, as a CPU
# limiter sends them; a freezer cgroup frozen and thawed, as a container's
# pause does), with one worker and with several, and two runs at once over
# one tree. The kernel cuts a rewrite short at every stop; the run must end
# as an undisturbed one does, every file stored wholly one way.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" util-linux
MakeVolume
cd "$volume"

# Text that is kept compressed, data at 85 % whose compression is undone,
# and noise that does not compress at all.
mkdir tree
for i in 1 2 3 4; do seq 1 $((7000000 + i * 100000)) >"tree/text$i.txt"; done
for i in 1 2; do WriteCompressibleData $((60000000 + i * 4096)) 0.85 "tree/part$i.bin"; done
for i in 1 2; do head -c $((10000000 + i * 4096)) /dev/urandom >"tree/noise$i.bin"; done
WriteFilesInOrder tree "$workDir/pristine"
hashes=$(HashTree tree)
sync

RestoreTree() {
  rm -rf tree
  btrfs filesystem sync "$volume" >/dev/null
  WriteFilesInOrder "$workDir/pristine" tree
  sync
  btrfs filesystem sync "$volume" >/dev/null
}

ExpectWholeTree() {
  local what=$1 file
  for file in tree/*; do IsStoredWhole "$file" || Fail "$what: $file is stored part one way"; done
  [ "$(HashTree tree)" = "$hashes" ] || Fail "$what: file contents changed"
}

# What an undisturbed run prints.
RunWithWorkers one "$volume/tree/*.*"
[ "$runStatus" -eq 0 ] || Fail "an undisturbed run ended with $runStatus"
cp "$workDir/output" "$workDir/expected"
[ "$(grep -c ' compressed\.$' "$workDir/expected")" -eq 4 ] || Fail "expected the four text files compressed"
ExpectWholeTree "undisturbed run"

# Stops and continues the process (stop), or freezes and thaws its cgroup
# (freeze), while it runs: it runs for 2 to 12 ms at a time, as under a CPU
# limiter, and is held for 8 to 20 ms.
Storm() {
  python3 - "$@" <<'PYTHON'
import os, random, signal, sys, time
kind, pid, freezer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def hold(on):
    if kind == "stop":
        os.kill(pid, signal.SIGSTOP if on else signal.SIGCONT)
    else:
        with open(freezer + "/freezer.state", "w") as state:
            state.write("FROZEN" if on else "THAWED")
def running():
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
try:
    while running():
        time.sleep(random.uniform(0.002, 0.012))
        hold(True)
        time.sleep(random.uniform(0.008, 0.020))
        hold(False)
except ProcessLookupError:
    pass  # ended between the look and the signal
PYTHON
}

freezer=
if [ -d /sys/fs/cgroup/freezer ] && mkdir "/sys/fs/cgroup/freezer/zoplex-test-$$" 2>/dev/null; then
  freezer=/sys/fs/cgroup/freezer/zoplex-test-$$
  AtExit 'echo THAWED >"$freezer/freezer.state" 2>/dev/null; rmdir "$freezer" 2>/dev/null'
fi

for kind in stop freeze; do
  if [ "$kind" = freeze ] && [ -z "$freezer" ]; then
    echo "SKIPPED: no freezer cgroup here for the freeze storm"
    continue
  fi
  for workers in one several; do
    RestoreTree
    usageBefore=$(DiskUsage)
    processors=$(nproc)
    [ "$workers" = one ] && processors=1
    echo 0 >"$(RotationalFlagOf "$volume")" 2>/dev/null || true
    # Started in the cgroup before the program itself begins.
    StartLogged sh -c 'if [ -n "$1" ]; then echo $$ >"$1/cgroup.procs"; fi; shift; exec "$@"' sh "$freezer" \
      taskset -c "0-$((processors - 1))" "$zoplex" "$volume/tree/*.*" >"$workDir/output"
    pid=$!
    Storm "$kind" "$pid" "$freezer"
    status=0
    WaitLogged "$pid" || status=$?
    [ "$status" -eq 0 ] || Fail "$kind storm, $workers worker(s): exit status $status"
    diff -u <(WithoutFigure "$workDir/expected") <(WithoutFigure "$workDir/output") ||
      Fail "$kind storm, $workers worker(s): another outcome"
    ExpectWholeTree "$kind storm, $workers worker(s)"
    ExpectVolumeChange "$usageBefore"
    echo "$kind storm, $workers worker(s): the run of an undisturbed one"
  done
done

# Two runs at once over one tree: each file is worked on by one of them, each
# line printed once, and the two summaries add up to the volume's change.
RestoreTree
usageBefore=$(DiskUsage)
echo 0 >"$(RotationalFlagOf "$volume")" 2>/dev/null || true
StartLogged "$zoplex" "$volume/tree/*.*" >"$workDir/first"
first=$!
StartLogged "$zoplex" "$volume/tree/*.*" >"$workDir/second"
second=$!
WaitLogged "$first" || Fail "the first of two runs at once failed"
WaitLogged "$second" || Fail "the second of two runs at once failed"
sort <(grep -h ' compressed\.$' "$workDir/first" "$workDir/second") >"$workDir/both"
diff -u <(grep ' compressed\.$' "$workDir/expected" | sort) "$workDir/both" ||
  Fail "two runs at once did not compress each file once"
ExpectWholeTree "two runs at once"
change=0
for output in first second; do
  cp "$workDir/$output" "$workDir/output"
  change=$((change + $(SummaryChange)))
done
usageAfter=$(DiskUsage)
difference=$((change - (usageAfter - usageBefore)))
[ "${difference#-}" -le $((2 * 4096 * 8)) ] ||
  Fail "the two summaries say $change, the volume's usage changed by $((usageAfter - usageBefore))"
echo "two runs at once: each file switched by one of them"
echo "passed"
