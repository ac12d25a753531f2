#!/usr/bin/env bash
# Another process changes the tree under a running zoplex -s, over and over:
# files deleted, renamed and replaced by symbolic links (into the tree, out of
# it, dangling) between the listing and the open, directories replaced by
# links to directories outside the tree and to the tree's parent. Nothing
# outside the tree may ever be switched: a canary tree beside it keeps its
# contents and the compression state of every file.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=2000 runs=120; else entries=500 runs=40; fi

MakeVolume 1G
"$tools/make_mixed_tree.py" "$volume/tree" "$entries" 3

# The canary: compressible files stored uncompressed (a compressing run that
# reached them would compress them), and half-compressible files stored
# compressed (a run with -d -t1 that reached them would decompress them).
MakeCanaryFiles() {
  local dir=$1 index
  mkdir -p "$dir"
  for index in 1 2 3 4; do
    head -c $((index * 96 * 1024)) < <(yes "canary line $index of $dir, stored as it is") >"$dir/plain$index.txt"
    touch "$dir/packed$index.txt"
    btrfs property set "$dir/packed$index.txt" compression zstd
    { head -c $((index * 96 * 1024)) < <(yes "packed canary $index"); head -c $((index * 32 * 1024)) /dev/urandom; } >"$dir/packed$index.txt"
  done
}
MakeCanaryFiles "$volume/canary"
MakeCanaryFiles "$volume/canary/inner"
MakeCanaryFiles "$volume/canary/inner/deeper"
sync
TakeSnapshot "$volume/tree" tree-before
TakeSnapshot "$volume/canary" canary-before
CompressionStates "$volume/canary" canary-states-before
grep -q 'zstd' "$workDir/canary-states-before" || Fail "the canary has no compressed file"
grep -q $'\tnone\t' "$workDir/canary-states-before" || Fail "the canary has no uncompressed file"

StartMeddling keep_changing_tree "$volume/tree" "$volume/canary"

reported=0
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then arguments=("$volume/tree/*.*" -s); else arguments=("$volume/tree/*.*" -s -d -t1); fi
  RecordRun "race$run" "${arguments[@]}" || true
  ExpectFinished "race$run" "$volume/tree"
  reported=$((reported + runCompressed + runDecompressed))
  kill -0 "$meddler" 2>/dev/null || Fail "the racing process stopped early"
done
StopMeddling keep_changing_tree racing
injected=$meddlingTotal
Log "changes made while zoplex ran: $meddlingCounts"

CompressionStates "$volume/canary" canary-states-after
ExpectSameStates canary-states-before canary-states-after
TakeSnapshot "$volume/canary" canary-after
CompareSnapshots canary-before canary-after
canaryFiles=$verifiedFiles canaryBytes=$verifiedBytes
TakeSnapshot "$volume/tree" tree-after
CompareSnapshots tree-before tree-after
CheckFileSystem
RecordRun second "$volume/tree/*.*" -s || true
ExpectFinished second "$volume/tree"
ReportResult "faults injected $injected (tree changes during $runs runs that switched $reported files), files verified $((verifiedFiles + canaryFiles)) ($((verifiedBytes + canaryBytes)) bytes; canary outside the tree: $canaryFiles files unchanged in content and compression), lost $lost"
