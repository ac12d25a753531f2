#!/usr/bin/env bash
# The btrfs layer's map of one file's way (the header of fs/linux/layer.h)
# holds: for a one-file tree, one worker, on this machine's kernel, the system
# calls it lists for each way appear in its order in what strace sees.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" strace python3
MakeVolume
cd "$volume"
checker=$projectDir/tests/btrfs/calls_in_order.py
header=$projectDir/fs/linux/layer.h

# The ways as the map draws them: the one of a file kept compressed from the
# file's open on, and the others after the steps they share with it.
kept="A file kept compressed"
wayKept=("$kept/CreateFileA, for the size/")
wayBack=("$kept/CreateFileA, for the size/MakeSwitchLastAndRelease" "A file switched back//")
wayDecompressed=("$kept/CreateFileA, for the size/QueryLeastCompressedSize"
  "A file stored compressed and decompressed with -d//")

# TraceWay TREE FILE PARTS... -- OPTION...: zoplex on the one file of TREE
# under strace, then the check of the map's PARTS against its calls.
TraceWay() {
  local tree=$1 file=$2 parts=()
  shift 2
  while [ "$1" != -- ]; do parts+=("$1"); shift; done
  shift
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    Logged strace -f -qq -o "$workDir/calls" taskset -c 0 "$zoplex" "$volume/$tree/*.*" "$@" >"$workDir/output" ||
    Fail "the traced run failed"
  python3 "$checker" "$header" "$workDir/calls" "$file" "${parts[@]}" || Fail "the map differs from the calls"
}

mkdir kept back decompressed
seq 1 3000000 >kept/text.log
head -c $((20 << 20)) /dev/urandom >back/random.bin
seq 1 3000000 >decompressed/text.log
sync
btrfs filesystem defragment -czstd decompressed/text.log
sync

TraceWay kept text.log "${wayKept[@]}" --
grep -q 'text.log compressed' "$workDir/output" || Fail "kept/text.log was not compressed"
TraceWay back random.bin "${wayBack[@]}" --
ExpectOutput "$nothingDone"
TraceWay decompressed text.log "${wayDecompressed[@]}" -- -d -t1
grep -q 'text.log decompressed' "$workDir/output" || Fail "decompressed/text.log was not decompressed"
echo "passed"
