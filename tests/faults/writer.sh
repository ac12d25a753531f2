#!/usr/bin/env bash
# Another process holds a large compressible file open and appends to,
# truncates, overwrites and rewrites it while zoplex runs over it, run after
# run, compressing and decompressing. A file open for writing is passed over,
# so it is never reported, and it must end with exactly what that process
# wrote: it makes every change to a copy outside the volume as well, and the
# two are compared.
source "$(dirname "$0")/lib.sh"

if [ "$SCALE" = large ]; then runs=400 size=64; else runs=200 size=32; fi

image_create 2G
mkdir "$mnt/tree"
head -c $((size << 20)) < <(seq 1 100000000) >"$mnt/tree/busy.log"
head -c $((4 << 20)) < <(yes "a bystander that nobody writes to") >"$mnt/tree/quiet.log"
mkdir "$work/shadow"
cp "$mnt/tree/busy.log" "$work/shadow/busy.log"
sync
snapshot "$mnt/tree" before

stop=$work/stop-writing
"${tree_tool[@]}" writer "$mnt/tree/busy.log" "$work/shadow/busy.log" "$stop" >"$work/writer.counts" &
writer=$!
background_pids=("$writer")
# The runs begin once the writer holds the file open.
for ((tries = 0; tries < 1000; tries++)); do
  find -L "/proc/$writer/fd" -samefile "$mnt/tree/busy.log" 2>/dev/null | grep -q . && break
  sleep 0.01
done

switched=0
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then arguments=("$mnt/tree/*.log"); else arguments=("$mnt/tree/*.log" -d -t1); fi
  run_zoplex "run$run" "${arguments[@]}" || true
  expect_finished "run$run" "$mnt/tree"
  switched=$((switched + $(grep -c 'busy.log' "$work/run$run.out" || true)))
  kill -0 "$writer" 2>/dev/null || fail "the writing process stopped early"
done
stop_helper "$writer" "$stop" "$work/writer.counts" writing
changes=$helper_total
((switched == 0)) || fail "zoplex switched a file that another process had open for writing"
log "changes made while zoplex ran: $helper_counts; busy.log switched $switched times"

sync
cmp "$mnt/tree/busy.log" "$work/shadow/busy.log" || fail "busy.log differs from what was written to it"
busy_bytes=$(stat -c %s "$mnt/tree/busy.log")
fs_check
cmp "$mnt/tree/busy.log" "$work/shadow/busy.log" || fail "busy.log differs from what was written to it after a remount"
run_zoplex second "$mnt/tree/*.log" -d || true
expect_finished second "$mnt/tree"
cmp "$mnt/tree/busy.log" "$work/shadow/busy.log" || fail "busy.log differs after the second run"
# Everything but the written file is as before.
cp "$work/before" "$work/expected"
sed -i '/^busy\.log\t/d' "$work/expected"
snapshot "$mnt/tree" after
sed -i '/^busy\.log\t/d' "$work/after"
compare_snapshots expected after
result "faults injected $changes (writes to a file during $runs runs that switched it $switched times), files verified $((verified_files + 1)) ($((verified_bytes + busy_bytes)) bytes), lost $lost"
