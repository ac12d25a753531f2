#!/usr/bin/env bash
# Files that btrfs can't store compressed, or whose compression can never
# pay, are passed over before anything is rewritten, run after run.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" e2fsprogs strace
MakeVolume

cd "$volume"
seq 1 2000000 >"$workDir/text"
# Without copy-on-write: marked so while empty, or made on a volume mounted
# nodatacow.
touch in-place.txt
chattr +C in-place.txt
seq 1 2000000 >>in-place.txt
mount -o remount,nodatacow "$volume"
seq 1 2000000 >nodatacow.txt
mount -o remount,datacow,datasum "$volume"
# With holes: text between holes, a hole before the data, a hole after it.
truncate -s 1G islands.txt
for mebibyte in 0 200 400 600 800; do
  head -c 2400000 "$workDir/text" | dd of=islands.txt bs=1M seek=$mebibyte conv=notrunc status=none
done
truncate -s 20M late.txt
head -c 4194304 "$workDir/text" | dd of=late.txt bs=1M seek=8 conv=notrunc status=none
head -c 8388608 "$workDir/text" >early.txt
truncate -s 64M early.txt
# Just over a block: compressed, it would still take a whole block, more than
# 75 percent of 5461 bytes; 5462 bytes may take one block.
head -c 5000 "$workDir/text" >over-a-block.txt
head -c 5461 "$workDir/text" >block-too-many.txt
head -c 5462 "$workDir/text" >block-enough.txt
sync

# A rewrite may well put the data back where it was, so the rewrites are
# counted as the defrag calls on a file's data (the volume check's probe
# asks for a range past every file's end). The leak check of a sanitized
# build does not work under strace.
RunCountingRewrites() {
  RunCommand env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -e trace=ioctl -o "$workDir/calls" "$zoplex" "$@"
  rewrites=$(grep -c 'BTRFS_IOC_DEFRAG_RANGE, {start=0,' "$workDir/calls" || true)
}

hashesBefore=$(HashTree)
for file in in-place.txt nodatacow.txt islands.txt late.txt early.txt over-a-block.txt \
  block-too-many.txt; do
  for run in 1 2; do
    RunCountingRewrites "$volume/$file"
    [ "$rewrites" -eq 0 ] || Fail "$file was rewritten in run $run"
    ExpectRun 0 "$nothingDone"
    [ -z "$(CompressionProperty "$file")" ] || Fail "$file was switched in run $run"
  done
done
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed"

# Where a block may pay, the file is tried: at 5462 bytes, and at 5000 bytes
# with a threshold of 90 percent.
RunZoplex "$volume/block-enough.txt"
ExpectRun 0 "$volume/block-enough.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
RunZoplex "$volume/over-a-block.txt" -t90
ExpectRun 0 "$volume/over-a-block.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
IsStoredCompressed block-enough.txt && IsStoredCompressed over-a-block.txt ||
  Fail "a file that a block pays for was left uncompressed"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed by the compression"

# A file with holes that is stored compressed already may still be
# decompressed, and its holes stay holes.
btrfs filesystem defragment -czstd late.txt
sync
IsStoredCompressed late.txt || Fail "late.txt could not be compressed for the test"
RunZoplex "$volume/late.txt" -d
ExpectRun 0 "$volume/late.txt decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
! IsStoredCompressed late.txt || Fail "late.txt is still stored compressed"
[ "$(du -k late.txt | cut -f1)" -lt 8192 ] || Fail "late.txt lost its holes"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed by the decompression"
echo "passed"
