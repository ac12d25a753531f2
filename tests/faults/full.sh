#!/usr/bin/env bash
# A volume filled up with compressed data, then zoplex -d -t1: every
# compressed file is a misfit, and decompressing it needs more room than the
# volume has. Nothing may be lost: a file that could not be decompressed stays
# compressed and is not reported, one reported as decompressed is stored
# uncompressed, and the run ends normally.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then size=1G; else size=300M; fi

MakeVolume "$size"
mkdir "$volume/tree" "$volume/tree/deeper"
btrfs property set "$volume/tree" compression zstd
btrfs property set "$volume/tree/deeper" compression zstd

# Numbers as text squeeze to about a quarter with zstd. seq ends by SIGPIPE
# once head has its bytes.
seq 1 2000000 | head -c $((8 << 20)) >"$workDir/chunk" || true

# Files of shrinking sizes until not even a small one fits. The file whose
# write failed is removed, so that what is left is all on disk.
FillWithShrinkingFiles() {
  local length=$((8 << 20)) index=0 dir
  while ((length >= 4096)); do
    index=$((index + 1))
    dir=$volume/tree
    ((index % 3)) || dir=$volume/tree/deeper
    if head -c "$length" "$workDir/chunk" >"$dir/fill$index.txt" 2>/dev/null && sync -f "$dir/fill$index.txt" 2>/dev/null; then
      continue
    fi
    rm -f "$dir/fill$index.txt"
    sync -f "$volume"
    length=$((length / 2))
  done
}
FillWithShrinkingFiles
# A little room again: less than zoplex keeps spare, so each decompression
# must be refused before it starts.
rm "$volume/tree/fill1.txt"
sync
Log "filled: $(df -B1 --output=size,used,avail "$volume" | tail -1)"
TakeSnapshot "$volume/tree" before
CompressionStates "$volume/tree" states-before
compressedBefore=$(grep -c 'zstd' "$workDir/states-before")
((compressedBefore > 10)) || Fail "only $compressedBefore files were stored compressed"

# CheckRun NAME DIR: after run NAME over DIR, each file reported decompressed
# holds no compressed extent any more, and every other file is stored as it
# was (states-before), compressed or not, with the property it had: a rewrite
# that ran out of room is undone. Sets refused to the files left compressed.
CheckRun() {
  local file kinds property kindsBefore propertyBefore
  ExpectFinished "$1" "$2"
  findmnt -no OPTIONS "$volume" | grep -qw rw || Fail "the volume went read-only"
  CompressionStates "$2" states-after
  refused=0
  while IFS=$'\t' read -r file kinds property; do
    IFS=$'\t' read -r _ kindsBefore propertyBefore < <(awk -F'\t' -v file="$file" '$1 == file' "$workDir/states-before")
    if grep -qxF "$2/${file#./} decompressed." "$workDir/$1.out"; then
      [[ $kinds != *zstd* ]] || Fail "$file was reported decompressed but is still compressed ($kinds)"
    else
      [ "$property" = "$propertyBefore" ] || Fail "$file was not reported, but its property changed to $property"
      # Rewritten back, a file compressed may keep a few more or fewer blocks
      # uncompressed than before; stored compressed it must be, or not.
      [ "${kinds//*zstd*/zstd}" = "${kindsBefore//*zstd*/zstd}" ] ||
        Fail "$file was not reported, but it is stored as $kinds now, not $kindsBefore"
      [[ $kinds != *zstd* ]] || refused=$((refused + 1))
    fi
  done <"$workDir/states-after"
}

RecordRun misfits "$volume/tree/*.*" -s -d -t1 || true
CheckRun misfits "$volume/tree"
decompressed=$runDecompressed
((refused > 0)) || Fail "every file could be decompressed: the volume was not full enough"
Log "$decompressed files decompressed, $refused could not be for lack of room"

TakeSnapshot "$volume/tree" after-misfits
CompareSnapshots before after-misfits
CheckFileSystem
ExpectSecondRunKeeps before "$volume/tree/*.*" -s
refusedBeforeStart=$refused
treeFiles=$verifiedFiles
treeBytes=$verifiedBytes

# Another writer that takes the room while a decompression runs, the room
# set aside for it included: the rewrite runs out of room part way, and the
# file must end stored wholly one way.
# Each round makes the tree anew: four text files stored compressed, with
# room for one decompression at a time beside the spare that zoplex leaves.
# Tried with a later start of the other writer each round until one came
# while a decompression ran.
"$projectDir/scripts/need" strace >/dev/null
rm -rf "$volume/tree"
midway=0
for delay in 0.3 0.5 0.8 1.2; do
  rm -rf "$volume/tree" "$volume/filler"
  mkdir "$volume/tree"
  btrfs property set "$volume/tree" compression zstd
  for i in 1 2 3 4; do seq 1 $((8000000 + i)) >"$volume/tree/text$i.txt"; done
  sync
  btrfs filesystem sync "$volume" >/dev/null
  head -c $(($(FreeRoom) - (80 << 20))) /dev/urandom >"$volume/filler"
  sync
  TakeSnapshot "$volume/tree" before-round
  CompressionStates "$volume/tree" states-before
  status=0
  # Every ioctl held up by 20 ms: the decompression then takes long enough
  # for the other writer to come while it runs.
  StartLogged taskset -c 0 strace -f -qq -e trace=ioctl -e inject=ioctl:delay_exit=20000 \
    -o "$workDir/defrags" "$zoplex" "$volume/tree/*.*" -d -t1 >"$workDir/midway.out"
  run=$!
  sleep "$delay"
  # It leaves 40 MiB: less than the decompression under way needs beside the
  # spare that zoplex leaves.
  hog=$(($(FreeRoom) - (40 << 20)))
  until ((hog < 1 << 20)) || fallocate -l "$hog" "$volume/hog" 2>/dev/null; do hog=$((hog / 2)); done
  WaitLogged "$run" || status=$?
  echo "$status" >"$workDir/midway.status"
  CheckRun midway "$volume/tree"
  rm -f "$volume/hog"
  # In a run with -d a rewrite compressed is a file going back.
  midway=$(grep -c 'BTRFS_IOC_DEFRAG_RANGE.*flags=BTRFS_DEFRAG_RANGE_COMPRESS,' "$workDir/defrags" || true)
  Log "other writer after $delay s: $(tail -1 "$workDir/midway.out") $midway pieces rewritten back"
  TakeSnapshot "$volume/tree" after-round
  CompareSnapshots before-round after-round
  ((midway == 0)) || break
done
# A decompression is made on a copy, which is dropped where another writer
# takes the room part way: the file then keeps its own extents, and nothing
# is rewritten back. The rounds count rewrites back, which only a file of a
# block or less still makes; the snapshots above are what every round checks.
((midway > 0)) || Log "no file was rewritten back in these rounds (decompressions are made on copies)"

CheckFileSystem
ReportResult "faults injected $((refusedBeforeStart + midway)) ($refusedBeforeStart decompressions that did not fit, of $compressedBefore compressed files, $decompressed fitted; $midway pieces rewritten back after another writer took the room part way), files verified $treeFiles ($treeBytes bytes) and those of every round, lost $lost"
