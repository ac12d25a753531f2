#!/usr/bin/env bash
# A run cut off at each step of a hand-over (killed with SIGKILL there, as the
# OOM killer or systemctl kill would), then a run after it: every file ends
# exactly as it was (extents, times, property) or wholly switched with its
# own times and the property that names its extents, with its data as it
# was, and no mark left. A file written after the cut keeps what its writer
# made. A clone that fails part way is asked again, or leaves the file for
# the next run; a writer that comes during a hand-over is counted in use.
#   cut_switch.sh ZOPLEX RUN_HISTORY_DIRECTORY CUT_LIBRARY
source "$(dirname "$0")/common.sh"
StartTest "$1"
cutLibrary=$(realpath "$3")
"$projectDir/scripts/need" python3 attr e2fsprogs libcap2-bin
MakeVolume 2G
# A sanitizer's runtime wants to come first among the libraries; the cut
# library uses none of it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# Runs zoplex with the cut library preloaded, cut at the step given, on the
# files of the directory given.
#   RunCutAt STEP DIRECTORY OPTION...
RunCutAt() {
  local step=$1 directory=$2
  shift 2
  RunCommand env LD_PRELOAD="$cutLibrary" ZOPLEX_CUT_AT="$step" ZOPLEX_CUT_IN="$directory" \
    "$zoplex" "$directory/*.*" "$@"
}

Times() { stat -c '%.9X %.9Y' "$1"; }
Mark() { getfattr --only-values -n user.zoplex.switch "$1" 2>/dev/null || true; }

# How a file is stored, whole: "compressed", "uncompressed", or "part" for a
# file that holds some of each or extents it references in part.
StoredAs() {
  if ! IsStoredWhole "$1"; then
    echo part
  elif IsStoredCompressed "$1"; then
    echo compressed
  else
    echo uncompressed
  fi
}

# Everything the end of a file is judged by, but its data: how it is
# stored, its times, property, mode and mark.
Ending() {
  local property
  property=$(CompressionProperty "$1")
  printf 'stored %s; times %s; %s; mode %s; mark "%s"\n' "$(StoredAs "$1")" "$(Times "$1")" \
    "${property:-compression=}" "$(stat -c %a "$1")" "$(Mark "$1")"
}

# Makes the case's directory with one file that compresses to about a third
# (of SIZE bytes, MODE), read once so that its access time no longer moves,
# and notes its data and times.
#   MakeCase NAME SIZE MODE
MakeCase() {
  caseDir=$volume/$1
  file=$caseDir/data.log
  mkdir "$caseDir"
  WriteCompressibleData "$2" 0.3 "$file"
  chmod "$3" "$file"
  sync
  sha256sum <"$file" >"$workDir/$1.hash"
  timesBefore=$(Times "$file")
  Extents "$file" >"$workDir/$1.extents"
}

# Where a file's data lies, extent by extent.
Extents() { filefrag -v -b4096 "$1" | awk '$1 ~ /^[0-9]+:$/'; }

# The run printed the file's line and a summary, whatever its figure.
ExpectFileLine() {
  ExpectRun 0 "$file $1.

$(tail -n 1 "$workDir/output")
"
}

# Waits until the writer that the cut library started has closed the file.
AwaitWriter() {
  local waited=0
  while grep -qF -- "$file" < <(ls -l /proc/[0-9]*/fd/ 2>/dev/null); do
    sleep 0.1
    [ $((waited += 1)) -lt 100 ] || Fail "the writer still holds $file"
  done
}

ExpectData() {
  sha256sum <"$file" | diff -q - "$workDir/$1.hash" >/dev/null || Fail "$1: the file's data changed"
}

ExpectEnding() {
  local actual
  actual=$(Ending "$file")
  [ "$actual" = "$2" ] || Fail "$1: the file ends as: $actual; expected: $2"
}

# Each row: the case, the step the first run is cut at, its options, the
# file's size and mode, the first run's status, the line the second run
# prints for the file, and how the file ends.
compressed="stored compressed"
uncompressed="stored uncompressed"
cases=(
  "mark|mark||8388608|644|137||$uncompressed|compression=|644"
  "property|property||8388608|644|137||$uncompressed|compression=|644"
  "clone-part|clone-part||8388608|644|137|compressed|$compressed|compression=zstd|644"
  "clone|clone||8388608|644|137||$compressed|compression=zstd|644"
  "times|times||8388608|644|137||$compressed|compression=zstd|644"
  "dedupe-part|dedupe-part||20971520|4755|137|compressed|$compressed|compression=zstd|4755"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name step options size mode status line stored property endMode <<<"$row"
  MakeCase "$name" "$size" "$mode"
  RunCutAt "$step" "$caseDir" $options
  [ "$runStatus" -eq "$status" ] || Fail "$name: the cut run ended with $runStatus"
  [ -n "$(Mark "$file")" ] || Fail "$name: the cut left no mark"
  # The next run takes nothing new: nothing pays at 1 %.
  RunZoplex "$caseDir/*.*" -t1
  if [ -n "$line" ]; then
    ExpectFileLine "$line"
    grep -q '^1 file(s) compressed, 0 file(s) decompressed, [0-9]* bytes more free space\.$' \
      "$workDir/output" || Fail "$name: the summary does not count the finished file"
  else
    ExpectRun 0 "$nothingDone"
  fi
  ExpectEnding "$name" "$stored; times $timesBefore; $property; mode $endMode; mark \"\""
  ExpectData "$name"
  if [ "$stored" = "$uncompressed" ]; then
    Extents "$file" | diff -u "$workDir/$name.extents" - || Fail "$name: the file's extents moved"
  fi
  Log "cut at $step: $stored, own times, no mark"
done

# The room that a finished switch frees is the room the volume gains: the
# file cut part way holds the rest of its old extent whole.
MakeCase room 33554432 644
RunCutAt clone-part "$caseDir"
usageBefore=$(DiskUsage "$caseDir")
RunZoplex "$caseDir/*.*" -t1
ExpectVolumeChange "$usageBefore" "$caseDir"
ExpectEnding room "$compressed; times $timesBefore; compression=zstd; mode 644; mark \"\""
Log "a switch finished after a cut reports the room the volume gains"

# Written after the cut: the writer's data and times stay, the mark goes,
# and the property names how the data is stored. The write comes in the
# transaction of the cut.
MakeCase written 8388608 644
RunCutAt clone-part "$caseDir"
printf 'written after the cut\n' | dd of="$file" bs=1 seek=4096 conv=notrunc status=none
timesWritten=$(Times "$file")
sha256sum <"$file" >"$workDir/written.hash"
timesWritten=$(Times "$file")
RunZoplex "$caseDir/*.*" -t1
ExpectRun 0 "$nothingDone"
ExpectEnding written "stored part; times $timesWritten; compression=zstd; mode 644; mark \"\""
ExpectData written
Log "a file written after the cut keeps its writer's data and times"

# A clone that fails part way (ENOSPC) is asked again after a commit.
MakeCase fails-once 8388608 644
RunCutAt fail-part-once "$caseDir"
ExpectFileLine compressed
ExpectEnding fails-once "$compressed; times $timesBefore; compression=zstd; mode 644; mark \"\""
ExpectData fails-once
Log "a clone that fails part way once is asked again"

# Where it fails again, the file keeps its times and its mark, is counted
# for want of room, and the next run finishes it.
MakeCase fails 8388608 644
RunCutAt fail-part "$caseDir" 2>"$workDir/errors"
ExpectRun 0 "$nothingDone"
grep -qx 'zoplex: 1 file(s) could not be switched: 1 for want of room.' "$workDir/errors" ||
  Fail "a clone that failed twice is not counted for want of room: $(cat "$workDir/errors")"
[ "$(Times "$file")" = "$timesBefore" ] || Fail "a clone that failed moved the file's times"
[ -n "$(Mark "$file")" ] || Fail "a clone that failed part way left no mark"
RunZoplex "$caseDir/*.*" -t1
ExpectFileLine compressed
ExpectEnding fails "$compressed; times $timesBefore; compression=zstd; mode 644; mark \"\""
ExpectData fails
Log "a clone that fails part way twice leaves the file for the next run, which finishes it"

# A writer that opens the file during the hand-over: counted in use, the file as
# it was; with -d too.
MakeCase writer 8388608 644
RunCutAt writer "$caseDir" 2>"$workDir/errors"
ExpectRun 0 "$nothingDone"
grep -qx 'zoplex: 1 file(s) could not be switched: 1 in use.' "$workDir/errors" ||
  Fail "a writer during the hand-over is not counted in use: $(cat "$workDir/errors")"
ExpectEnding writer "$uncompressed; times $timesBefore; compression=; mode 644; mark \"\""
AwaitWriter
ExpectData writer
Log "a writer during a hand-over is counted in use"

# File capabilities given during the hand-over, after the check of the
# open: never cloned into, which would take them away.
MakeCase capabilities 8388608 755
touch "$workDir/capable"
setcap cap_net_raw+ep "$workDir/capable"
export ZOPLEX_CUT_CAPABILITIES_OF=$workDir/capable
RunCutAt capabilities "$caseDir" 2>"$workDir/errors"
ExpectRun 0 "$nothingDone"
[ "$(getcap "$file")" = "$file cap_net_raw=ep" ] ||
  Fail "capabilities given during the hand-over are gone: $(getcap "$file")"
ExpectEnding capabilities "$uncompressed; times $timesBefore; compression=; mode 755; mark \"\""
Extents "$file" | cmp -s - "$workDir/capabilities.extents" ||
  Fail "capabilities: the file's extents changed"
ExpectData capabilities
Log "capabilities given during a hand-over keep the file from being cloned into"

if KernelCanDecompress; then
  # A file kept compressed at any size on disk, then decompressed with -d
  # at a threshold it misses.
  MakeCase decompress 8388608 644
  RunZoplex "$caseDir/*.*" -t100
  timesBefore=$(Times "$file")
  RunCutAt clone-part "$caseDir" -d -t10
  [ "$runStatus" -eq 137 ] || Fail "decompress: the cut run ended with $runStatus"
  RunZoplex "$caseDir/*.*" -t1
  ExpectFileLine decompressed
  ExpectEnding decompress "$uncompressed; times $timesBefore; compression=none; mode 644; mark \"\""
  ExpectData decompress
  Log "a decompression cut part way is finished"

  MakeCase writer-d 8388608 644
  RunZoplex "$caseDir/*.*" -t100
  timesBefore=$(Times "$file")
  RunCutAt writer "$caseDir" -d -t10 2>"$workDir/errors"
  ExpectRun 0 "$nothingDone"
  grep -qx 'zoplex: 1 file(s) could not be switched: 1 in use.' "$workDir/errors" ||
    Fail "-d: a writer during the hand-over is not counted in use: $(cat "$workDir/errors")"
  ExpectEnding writer-d "$compressed; times $timesBefore; compression=zstd; mode 644; mark \"\""
  AwaitWriter
  ExpectData writer-d
  Log "-d: a writer during a hand-over is counted in use"
fi

CheckFileSystem
Log "PASSED"
