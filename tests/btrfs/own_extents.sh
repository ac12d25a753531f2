#!/usr/bin/env bash
# A file keeps its own extents until its switch is to last: a file tried and
# not kept ends exactly as it was (its extents, times, flags and property),
# so a later try measures it as the first did and a run with run history gives
# what a run without does; a file kept keeps its access and modification
# times; a file decompressed is laid out as one plain rewrite lays it; and an
# interrupt under way ends the run within moments, the file as it was.
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/run_history_common.sh" "$2"
"$projectDir/scripts/need" python3 e2fsprogs
MakeVolume 4G
cd "$volume"

# Every 4 KiB block a share of random bytes (given in hundredths) and the
# rest text: the file compresses as evenly as its blocks do.
#   WriteMixedBlocks SIZE PERCENT_RANDOM FILE
WriteMixedBlocks() {
  python3 -c '
import os, sys
size, percent = int(sys.argv[1]), int(sys.argv[2])
text = b"".join(b"line %d of the log\n" % i for i in range(400))
with open(sys.argv[3], "wb") as out:
    for block in range(size // 4096):
        r = 4096 * percent // 100
        out.write(os.urandom(r) + text[block % 97:block % 97 + 4096 - r])
' "$@"
}

# All that a run must leave as it was on a file it does not keep: where its
# data lies, how it is stored, its times to the nanosecond, its inode flags
# and its compression property.
FileState() {
  btrfs filesystem sync "$volume" >/dev/null
  filefrag -v -b4096 "$1" | awk '$1 ~ /^[0-9]+:$/'
  compsize -b "$1" | awk 'NR > 2'
  stat -c 'size %s atime %.9X mtime %.9Y ctime %.9Z' "$1"
  lsattr -d "$1" | awk '{ print $1 }'
  CompressionProperty "$1"
}

mkdir tried
WriteMixedBlocks $((32 << 20)) 85 tried/mixed.dat
head -c $((256 << 20)) /dev/urandom >tried/random.bin
WriteMixedBlocks $((48 << 10)) 85 tried/small-mixed.dat
head -c 40000 /dev/urandom >tried/small.bin
chattr +d tried/random.bin tried/small.bin  # a flag of the owner's, which the run must keep
btrfs property set tried/mixed.dat compression none
sync
triedFiles="tried/mixed.dat tried/random.bin tried/small-mixed.dat tried/small.bin"
for workers in one several; do
  for options in "" "-d"; do
    for file in $triedFiles; do FileState "$file" >"$workDir/before-${file#*/}"; done
    RunWithWorkers "$workers" "$volume/tried/*.*" $options
    ExpectRun 0 "$nothingDone"
    for file in $triedFiles; do
      FileState "$file" | diff -u "$workDir/before-${file#*/}" - ||
        Fail "$workers worker(s), options '$options': $file did not end as it was"
    done
  done
done
echo "files tried and not kept end exactly as they were"

# A file of a block or less is rewritten in place, where the kernel can
# rewrite it back: one whose data does not compress ends with the flags and
# the property it had, btrfs's mark not to compress among them (a file
# larger than a block whose data does not compress has its copy so marked).
mkdir tiny
head -c 3000 /dev/urandom >tiny/random.bin
head -c 3000 /dev/urandom >tiny/marked.bin
chattr +m tiny/marked.bin
sync
for file in tiny/random.bin tiny/marked.bin; do
  { lsattr -d "$file" | awk '{ print $1 }'; CompressionProperty "$file"; } >"$workDir/flags-${file#*/}"
done
RunZoplex "$volume/tiny/*.*"
ExpectRun 0 "$nothingDone"
for file in tiny/random.bin tiny/marked.bin; do
  { lsattr -d "$file" | awk '{ print $1 }'; CompressionProperty "$file"; } |
    diff -u "$workDir/flags-${file#*/}" - || Fail "$file's flags or property did not end as they were"
done
rm -rf tiny
echo "files of a block or less end with the flags they had"

# A file kept: compressed whole, its data as it was, and its access and
# modification times those of before; only the change time moves.
mkdir kept
seq 1 20000000 >kept/text.log
touch -d '2001-02-03 04:05:06.123456789' kept/text.log
sync
hash=$(cksum <kept/text.log)
timesBefore=$(stat -c '%.9X %.9Y' kept/text.log)
usageBefore=$(DiskUsage "$volume/kept")
RunZoplex "$volume/kept/*.*"
# Read before anything reads the file: a read moves the access time of a
# file changed since it was last read, as the hand-over changed it.
timesAfter=$(stat -c '%.9X %.9Y' kept/text.log)
ExpectRun 0 "$volume/kept/text.log compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
ExpectVolumeChange "$usageBefore" "$volume/kept"
IsWhollyCompressed kept/text.log || Fail "text.log is not stored wholly compressed"
[ "$(cksum <kept/text.log)" = "$hash" ] || Fail "text.log's contents changed"
[ "$timesAfter" = "$timesBefore" ] || Fail "text.log's times moved: $timesBefore, then $timesAfter"
[ "$(CompressionProperty kept/text.log)" = compression=zstd ] || Fail "text.log's later writes are not compressed"
# Small files, one after another on the thread's emptied copy: first one
# whose data does not compress, which has btrfs mark the copy not to be
# compressed, then those of the directory below.
mkdir -p small/below
head -c 40000 /dev/urandom >small/random.bin
for i in 1 2 3; do seq $i 9000 >small/below/text$i.log; done
touch -d '2001-02-03 04:05:06.123456789' small/below/text*.log
sync
smallHash=$(cat small/below/text*.log | cksum)
smallTimes=$(stat -c '%.9X %.9Y' small/below/text*.log)
usageBefore=$(DiskUsage "$volume/small")
RunWithWorkers one "$volume/small/*.*" -s
[ "$(stat -c '%.9X %.9Y' small/below/text*.log)" = "$smallTimes" ] || Fail "the small files' times moved"
lines=""
for file in $(ls -U small/below); do lines+="$volume/small/below/$file compressed."$'\n'; done  # in the walk's order
ExpectRun 0 "$lines
3 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
ExpectVolumeChange "$usageBefore" "$volume/small"
for file in small/below/text*.log; do IsWhollyCompressed "$file" || Fail "$file is not stored wholly compressed"; done
[ "$(cat small/below/text*.log | cksum)" = "$smallHash" ] || Fail "the small files' contents changed"
rm -rf small
echo "files kept: their access and modification times stay"

# Decompressed with -d: laid out in large extents as a plain write lays it,
# not in pieces of a megabyte: 2 MiB each on average at least, which a busy
# machine's writeback still leaves (a plain duplicate is shown beside).
usageBefore=$(DiskUsage "$volume/kept")
RunZoplex "$volume/kept/*.*" -d -t1 2>"$workDir/errors"
ExpectRun 0 "$volume/kept/text.log decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
[ ! -s "$workDir/errors" ] || Fail "standard error: $(cat "$workDir/errors")"
ExpectVolumeChange "$usageBefore" "$volume/kept"
[ "$(ExtentKinds kept/text.log)" = none ] || Fail "text.log is not stored uncompressed"
size=$(stat -c %s kept/text.log)
extents=$(filefrag kept/text.log | awk '{ print $2 }')
cp --reflink=never kept/text.log kept/plain.dup
sync
plainExtents=$(filefrag kept/plain.dup | awk '{ print $2 }')
rm kept/plain.dup
[ "$extents" -le $((size / (2 << 20) + 2)) ] ||
  Fail "text.log was decompressed into $extents extents, a plain duplicate takes $plainExtents"
[ "$(cksum <kept/text.log)" = "$hash" ] || Fail "text.log's contents changed"
echo "decompressed in $extents extents of a $size-byte file, a plain duplicate in $plainExtents"
rm -rf kept

# Files that compress to a little over nine tenths: each try measures them
# alike, so a run at -t90 and one at -t95 after a default run give the same
# lines with run history and without.
mkdir -p remembered forgotten
for i in 1 2 3 4 5 6; do WriteMixedBlocks $((4 << 20)) 90 "remembered/part$i.dat"; done
for i in 1 2 3 4; do WriteMixedBlocks $((40 << 10)) 90 "remembered/small$i.dat"; done
WriteFilesInOrder remembered forgotten
sync
for threshold in 75 90 95 100; do
  RunRemembering "$workDir/run-history" "$volume/remembered/*.*" -t"$threshold"
  sed "s|/remembered/|/tree/|" "$workDir/output" | WithoutFigure /dev/stdin >"$workDir/with"
  rm -rf "$workDir/history-none"
  RunRemembering "$workDir/history-none" "$volume/forgotten/*.*" -t"$threshold"
  sed "s|/forgotten/|/tree/|" "$workDir/output" | WithoutFigure /dev/stdin >"$workDir/without"
  diff -u "$workDir/without" "$workDir/with" || Fail "-t$threshold: the run history changed the lines"
  CompressionStates remembered with-states
  CompressionStates forgotten without-states
  # Data this close to its threshold may leave btrfs a chunk that it stores
  # uncompressed in one rewrite and not in another: compressed is compressed.
  sed -i 's/\tnone+/\t/' "$workDir/with-states" "$workDir/without-states"
  ExpectSameStates without-states with-states
  echo "-t$threshold: the same lines with run history and without ($(grep -c compressed "$workDir/with") line(s))"
done
rm -rf remembered forgotten

# An interrupt while a large file is rewritten: the run ends within a few
# seconds, whatever the size, and the file is as it was.
rm -rf tried
mkdir large
seq 1 120000000 >large/big.log
sync
FileState large/big.log >"$workDir/before-big"
Logged python3 - "$zoplex" "$volume/large/*.*" "$workDir/output" <<'PYTHON' >"$workDir/ending" || Fail "$(cat "$workDir/ending")"
import os, signal, subprocess, sys, time
run = subprocess.Popen([sys.argv[1], sys.argv[2]], stdout=open(sys.argv[3], "w"))
def holds_lease():
    tasks = set(os.listdir("/proc/%d/task" % run.pid))
    with open("/proc/locks") as locks:
        return any(f[1] == "LEASE" and f[4] in tasks for f in (l.split() for l in locks))
deadline = time.monotonic() + 30
while not holds_lease():
    if run.poll() is not None or time.monotonic() > deadline:
        sys.exit("the run never held the file: %s" % open(sys.argv[3]).read())
    time.sleep(0.005)
time.sleep(0.3)
run.send_signal(signal.SIGINT)
sent = time.monotonic()
status = run.wait(60)
print("%d %.3f" % (status, time.monotonic() - sent))
PYTHON
read -r status took <"$workDir/ending"
[ "$status" -eq 130 ] || Fail "the interrupted run ended with $status"
awk -v took="$took" 'BEGIN { exit !(took < 3) }' || Fail "the interrupted run took $took s to end"
runStatus=$status
ExpectRun 130 "$nothingDone"
# The copy that the run dropped may share the file's extents for a moment
# after its end, until btrfs has removed it.
for ((tries = 0; tries < 100; tries++)); do
  btrfs filesystem sync "$volume" >/dev/null
  filefrag -v large/big.log | grep -q shared || break
  sleep 0.1
done
FileState large/big.log | diff -u "$workDir/before-big" - || Fail "big.log did not end as it was"
echo "interrupted while rewriting a large file: ended after $took s, the file as it was"
echo "passed"
