#!/usr/bin/env bash
# Another process changes the tree under a running zoplex -s, over and over:
# files deleted, renamed and replaced by symbolic links (into the tree, out of
# it, dangling) between the listing and the open, directories swapped for
# links to directories outside the tree and to the tree's parent. Nothing
# outside the tree may ever be switched: a canary tree beside it keeps its
# contents and the compression state of every file.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=2000 runs=120; else entries=500 runs=40; fi

image_create 1G
"${tree_tool[@]}" make "$mnt/tree" "$entries" 3

# The canary: compressible files stored uncompressed (a compressing run that
# reached them would compress them), and half-compressible files stored
# compressed (a run with -d -t1 that reached them would decompress them).
make_canary_files() {
  local dir=$1 index
  mkdir -p "$dir"
  for index in 1 2 3 4; do
    head -c $((index * 96 * 1024)) < <(yes "canary line $index of $dir, stored as it is") >"$dir/plain$index.txt"
    touch "$dir/packed$index.txt"
    btrfs property set "$dir/packed$index.txt" compression zstd
    { head -c $((index * 96 * 1024)) < <(yes "packed canary $index"); head -c $((index * 32 * 1024)) /dev/urandom; } >"$dir/packed$index.txt"
  done
}
make_canary_files "$mnt/canary"
make_canary_files "$mnt/canary/inner"
make_canary_files "$mnt/canary/inner/deeper"
sync
snapshot "$mnt/tree" tree-before
snapshot "$mnt/canary" canary-before
compression_states "$mnt/canary" canary-states-before
grep -q 'zstd' "$work/canary-states-before" || fail "the canary has no compressed file"
grep -q $'\tnone\t' "$work/canary-states-before" || fail "the canary has no uncompressed file"

touch "$work/racing"
stop=$work/stop-racing
"${tree_tool[@]}" race "$mnt/tree" "$mnt/canary" "$stop" >"$work/race.counts" &
racer=$!
background_pids=("$racer")

reported=0
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then arguments=("$mnt/tree/*.*" -s); else arguments=("$mnt/tree/*.*" -s -d -t1); fi
  run_zoplex "race$run" "${arguments[@]}" || true
  expect_finished "race$run" "$mnt/tree"
  reported=$((reported + run_compressed + run_decompressed))
  kill -0 "$racer" 2>/dev/null || fail "the racing process stopped early"
done
stop_helper "$racer" "$stop" "$work/race.counts" racing
injected=$helper_total
log "changes made while zoplex ran: $helper_counts"

compression_states "$mnt/canary" canary-states-after
same_states canary-states-before canary-states-after
snapshot "$mnt/canary" canary-after
compare_snapshots canary-before canary-after
canary_files=$verified_files canary_bytes=$verified_bytes
snapshot "$mnt/tree" tree-after
compare_snapshots tree-before tree-after
fs_check
run_zoplex second "$mnt/tree/*.*" -s || true
expect_finished second "$mnt/tree"
result "faults injected $injected (tree changes during $runs runs that switched $reported files), files verified $((verified_files + canary_files)) ($((verified_bytes + canary_bytes)) bytes; canary outside the tree: $canary_files files unchanged in content and compression), lost $lost"
