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

run_zoplex misfits "$mnt/tree/*.*" -s -d -t1 || true
expect_finished misfits "$mnt/tree"
decompressed=$run_decompressed
findmnt -no OPTIONS "$mnt" | grep -qw rw || fail "the volume went read-only"
compression_states "$mnt/tree" states-after

# Each file reported decompressed holds no compressed extent any more. Every
# other file is stored as it was, with the property it had: a rewrite that
# ran out of room is undone.
refused=0
while IFS=$'\t' read -r file kinds property; do
  IFS=$'\t' read -r _ kinds_before property_before < <(awk -F'\t' -v file="$file" '$1 == file' "$work/states-before")
  if grep -qxF "$mnt/tree/${file#./} decompressed." "$work/misfits.out"; then
    [[ $kinds != *zstd* ]] || fail "$file was reported decompressed but is still compressed ($kinds)"
  else
    [ "$property" = "$property_before" ] || fail "$file was not reported, but its property changed to $property"
    [ "$kinds" = "$kinds_before" ] || fail "$file was not reported, but it is stored as $kinds now, not $kinds_before"
    [[ $kinds != *zstd* ]] || refused=$((refused + 1))
  fi
done <"$work/states-after"
((refused > 0)) || fail "every file could be decompressed: the volume was not full enough"
log "$decompressed files decompressed, $refused could not be for lack of room"

snapshot "$mnt/tree" after-misfits
compare_snapshots before after-misfits
fs_check
run_zoplex second "$mnt/tree/*.*" -s || true
expect_finished second "$mnt/tree"
snapshot "$mnt/tree" after
compare_snapshots before after
result "faults injected $refused (decompressions that did not fit, of $compressed_before compressed files; $decompressed fitted), files verified $verified_files ($verified_bytes bytes), lost $lost"
