#!/usr/bin/env bash
# A nearly full volume: a rewrite needs the file's size again beside its old
# extents until they are freed, and a file that does not fit, even with no
# other file in flight, is passed over before anything is rewritten. One
# worker and several switch the same files; every file ends stored wholly
# one way; the summary is the volume's own change.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume
cd "$volume"
spare=$((16 << 20))

# Fills the volume with data that does not compress until room bytes are free.
FillUpTo() {
  local room=$1 free
  sync
  btrfs filesystem sync "$volume" >/dev/null
  free=$(FreeRoom)
  [ "$free" -gt "$room" ] || Fail "only $free bytes free, wanted $room"
  head -c $((free - room)) /dev/urandom >"$volume/filler"
  sync
  btrfs filesystem sync "$volume" >/dev/null
}

# Samples the free room while a run goes on; the least figure seen is in
# $workDir/least when StopWatchingRoom returns.
WatchRoom() {
  (least=$(FreeRoom); while :; do
    free=$(FreeRoom); ((free < least)) && least=$free && echo "$least" >"$workDir/least"
    sleep 0.02
  done) &
  watcher=$!
  FreeRoom >"$workDir/least"
}
StopWatchingRoom() { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null || true; }

# Runs zoplex over the tree with one worker and with several, each on the tree
# as it is now, saved beforehand,, and compares the two.
RunBoth() {
  local saved=$workDir/tree-saved options=("$@") hashes usageBefore workers property
  property=$(CompressionProperty tree | sed -n 's/^compression=//p')
  rm -rf "$saved"
  WriteFilesInOrder tree "$saved"
  hashes=$(HashTree tree)
  for workers in one several; do
    usageBefore=$(DiskUsage)
    WatchRoom
    RunWithWorkers "$workers" "$volume/tree/*.*" "${options[@]}"
    StopWatchingRoom
    [ "$runStatus" -eq 0 ] || Fail "$workers worker(s): exit status $runStatus"
    ExpectVolumeChange "$usageBefore"
    [ "$(cat "$workDir/least")" -ge "$spare" ] ||
      Fail "$workers worker(s): the free room fell to $(cat "$workDir/least") bytes"
    for file in tree/*; do IsStoredWhole "$file" || Fail "$workers worker(s): $file is stored part one way"; done
    [ "$(HashTree tree)" = "$hashes" ] || Fail "$workers worker(s): file contents changed"
    cp "$workDir/output" "$workDir/output-$workers"
    # The next run starts from the same tree and the same room.
    rm -rf tree
    btrfs filesystem sync "$volume" >/dev/null
    mkdir tree
    [ -z "$property" ] || btrfs property set tree compression "$property"
    WriteFilesInOrder "$saved" tree
    sync
    btrfs filesystem sync "$volume" >/dev/null
  done
  rm -rf "$saved"
  diff -u <(WithoutFigure "$workDir/output-one") <(WithoutFigure "$workDir/output-several") ||
    Fail "several workers ended otherwise than one"
}

# A file that compresses to 85 % with 40 MiB free: it does not fit beside
# itself, so it is left as it was, and the volume keeps its room.
mkdir tree
WriteCompressibleData 100000000 0.85 tree/big.bin
FillUpTo $((40 << 20))
RunBoth
ExpectRun 0 "$nothingDone"
echo "too big to fit: passed over, whole"
rm -rf tree filler

# Six files at 60 % with 200 MiB free: one at a time they fit, each giving
# room back once done, and several workers wait for each other's room.
mkdir tree
for i in 1 2 3 4 5 6; do WriteCompressibleData 100000000 0.60 "tree/part$i.bin"; done
FillUpTo $((200 << 20))
RunBoth
[ "$(grep -c ' compressed\.$' "$workDir/output")" -eq 6 ] || Fail "not all six files were compressed"
echo "six files that fit one after another: all compressed"
rm -rf tree filler

# -d over two compressed text files with room for one to be decompressed:
# the first is, the second is left compressed, whole.
mkdir tree
btrfs property set tree compression zstd
# seq ends by SIGPIPE once head has its bytes, which pipefail would report.
seq 1 14000000 | head -c 100000000 >tree/a.txt || true
seq 1 14000000 | head -c 100000000 >tree/b.txt || true
sync
FillUpTo $((150 << 20))
RunBoth -d -t1
ExpectRun 0 "$volume/tree/a.txt decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
IsStoredCompressed tree/b.txt || Fail "b.txt is not stored compressed"
echo "-d with room for one: one decompressed, the other whole"
rm -rf tree filler
sync

# A subvolume near its quota-group limit: the room is what the limit leaves.
btrfs quota enable "$volume"
btrfs subvolume create "$volume/limited" >/dev/null
mkdir limited/packed
btrfs property set limited/packed compression zstd
seq 1 1200000 >limited/packed/numbers.txt
seq 1 3000000 >limited/text.txt
sync
btrfs quota rescan -w "$volume" >/dev/null
btrfs filesystem sync "$volume" >/dev/null
ReferencedByLimited() {
  btrfs quota rescan -w "$volume" >/dev/null
  btrfs filesystem sync "$volume" >/dev/null
  btrfs qgroup show --raw "$volume" |
    awk -v id="0/$(btrfs subvolume show limited | awk '/Subvolume ID/ { print $3 }')" '$1 == id { print $2 }'
}
referenced=$(ReferencedByLimited)
hashes=$(HashTree limited)
# Room for neither switch beside the data, but for a few megabytes more.
btrfs qgroup limit $((referenced + (8 << 20))) limited
for workers in one several; do
  usageBefore=$(DiskUsage "$volume/limited")
  RunWithWorkers "$workers" "$volume/limited/*.*" -s
  ExpectRun 0 "$nothingDone"
  RunWithWorkers "$workers" "$volume/limited/*.*" -s -d -t1
  ExpectRun 0 "$nothingDone"
  ! IsStoredCompressed limited/text.txt && IsStoredCompressed limited/packed/numbers.txt ||
    Fail "$workers worker(s): a file was switched beyond the quota"
  for file in limited/text.txt limited/packed/numbers.txt; do
    IsStoredWhole "$file" || Fail "$workers worker(s): $file is stored part one way"
  done
  ExpectVolumeChange "$usageBefore" "$volume/limited"
done
# The spare inside a quota is a hundredth of its limit, at least a little:
# a small file still fits beside the others in the few megabytes left.
seq 1 100000 >limited/small.txt
sync
referenced=$(ReferencedByLimited)
btrfs qgroup limit $((referenced + (8 << 20))) limited
usageBefore=$(DiskUsage "$volume/limited")
RunZoplex "$volume/limited/*.*" -s
ExpectRun 0 "$volume/limited/small.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
IsWhollyCompressed limited/small.txt || Fail "small.txt is not stored compressed"
ExpectVolumeChange "$usageBefore" "$volume/limited"
rm limited/small.txt
sync
# With room under the limit both go through.
btrfs qgroup limit $((referenced + (80 << 20))) limited
RunZoplex "$volume/limited/*.*" -s -d -t1
ExpectRun 0 "$volume/limited/packed/numbers.txt decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
RunZoplex "$volume/limited/*.*"
ExpectRun 0 "$volume/limited/text.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(HashTree limited)" = "$hashes" ] ||
  Fail "file contents changed"
echo "quota-group limit: room as the limit leaves it"
echo "passed"
