#!/usr/bin/env bash
# Several files in work at once on btrfs: how many workers zoplex starts, and
# that its lines, summary and the files' final states are those of a run with
# one worker, hard links included.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" strace util-linux attr
MakeVolume

# The workers that the run starts, counted as the threads it creates. With
# the three interrupts and SIGUSR1 ignored from the start no thread waits for
# them, and on no terminal nothing draws a status line; the
# leak check of a sanitized build would start a thread of its own, and does
# not work under strace anyway.
CountThreadsStarted() {
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    Logged env --ignore-signal=INT --ignore-signal=TERM --ignore-signal=HUP --ignore-signal=USR1 \
    strace -f -qq -e trace=clone,clone3 -o "$workDir/threads" "$@" >/dev/null
  grep -cE '(clone|clone3)\(' "$workDir/threads" || true
}

# What zoplex should choose here: the processors it may run on, at most 8,
# and at most 2 when the disk that holds the image file reports the rotation
# rate of a spinning disk; the loop device's own rotational mark counts for
# nothing.
processors=$(nproc)
loopDevice=$(basename "$(findmnt -n -o SOURCE "$volume")")
rotationalFlag=/sys/class/block/$loopDevice/queue/rotational
ImageDiskSpins() {
  local disk
  disk=/sys/dev/block/$(stat -c '%Hd:%Ld' "$(cat "/sys/class/block/$loopDevice/loop/backing_file")")
  [ -e "$disk/partition" ] && disk=$disk/..
  [ "$(cat "$disk/queue/rotational" 2>/dev/null)" = 1 ] || return 1
  local rate
  rate=$(od -An -tu1 -j4 -N2 "$disk/device/vpd_pgb1" 2>/dev/null | awk '{ print $1 * 256 + $2 }')
  [ -n "$rate" ] && [ "$rate" -ge 1025 ]
}
ExpectedWorkers() {
  local expected=$((processors < 8 ? processors : 8))
  if ImageDiskSpins && [ "$expected" -gt 2 ]; then expected=2; fi
  echo "$expected"
}

cd "$volume"
mkdir -p empty tree/sub tree/other
for i in $(seq 1 60); do seq 1 $((2000 + i * 37)) >"tree/sub/text$i.txt"; done
for i in $(seq 1 20); do head -c $((8192 + i * 512)) /dev/urandom >"tree/noise$i.bin"; done
for i in $(seq 1 30); do seq 1 $((3000 + i * 11)) >"tree/other/more$i.txt"; done
# Two names of one file in one directory, and two across directories; the
# walk meets link.txt in sub before first.txt, and twin2.txt after twin1.txt.
seq 1 40000 >tree/first.txt
ln tree/first.txt tree/sub/link.txt
seq 1 50000 >tree/other/twin1.txt
ln tree/other/twin1.txt tree/other/twin2.txt
# A second tree the same, for the run with one worker; its data written
# once more, since shared extents would keep zoplex off both.
cp -a --reflink=never tree alone
cp -a --reflink=never tree few-processes
cp -a --reflink=never tree little-memory
sync

[ "$(CountThreadsStarted taskset -c 0 "$zoplex" "$volume/empty/*.*")" -eq 0 ] ||
  Fail "a run bound to one processor started threads"
# The loop device's flag is set both ways in turn: neither changes the
# choice. It is put back afterwards.
rotationalBefore=$(cat "$rotationalFlag" 2>/dev/null || true)
for rotational in 0 1; do
  echo "$rotational" >"$rotationalFlag" 2>/dev/null || true
  expected=$(ExpectedWorkers)
  [ "$(CountThreadsStarted "$zoplex" "$volume/empty/*.*")" -eq "$((expected > 1 ? expected : 0))" ] ||
    Fail "expected $expected workers with rotational $(cat "$rotationalFlag" 2>/dev/null)"
done
[ -z "$rotationalBefore" ] || echo "$rotationalBefore" >"$rotationalFlag" 2>/dev/null || true

# What a file compresses to can differ by a block from one rewrite to the
# next on a busy machine, so the runs are compared by their lines and counts,
# and each figure with its tree's own change of usage.
usageBefore=$(DiskUsage "$volume/alone")
RunCommand taskset -c 0 "$zoplex" "$volume/alone/*.*" -s -d
ExpectVolumeChange "$usageBefore" "$volume/alone"
aloneStatus=$runStatus
sed "s|$volume/alone/|TOP/|" "$workDir/output" | WithoutFigure /dev/stdin >"$workDir/alone"
usageBefore=$(DiskUsage "$volume/tree")
RunZoplex "$volume/tree/*.*" -s -d
ExpectVolumeChange "$usageBefore" "$volume/tree"
[ "$runStatus" -eq "$aloneStatus" ] || Fail "exit status $runStatus, with one worker $aloneStatus"
sed "s|$volume/tree/|TOP/|" "$workDir/output" | WithoutFigure /dev/stdin >"$workDir/together"
diff -u "$workDir/alone" "$workDir/together" || Fail "the output differs from one worker's"

grep -q '^TOP/sub/link.txt compressed\.$' "$workDir/together" || Fail "sub/link.txt not compressed"
grep -q '^TOP/other/twin1.txt compressed\.$' "$workDir/together" || Fail "other/twin1.txt not compressed"
! grep -q -e '^TOP/first.txt ' -e '^TOP/other/twin2.txt ' "$workDir/together" ||
  Fail "a second name of a compressed file was reported"

# ExpectStoredAsAlone TREE: each file of TREE is stored compressed, or not,
# as its copy in the tree of the run with one worker.
ExpectStoredAsAlone() {
  local tree=$1 file stored alone
  for file in $(cd alone && find . -type f | sort); do
    IsStoredCompressed "$tree/$file" && stored=1 || stored=0
    IsStoredCompressed "alone/$file" && alone=1 || alone=0
    [ "$stored" = "$alone" ] || Fail "$tree: $file is stored otherwise than with one worker"
  done
}
ExpectStoredAsAlone tree
for file in $(cd tree && find . -type f | sort); do
  [ "$(getfattr --only-values -n btrfs.compression "tree/$file" 2>/dev/null)" = \
    "$(getfattr --only-values -n btrfs.compression "alone/$file" 2>/dev/null)" ] ||
    Fail "$file has another compression property than with one worker"
done
# Where the system makes fewer threads than zoplex asks for, the run goes on
# with those it made, or with the walk's own thread, and ends the same. A
# pids.max of 3 leaves room for at most one worker; an address space of 30000
# KiB for about two thread stacks (not with a sanitizer, whose shadow memory
# alone takes more).
ExpectRunAsAlone() {
  local tree=$1
  [ ! -s "$workDir/errors" ] || Fail "$tree: standard error: $(cat "$workDir/errors")"
  [ "$runStatus" -eq "$aloneStatus" ] || Fail "$tree: exit status $runStatus, with one worker $aloneStatus"
  sed "s|$volume/$tree/|TOP/|" "$workDir/output" | WithoutFigure /dev/stdin >"$workDir/limited"
  diff -u "$workDir/alone" "$workDir/limited" || Fail "$tree: the output differs from one worker's"
  ExpectStoredAsAlone "$tree"
}
pidsHierarchy=/sys/fs/cgroup/pids
[ -d "$pidsHierarchy" ] || pidsHierarchy=/sys/fs/cgroup
pidsGroup=$pidsHierarchy/$(basename "$workDir")
AtExit 'rmdir "$pidsGroup" 2>/dev/null || true'
if mkdir "$pidsGroup" 2>/dev/null && [ -e "$pidsGroup/pids.max" ]; then
  echo 3 >"$pidsGroup/pids.max"
  RunCommand sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@" 2>"$0"' "$workDir/errors" \
    "$pidsGroup" "$zoplex" "$volume/few-processes/*.*" -s -d
  ExpectRunAsAlone few-processes
else
  echo "no pids controller here: the run under a process limit was not tried"
fi
if ! grep -qa -e __asan_init -e __tsan_init "$zoplex"; then
  RunCommand sh -c 'ulimit -v 30000 && exec "$@" 2>"$0"' "$workDir/errors" \
    "$zoplex" "$volume/little-memory/*.*" -s -d
  ExpectRunAsAlone little-memory
fi
echo "PASSED: $(ExpectedWorkers) workers here, the same run as with one"
