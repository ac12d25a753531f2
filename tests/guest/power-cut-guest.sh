#!/usr/bin/env bash
# Inside a guest of tests/guest/power-cuts: mounts the btrfs volume on the
# scratch disk and runs zoplex over each of its trees in turn, with a writer
# that appends to a file of its own and syncs it, and a reader that syncs
# the files zoplex works on (as any process may), until the power is cut.
#   power-cut-guest.sh ZOPLEX
# Writes "runs started" once the runs begin, and "synced N" each time the
# writer's file holds N bytes on disk.
set -uo pipefail
zoplex=$1
mount -o compress=zstd /dev/vda /mnt || exit 2

# Appends a line at a time and syncs; what a sync covered must survive.
(
  exec 3>>/mnt/writer.log
  while :; do
    printf 'line written at %s\n' "$(date +%s.%N)" >&3
    sync -d /mnt/writer.log
    echo "synced $(stat -c %s /mnt/writer.log)"
    sleep 0.05
  done
) &
# Syncs the files in work from a read-only descriptor, which writes what the
# swaps did so far to the log tree ahead of the transaction.
python3 -c '
import glob, os, random, time
files = glob.glob("/mnt/tree-*/*")
while True:
    name = random.choice(files)
    try:
        fd = os.open(name, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    except OSError:
        pass
    time.sleep(0.02)
' &

echo "runs started"
for tree in /mnt/tree-*; do
  options=
  case $tree in *-d) options=-d ;; esac
  "$zoplex" "$tree/*.*" -q $options >/dev/null 2>&1
done
echo "runs ended"
sleep 600
