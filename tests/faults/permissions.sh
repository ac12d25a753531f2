#!/usr/bin/env bash
# Files and volumes that refuse changes: immutable and append-only files are
# passed over and keep their flags, contents and compression; a directory
# without permissions is still examined by root; the volume remounted
# read-only in the middle of a run makes the run end normally; and without
# privilege zoplex refuses the volume before it touches anything.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=8000 remounts=10 size=4G; else entries=2000 remounts=4 size=1G; fi

image_create "$size"
mkdir -p "$mnt/tree/locked" "$mnt/tree/flagged"
compressible() { head -c "$2" < <(yes "line of $1, the same again and again") >"$1"; }
packed() {
  touch "$1"
  btrfs property set "$1" compression zstd
  compressible "$1" "$2"
}
for index in 1 2 3; do
  compressible "$mnt/tree/flagged/immutable$index.txt" $((index * 200000))
  compressible "$mnt/tree/flagged/append$index.txt" $((index * 200000))
  packed "$mnt/tree/flagged/immutable-packed$index.txt" $((index * 200000))
  packed "$mnt/tree/flagged/append-packed$index.txt" $((index * 200000))
  compressible "$mnt/tree/flagged/plain$index.txt" $((index * 200000))
  compressible "$mnt/tree/locked/inside$index.txt" $((index * 200000))
done
sync
chattr +i "$mnt"/tree/flagged/immutable*
chattr +a "$mnt"/tree/flagged/append*
chmod 000 "$mnt/tree/locked"
flagged=$(find "$mnt/tree/flagged" -name 'immutable*' -o -name 'append*' | wc -l)
snapshot "$mnt/tree" before
compression_states "$mnt/tree/flagged" flagged-before
lsattr "$mnt"/tree/flagged/{immutable,append}* >"$work/attributes-before"

# Unprivileged: refused with the volume message, nothing touched.
refusal="The specified volume does not support file-level compression."
unprivileged=(
  "setpriv --reuid=nobody --regid=nogroup --clear-groups"
  "runuser -u nobody --"
  "setpriv --bounding-set=-all --inh-caps=-all"
)
refused=0
for runner in "${unprivileged[@]}"; do
  for spec in "$mnt/tree/*.*" "$mnt/tree/flagged/*.txt" "$mnt/tree/locked/*.*"; do
    status=0
    $runner "$ZOPLEX" "$spec" -s -d >"$work/unprivileged.out" || status=$?
    [ "$status" -eq 1 ] || fail "$runner: status $status instead of 1 for $spec"
    [ "$(cat "$work/unprivileged.out")" = "$refusal" ] ||
      fail "$runner: printed $(head -c 300 "$work/unprivileged.out") for $spec"
    refused=$((refused + 1))
  done
done
compression_states "$mnt/tree/flagged" flagged-unprivileged
same_states flagged-before flagged-unprivileged
snapshot "$mnt/tree" after-unprivileged
compare_snapshots before after-unprivileged

# As root: the flagged files are passed over, the others are switched, and
# the files of the locked directory too.
for arguments in "-s" "-s -d -t1" "-s"; do
  run_zoplex flagged "$mnt/tree/*.*" $arguments || true
  expect_finished flagged "$mnt/tree"
  if grep -E '/(immutable|append)' "$work/flagged.out"; then fail "a flagged file was reported"; fi
  [ "$(grep -c '/flagged/plain' "$work/flagged.out")" -eq 3 ] || fail "the plain files were not switched ($arguments)"
  [ "$(grep -c '/locked/inside' "$work/flagged.out")" -eq 3 ] || fail "the locked directory was not examined ($arguments)"
done
compression_states "$mnt/tree/flagged" flagged-after
grep -E '/(immutable|append)' "$work/flagged-before" >"$work/flagged-only-before"
grep -E '/(immutable|append)' "$work/flagged-after" >"$work/flagged-only-after"
same_states flagged-only-before flagged-only-after
lsattr "$mnt"/tree/flagged/{immutable,append}* >"$work/attributes-after"
diff "$work/attributes-before" "$work/attributes-after" || fail "file flags changed"
snapshot "$mnt/tree" after-flagged
compare_snapshots before after-flagged
chattr -i -a "$mnt"/tree/flagged/*

# The volume goes read-only while a run switches files.
"${tree_tool[@]}" make "$mnt/tree/many" "$entries" 5
sync
snapshot "$mnt/tree" before-remount
for ((remount = 1; remount <= remounts; remount++)); do
  if ((remount % 2)); then arguments=(-s); else arguments=(-s -d -t1); fi
  # The run's output stops being read at a point that moves on with each
  # round; the run then waits in its next line, so it is still under way
  # when the volume goes read-only.
  rm -f "$work/held" "$work/go"
  "${tree_tool[@]}" held "$work/remount.out" $(((remount - 1) * 6000)) "$work/held" "$work/go" \
    "$ZOPLEX" "$mnt/tree/*.*" "${arguments[@]}" >"$work/held.result" &
  pid=$!
  background_pids=("$pid")
  while [ ! -s "$work/held" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  [ ! -s "$work/held" ] || background_pids+=("$(cat "$work/held")")
  # The remount is refused while a switch holds the volume for writing.
  attempts=0
  until mount -o remount,ro "$mnt" 2>/dev/null; do
    attempts=$((attempts + 1))
    ((attempts < 1000)) || fail "the volume could not be remounted read-only"
    sleep 0.01
  done
  touch "$work/go"
  status=0
  wait_quiet "$pid" || status=$?
  background_pids=()
  [ "$(cat "$work/held.result")" = held ] || fail "run $remount had ended before the volume went read-only"
  echo "$status" >"$work/remount.status"
  expect_finished remount "$mnt/tree"
  snapshot "$mnt/tree" after-remount
  compare_snapshots before-remount after-remount
  mount -o remount,rw "$mnt"
done
fs_check
run_zoplex second "$mnt/tree/*.*" -s -d || true
expect_finished second "$mnt/tree"
snapshot "$mnt/tree" after
compare_snapshots before-remount after
result "faults injected $((flagged * 3 + refused + remounts)) ($flagged flagged files in 3 runs, $refused unprivileged runs refused, $remounts read-only remounts mid-run), files verified $verified_files ($verified_bytes bytes), lost $lost"
