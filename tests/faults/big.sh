#!/usr/bin/env bash
# Trees of unusual shape: 200,000 entries; a chain of 300 directories; and a
# chain whose full paths grow past the system's path limit, whose files
# beyond it are passed over silently. Every run ends normally and every file
# keeps its contents.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=1000000 size=16G; else entries=200000 size=4G; fi
pathMax=$(getconf PATH_MAX /)

MakeVolume "$size"
"$tools/make_many_files.py" "$volume/many" "$entries"
"$tools/make_deep_chain.py" "$volume/deep" 300 1
"$tools/make_deep_chain.py" "$volume/long" 30 200
# Written out first: a rewrite racing the volume's own writeback of fresh
# data may find nothing to compress.
sync
TakeSnapshot "$volume" before
files=$(awk -F'\t' '$2 == "f"' "$workDir/before" | wc -l)

RecordRun many "$volume/many/*.*" -s -q || true
ExpectFinished many "$volume/many" quiet
manyCompressed=$runCompressed
((manyCompressed >= entries / 2)) || Fail "only $manyCompressed of $entries small files were compressed"

# Each file of the chains is compressible: it is reported exactly when its
# full path fits in the system's limit.
for chain in deep long; do
  RecordRun "$chain" "$volume/$chain/*.*" -s || true
  ExpectFinished "$chain" "$volume/$chain"
  sed -n 's/ compressed\.$//p' "$workDir/$chain.out" | sort >"$workDir/$chain.reported"
  awk -F'\t' -v top="$volume/" -v chain="$chain/" '$2 == "f" && index($1, chain) == 1 { print top $1 }' "$workDir/before" |
    awk -v limit="$pathMax" 'length($0) < limit' | sort >"$workDir/$chain.expected"
  diff "$workDir/$chain.expected" "$workDir/$chain.reported" >&2 ||
    Fail "$chain: the files reported are not those whose paths fit in $pathMax characters"
done
deepReported=$(wc -l <"$workDir/deep.reported")
longReported=$(wc -l <"$workDir/long.reported")
((deepReported == 300)) || Fail "only $deepReported of the 300 files of the deep chain were compressed"
((longReported > 0 && longReported < 30)) || Fail "$longReported of the 30 files of the long chain were compressed"

CheckFileSystem
ExpectSecondRunKeeps before "$volume/*.*" -s -d -q
ReportResult "faults injected $((entries + 600)) (entries in unusual trees: $entries small, 300 levels deep, 30 levels of 200-character names of which $((30 - longReported)) are past $pathMax characters and passed over), files verified $verifiedFiles ($verifiedBytes bytes), lost $lost"
