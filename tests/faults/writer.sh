#!/usr/bin/env bash
# Another process holds a large compressible file open and appends to,
# truncates, overwrites and rewrites it while zoplex runs over it, run after
# run, compressing and decompressing. A file open for writing is passed over,
# so it is never reported, and it must end with exactly what that process
# wrote: it makes every change to a copy outside the volume as well, and the
# two are compared.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then runs=400 size=64; else runs=200 size=32; fi

MakeVolume 2G
mkdir "$volume/tree"
head -c $((size << 20)) < <(seq 1 100000000) >"$volume/tree/busy.log"
head -c $((4 << 20)) < <(yes "a bystander that nobody writes to") >"$volume/tree/quiet.log"
mkdir "$workDir/shadow"
cp "$volume/tree/busy.log" "$workDir/shadow/busy.log"
sync
TakeSnapshot "$volume/tree" before

StartMeddling keep_writing "$volume/tree/busy.log" "$workDir/shadow/busy.log"
# The runs begin once the writer holds the file open.
for ((tries = 0; tries < 1000; tries++)); do
  find -L "/proc/$meddler/fd" -samefile "$volume/tree/busy.log" 2>/dev/null | grep -q . && break
  sleep 0.01
done

switched=0
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then arguments=("$volume/tree/*.log"); else arguments=("$volume/tree/*.log" -d -t1); fi
  RecordRun "run$run" "${arguments[@]}" || true
  ExpectFinished "run$run" "$volume/tree"
  switched=$((switched + $(grep -c 'busy.log' "$workDir/run$run.out" || true)))
  kill -0 "$meddler" 2>/dev/null || Fail "the writing process stopped early"
done
StopMeddling keep_writing writing
changes=$meddlingTotal
((switched == 0)) || Fail "zoplex switched a file that another process had open for writing"
Log "changes made while zoplex ran: $meddlingCounts; busy.log switched $switched times"

sync
cmp "$volume/tree/busy.log" "$workDir/shadow/busy.log" || Fail "busy.log differs from what was written to it"
busyBytes=$(stat -c %s "$volume/tree/busy.log")
CheckFileSystem
cmp "$volume/tree/busy.log" "$workDir/shadow/busy.log" || Fail "busy.log differs from what was written to it after a remount"
RecordRun second "$volume/tree/*.log" -d || true
ExpectFinished second "$volume/tree"
cmp "$volume/tree/busy.log" "$workDir/shadow/busy.log" || Fail "busy.log differs after the second run"
# Everything but the written file is as before.
cp "$workDir/before" "$workDir/expected"
sed -i '/^busy\.log\t/d' "$workDir/expected"
TakeSnapshot "$volume/tree" after
sed -i '/^busy\.log\t/d' "$workDir/after"
CompareSnapshots expected after
ReportResult "faults injected $changes (writes to a file during $runs runs that switched it $switched times), files verified $((verifiedFiles + 1)) ($((verifiedBytes + busyBytes)) bytes), lost $lost"
