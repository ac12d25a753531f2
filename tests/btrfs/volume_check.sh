#!/usr/bin/env bash
# The run goes on only where files can be measured and switched: on btrfs,
# with CAP_SYS_ADMIN, on a writable mount. Elsewhere the volume message ends
# it before any file is touched, and the check itself changes nothing.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" e2fsprogs
MakeVolume

refusal="The specified volume does not support file-level compression.
"
cd "$volume"
seq 1 200000 >text.txt
sync
# Others must be able to reach the files, or the check would fail for that.
chmod 755 "$workDir" "$volume"
hashesBefore=$(HashTree)

ExpectUntouched() {
  ! IsStoredCompressed text.txt || Fail "text.txt was compressed: $1"
  [ -z "$(CompressionProperty text.txt)" ] || Fail "text.txt was switched: $1"
  [ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed: $1"
}

# Not btrfs.
RunZoplex "/proc/*.*"
ExpectRun 1 "$refusal"
RunZoplex "/dev/shm/*.*"
ExpectRun 1 "$refusal"

# Not root, and root without CAP_SYS_ADMIN: the extent items can't be read.
RunCommand setpriv --reuid=nobody --regid=nogroup --clear-groups "$zoplex" "$volume/*.*"
ExpectRun 1 "$refusal"
ExpectUntouched "as nobody"
RunCommand setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin "$zoplex" "$volume/*.*"
ExpectRun 1 "$refusal"
ExpectUntouched "without CAP_SYS_ADMIN"

# Without CAP_LEASE no file of another owner could be held: root without
# it, and a service user granted CAP_SYS_ADMIN alone.
RunCommand setpriv --bounding-set=-lease --inh-caps=-lease "$zoplex" "$volume/*.*"
ExpectRun 1 "$refusal"
ExpectUntouched "without CAP_LEASE"
asService=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all,+sys_admin)
RunCommand "${asService[@]}" --ambient-caps=+sys_admin "$zoplex" "$volume/*.*"
ExpectRun 1 "$refusal"
ExpectUntouched "as a service with CAP_SYS_ADMIN alone"
# With CAP_LEASE and CAP_DAC_OVERRIDE too, such a service switches root's files.
RunCommand "${asService[@]},+lease,+dac_override" --ambient-caps=+sys_admin,+lease,+dac_override \
  "$zoplex" "$volume/*.*"
ExpectRun 0 "$volume/text.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(CompressionProperty text.txt)" = "compression=zstd" ] ||
  Fail "the service's compression does not last"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed by the service"
rm text.txt
seq 1 200000 >text.txt
sync

# The kernel probe on the directory's first file rewrites nothing: its
# extents stay where they are.
extentsBefore=$(filefrag -v text.txt)
RunZoplex "$volume/nothing-matches*"
ExpectRun 0 "$nothingDone"
ExpectUntouched "by the volume check"
[ "$(filefrag -v text.txt)" = "$extentsBefore" ] || Fail "the volume check moved text.txt's extents"

# A directory that does not exist (a typo, one not made yet, a file named as
# a directory, a wildcard in the directory part) is on the volume that holds
# what exists of its path: the walk finds nothing there.
for missing in "no-such-dir/*.*" "not/made/yet/*.txt" "text.txt/*.*" "te*/*.*"; do
  RunZoplex "$volume/$missing" -s
  ExpectRun 0 "$nothingDone"
done
ExpectUntouched "by a missing directory"
# Not on btrfs, the nearest directory decides the same way.
RunZoplex "/dev/shm/no-such-dir/*.*"
ExpectRun 1 "$refusal"

# A read-only snapshot can't be switched, though its volume is writable.
# So can't a directory inside it, nor one that does not exist there.
mkdir -p inside/deeper
seq 1 100000 >inside/deeper/text.txt
sync
btrfs -q subvolume snapshot -r "$volume" "$volume/snapshot"
for directory in snapshot snapshot/inside snapshot/inside/deeper snapshot/inside/not-made; do
  RunZoplex "$volume/$directory/*.*" -s
  ExpectRun 1 "$refusal"
done
btrfs -q subvolume delete "$volume/snapshot"
rm -r inside

# A read-only mount can't be switched.
mount -o remount,ro "$volume"
RunZoplex "$volume/*.*"
ExpectRun 1 "$refusal"
mount -o remount,rw "$volume"
ExpectUntouched "on a read-only mount"
echo "passed"
