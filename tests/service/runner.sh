#!/usr/bin/env bash
# The runner that zoplex.service starts, run by hand on a btrfs volume: it
# runs zoplex once for each line of its configuration with that line's
# words, read without the shell's expansions (a name pattern, a quoted path
# with a space, a directory named like a variable); a line that fails makes
# it end with 1 after the remaining lines ran; a SIGTERM to it mid-run, or
# to its whole process group, ends the run under way as an interrupted run
# does, with its summary, starts no further line, and ends with 143.
#   runner.sh ZOPLEX RUNNER
source "$(dirname "$0")/../btrfs/common.sh"
StartTest "$1"
runner=$(realpath "$2")
export LC_ALL=C
MakeVolume

# Runs the runner over the configuration written to $workDir/config.
RunRunner() { RunCommand bash "$runner" "$workDir/config"; }

# Two lines with different options.
mkdir -p "$volume/\$a" "$volume/b c/sub"
seq 1 40000 >"$volume/\$a/x.log"
seq 2 40000 >"$volume/\$a/y.txt"
seq 3 40000 >"$volume/b c/plain"
seq 4 40000 >"$volume/b c/sub/z.dat"
cat >"$workDir/config" <<CONFIG
# Lines like this one and empty ones are passed over.

	$volume/\$a/*.* -xtxt
   "$volume/b c/*.*"  -s	-q
CONFIG
RunRunner
[ "$runStatus" -eq 0 ] || { cat "$workDir/output"; Fail "two good lines: status $runStatus, expected 0"; }
diff -u - <(WithoutFigure "$workDir/output") <<EXPECTED || Fail "two good lines: output differs"
zoplex-runner: line 3: zoplex $volume/\$a/*.* -xtxt
$volume/\$a/x.log compressed.

1 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
zoplex-runner: line 4: zoplex "$volume/b c/*.*" -s -q

2 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
EXPECTED
IsWhollyCompressed "$volume/\$a/x.log" || Fail "x.log is not stored compressed"
! IsStoredCompressed "$volume/\$a/y.txt" || Fail "y.txt is stored compressed: -xtxt did not reach zoplex"
IsWhollyCompressed "$volume/b c/plain" || Fail "'b c/plain' is not stored compressed: *.* did not match it"
IsWhollyCompressed "$volume/b c/sub/z.dat" || Fail "sub/z.dat is not stored compressed: -s did not reach zoplex"
echo "two lines: each run with its own options"

# A line that can't be read and one that zoplex refuses, then a good one.
seq 5 40000 >"$volume/\$a/w.log"
cat >"$workDir/config" <<CONFIG
"$volume/\$a/*.log -q
$volume/\$a/*.log -k
$volume/\$a/*.log
CONFIG
RunRunner
[ "$runStatus" -eq 1 ] || { cat "$workDir/output"; Fail "failing lines: status $runStatus, expected 1"; }
diff -u - <(WithoutFigure "$workDir/output") <<EXPECTED || Fail "failing lines: output differs"
zoplex-runner: $workDir/config:1: a quote is left open or followed by other text: "$volume/\$a/*.log -q
zoplex-runner: line 2: zoplex $volume/\$a/*.log -k
The -k option is not a valid option.
zoplex-runner: line 2: zoplex ended with status 1
zoplex-runner: line 3: zoplex $volume/\$a/*.log
$volume/\$a/w.log compressed.

1 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
EXPECTED
echo "failing lines: reported, the rest run, status 1"

# Stops. The first line works through files of 70 MB that compress to about
# a tenth, two at once, which takes far longer than the signal takes to
# land once the first file's line is out; the second line's file must stay
# as it is.
fileCount=6
big=$volume/big
mkdir "$volume/later"
seq 6 40000 >"$volume/later/v.log"
cat >"$workDir/config" <<CONFIG
$big/*.*
$volume/later/*.*
CONFIG

MakeLargeFiles() {
  rm -rf "$big"
  mkdir "$big"
  for ((i = 1; i <= fileCount; i++)); do seq "$i" 9000000 >"$big/f$i.txt"; done
  sync
}

# StopRunner HOW: starts the runner in a session of its own, and once the
# first file is done sends SIGTERM to the runner alone (runner) or to its
# process group (group).
StopRunner() {
  local how=$1 runnerProcess waited
  setsid taskset -c 0,1 bash "$runner" "$workDir/config" >"$workDir/output" 2>&1 &
  runnerProcess=$!
  backgroundProcesses+=("$runnerProcess")
  for ((waited = 0; waited < 600; waited++)); do
    grep -qxF "$big/f1.txt compressed." "$workDir/output" && break
    kill -0 "$runnerProcess" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$how" = group ]; then kill -TERM -- "-$runnerProcess"; else kill -TERM "$runnerProcess"; fi
  runStatus=0
  wait "$runnerProcess" || runStatus=$?
}

for how in runner group; do
  MakeLargeFiles
  StopRunner "$how"
  [ "$runStatus" -eq 143 ] || { cat "$workDir/output"; Fail "stopped ($how): status $runStatus, expected 143"; }
  listed=$(grep -c '^/.* compressed\.$' "$workDir/output" || true)
  [ "$listed" -lt "$fileCount" ] || Fail "stopped ($how): all $fileCount files were done, the stop did not reach zoplex"
  expected="zoplex-runner: line 1: zoplex $big/*.*
"
  for ((i = 1; i <= fileCount; i++)); do
    if grep -qxF "$big/f$i.txt compressed." "$workDir/output"; then
      expected+="$big/f$i.txt compressed.
"
      IsWhollyCompressed "$big/f$i.txt" || Fail "stopped ($how): f$i.txt was listed but is not stored wholly compressed"
    else
      ! IsStoredCompressed "$big/f$i.txt" || Fail "stopped ($how): f$i.txt was not listed but is stored compressed"
    fi
  done
  diff -u - <(WithoutFigure "$workDir/output") <<EXPECTED || Fail "stopped ($how): output differs"
$expected
$listed file(s) compressed, 0 file(s) decompressed, N bytes more free space.
zoplex-runner: stopped after 1 run(s); no further line is started
EXPECTED
  ! IsStoredCompressed "$volume/later/v.log" || Fail "stopped ($how): the second line was run"
  echo "stopped ($how): $listed of $fileCount files done, summary written, no further line, status 143"
done
