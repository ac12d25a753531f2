#!/usr/bin/env bash
# The work subvolume where a run makes its copies: in the walk's top for the
# top's mount and in the first directory of any other mount; beside each file
# where quotas are on or the subvolume can't be made there; gone after a run
# and after a run stopped by SIGINT or SIGTERM; the leftover of a killed run
# removed by the next run that lists it, and a live run's one kept; never
# listed by a walk.
source "$(dirname "$0")/common.sh"
StartTest "$1"
"$projectDir/scripts/need" strace util-linux e2fsprogs
MakeVolume 3G
cd "$volume"

# The work subvolumes on the volume, by their paths below its top.
WorkVolumes() {
  btrfs subvolume list "$volume" | awk '$NF ~ /(^|\/)\.zoplex-copies\./ { print $NF }' | LC_ALL=C sort
}

# TracedRun COMMAND...: the command under strace, which names each
# descriptor's path; its output in $workDir/output.
TracedRun() {
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    Logged strace -f -y -qq -e trace=openat,ioctl,getdents64 -o "$workDir/calls" "$@" \
    >"$workDir/output" || Fail "the traced run failed: $*"
}

# The directories that the traced run made its unnamed copies in, below the
# volume's top, a work subvolume written WORK, sorted and on one line.
CopyPlaces() {
  sed -nE 's/.*openat\([0-9]+<([^>]*)>, ".", [^)]*O_TMPFILE.*/\1/p' "$workDir/calls" |
    sed -E "s#^$volume/##; s#(^|/)\.zoplex-copies\.[^/]*\$#\1WORK#" | LC_ALL=C sort -u | paste -sd' '
}

# The names of the files that the last run compressed, sorted and on one line.
Compressed() {
  sed -nE 's#^'"$volume"'/(.*) compressed\.$#\1#p' "$workDir/output" | LC_ALL=C sort | paste -sd' '
}

# MakeTree DIRECTORY: two files that compress, one in a directory and one in
# a nested subvolume, and one that does not (its copy is made and dropped).
MakeTree() {
  mkdir "$1" "$1/sub"
  btrfs subvolume create "$1/nested" >/dev/null
  seq 1 400000 >"$1/sub/a.txt"
  seq 1 500000 >"$1/nested/b.txt"
  head -c 3000000 /dev/urandom >"$1/sub/noise.bin"
}

# ExpectCase NAME PLACES COMPRESSED: where the last traced run made its
# copies, what it compressed, and that it left no work subvolume.
ExpectCase() {
  [ "$(CopyPlaces)" = "$2" ] || Fail "$1: copies made in '$(CopyPlaces)', expected '$2'"
  [ "$(Compressed)" = "$3" ] || Fail "$1: compressed '$(Compressed)', expected '$3'"
  [ -z "$(WorkVolumes)" ] || Fail "$1: work subvolumes left: $(WorkVolumes)"
  [ -z "$(find "$volume" -name '.zoplex-copies.*')" ] || Fail "$1: a work subvolume's name is left"
}

# The cases where copies go and stay beside the file, each on a tree of its
# own: what the run compresses is the same either way.
MakeTree plain
hashes=$(HashTree plain)
TracedRun "$zoplex" "$volume/plain/*.*" -s
ExpectCase "plain" "plain/WORK" "plain/nested/b.txt plain/sub/a.txt"
[ "$(HashTree plain)" = "$hashes" ] || Fail "file contents changed"

# Another mount below the top (a bind mount): it has a subvolume of its own,
# in the first of its directories that the walk meets.
MakeTree mounts
mkdir elsewhere mounts/in
seq 1 600000 >elsewhere/c.txt
mount --bind elsewhere mounts/in
AtExit "umount '$volume/mounts/in' 2>/dev/null"
TracedRun "$zoplex" "$volume/mounts/*.*" -s
ExpectCase "another mount" "mounts/WORK mounts/in/WORK" \
  "mounts/in/c.txt mounts/nested/b.txt mounts/sub/a.txt"
umount mounts/in

# A top directory that no subvolume can be made in (immutable): beside.
MakeTree immutable
chattr +i immutable
AtExit "chattr -i '$volume/immutable'"
TracedRun "$zoplex" "$volume/immutable/*.*" -s
ExpectCase "immutable top" "immutable/nested immutable/sub" "immutable/nested/b.txt immutable/sub/a.txt"
chattr -i immutable

# Run by a user of its own, with the capabilities zoplex needs for the
# searches and the leases and none to pass over permissions: in a top of
# another owner's the copies stay beside the user's files; in the user's
# own top the run makes its subvolume and removes it as well.
chmod 755 "$workDir"
asNobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=+sys_admin,+lease
  --ambient-caps=+sys_admin,+lease)
MakeTree othertop
chown -R nobody:nogroup othertop/nested othertop/sub
TracedRun "${asNobody[@]}" "$zoplex" "$volume/othertop/*.*" -s
ExpectCase "another owner's top" "othertop/nested othertop/sub" \
  "othertop/nested/b.txt othertop/sub/a.txt"
MakeTree owntop
chown -R nobody:nogroup owntop
TracedRun "${asNobody[@]}" "$zoplex" "$volume/owntop/*.*" -s
ExpectCase "the user's own top" "owntop/WORK" "owntop/nested/b.txt owntop/sub/a.txt"

# Quotas on, qgroups or simple quotas: beside, and no subvolume made.
for quotas in qgroups simple; do
  MakeTree "$quotas"
  if [ "$quotas" = simple ]; then
    # BTRFS_IOC_QUOTA_CTL with BTRFS_QUOTA_CTL_ENABLE_SIMPLE_QUOTA, which
    # btrfs-progs before 6.7 does not ask for.
    Logged python3 -c 'import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.ioctl(fd, 0xC0109428, struct.pack("QQ", 4, 0))' "$volume" || Fail "simple quotas can't be enabled"
  else
    Logged btrfs quota enable "$volume" || Fail "quotas can't be enabled"
  fi
  btrfs quota rescan -w "$volume" >/dev/null 2>&1 || true
  TracedRun "$zoplex" "$volume/$quotas/*.*" -s
  ExpectCase "$quotas" "$quotas/nested $quotas/sub" "$quotas/nested/b.txt $quotas/sub/a.txt"
  ! grep -q BTRFS_IOC_SUBVOL_CREATE "$workDir/calls" || Fail "$quotas: a subvolume was made"
  Logged btrfs quota disable "$volume" || Fail "quotas can't be disabled"
done

# Runs that are stopped: a tree that one worker takes a while over.
mkdir long
for i in $(seq 1 24); do seq 1 $((2500000 + i)) >"long/text$i.txt"; done
sync
hashes=$(HashTree long)

# StartRun PATTERN: zoplex on one processor in the background, once it has
# made its work subvolume; $run is its process, $runVolume the subvolume.
StartRun() {
  local before tries
  before=$(WorkVolumes)
  # A background job starts with SIGINT ignored; zoplex gets its default.
  StartLogged python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' taskset -c 0 "$zoplex" "$volume/$1" >"$workDir/output-stopped"
  run=$!
  backgroundProcesses+=("$run")
  for ((tries = 0; tries < 3000; tries++)); do
    runVolume=$(comm -13 <(echo "$before") <(WorkVolumes) | head -1)
    [ -n "$runVolume" ] && return 0
    kill -0 "$run" 2>/dev/null || Fail "zoplex on $1 ended before it made its work subvolume"
    sleep 0.01
  done
  Fail "zoplex on $1 made no work subvolume"
}

# Stopped by SIGINT and SIGTERM: the run is held (SIGSTOP) so that the
# signal comes while it works, and ends through its stop, its subvolume removed.
for signal in INT TERM; do
  StartRun "long/*.*"
  kill -STOP "$run"
  kill -"$signal" "$run"
  kill -CONT "$run"
  runStatus=0
  WaitLogged "$run" || runStatus=$?
  [ "$runStatus" -eq $((128 + $(kill -l "$signal"))) ] || Fail "SIG$signal: exit status $runStatus"
  [ -z "$(WorkVolumes)" ] || Fail "SIG$signal: work subvolume left: $(WorkVolumes)"
done
[ "$(HashTree long)" = "$hashes" ] || Fail "file contents changed"

# A run killed leaves its subvolume; the next run that lists it removes it,
# while the one of a live run (held with SIGSTOP) stays, and that run
# removes its own as it ends. The next run walks with -s and never lists
# a work subvolume.
StartRun "long/*.*"
kill -KILL "$run"
WaitLogged "$run" || true
killedVolume=$runVolume
[ "$(WorkVolumes)" = "$killedVolume" ] || Fail "the killed run left '$(WorkVolumes)'"
StartRun "long/*.*"
kill -STOP "$run"
liveVolume=$runVolume
seq 1 300000 >long/next.log
TracedRun "$zoplex" "$volume/long/*.log" -s
[ "$(Compressed)" = "long/next.log" ] || Fail "the next run compressed '$(Compressed)'"
[ "$(WorkVolumes)" = "$liveVolume" ] ||
  Fail "after the next run: '$(WorkVolumes)', expected the live run's $liveVolume alone"
! grep -E '^[0-9]+ +getdents64\([0-9]+<[^>]*zoplex-copies' "$workDir/calls" ||
  Fail "the walk listed a work subvolume"
kill -INT "$run"
kill -CONT "$run"
WaitLogged "$run" || true
[ -z "$(WorkVolumes)" ] || Fail "the live run left $(WorkVolumes)"
echo "passed"
