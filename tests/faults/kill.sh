#!/usr/bin/env bash
# zoplex killed with SIGKILL at many points of runs over a large mixed tree:
# after every kill each file still holds what it held before, and in the end a
# full run finishes, the file system checks clean, and a second run finishes.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=12000 kills=60; else entries=3000 kills=20; fi

MakeVolume 2G
"$tools/make_mixed_tree.py" "$volume/tree" "$entries" 1
sync
TakeSnapshot "$volume/tree" before

# The runs alternate between compressing and decompressing everything again
# (-d with a threshold of 1 percent makes every compressed file a misfit), so
# that each run switches files from its start to its end.
arguments=("$volume/tree/*.*" -s)
RecordRun measure "${arguments[@]}" || true
ExpectFinished measure "$volume/tree"
Log "a whole run compressed $runCompressed files"

# A run that a kill came too late for leaves the tree whole in one state and
# counts as tried only; the runs go on until the kills have all landed.
landed=0
tried=0
while ((landed < kills)); do
  ((tried < kills * 3)) || Fail "only $landed of $tried kills landed during a run"
  tried=$((tried + 1))
  if ((tried % 2)); then arguments=("$volume/tree/*.*" -s -d -t1); else arguments=("$volume/tree/*.*" -s); fi
  StartLogged "$zoplex" "${arguments[@]}" >"$workDir/killed.out"
  pid=$!
  backgroundProcesses=("$pid")
  # The kill comes once the run has reported a number of files, varied from
  # run to run over the first half of a whole run's, so that it lands during
  # the run however fast the machine is.
  lines=$((1 + RANDOM % (runCompressed / 2 + 1)))
  while kill -0 "$pid" 2>/dev/null && (($(wc -l <"$workDir/killed.out") < lines)); do sleep 0.01; done
  if kill -KILL "$pid" 2>/dev/null; then
    status=0
    WaitQuietly "$pid" || status=$?
    [ "$status" -eq 137 ] && landed=$((landed + 1))
  else
    WaitQuietly "$pid" || true
  fi
  backgroundProcesses=()
  TakeSnapshot "$volume/tree" "after-kill"
  CompareSnapshots before after-kill
done

RecordRun full "$volume/tree/*.*" -s -d || true
ExpectFinished full "$volume/tree"
CheckFileSystem
ExpectSecondRunKeeps before "$volume/tree/*.*" -s -d
ReportResult "faults injected $landed (SIGKILL mid-run, of $tried tried), files verified $verifiedFiles ($verifiedBytes bytes, after every kill and at the end), lost $lost"
