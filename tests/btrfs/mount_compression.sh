#!/usr/bin/env bash
# Files are compressed as the volume's owner chose in the mount options:
# the algorithm, and the level where the kernel takes one; a file's own
# property names the algorithm before the mount does; a file kept gets the
# algorithm used as its property; and a file remembered as not paying at
# one level is tried again once the volume compresses at another.
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/run_history_common.sh" "$2"
"$projectDir/scripts/need" strace
MakeVolume 2G
cd "$volume"

# Whether this kernel's rewrites take a level (Linux 6.15 and later).
read -r major minor _ < <(uname -r | tr '.-' '  ')
takesLevel=$(((major > 6 || (major == 6 && minor >= 15)) ? 1 : 0))

# Files written while the volume compresses nothing, so that the run finds
# them stored uncompressed; then the mount options of the round.
WriteFilesThenMount() {
  mount -o remount,compress=no "$volume"
  rm -rf tree
  mkdir tree
  seq 1 2000000 >tree/text.log
  seq 1 2000000 >tree/chosen.log
  sync  # written back before the property would compress it
  btrfs property set tree/chosen.log compression zlib
  sync
  mount -o remount,"$1" "$volume"
}

# The algorithms that a file's extents are compressed with, but for what
# btrfs kept uncompressed (a block it found no gain in, under load).
CompressedKinds() { ExtentKinds "$1" | tr '+' '\n' | grep -vx none | paste -sd+; }

# The algorithm a mount option names, as compsize and the property call it.
AlgorithmOf() { case $1 in *zstd*) echo zstd ;; *lzo*) echo lzo ;; *zlib*) echo zlib ;; *) echo zstd ;; esac; }

for option in compress=zstd:15 compress=lzo compress-force=zlib:9 compress=no; do
  WriteFilesThenMount "$option"
  usageBefore=$(DiskUsage "$volume/tree")
  RunZoplex "$volume/tree/*.*"
  ExpectRun 0 "$volume/tree/text.log compressed.
$volume/tree/chosen.log compressed.

2 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
  ExpectVolumeChange "$usageBefore" "$volume/tree"
  algorithm=$(AlgorithmOf "$option")
  [ "$(CompressedKinds tree/text.log)" = "$algorithm" ] ||
    Fail "$option: text.log is stored as $(ExtentKinds tree/text.log)"
  [ "$(CompressionProperty tree/text.log)" = "compression=$algorithm" ] ||
    Fail "$option: text.log's property is $(CompressionProperty tree/text.log)"
  # The file's own property names zlib: it is compressed with zlib whatever
  # the mount says, and keeps its property.
  [ "$(CompressedKinds tree/chosen.log)" = zlib ] ||
    Fail "$option: chosen.log is stored as $(ExtentKinds tree/chosen.log)"
  [ "$(CompressionProperty tree/chosen.log)" = compression=zlib ] ||
    Fail "$option: chosen.log's property is $(CompressionProperty tree/chosen.log)"
  DiskUsage "$volume/tree/text.log" >"$workDir/usage-$option"
  echo "$option: $algorithm, $(cat "$workDir/usage-$option") bytes on disk for text.log"
done

# The level: zstd:15 takes less room than the default level where the
# kernel takes a level with a rewrite. A kernel that takes none is asked for
# the algorithm alone, and compresses at whatever level it applies itself
# (6.12 applies the mount's own), so there only the algorithm is checked.
atFifteen=$(cat "$workDir/usage-compress=zstd:15")
atDefault=$(cat "$workDir/usage-compress=no")
if [ "$takesLevel" -eq 1 ]; then
  [ "$atFifteen" -lt "$atDefault" ] || Fail "zstd:15 took $atFifteen bytes, the default level $atDefault"
fi
echo "zstd:15 $atFifteen bytes, the default level $atDefault (kernel takes levels: $takesLevel)"

# The run history: a file that did not pay at the default level is left alone at
# the same level, and tried again once the volume compresses at another,
# where the kernel takes a level.
mount -o remount,compress=no "$volume"
rm -rf tree
mkdir tree
seq 1 2000000 >tree/text.log
sync
CountRewrites() { grep -c 'BTRFS_IOC_DEFRAG_RANGE' "$workDir/calls" || true; }
RunTracing() {
  RememberingCommand "$workDir/run-history" "$volume/tree/*.*" -t1
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace -f -qq -e trace=ioctl -o "$workDir/calls" "${remembering[@]}" >"$workDir/output"
}
RunTracing
ExpectOutput "$nothingDone"
[ "$(CountRewrites)" -gt 0 ] || Fail "the first run did not try text.log"
RunTracing
[ "$(CountRewrites)" -eq 0 ] || Fail "a file known not to pay at this level was tried again"
mount -o remount,compress=zstd:9 "$volume"
RunTracing
ExpectOutput "$nothingDone"
if [ "$takesLevel" -eq 1 ]; then
  [ "$(CountRewrites)" -gt 0 ] || Fail "the file was not tried again at zstd:9"
else
  # Seen on 6.12: the file is tried once more after the remount, which
  # changes no result; what makes its stamp differ there is not known yet.
  echo "a kernel without levels: $(CountRewrites) rewrite(s) asked after the remount"
fi
echo "the run history: tried again at another level (kernel takes levels: $takesLevel)"
echo "passed"
