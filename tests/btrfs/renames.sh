#!/usr/bin/env bash
# A file renamed over a later name of the walk while a worker has it in
# hand: the later name leads to the file in work, not to the file that the
# search listed, and must not be worked on a second time. Whatever the number
# of workers, the run gives the lines one worker gives, and its summary is
# the volume's own change.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume 3G

# The walk meets a1.log first, thirty files of 7.5 MB after it, and b1.log
# last, all listed in one go before a1.log is done.
seq 1 40000000 >"$workDir/a1.log"
seq 1 1100000 >"$workDir/filler"
MakeTree() {
  local i
  rm -rf "$volume/dir"
  mkdir "$volume/dir"
  cp --reflink=never "$workDir/a1.log" "$volume/dir/a1.log"
  for i in $(seq -w 1 30); do cp --reflink=never "$workDir/filler" "$volume/dir/f$i.log"; done
  seq 1 1000 >"$volume/dir/b1.log"
  sync
}

# Whether the process has the file of that path open.
HasOpen() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
  done
  return 1
}

# Runs zoplex on the tree and, once a worker has a1.log open, stops the run,
# renames a1.log over b1.log, and lets the run go on. Sets renamedInWork when
# b1.log had not been begun by then.
RunRenamingInWork() {
  local workers=$1 pid
  shift
  local -a command=("$zoplex" "$volume/dir/*.*" "$@")
  [ "$workers" = one ] && command=(taskset -c 0 "${command[@]}")
  [ "$workers" = several ] && echo 0 >"$(RotationalFlagOf "$volume")"
  StartLogged "${command[@]}" >"$workDir/output"
  pid=$!
  backgroundProcesses+=("$pid")
  until HasOpen "$pid" "$volume/dir/a1.log"; do
    kill -0 "$pid" 2>/dev/null || Fail "the run ended before a1.log was open"
    sleep 0.005
  done
  kill -STOP "$pid"
  renamedInWork=1
  if HasOpen "$pid" "$volume/dir/b1.log" || grep -q b1.log "$workDir/output"; then renamedInWork=; fi
  mv -f "$volume/dir/a1.log" "$volume/dir/b1.log"
  kill -CONT "$pid"
  runStatus=0
  WaitLogged "$pid" || runStatus=$?
}

expectedHash=$(cksum <"$workDir/a1.log")
for options in "" "-d"; do
  for workers in one several; do
    for attempt in 1 2 3; do
      MakeTree
      usageBefore=$(DiskUsage "$volume/dir")
      RunRenamingInWork "$workers" $options
      [ -n "$renamedInWork" ] && break
    done
    [ -n "$renamedInWork" ] || Fail "b1.log was always begun before a1.log was renamed over it"
    [ "$runStatus" -eq 0 ] || Fail "exit status $runStatus"
    WithoutFigure "$workDir/output" >"$workDir/lines-$workers"
    {
      echo "$volume/dir/a1.log compressed."
      for i in $(seq -w 1 30); do echo "$volume/dir/f$i.log compressed."; done
      echo
      echo "31 file(s) compressed, 0 file(s) decompressed, N bytes more free space."
    } | diff -u - "$workDir/lines-$workers" ||
      Fail "$workers worker(s), options '$options': the lines differ from one worker's"
    ExpectVolumeChange "$usageBefore" "$volume/dir"
    [ "$(cksum <"$volume/dir/b1.log")" = "$expectedHash" ] || Fail "the renamed file's contents changed"
    IsStoredCompressed "$volume/dir/b1.log" || Fail "the renamed file is not stored compressed"
    [ "$(CompressionProperty "$volume/dir/b1.log")" = compression=zstd ] ||
      Fail "the renamed file's property is $(CompressionProperty "$volume/dir/b1.log")"
    echo "renamed over a later name while in work, $workers worker(s), options '$options'"
  done
done
echo "passed"
