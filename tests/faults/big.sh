#!/usr/bin/env bash
# Trees of unusual shape: 200,000 entries; a chain of 300 directories; and a
# chain whose full paths grow past the system's path limit, whose files
# beyond it are passed over silently. Every run ends normally and every file
# keeps its contents.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=1000000 size=16G; else entries=200000 size=4G; fi
path_max=$(getconf PATH_MAX /)

image_create "$size"
"${tree_tool[@]}" many "$mnt/many" "$entries"
"${tree_tool[@]}" deep "$mnt/deep" 300 1
"${tree_tool[@]}" deep "$mnt/long" 30 200
# Written out first: a rewrite racing the volume's own writeback of fresh
# data may find nothing to compress.
sync
snapshot "$mnt" before
files=$(awk -F'\t' '$2 == "f"' "$work/before" | wc -l)

run_zoplex many "$mnt/many/*.*" -s -q || true
expect_finished many "$mnt/many" quiet
many_compressed=$run_compressed
((many_compressed >= entries / 2)) || fail "only $many_compressed of $entries small files were compressed"

# Each file of the chains is compressible: it is reported exactly when its
# full path fits in the system's limit.
for chain in deep long; do
  run_zoplex "$chain" "$mnt/$chain/*.*" -s || true
  expect_finished "$chain" "$mnt/$chain"
  sed -n 's/ compressed\.$//p' "$work/$chain.out" | sort >"$work/$chain.reported"
  awk -F'\t' -v top="$mnt/" -v chain="$chain/" '$2 == "f" && index($1, chain) == 1 { print top $1 }' "$work/before" |
    awk -v limit="$path_max" 'length($0) < limit' | sort >"$work/$chain.expected"
  diff "$work/$chain.expected" "$work/$chain.reported" >&2 ||
    fail "$chain: the files reported are not those whose paths fit in $path_max characters"
done
deep_reported=$(wc -l <"$work/deep.reported")
long_reported=$(wc -l <"$work/long.reported")
((deep_reported == 300)) || fail "only $deep_reported of the 300 files of the deep chain were compressed"
((long_reported > 0 && long_reported < 30)) || fail "$long_reported of the 30 files of the long chain were compressed"

fs_check
run_zoplex second "$mnt/*.*" -s -d -q || true
expect_finished second "$mnt" quiet
snapshot "$mnt" after
compare_snapshots before after
result "faults injected $((entries + 600)) (entries in unusual trees: $entries small, 300 levels deep, 30 levels of 200-character names of which $((30 - long_reported)) are past $path_max characters and passed over), files verified $verified_files ($verified_bytes bytes), lost $lost"
