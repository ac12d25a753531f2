#!/usr/bin/env bash
# Switches that the volume has no room for: the file is stored as it was
# before, nothing is reported, and the volume keeps its room.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume
cd "$volume"

# Numbers as text squeeze to about a fifth; this takes some 80 MB once
# compressed and 400 MB when not.
seq 1 50000000 >numbers.txt
RunZoplex "$volume/numbers.txt"
IsStoredCompressed numbers.txt || Fail "numbers.txt was not compressed"
seq 1 3000000 >plain.txt
# Filled up with data that does not compress, all but a few megabytes.
head -c 8M /dev/urandom >"$workDir/chunk"
for ((index = 0; ; index++)); do
  cat "$workDir/chunk" >"filler$index" 2>/dev/null && sync -f "filler$index" 2>/dev/null || break
done
rm -f "filler$index" filler0
sync
hashes=$(HashTree)
compressedKinds=$(ExtentKinds numbers.txt)
property=$(CompressionProperty numbers.txt)
usageBefore=$(DiskUsage)

# Decompressing needs five times the room of the compressed data.
RunZoplex "$volume/numbers.txt" -d -t1
ExpectRun 0 "$nothingDone"
[ "$(ExtentKinds numbers.txt)" = "$compressedKinds" ] ||
  Fail "numbers.txt is left part decompressed"
[ "$(CompressionProperty numbers.txt)" = "$property" ] ||
  Fail "the compression property changed"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"
usageAfter=$(DiskUsage)
# The rewrite back may pack the data a little differently.
difference=$((usageAfter - usageBefore))
[ "${difference#-}" -le $((4 << 20)) ] ||
  Fail "the volume's usage changed by $difference bytes after a switch that did not go through"

# Compressing writes new extents beside the old ones until the old extents
# are freed, so a file larger than the room left is passed over as well.
usageBefore=$(DiskUsage)
RunZoplex "$volume/plain.txt"
ExpectRun 0 "$nothingDone"
IsStoredWhole plain.txt && ! IsStoredCompressed plain.txt || Fail "plain.txt is not stored as it was"
ExpectVolumeChange "$usageBefore"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"

# With room for it, it is compressed.
rm -f filler1 filler2 filler3 filler4
sync
usageBefore=$(DiskUsage)
RunZoplex "$volume/plain.txt"
ExpectRun 0 "$volume/plain.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
ExpectVolumeChange "$usageBefore"
echo "passed"
