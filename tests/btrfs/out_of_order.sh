#!/usr/bin/env bash
# A call on another file while one is in work never makes the first one's
# switch last: the file ends exactly as it was, and a debug build stops at
# the misuse.
#   out_of_order.sh ZOPLEX RUN_HISTORY_DIRECTORY PROBE
source "$(dirname "$0")/common.sh"
StartTest "$1"
probe=$(realpath "$3")
"$projectDir/scripts/need" e2fsprogs
MakeVolume
WriteCompressibleData $((8 << 20)) 0.3 "$volume/first.log"
WriteCompressibleData $((1 << 20)) 0.3 "$volume/other.log"
sync

State() {
  btrfs filesystem sync "$volume" >/dev/null
  filefrag -v -b4096 "$1" | awk '$1 ~ /^[0-9]+:$/'
  stat -c 'size %s atime %.9X mtime %.9Y ctime %.9Z' "$1"
  CompressionProperty "$1"
}
State "$volume/first.log" >"$workDir/before"
RunCommand "$probe" "$volume/first.log" "$volume/other.log"
if grep -qx 'assertions on' "$workDir/output"; then
  [ "$runStatus" -eq 134 ] || Fail "a debug build did not stop at the misuse (status $runStatus)"
else
  [ "$runStatus" -eq 0 ] || Fail "the probe ended with $runStatus: $(cat "$workDir/output")"
  grep -qx done "$workDir/output" || Fail "the probe did not get to its end"
fi
grep -qx switched "$workDir/output" || Fail "the probe's switch was not made"
State "$volume/first.log" | diff -u "$workDir/before" - ||
  Fail "the file in work did not end as it was"
Log "a call out of order leaves the file in work as it was"
