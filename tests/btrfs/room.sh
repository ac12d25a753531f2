#!/usr/bin/env bash
# A nearly full volume: a rewrite needs the file's size again beside its old
# extents until they are freed, and a file that does not fit, even with no
# other file in flight, is passed over before anything is rewritten. One
# worker and several switch the same files; every file ends stored wholly
# one way; the summary is the volume's own change.
source "$(dirname "$0")/common.sh" "$1"
MakeVolume
cd "$volume"
spare=$((16 << 20))

# Data that compresses to about the fraction given: each 128 KiB part that
# much random bytes and the rest zeros.
WriteData() {
  python3 -c '
import os, sys
size, fraction = int(sys.argv[1]), float(sys.argv[2])
part = 131072
with open(sys.argv[3], "wb") as out:
    while size > 0:
        n = min(part, size); r = int(n * fraction)
        out.write(os.urandom(r) + bytes(n - r)); size -= n
' "$@"
}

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

# Runs zoplex over the tree with one worker and with several, each on its own
# copy of the tree as it is now, and compares the two.
RunBoth() {
  local copy=$workDir/tree-copy options=("$@") hashes usageBefore workers property
  property=$(btrfs property get tree compression | sed -n 's/^compression=//p')
  rm -rf "$copy"
  mkdir "$copy"
  cp -a --reflink=never tree/. "$copy/"
  hashes=$(cd tree && sha256sum ./* | sort)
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
    [ "$(cd tree && sha256sum ./* | sort)" = "$hashes" ] || Fail "$workers worker(s): file contents changed"
    cp "$workDir/output" "$workDir/output-$workers"
    # The next run starts from the same tree and the same room.
    rm -rf tree
    btrfs filesystem sync "$volume" >/dev/null
    mkdir tree
    [ -z "$property" ] || btrfs property set tree compression "$property"
    cp -r --reflink=never "$copy/." tree/
    sync
    btrfs filesystem sync "$volume" >/dev/null
  done
  rm -rf "$copy"
  diff -u "$workDir/output-one" "$workDir/output-several" || Fail "several workers ended otherwise than one"
}

# A file that compresses to 85 % with 40 MiB free: it does not fit beside
# itself, so it is left as it was, and the volume keeps its room.
mkdir tree
WriteData 100000000 0.85 tree/big.bin
FillUpTo $((40 << 20))
RunBoth
ExpectRun 0 "
0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.
"
echo "too big to fit: passed over, whole"
rm -rf tree filler

# Six files at 60 % with 200 MiB free: one at a time they fit, each giving
# room back once done, and several workers wait for each other's room.
mkdir tree
for i in 1 2 3 4 5 6; do WriteData 100000000 0.60 "tree/part$i.bin"; done
FillUpTo $((200 << 20))
RunBoth
[ "$(grep -c ' compressed\.$' "$workDir/output")" -eq 6 ] || Fail "not all six files were compressed"
echo "six files that fit one after another: all compressed"
rm -rf tree filler

# -d over two compressed text files with room for one to be decompressed:
# the first is, the second is left compressed, whole.
mkdir tree
btrfs property set tree compression zstd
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
echo "passed"
