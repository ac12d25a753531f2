#!/usr/bin/env bash
# The runner that zoplex.service starts, run by hand on a btrfs volume: it
# runs zoplex once for each line of its configuration with that line's
# words, split as a shell splits them but with nothing expanded and nothing
# run (a table of lines and the exact arguments that a stand-in for zoplex
# gets); it refuses a line that it can't read, an assignment, and one whose
# directory is missing or not on btrfs; a line that fails or is refused makes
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
zoplex-runner: $workDir/config:1: a double quote is left open: "$volume/\$a/*.log -q
zoplex-runner: line 2: zoplex $volume/\$a/*.log -k
The -k option is not a valid option.
zoplex-runner: line 2: zoplex ended with status 1
zoplex-runner: line 3: zoplex $volume/\$a/*.log
$volume/\$a/w.log compressed.

1 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
EXPECTED
echo "failing lines: reported, the rest run, status 1"

# The words of a line as zoplex gets them. A stand-in takes zoplex's place
# in a copy of the runner and writes its arguments, each between < and >, on
# one line. Each line of the table is a line of the configuration (@V@ for
# the volume), a tab, and the arguments expected. The words that the runner
# shows for the line are then read back as a line of their own, and must
# give the same arguments. Each $(touch ...) and `touch ...` would make a
# file named ran* on the volume if anything ran it.
mkdir -p "$volume/logs" "$volume/a b" "$volume/say \"hi\""
cat >"$workDir/show-arguments" <<'SCRIPT'
#!/bin/sh
printf '<%s>' "$@"
echo
SCRIPT
chmod +x "$workDir/show-arguments"
sed "s|^program=.*|program=$workDir/show-arguments|" "$runner" >"$workDir/runner-showing"
grep -qxF "program=$workDir/show-arguments" "$workDir/runner-showing" || Fail "no program= line in the runner"

# ExpectWords LINE EXPECTED: the runner over LINE alone gives the stand-in
# the arguments EXPECTED; the words it shows are left in $shownWords.
ExpectWords() {
  printf '%s\n' "$1" >"$workDir/config"
  RunCommand bash "$workDir/runner-showing" "$workDir/config"
  [ "$runStatus" -eq 0 ] || { cat "$workDir/output"; Fail "words of [$1]: status $runStatus, expected 0"; }
  local got
  got=$(grep -v '^zoplex-runner: ' "$workDir/output" || true)
  [ "$got" = "$2" ] || Fail "words of [$1]: zoplex got $got, expected $2"
  shownWords=$(sed -n 's/^zoplex-runner: line 1: zoplex //p' "$workDir/output")
}

rows=0
while IFS=$'\t' read -r line expected; do
  line=${line//@V@/$volume}
  expected=${expected//@V@/$volume}
  ExpectWords "$line" "$expected"
  ExpectWords "$shownWords" "$expected"
  rows=$((rows + 1))
done <<'TABLE'
'@V@/logs/*.log' -q	<@V@/logs/*.log><-q>
@V@/logs/*.* -s -q   # weekly	<@V@/logs/*.*><-s><-q>
   @V@/logs/*.log#1 -x#,a#b -x'#'c	<@V@/logs/*.log#1><-x#,a#b><-x#c>
@V@/a\ b/*.* -s	<@V@/a b/*.*><-s>
"@V@/a b/"*.log -x"gz,"zip	<@V@/a b/*.log><-xgz,zip>
@V@/logs/*.* '-x a'"b c"\ d -x\'\"\\\;	<@V@/logs/*.*><-x ab c d><-x'"\;>
@V@/logs/*.* -x'it'\''s' '' -q	<@V@/logs/*.*><-xit's><><-q>
"@V@/say \"hi\"/*.*" "-x\\,\y,\$,\`,'"	<@V@/say "hi"/*.*><-x\,\y,$,`,'>
'@V@/say "hi"/*.*' '-x\\,\"'	<@V@/say "hi"/*.*><-x\\,\">
@V@/logs/*.* -x$HOME,"$HOME",'$HOME',${HOME},~,~root	<@V@/logs/*.*><-x$HOME,$HOME,$HOME,${HOME},~,~root>
-x$(touch @V@/ran1) @V@/logs/*.*	<-x$(touch><@V@/ran1)><@V@/logs/*.*>
@V@/logs/*.* "-x$(touch @V@/ran2)" -x`touch\ @V@/ran3`	<@V@/logs/*.*><-x$(touch @V@/ran2)><-x`touch @V@/ran3`>
"`touch @V@/ran4`" @V@/logs/*.* -x`id`	<`touch @V@/ran4`><@V@/logs/*.*><-x`id`>
@V@/logs/[ab]?.{log,txt} -x(a),*	<@V@/logs/[ab]?.{log,txt}><-x(a),*>
@V@/logs/ -q	<@V@/logs/><-q>
"X=1" @V@/logs/*.* -xX=2	<X=1><@V@/logs/*.*><-xX=2>
@V@/logs/../a\ b/*.*	<@V@/logs/../a b/*.*>
TABLE
ran=$(find "$volume" -name 'ran*')
[ -z "$ran" ] || Fail "a line ran a command: $ran"
echo "words: $rows lines, each also read back as the runner shows it; nothing expanded, nothing run"

# Lines that the runner refuses, among two that it runs: each refused one is
# reported with the place of its line, and the runner ends with 1 after the
# last line ran. A tmpfs inside the volume is a directory on another file
# system under a path on btrfs.
mkdir -p "$volume/checked/sub" "$volume/other"
seq 7 40000 >"$volume/checked/a.log"
seq 8 40000 >"$volume/checked/sub/b.log"
mount -t tmpfs -o size=1M zoplex-test "$volume/other"
AtExit "umount '$volume/other'"
cat >"$workDir/config" <<CONFIG
$volume/checked/*.log
ZOPLEX_OPTIONS="-s -q"
  NAME=$volume/checked/*.log
'$volume/checked/*.log -q
$volume/checked/*.log "-q
$volume/checked/*.log -q >>/var/log/zoplex.log
$volume/checked/*.log -q; $volume/other/*.*
$volume/checked/*.log -q \\
$volume/missing/*.log -q
$volume/checked/a.log/*.* -q
$volume/other/*.* -q
$volume/checked/../other/*.* -q
$volume/checked/*.log -s
CONFIG
RunRunner
[ "$runStatus" -eq 1 ] || { cat "$workDir/output"; Fail "refused lines: status $runStatus, expected 1"; }
assignment="is a variable assignment, which this file does not take: write each run on a line of its own as zoplex's file specification and options, e.g. /srv/*.* -s -q (see zoplex-runner(8))"
operator="outside quotes: no shell reads this line, so there is no command list, pipe or redirection; quote it where it is part of a name"
diff -u - <(WithoutFigure "$workDir/output") <<EXPECTED || Fail "refused lines: output differs"
zoplex-runner: line 1: zoplex $volume/checked/*.log
$volume/checked/a.log compressed.

1 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
zoplex-runner: $workDir/config:2: ZOPLEX_OPTIONS=... $assignment
zoplex-runner: $workDir/config:3: NAME=... $assignment
zoplex-runner: $workDir/config:4: a single quote is left open: '$volume/checked/*.log -q
zoplex-runner: $workDir/config:5: a double quote is left open: $volume/checked/*.log "-q
zoplex-runner: $workDir/config:6: ">" $operator: $volume/checked/*.log -q >>/var/log/zoplex.log
zoplex-runner: $workDir/config:7: ";" $operator: $volume/checked/*.log -q; $volume/other/*.*
zoplex-runner: $workDir/config:8: a backslash ends the line, and a run can't go on to the next one: $volume/checked/*.log -q \\
zoplex-runner: $workDir/config:9: no directory $volume/missing; the line is not run
zoplex-runner: $workDir/config:10: no directory $volume/checked/a.log; the line is not run
zoplex-runner: $workDir/config:11: $volume/other is on tmpfs, not on btrfs; the line is not run
zoplex-runner: $workDir/config:12: $volume/other is on tmpfs, not on btrfs; the line is not run
zoplex-runner: line 13: zoplex $volume/checked/*.log -s
$volume/checked/sub/b.log compressed.

1 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
EXPECTED
IsWhollyCompressed "$volume/checked/sub/b.log" || Fail "refused lines: the last line did not run"
echo "refused lines: each reported with its place, the others run, status 1"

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
  StartLogged setsid taskset -c 0,1 bash "$runner" "$workDir/config" >"$workDir/output" 2>&1
  runnerProcess=$!
  backgroundProcesses+=("$runnerProcess")
  for ((waited = 0; waited < 600; waited++)); do
    grep -qxF "$big/f1.txt compressed." "$workDir/output" && break
    kill -0 "$runnerProcess" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$how" = group ]; then kill -TERM -- "-$runnerProcess"; else kill -TERM "$runnerProcess"; fi
  runStatus=0
  WaitLogged "$runnerProcess" || runStatus=$?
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
