#!/usr/bin/env bash
# Files in use: a file that another process has open for writing is passed
# over, and a process that opens a file for writing while zoplex switches it
# waits until the switch is over, then writes as usual.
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

# Waits until zoplex holds the lease on the file it works on.
AwaitLease() {
  local tries
  for ((tries = 0; tries < 500; tries++)); do
    grep -q ' LEASE ' /proc/locks && return 0
    sleep 0.01
  done
  Fail "zoplex took no lease on the file it works on"
}

# StartSwitching FILE: zoplex on FILE in the background, once it holds the
# file's lease; AwaitSwitch waits for it to end.
StartSwitching() {
  "$zoplex" "$volume/$1" >"$workDir/output" &
  worker=$!
  AwaitLease
}
AwaitSwitch() {
  runStatus=0
  wait "$worker" || runStatus=$?
}

# A writer that comes while zoplex works on a large file.
seq 1 40000000 >big.log
cp big.log "$workDir/expected"
echo "written while zoplex worked" >>"$workDir/expected"
sync
StartSwitching big.log
echo "written while zoplex worked" >>big.log
AwaitSwitch
ExpectRun 0 "$volume/big.log compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
cmp big.log "$workDir/expected" || Fail "big.log does not hold what was written to it"

# A writer that opens with O_NONBLOCK while zoplex works on the file is
# refused at once with EAGAIN, writes nothing, and may open it once the
# switch is over.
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
ExpectRun 0 "$volume/big2.log compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
cmp big2.log "$workDir/expected" || Fail "big2.log changed"
[ "$(OpenWithoutWaiting big2.log)" = opened ] || Fail "the file can't be opened after the switch"
echo "passed"
