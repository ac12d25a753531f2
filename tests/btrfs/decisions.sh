#!/usr/bin/env bash
# The options that steer the decision, on real files: -t, -q, -d, -m, and
# sizes whose low half is all ones.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume

cd "$volume"
seq 1 200000 >text.txt
# Four fifths incompressible: about 0.8 of its size once compressed. The
# zeros come first, since btrfs stops compressing a file whose first part
# would not compress.
{ head -c 200000 /dev/zero; head -c 800000 /dev/urandom; } >mixed.bin
sync
hashesBefore=$(HashTree)

CheckAgainstVolume() {
  ExpectVolumeChange "$1"
  [ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed"
}

# -t90 takes the mixed file too; -q keeps the file lines back, not the summary.
usage=$(DiskUsage)
RunZoplex "$volume/*.*" -t90 -q
ExpectRun 0 "
2 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
CheckAgainstVolume "$usage"
IsStoredCompressed text.txt && IsStoredCompressed mixed.bin || Fail "-t90 did not keep both compressed"

# At the default threshold the mixed file is a misfit; without -d it stays.
RunZoplex "$volume/*.*"
ExpectRun 0 "$nothingDone"
IsStoredCompressed mixed.bin || Fail "mixed.bin was decompressed without -d"

usage=$(DiskUsage)
if KernelCanDecompress; then
  RunZoplex "$volume/*.*" -d
  ExpectRun 0 "$volume/mixed.bin decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
  CheckAgainstVolume "$usage"
  ! IsStoredCompressed mixed.bin || Fail "mixed.bin is still stored compressed"
  [ "$(CompressionProperty mixed.bin)" = "compression=none" ] ||
    Fail "mixed.bin's later writes would still be compressed"
  IsStoredCompressed text.txt || Fail "text.txt fits and was decompressed"

  # A fitting file below the minimum size is decompressed without a report.
  textSize=$(stat -c %s text.txt)
  RunZoplex "$volume/text.txt" -d -m$((textSize + 1))
  ExpectRun 0 "$nothingDone"
  ! IsStoredCompressed text.txt || Fail "text.txt below the minimum stayed compressed"
else
  # Without the kernel's no-compress flag -d does all else, and leaves the
  # files stored compressed as they are, saying why once.
  RunZoplex "$volume/*.*" -d 2>"$workDir/errors"
  ExpectRun 0 "$nothingDone"
  [ "$(cat "$workDir/errors")" = "$cantDecompress" ] || Fail "standard error: $(cat "$workDir/errors")"
  CheckAgainstVolume "$usage"
  IsStoredCompressed mixed.bin && IsStoredCompressed text.txt || Fail "a file was decompressed"
  # The minimum's cases below start from text.txt stored uncompressed.
  textSize=$(stat -c %s text.txt)
  rm text.txt
  seq 1 200000 >text.txt
  sync
fi

# The minimum itself: one byte more passes the file over, its own size takes it.
RunZoplex "$volume/text.txt" -m$((textSize + 1))
ExpectRun 0 "$nothingDone"
! IsStoredCompressed text.txt || Fail "text.txt below the minimum was compressed"
RunZoplex "$volume/text.txt" -m$textSize
ExpectRun 0 "$volume/text.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
IsStoredCompressed text.txt || Fail "text.txt of exactly the minimum size was not compressed"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed"

# Sizes of 4294967295 and 4294967296 bytes (holes only) after a failed open
# (the FIFO, listed first): a low half of all ones is a size, not a failure.
# Compression saves nothing on them, which -t100 accepts.
mkdir large && cd large
mkfifo fifo
truncate -s 4294967295 all-ones-low
truncate -s 4294967296 four-gib
RunZoplex "$volume/large/*" -t100
ExpectRun 0 "$volume/large/all-ones-low compressed.
$volume/large/four-gib compressed.

2 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.
"
[ "$(stat -c %s all-ones-low)" -eq 4294967295 ] && [ "$(stat -c %s four-gib)" -eq 4294967296 ] ||
  Fail "the large files changed size"
echo "passed"
