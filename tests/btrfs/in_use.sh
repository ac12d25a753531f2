#!/usr/bin/env bash
# Files in use: a file that another process has open for writing is passed
# over, and a process that opens a file for writing while zoplex switches it
# gets in at once: the switch stops, and the file stays as it was, the
# writer's data added.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume
cd "$volume"

seq 1 300000 >appended.log
seq 1 300000 >held.db
RunZoplex "$volume/held.db"
IsStoredCompressed held.db || Fail "held.db was not compressed"
sync
hashes=$(HashTree)

# This shell holds both open for writing while zoplex runs.
exec 3>>appended.log 4>>held.db
RunZoplex "$volume/appended.log"
ExpectRun 0 "$nothingDone"
RunZoplex "$volume/held.db" -d -t1
ExpectRun 0 "$nothingDone"
exec 3>&- 4>&-
! IsStoredCompressed appended.log || Fail "a file open for writing was compressed"
IsStoredCompressed held.db || Fail "a file open for writing was decompressed"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"

# Waits until zoplex holds the lease on the file it works on (other tests
# may hold leases of their own meanwhile).
AwaitLease() {
  local tries
  for ((tries = 0; tries < 500; tries++)); do
    # The lease is noted under the thread that took it.
    awk -v tasks=" $(ls /proc/"$worker"/task 2>/dev/null | tr '\n' ' ')" \
      '$2 == "LEASE" && index(tasks, " " $5 " ") { found = 1 } END { exit !found }' /proc/locks &&
      return 0
    sleep 0.01
  done
  cat "$workDir/output"; Fail "zoplex took no lease on the file it works on"
}

# StartSwitching FILE: zoplex on FILE in the background, once it holds the
# file's lease; AwaitSwitch waits for it to end.
StartSwitching() {
  StartLogged "$zoplex" "$volume/$1" >"$workDir/output"
  worker=$!
  AwaitLease
}
AwaitSwitch() {
  runStatus=0
  WaitLogged "$worker" || runStatus=$?
}

# The extents of a file: where each begins, in the file and on the disk (an
# append may lengthen the last).
ExtentMap() { filefrag -v -b4096 "$1" | awk '$1 ~ /^[0-9]+:$/ { print $2, $4 }'; }

# A writer that comes while zoplex works on a large file: it opens the file
# within a second or two, not after the kernel's lease-break time, and the
# switch is given up.
OpenAndAppend() {
  python3 -c 'import os, sys, time
start = time.monotonic()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
waited = time.monotonic() - start
os.write(fd, b"written while zoplex worked\n")
os.close(fd)
print("%.3f" % waited)' "$1"
}
seq 1 40000000 >big.log
cp big.log "$workDir/expected"
echo "written while zoplex worked" >>"$workDir/expected"
sync
ExtentMap big.log >"$workDir/extents-before"
StartSwitching big.log
waited=$(OpenAndAppend big.log)
AwaitSwitch
ExpectRun 0 "$nothingDone"
awk -v waited="$waited" 'BEGIN { exit !(waited < 3) }' || Fail "the writer waited $waited s"
cmp big.log "$workDir/expected" || Fail "big.log does not hold what was written to it"
sync
ExtentMap big.log | head -n "$(wc -l <"$workDir/extents-before")" | diff "$workDir/extents-before" - ||
  Fail "big.log's extents of before moved"
! IsStoredCompressed big.log || Fail "big.log was compressed"
echo "a writer that came while zoplex worked waited $waited s; the file kept its extents"
rm big.log  # room for the next one
sync

# A writer that opens with O_NONBLOCK while zoplex works on the file is
# refused at once with EAGAIN, writes nothing, and may open it as soon as
# zoplex gave the switch up.
OpenWithoutWaiting() {
  python3 -c 'import os, sys
try:
    os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK))
    print("opened")
except BlockingIOError:
    print("EAGAIN")' "$1"
}
seq 1 40000000 >big2.log
sync
cp big2.log "$workDir/expected"
StartSwitching big2.log
[ "$(OpenWithoutWaiting big2.log)" = EAGAIN ] || Fail "a writer without waiting opened the file"
AwaitSwitch
ExpectRun 0 "$nothingDone"
cmp big2.log "$workDir/expected" || Fail "big2.log changed"
[ "$(OpenWithoutWaiting big2.log)" = opened ] || Fail "the file can't be opened after the switch"
! IsStoredCompressed big2.log || Fail "big2.log was compressed"

# Files that another process only reads, mapped as a library in use is:
# one up to 64 MiB is compressed all the same, by deduplication, and reads
# the same to that process; a larger one is passed over as in use.
seq 1 3000000 >library.so
seq 1 12000000 >large.so
sync
cp library.so "$workDir/library-expected"
hashes=$(HashTree)
python3 -c 'import mmap, os, sys, time
maps = []
for name in sys.argv[1:]:
    fd = os.open(name, os.O_RDONLY)
    maps.append(mmap.mmap(fd, 0, prot=mmap.PROT_READ))
open(sys.argv[1] + ".ready", "w").close()
while not os.path.exists(sys.argv[1] + ".done"):
    time.sleep(0.01)
with open(sys.argv[1] + ".read", "wb") as out:
    out.write(maps[0][:])' library.so large.so &
reader=$!
backgroundProcesses+=("$reader")
for ((tries = 0; tries < 500; tries++)); do
  [ -e library.so.ready ] && break
  sleep 0.01
done
[ -e library.so.ready ] || Fail "the reader did not map the files"
RunZoplex "$volume/library.so"
# On a busy machine (the whole suite at once) the kernel refuses the
# deduplication now and then, and the file is passed over as in use: then
# it must be as it was.
if grep -qx '0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.' "$workDir/output"; then
  ExpectRun 0 "$nothingDone"
  libraryDeduplicated=
else
  ExpectRun 0 "$volume/library.so compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
  libraryDeduplicated=1
fi
runStatus=0
Logged "$zoplex" "$volume/large.so" >"$workDir/output" 2>"$workDir/errors" || runStatus=$?
ExpectRun 0 "$nothingDone"
[ "$(cat "$workDir/errors")" = "zoplex: 1 file(s) could not be switched: 1 in use." ] ||
  Fail "standard error: $(cat "$workDir/errors")"
touch library.so.done
wait "$reader" || Fail "the reader failed"
cmp library.so.read "$workDir/library-expected" || Fail "the reader read other data"
rm library.so.ready library.so.done library.so.read
if [ -n "$libraryDeduplicated" ]; then
  IsWhollyCompressed library.so || Fail "library.so is not stored wholly compressed"
else
  ! IsStoredCompressed library.so || Fail "library.so, passed over, is stored compressed"
fi
! IsStoredCompressed large.so || Fail "large.so was compressed"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"
echo "a library in use: ${libraryDeduplicated:+compressed by deduplication}${libraryDeduplicated:-passed over, as it was}; a larger one passed over"

# Left alone, the same file is compressed and stays as it reads.
RunZoplex "$volume/big2.log"
ExpectRun 0 "$volume/big2.log compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
cmp big2.log "$workDir/expected" || Fail "big2.log changed"
echo "passed"
