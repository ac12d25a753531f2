# What the fault tests add to tests/btrfs/common.sh, sourced by each of them:
# their work folder under the runner's, snapshots of a tree and their
# comparison, recorded runs and the checks of their output, and the one-line
# result of a test. The tools they run on trees are in tools/.
faultsDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$faultsDir/../btrfs/common.sh"
"$projectDir/scripts/need" btrfs-progs btrfs-compsize e2fsprogs util-linux coreutils python3 >/dev/null

zoplex=${ZOPLEX:-$projectDir/build-faults/zoplex}
SCALE=${SCALE:-default}
testName=$(basename "$0" .sh)
tools=$faultsDir/tools

# The runner gives a parent folder so that it can sweep up after a test that
# was killed. Others must be able to reach the tree (the unprivileged runs).
MakeWorkDir "${FAULTS_TMP:-/tmp}/zoplex-fault-$testName.XXXXXX"
chmod 755 "$workDir"

# TakeSnapshot DIR NAME: the entries below DIR with their sha256, in
# $workDir/NAME.
TakeSnapshot() { "$tools/snapshot.py" "$1" >"$workDir/$2"; }

# CompareSnapshots OLD NEW: sets verifiedFiles, verifiedBytes and lost; fails
# the test when anything differs.
CompareSnapshots() {
  local numbers
  numbers=$("$tools/compare_snapshots.py" "$workDir/$1" "$workDir/$2") || true
  read -r verifiedFiles verifiedBytes lost <<<"$numbers"
  [ "${lost:-1}" -eq 0 ] || Fail "$lost entries differ between $1 and $2"
}

# RecordRun NAME ARG...: runs zoplex with its output in $workDir/NAME.out and
# its exit status in $workDir/NAME.status; returns the status.
RecordRun() {
  local name=$1 status=0
  shift
  Logged "$zoplex" "$@" >"$workDir/$name.out" || status=$?
  echo "$status" >"$workDir/$name.status"
  return "$status"
}

# ExpectFinished NAME ROOT [quiet]: the run NAME ended with status 0 and a
# summary that agrees with its per-file lines, which all name files below
# ROOT (with quiet: the summary alone). Sets runCompressed, runDecompressed
# and runChange.
ExpectFinished() {
  local status numbers
  status=$(cat "$workDir/$1.status")
  [ "$status" -eq 0 ] || Fail "run $1 ended with status $status: $(tail -c 400 "$workDir/$1.out")"
  numbers=$("$tools/check_output.py" "$workDir/$1.out" "$2" ${3:+"$3"}) || Fail "run $1 printed a broken report"
  read -r runCompressed runDecompressed runChange <<<"$numbers"
}

# ExpectSecondRunKeeps BEFORE FILESPEC OPTION...: one more run, "second",
# must finish (with -q printing its summary alone) and leave every entry
# below FILESPEC's directory as the snapshot BEFORE has it.
ExpectSecondRunKeeps() {
  local before=$1 top
  shift
  top=$(dirname "$1")
  RecordRun second "$@" || true
  if [[ " $* " == *" -q "* ]]; then ExpectFinished second "$top" quiet; else ExpectFinished second "$top"; fi
  TakeSnapshot "$top" after
  CompareSnapshots "$before" after
}

# WaitQuietly PROCESS: waits for it as WaitLogged does, without the shell's
# note of how it died.
WaitQuietly() { WaitLogged "$1" 2>/dev/null; }

# StartMeddling TOOL ARG...: starts one of the tools that change a tree or a
# file while zoplex runs, told to stop by $workDir/stop-NAME; its counts go
# to $workDir/NAME.counts. Sets meddler.
StartMeddling() {
  local name=$1
  shift
  StartLogged "$tools/$name.py" "$@" "$workDir/stop-$name" >"$workDir/$name.counts"
  meddler=$!
  backgroundProcesses=("$meddler")
}

# StopMeddling TOOL WHAT: tells the tool to stop, waits for it, and reads the
# name=count pairs it wrote: meddlingCounts holds them as text,
# meddlingTotal their sum.
StopMeddling() {
  touch "$workDir/stop-$1"
  WaitQuietly "$meddler" || Fail "the $2 process failed"
  backgroundProcesses=()
  local counts count
  read -r -a counts <"$workDir/$1.counts"
  meddlingCounts="${counts[*]}"
  meddlingTotal=0
  for count in "${counts[@]}"; do meddlingTotal=$((meddlingTotal + ${count#*=})); done
}

# ReportResult KEY=VALUE...: the test's one-line summary; also kept in
# $FAULTS_RESULTS.
ReportResult() {
  local line="$testName: $*"
  echo "RESULT $line"
  [ -z "${FAULTS_RESULTS:-}" ] || echo "$line" >>"$FAULTS_RESULTS"
}

[ -x "$zoplex" ] || Fail "no zoplex program at $zoplex"
