#!/usr/bin/env bash
# A volume filled up with compressed data, then zoplex -d -t1: every
# compressed file is a misfit, and decompressing it needs more room than the
# volume has. Nothing may be lost: a file that could not be decompressed stays
# compressed and is not reported, one reported as decompressed is stored
# uncompressed, and the run ends normally.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then size=1G; else size=300M; fi

image_create "$size"
mkdir "$mnt/tree" "$mnt/tree/deeper"
btrfs property set "$mnt/tree" compression zstd
btrfs property set "$mnt/tree/deeper" compression zstd

# Numbers as text squeeze to about a quarter with zstd.
seq 1 2000000 | head -c $((8 << 20)) >"$work/chunk" || true

# Files of shrinking sizes until not even a small one fits. The file whose
# write failed is removed, so that what is left is all on disk.
fill() {
  local length=$((8 << 20)) index=0 dir
  while ((length >= 4096)); do
    index=$((index + 1))
    dir=$mnt/tree
    ((index % 3)) || dir=$mnt/tree/deeper
    if head -c "$length" "$work/chunk" >"$dir/fill$index.txt" 2>/dev/null && sync -f "$dir/fill$index.txt" 2>/dev/null; then
      continue
    fi
    rm -f "$dir/fill$index.txt"
    sync -f "$mnt"
    length=$((length / 2))
  done
}
fill
# A little room again: less than zoplex keeps spare, so each decompression
# must be refused before it starts.
rm "$mnt/tree/fill1.txt"
sync
log "filled: $(df -B1 --output=size,used,avail "$mnt" | tail -1)"
snapshot "$mnt/tree" before
compression_states "$mnt/tree" states-before
compressed_before=$(grep -c 'zstd' "$work/states-before")
((compressed_before > 10)) || fail "only $compressed_before files were stored compressed"

# check_run NAME DIR: after run NAME over DIR, each file reported decompressed
# holds no compressed extent any more, and every other file is stored as it
# was (states-before), compressed or not, with the property it had: a rewrite
# that ran out of room is undone. Sets refused to the files left compressed.
check_run() {
  local file kinds property kinds_before property_before
  expect_finished "$1" "$2"
  findmnt -no OPTIONS "$mnt" | grep -qw rw || fail "the volume went read-only"
  compression_states "$2" states-after
  refused=0
  while IFS=$'\t' read -r file kinds property; do
    IFS=$'\t' read -r _ kinds_before property_before < <(awk -F'\t' -v file="$file" '$1 == file' "$work/states-before")
    if grep -qxF "$2/${file#./} decompressed." "$work/$1.out"; then
      [[ $kinds != *zstd* ]] || fail "$file was reported decompressed but is still compressed ($kinds)"
    else
      [ "$property" = "$property_before" ] || fail "$file was not reported, but its property changed to $property"
      # Rewritten back, a file compressed may keep a few more or fewer blocks
      # uncompressed than before; stored compressed it must be, or not.
      [ "${kinds//*zstd*/zstd}" = "${kinds_before//*zstd*/zstd}" ] ||
        fail "$file was not reported, but it is stored as $kinds now, not $kinds_before"
      [[ $kinds != *zstd* ]] || refused=$((refused + 1))
    fi
  done <"$work/states-after"
}

run_zoplex misfits "$mnt/tree/*.*" -s -d -t1 || true
check_run misfits "$mnt/tree"
decompressed=$run_decompressed
((refused > 0)) || fail "every file could be decompressed: the volume was not full enough"
log "$decompressed files decompressed, $refused could not be for lack of room"

snapshot "$mnt/tree" after-misfits
compare_snapshots before after-misfits
fs_check
run_zoplex second "$mnt/tree/*.*" -s || true
expect_finished second "$mnt/tree"
snapshot "$mnt/tree" after
compare_snapshots before after
refused_before_start=$refused
tree_files=$verified_files
tree_bytes=$verified_bytes

# Another writer that takes the room while a decompression runs, the room
# set aside for it included: the rewrite runs out of room part way, and the
# file must end stored wholly one way.
# Each round makes the tree anew: four text files stored compressed, with
# room for one decompression at a time beside the spare that zoplex leaves.
# Tried with a later start of the other writer each round until one came
# while a decompression ran.
"$project_dir/scripts/need" strace >/dev/null
free_room() { btrfs filesystem sync "$mnt" >/dev/null; echo $(($(stat -f -c '%a * %S' "$mnt"))); }
rm -rf "$mnt/tree"
midway=0
for delay in 0.3 0.5 0.8 1.2; do
  rm -rf "$mnt/tree" "$mnt/filler"
  mkdir "$mnt/tree"
  btrfs property set "$mnt/tree" compression zstd
  for i in 1 2 3 4; do seq 1 $((8000000 + i)) >"$mnt/tree/text$i.txt"; done
  sync
  head -c $(($(free_room) - (80 << 20))) /dev/urandom >"$mnt/filler"
  sync
  snapshot "$mnt/tree" before-round
  compression_states "$mnt/tree" states-before
  status=0
  # Every ioctl held up by 20 ms: the decompression then takes long enough
  # for the other writer to come while it runs.
  taskset -c 0 strace -f -qq -e trace=ioctl -e inject=ioctl:delay_exit=20000 -o "$work/defrags" \
    "$ZOPLEX" "$mnt/tree/*.*" -d -t1 >"$work/midway.out" &
  run=$!
  sleep "$delay"
  # It leaves 40 MiB: less than the decompression under way needs beside the
  # spare that zoplex leaves.
  hog=$(($(stat -f -c '%a * %S' "$mnt") - (40 << 20)))
  until ((hog < 1 << 20)) || fallocate -l "$hog" "$mnt/hog" 2>/dev/null; do hog=$((hog / 2)); done
  wait "$run" || status=$?
  echo "$status" >"$work/midway.status"
  check_run midway "$mnt/tree"
  rm -f "$mnt/hog"
  # In a run with -d a rewrite compressed is a file going back.
  midway=$(grep -c 'BTRFS_IOC_DEFRAG_RANGE.*flags=BTRFS_DEFRAG_RANGE_COMPRESS,' "$work/defrags" || true)
  log "other writer after $delay s: $(tail -1 "$work/midway.out") $midway pieces rewritten back"
  snapshot "$mnt/tree" after-round
  compare_snapshots before-round after-round
  ((midway == 0)) || break
done
((midway > 0)) || fail "no decompression ran out of room part way"

fs_check
result "faults injected $((refused_before_start + midway)) ($refused_before_start decompressions that did not fit, of $compressed_before compressed files, $decompressed fitted; $midway pieces rewritten back after another writer took the room part way), files verified $tree_files ($tree_bytes bytes) and those of every round, lost $lost"
