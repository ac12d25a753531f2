#!/usr/bin/env bash
# Interrupted runs and the output as a log, on real files: a signal that
# arrives while a large file is being compressed leaves that file as it was
# (or, where its compressed copy was done already, hands it over and lists it)
# and starts no other; every line and the summary are written, to a file, a pipe
# or a terminal, as the files are done; the status is 128 + the signal's
# number. A second signal ends the run at once, a signal ignored from the
# start stays ignored, output that can't be written gives status 1, and
# control bytes in names are printed escaped.
source "$(dirname "$0")/common.sh"
StartTest "$1"
export LC_ALL=C  # names are compared as bytes
"$projectDir/scripts/need" python3
launcher=$(realpath "$(dirname "$0")/interrupt.py")
MakeVolume

fileCount=5
big=$volume/big

# Files of 70 MB that compress to about a tenth. btrfs takes a tenth of a
# second or more to compress each of them, far longer than the launcher takes
# to send its signal once the first line is out: the signal lands while the
# next file is being compressed. The walk comes to them in the order in which
# they were made.
MakeLargeFiles() {
  rm -rf "$big"
  mkdir "$big"
  for ((i = 1; i <= fileCount; i++)); do seq "$i" 9000000 >"$big/f$i.txt"; done
  sync
  # SHA-256 would take most of this test's time to read through the large
  # files again and again.
  hashesBefore=$(HashTree "$volume" crc)
  usageBefore=$(DiskUsage)
}

# The stopped runs work on two files at once, whatever the machine: with
# more at once, all of the large files would be under way, and be finished,
# before the first line is out.
twoAtOnce=(taskset -c 0,1)

# Runs zoplex through the launcher; its verdict ("exit N" or "signal N") goes
# to $ending and what zoplex wrote to $workDir/output.
Interrupt() {
  ending=$(Logged timeout 600 python3 "$launcher" --out "$workDir/output" "$@") ||
    Fail "the launcher failed: $ending"
}

# Files of the walk are listed in its order and stored wholly compressed,
# the first of them at least (the signal came after its line); the others
# are untouched, and the summary counts the files listed.
ExpectStoppedRun() {
  local expectedEnding=$1 expected="" name i listed
  [ "$ending" = "$expectedEnding" ] || { cat "$workDir/output"; Fail "ended with $ending, expected $expectedEnding"; }
  listed=$(grep -c ' compressed\.$' "$workDir/output" || true)
  grep -qxF "$big/f1.txt compressed." "$workDir/output" || Fail "not even the first line was written"
  [ "$listed" -lt "$fileCount" ] || Fail "all $fileCount files were done: the signal stopped nothing"
  for ((i = 1; i <= fileCount; i++)); do
    grep -qxF "$big/f$i.txt compressed." "$workDir/output" && expected+="$big/f$i.txt compressed.
"
  done
  ExpectOutput "$expected
$listed file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
  for ((i = 1; i <= fileCount; i++)); do
    name="$big/f$i.txt"
    if grep -qxF "$name compressed." "$workDir/output"; then
      IsWhollyCompressed "$name" || { compsize -b "$name"; Fail "$name was listed but is not stored wholly compressed"; }
    else
      ! IsStoredCompressed "$name" || Fail "$name was not listed but is stored part compressed"
      [ -z "$(CompressionProperty "$name")" ] || Fail "$name was not listed but switched"
    fi
  done
  [ "$(HashTree "$volume" crc)" = "$hashesBefore" ] || Fail "file contents changed"
  ExpectVolumeChange "$usageBefore"
  echo "$expectedEnding: $listed of $fileCount files done, each whole; the rest untouched"
}

# ExpectAllCompressed WHEN: every large file is stored wholly compressed;
# sets expected to the lines of a run that did them all.
ExpectAllCompressed() {
  local i
  expected=""
  for ((i = 1; i <= fileCount; i++)); do
    IsWhollyCompressed "$big/f$i.txt" || Fail "f$i.txt is not stored wholly compressed $1"
    expected+="$big/f$i.txt compressed.
"
  done
}

# SIGTERM with the output going to a file.
MakeLargeFiles
Interrupt --output file --send SIGTERM -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
ExpectStoppedRun "exit 143"

# Ctrl-C typed on a terminal.
MakeLargeFiles
Interrupt --output terminal --send ctrl-c -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
ExpectStoppedRun "exit 130"

# SIGHUP with the output going into a pipe, which shows each line as it is
# written: the launcher waited for the first one before it sent the signal.
MakeLargeFiles
Interrupt --output pipe --send SIGHUP -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
ExpectStoppedRun "exit 129"

# The terminal goes away: the hangup stops the walk, and the status says so
# although the lines after it could not be written.
MakeLargeFiles
Interrupt --output terminal --send hangup -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
[ "$ending" = "exit 129" ] || Fail "a hangup of the terminal ended with $ending, expected exit 129"
for ((i = 1; i <= fileCount; i++)); do
  name="$big/f$i.txt"
  IsWhollyCompressed "$name" || ! IsStoredCompressed "$name" || Fail "$name is stored part compressed"
done
[ "$(HashTree "$volume" crc)" = "$hashesBefore" ] || Fail "file contents changed"
echo "hangup of the terminal: exit 129"

# A hang-up brings two SIGHUPs, the kernel's and the shell's: they count as
# one, and the run ends as after the first.
MakeLargeFiles
Interrupt --output pipe --send SIGHUP --then SIGHUP -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
ExpectStoppedRun "exit 129"

# A second signal, sent once the first was taken, ends the run at once by
# that signal: no summary. After a hang-up that is any signal but SIGHUP.
for signals in "SIGTERM SIGINT" "SIGHUP SIGTERM"; do
  read -r first second <<<"$signals"
  MakeLargeFiles
  Interrupt --output file --send "$first" --then "$second" -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
  expectedEnding="signal $(kill -l "${second#SIG}")"
  [ "$ending" = "$expectedEnding" ] || Fail "$second after $first ended the run with $ending, expected $expectedEnding"
  ! grep -q 'file(s) compressed' "$workDir/output" || Fail "a summary after the second signal"
  [ "$(HashTree "$volume" crc)" = "$hashesBefore" ] || Fail "file contents changed"
  echo "$second after $first: the run ended by it"
done

# Stops (SIGSTOP, or Ctrl-Z) while files are being compressed, each with a
# continue: btrfs cuts a rewrite short for a pending stop and reports
# success all the same. The rewrite is finished afterwards, so the run goes
# on to its end with every file wholly compressed and the figures true.
MakeLargeFiles
StartLogged "$zoplex" "$big/*.*" >"$workDir/output"
worker=$!
for ((stops = 0; stops < 4; stops++)); do
  sleep 0.2
  kill -STOP "$worker" 2>/dev/null || break
  sleep 0.1
  kill -CONT "$worker" 2>/dev/null || break
done
runStatus=0
WaitLogged "$worker" || runStatus=$?
ExpectAllCompressed "after the stops"
ExpectRun 0 "$expected
$fileCount file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(HashTree "$volume" crc)" = "$hashesBefore" ] || Fail "file contents changed"
ExpectVolumeChange "$usageBefore"
echo "stopped and continued: every file switched whole"

# A SIGINT that the parent set to be ignored stays ignored: the run goes on
# to its end.
MakeLargeFiles
Interrupt --output file --ignore SIGINT --send SIGINT -- "${twoAtOnce[@]}" "$zoplex" "$big/*.*"
[ "$ending" = "exit 0" ] || Fail "an ignored SIGINT ended the run with $ending"
ExpectAllCompressed "after an ignored SIGINT"
ExpectOutput "$expected
$fileCount file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
echo "ignored SIGINT: the run finished"
rm -rf "$big"

# Output that can't be written: the work is still done, nothing goes to
# standard error, and the status is 1. The runs alternate between compressing
# and decompressing the same files (-d with -t1 makes every compressed file a
# misfit).
mkdir "$volume/small"
for i in 1 2 3; do seq "$i" 200000 >"$volume/small/s$i.txt"; done
ExpectSwitched() {
  local how=$1 description=$2 file
  for file in "$volume"/small/*; do
    if [ "$how" = compressed ]; then
      IsWhollyCompressed "$file" || Fail "$description: $file was not compressed"
    else
      ! IsStoredCompressed "$file" || Fail "$description: $file was not decompressed"
    fi
  done
  [ ! -s "$workDir/stderr" ] || { cat "$workDir/stderr"; Fail "$description: standard error is not empty"; }
  echo "$description: status 1, every file $how"
}
status=0
Logged "$zoplex" "$volume/small/*.*" >/dev/full 2>"$workDir/stderr" || status=$?
[ "$status" -eq 1 ] || Fail "output to /dev/full ended with status $status"
ExpectSwitched compressed "output to /dev/full"

status=0
Logged "$zoplex" "$volume/small/*.*" -d -t1 >&- 2>"$workDir/stderr" || status=$?
[ "$status" -eq 1 ] || Fail "a closed standard output ended with status $status"
ExpectSwitched decompressed "closed standard output"

# SIGPIPE in its default action, as a shell pipeline leaves it.
Interrupt --output closed-pipe -- "$zoplex" "$volume/small/*.*" 2>"$workDir/stderr"
[ "$ending" = "exit 1" ] || Fail "a pipe without a reader ended the run with $ending"
ExpectSwitched compressed "pipe without a reader"

# -q leaves only the summary to fail on.
status=0
Logged "$zoplex" "$volume/small/*.*" -d -t1 -q >/dev/full 2>"$workDir/stderr" || status=$?
[ "$status" -eq 1 ] || Fail "-q with output to /dev/full ended with status $status"
ExpectSwitched decompressed "-q, output to /dev/full"
rm -rf "$volume/small"

# Names with control bytes: each file gives one line, and nothing of the name
# reaches a terminal as a control sequence. Other bytes stay as they are, so
# the last name reads like the second one escaped.
mkdir "$volume/names"
names=($'red\e[31mtext.txt' $'two\nlines.txt' $'tab\tdel\x7f.txt' $'bell\a\x01\x1f.txt'
  $'high\xc3\xa9\xff.txt' 'two\012lines.txt')
escaped=('red\033[31mtext.txt' 'two\012lines.txt' 'tab\011del\177.txt' 'bell\007\001\037.txt'
  $'high\xc3\xa9\xff.txt' 'two\012lines.txt')
for name in "${names[@]}"; do seq 1 50000 >"$volume/names/$name"; done
RunZoplex "$volume/names/*.*"
expected=""
for name in "${escaped[@]}"; do expected+="$volume/names/$name compressed.
"; done
ExpectRun 0 "$expected
${#names[@]} file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
echo "passed"
