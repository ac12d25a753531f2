#!/usr/bin/env bash
# Files and volumes that refuse changes: immutable and append-only files are
# passed over and keep their flags, contents and compression; a directory
# without permissions is still examined by root; the volume remounted
# read-only in the middle of a run makes the run end normally; and without
# privilege zoplex refuses the volume before it touches anything.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=8000 remounts=10 size=4G; else entries=2000 remounts=4 size=1G; fi

MakeVolume "$size"
mkdir -p "$volume/tree/locked" "$volume/tree/flagged"
WriteRepeatedLine() { head -c "$2" < <(yes "line of $1, the same again and again") >"$1"; }
# Made empty first: the property it gets then has its data stored compressed.
WritePacked() {
  touch "$1"
  btrfs property set "$1" compression zstd
  WriteRepeatedLine "$1" "$2"
}
for index in 1 2 3; do
  WriteRepeatedLine "$volume/tree/flagged/immutable$index.txt" $((index * 200000))
  WriteRepeatedLine "$volume/tree/flagged/append$index.txt" $((index * 200000))
  WritePacked "$volume/tree/flagged/immutable-packed$index.txt" $((index * 200000))
  WritePacked "$volume/tree/flagged/append-packed$index.txt" $((index * 200000))
  WriteRepeatedLine "$volume/tree/flagged/plain$index.txt" $((index * 200000))
  WriteRepeatedLine "$volume/tree/locked/inside$index.txt" $((index * 200000))
done
sync
chattr +i "$volume"/tree/flagged/immutable*
chattr +a "$volume"/tree/flagged/append*
chmod 000 "$volume/tree/locked"
flagged=$(find "$volume/tree/flagged" -name 'immutable*' -o -name 'append*' | wc -l)
TakeSnapshot "$volume/tree" before
CompressionStates "$volume/tree/flagged" flagged-before
lsattr "$volume"/tree/flagged/{immutable,append}* >"$workDir/attributes-before"

# Unprivileged: refused with the volume message, nothing touched.
refusal="The specified volume does not support file-level compression."
unprivileged=(
  "setpriv --reuid=nobody --regid=nogroup --clear-groups"
  "runuser -u nobody --"
  "setpriv --bounding-set=-all --inh-caps=-all"
)
refused=0
for runner in "${unprivileged[@]}"; do
  for spec in "$volume/tree/*.*" "$volume/tree/flagged/*.txt" "$volume/tree/locked/*.*"; do
    status=0
    Logged $runner "$zoplex" "$spec" -s -d >"$workDir/unprivileged.out" || status=$?
    [ "$status" -eq 1 ] || Fail "$runner: status $status instead of 1 for $spec"
    [ "$(cat "$workDir/unprivileged.out")" = "$refusal" ] ||
      Fail "$runner: printed $(head -c 300 "$workDir/unprivileged.out") for $spec"
    refused=$((refused + 1))
  done
done
CompressionStates "$volume/tree/flagged" flagged-unprivileged
ExpectSameStates flagged-before flagged-unprivileged
TakeSnapshot "$volume/tree" after-unprivileged
CompareSnapshots before after-unprivileged

# As root: the flagged files are passed over, the others are switched, and
# the files of the locked directory too.
for arguments in "-s" "-s -d -t1" "-s"; do
  RecordRun flagged "$volume/tree/*.*" $arguments || true
  ExpectFinished flagged "$volume/tree"
  if grep -E '/(immutable|append)' "$workDir/flagged.out"; then Fail "a flagged file was reported"; fi
  [ "$(grep -c '/flagged/plain' "$workDir/flagged.out")" -eq 3 ] || Fail "the plain files were not switched ($arguments)"
  [ "$(grep -c '/locked/inside' "$workDir/flagged.out")" -eq 3 ] || Fail "the locked directory was not examined ($arguments)"
done
CompressionStates "$volume/tree/flagged" flagged-after
grep -E '/(immutable|append)' "$workDir/flagged-before" >"$workDir/flagged-only-before"
grep -E '/(immutable|append)' "$workDir/flagged-after" >"$workDir/flagged-only-after"
ExpectSameStates flagged-only-before flagged-only-after
lsattr "$volume"/tree/flagged/{immutable,append}* >"$workDir/attributes-after"
diff "$workDir/attributes-before" "$workDir/attributes-after" || Fail "file flags changed"
TakeSnapshot "$volume/tree" after-flagged
CompareSnapshots before after-flagged
chattr -i -a "$volume"/tree/flagged/*

# The volume goes read-only while a run switches files.
"$tools/make_mixed_tree.py" "$volume/tree/many" "$entries" 5
sync
TakeSnapshot "$volume/tree" before-remount
for ((remount = 1; remount <= remounts; remount++)); do
  if ((remount % 2)); then arguments=(-s); else arguments=(-s -d -t1); fi
  # The run's output stops being read at a point that moves on with each
  # round; the run then waits in its next line, so it is still under way
  # when the volume goes read-only.
  rm -f "$workDir/held" "$workDir/go"
  StartLogged "$tools/run_with_held_output.py" "$workDir/remount.out" $(((remount - 1) * 6000)) \
    "$workDir/held" "$workDir/go" "$zoplex" "$volume/tree/*.*" "${arguments[@]}" >"$workDir/held.result"
  pid=$!
  backgroundProcesses=("$pid")
  while [ ! -s "$workDir/held" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  [ ! -s "$workDir/held" ] || backgroundProcesses+=("$(cat "$workDir/held")")
  # The remount is refused while a switch holds the volume for writing.
  attempts=0
  until mount -o remount,ro "$volume" 2>/dev/null; do
    attempts=$((attempts + 1))
    ((attempts < 1000)) || Fail "the volume could not be remounted read-only"
    sleep 0.01
  done
  touch "$workDir/go"
  status=0
  WaitQuietly "$pid" || status=$?
  backgroundProcesses=()
  [ "$(cat "$workDir/held.result")" = held ] || Fail "run $remount had ended before the volume went read-only"
  echo "$status" >"$workDir/remount.status"
  ExpectFinished remount "$volume/tree"
  TakeSnapshot "$volume/tree" after-remount
  CompareSnapshots before-remount after-remount
  mount -o remount,rw "$volume"
done
CheckFileSystem
ExpectSecondRunKeeps before-remount "$volume/tree/*.*" -s -d
ReportResult "faults injected $((flagged * 3 + refused + remounts)) ($flagged flagged files in 3 runs, $refused unprivileged runs refused, $remounts read-only remounts mid-run), files verified $verifiedFiles ($verifiedBytes bytes), lost $lost"
