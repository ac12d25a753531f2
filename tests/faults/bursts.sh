#!/usr/bin/env bash
# Another process opens a large compressible file, appends to, truncates,
# overwrites or rewrites it, and closes it again, over and over, while zoplex
# runs over it, run after run, compressing and decompressing, each run under
# a storm of stops and continues. Whenever zoplex meets the file closed it
# may switch it, and the writer's next open must get in at once: the file
# must end with exactly what that process wrote. (How it ends up stored is
# the writer's doing as much as zoplex's: its own writes into compressed
# data leave the file stored part one way.)
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then runs=120 size=64; else runs=40 size=24; fi

MakeVolume 2G
mkdir "$volume/tree"
head -c $((size << 20)) < <(seq 1 100000000) >"$volume/tree/bursty.log"
head -c $((4 << 20)) < <(yes "a bystander that nobody writes to") >"$volume/tree/quiet.log"
mkdir "$workDir/shadow"
cp "$volume/tree/bursty.log" "$workDir/shadow/bursty.log"
sync
TakeSnapshot "$volume/tree" before

# RunUnderStops NAME ARG...: a recorded run, stopped and continued every few
# hundredths of a second until it ends.
RunUnderStops() {
  local name=$1 status=0 run stops=0
  shift
  StartLogged "$zoplex" "$@" >"$workDir/$name.out"
  run=$!
  while kill -STOP "$run" 2>/dev/null; do
    sleep 0.0$((RANDOM % 3 + 1))
    kill -CONT "$run" 2>/dev/null || break
    stops=$((stops + 1))
    sleep 0.0$((RANDOM % 4 + 2))
  done
  WaitLogged "$run" || status=$?
  echo "$status" >"$workDir/$name.status"
  totalStops=$((totalStops + stops))
}

StartMeddling write_in_bursts "$volume/tree/bursty.log" "$workDir/shadow/bursty.log"
switched=0
totalStops=0
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then arguments=("$volume/tree/*.log"); else arguments=("$volume/tree/*.log" -d -t1); fi
  RunUnderStops "run$run" "${arguments[@]}"
  ExpectFinished "run$run" "$volume/tree"
  switched=$((switched + $(grep -c 'bursty.log' "$workDir/run$run.out" || true)))
  kill -0 "$meddler" 2>/dev/null || Fail "the writing process stopped early"
done
StopMeddling write_in_bursts writing
changes=$meddlingTotal
Log "changes made while zoplex ran: $meddlingCounts; bursty.log switched $switched times; $totalStops stops"

sync
cmp "$volume/tree/bursty.log" "$workDir/shadow/bursty.log" || Fail "bursty.log differs from what was written to it"
busyBytes=$(stat -c %s "$volume/tree/bursty.log")
CheckFileSystem
cmp "$volume/tree/bursty.log" "$workDir/shadow/bursty.log" || Fail "bursty.log differs after a remount"
RecordRun second "$volume/tree/*.log" -d || true
ExpectFinished second "$volume/tree"
cmp "$volume/tree/bursty.log" "$workDir/shadow/bursty.log" || Fail "bursty.log differs after the second run"
cp "$workDir/before" "$workDir/expected"
sed -i '/^bursty\.log\t/d' "$workDir/expected"
TakeSnapshot "$volume/tree" after
sed -i '/^bursty\.log\t/d' "$workDir/after"
CompareSnapshots expected after
ReportResult "faults injected $changes (writes between opens and closes of their own during $runs runs under $totalStops stops, which switched the file $switched times), files verified $((verifiedFiles + 1)) ($((verifiedBytes + busyBytes)) bytes), lost $lost"
