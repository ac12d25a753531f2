#!/usr/bin/env bash
# One directory of files of every kind: each is compressed where that pays
# and passed over otherwise, no content changes, and the summary's change in
# free space is the volume's own.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" e2fsprogs strace
exchanger=$(realpath "$(dirname "$0")/exchange_files.py")
MakeVolume

cd "$volume"
mkdir elsewhere
seq 1 100000 >elsewhere/target.txt
# Created in the order in which the directory lists them.
seq 1 200000 >text.txt
head -c 1000000 /dev/urandom >random.bin
: >empty
printf 'hi\n' >small
head -c 3000000 /dev/zero >zeros
# Over 4 GiB, nearly all holes: the data it has can't make up for the rest.
truncate -s 5G sparse
seq 1 150000 | dd of=sparse bs=1M seek=1024 conv=notrunc status=none
seq 1 120000 >original.txt
cp --reflink=always original.txt reflink.txt
ln -s elsewhere/target.txt link.txt
mkfifo fifo
seq 1 110000 >immutable.txt
chattr +i immutable.txt
sync

hashesBefore=$(HashTree)
usageBefore=$(DiskUsage)

RunZoplex "$volume/*.*"
ExpectRun 0 "$volume/text.txt compressed.
$volume/empty compressed.
$volume/zeros compressed.

3 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"

[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed"
ExpectVolumeChange "$usageBefore"

for file in text.txt zeros; do
  IsStoredCompressed "$file" || Fail "$file is not stored compressed"
  [ "$(CompressionProperty "$file")" = "compression=zstd" ] ||
    Fail "$file does not have later writes compressed"
done
for file in random.bin small sparse original.txt reflink.txt elsewhere/target.txt immutable.txt; do
  ! IsStoredCompressed "$file" || Fail "$file was left compressed"
done
# Passed over, or compressed and switched back: the property is as it was.
for file in random.bin small sparse original.txt reflink.txt elsewhere/target.txt immutable.txt; do
  [ -z "$(CompressionProperty "$file")" ] || Fail "$file was switched"
done
# The pair still shares its data: it is referenced twice and stored once.
read -r diskBytes referencedBytes < <(compsize -b original.txt reflink.txt |
  awk '$1 == "TOTAL" { print $3, $5 }')
[ "$referencedBytes" -eq $((2 * diskBytes)) ] || Fail "the reflinked files no longer share their data"
[ -L link.txt ] && [ -p fifo ] || Fail "the symlink or the FIFO changed"

# Again: what is stored compressed already is passed over without -d, and an
# empty file counts as compressed on every run.
RunZoplex "$volume/*.*"
ExpectRun 0 "$volume/empty compressed.

1 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.
"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed on the second run"

# A file that shares its extents with a snapshot is passed over as well.
btrfs -q subvolume create subvolume
seq 1 120000 >subvolume/kept.txt
btrfs -q subvolume snapshot subvolume snapshot
RunZoplex "$volume/subvolume/*.*"
ExpectRun 0 "$nothingDone"
! IsStoredCompressed subvolume/kept.txt && [ -z "$(CompressionProperty subvolume/kept.txt)" ] ||
  Fail "the file shared with a snapshot was switched"
cmp -s subvolume/kept.txt snapshot/kept.txt || Fail "the snapshot's file differs"

# A device node exchanged for a file between the look at its type and the
# open is never opened: neither by the volume check's probe nor by the
# file's own open. Run under strace, whose stops at each look at a file
# widen that gap, the exchanges land in it hundreds of times in 30 runs.
mkdir exchanged && cd exchanged
for n in $(seq 1 50); do
  seq 1 1000 >"file$n.txt"
  mknod "stand-in$n" c 1 3
done
sync
cd "$volume"
deviceOpens=$(ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  Logged timeout 300 python3 "$exchanger" "$volume/exchanged" 50 30 -- \
  strace -f -qq -o /dev/null -e trace=newfstatat,statx "$zoplex" "$volume/exchanged/file*")
[ "$deviceOpens" -eq 0 ] || Fail "the devices exchanged in were opened $deviceOpens times"
echo "passed"
