#!/usr/bin/env bash
# zoplex killed with SIGKILL at many points of runs over a large mixed tree:
# after every kill each file still holds what it held before, and in the end a
# full run finishes, the file system checks clean, and a second run finishes.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then entries=12000 kills=60; else entries=3000 kills=20; fi

image_create 2G
"${tree_tool[@]}" make "$mnt/tree" "$entries" 1
sync
snapshot "$mnt/tree" before

# The runs alternate between compressing and decompressing everything again
# (-d with a threshold of 1 percent makes every compressed file a misfit), so
# that each run switches files from its start to its end.
arguments=("$mnt/tree/*.*" -s)
run_zoplex measure "${arguments[@]}" || true
expect_finished measure "$mnt/tree"
log "a whole run compressed $run_compressed files"

# A run that a kill came too late for leaves the tree whole in one state and
# counts as tried only; the runs go on until the kills have all landed.
landed=0
tried=0
while ((landed < kills)); do
  ((tried < kills * 3)) || fail "only $landed of $tried kills landed during a run"
  tried=$((tried + 1))
  if ((tried % 2)); then arguments=("$mnt/tree/*.*" -s -d -t1); else arguments=("$mnt/tree/*.*" -s); fi
  "$ZOPLEX" "${arguments[@]}" >"$work/killed.out" &
  pid=$!
  background_pids=("$pid")
  # The kill comes once the run has reported a number of files, varied from
  # run to run over the first half of a whole run's, so that it lands during
  # the run however fast the machine is.
  lines=$((1 + RANDOM % (run_compressed / 2 + 1)))
  while kill -0 "$pid" 2>/dev/null && (($(wc -l <"$work/killed.out") < lines)); do sleep 0.01; done
  if kill -KILL "$pid" 2>/dev/null; then
    status=0
    wait_quiet "$pid" || status=$?
    [ "$status" -eq 137 ] && landed=$((landed + 1))
  else
    wait_quiet "$pid" || true
  fi
  background_pids=()
  snapshot "$mnt/tree" "after-kill"
  compare_snapshots before after-kill
done

run_zoplex full "$mnt/tree/*.*" -s -d || true
expect_finished full "$mnt/tree"
fs_check
run_zoplex second "$mnt/tree/*.*" -s -d || true
expect_finished second "$mnt/tree"
snapshot "$mnt/tree" after
compare_snapshots before after
result "faults injected $landed (SIGKILL mid-run, of $tried tried), files verified $verified_files ($verified_bytes bytes, after every kill and at the end), lost $lost"
