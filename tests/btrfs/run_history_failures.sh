# Every failure of the run history leaves the run as it is
# without run history, told in one line on standard error: a database that is
# damaged (set aside and started afresh), from a newer version, locked by
# another run, not a file, on a read-only or full file system. Runs killed
# with SIGKILL leave a database that is whole, and two runs at once both end
# right.
#   usage: run_history_failures.sh ZOPLEX_BINARY RUN_HISTORY_DIRECTORY
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/run_history_common.sh" "$2"
"$projectDir/scripts/need" python3
MakeVolume

MakeFreshTreeData
runHistory=$workDir/run-history
database=$runHistory/memory.db

# SQL on the database; prints what the statements give.
Query() {
  python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for row in db.execute(sys.argv[2]): print(*row)' "$database" "$1"
}

RememberedFiles() { Query 'SELECT count(*) FROM tried'; }

ExpectWhole() {
  [ "$(Query 'PRAGMA integrity_check')" = ok ] || Fail "$1: the database is not whole"
}

# A run over a fresh tree, whose output must be as without run history, with one
# notice that names the given words.
ExpectNotice() {
  local what=$1 words=$2
  MakeFreshTree
  RunRemembering "$runHistory" "$tree/*.*"
  ExpectRun 0 "$freshTreeRun"
  [ "$(grep -c . "$workDir/errors")" -eq 1 ] || Fail "$what: not one notice: $(cat "$workDir/errors")"
  grep -q "$words" "$workDir/errors" || Fail "$what: the notice says: $(cat "$workDir/errors")"
  echo "ok: $what: $(cat "$workDir/errors")"
}

# A run over a fresh tree that has its run history and says nothing.
ExpectQuietRun() {
  MakeFreshTree
  RunRemembering "$runHistory" "$tree/*.*"
  ExpectRun 0 "$freshTreeRun"
  ExpectNoNotice
}

# Made on first use, for its owner alone.
rm -rf "$runHistory"
mkdir "$runHistory"
ExpectQuietRun
[ "$(stat -c %a "$database")" = 600 ] || Fail "the database has mode $(stat -c %a "$database")"
[ "$(RememberedFiles)" = 1 ] || Fail "the file that did not pay was not remembered"
echo "ok: made on first use, mode 600, one file remembered"

# Damaged: set aside, and a new database started.
head -c 16384 /dev/urandom >"$database"
cp "$database" "$workDir/damaged"
ExpectNotice "a damaged database" "set aside"
cmp -s "$workDir/damaged" "$database.corrupt" || Fail "the damaged database was not set aside"
ExpectWhole "after a damaged one"
ExpectQuietRun
[ "$(RememberedFiles)" -ge 1 ] || Fail "the new database remembers nothing"
rm -f "$database".corrupt*

# Damaged inside, where only a lookup finds it: the table's pages.
python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096)
    f.write(b"\xff" * 4096)' "$database"
ExpectNotice "a database damaged inside" "set aside"
[ -e "$database.corrupt" ] || Fail "the database damaged inside was not set aside"
rm -f "$database".corrupt*
ExpectQuietRun

# From a newer version of the program: left as it is.
Query 'PRAGMA user_version = 99' >/dev/null
ExpectNotice "a database of a newer version" "newer version"
[ "$(Query 'PRAGMA user_version')" = 99 ] || Fail "the newer database was changed"
rm -f "$database"*

# Locked by another writer for longer than a run waits.
ExpectQuietRun
python3 -c 'import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
db.execute("DELETE FROM tried")
print("locked", flush=True)
time.sleep(8)
db.execute("ROLLBACK")' "$database" >"$workDir/locker" &
locker=$!
until [ -s "$workDir/locker" ]; do sleep 0.1; done
# The file that did not pay is tried again, and its row waits to be written.
MakeFreshTree
cp "$data/random" "$tree/other.bin"
RunRemembering "$runHistory" "$tree/*.*"
ExpectRun 0 "$freshTreeRun"
grep -q "database is locked" "$workDir/errors" || Fail "no notice of the lock: $(cat "$workDir/errors")"
[ "$(grep -c . "$workDir/errors")" -eq 1 ] || Fail "not one notice: $(cat "$workDir/errors")"
echo "ok: locked by another run: $(cat "$workDir/errors")"
wait "$locker"
ExpectWhole "after a lock"

# Not a file.
rm -f "$database"*
mkdir "$database"
ExpectNotice "a directory in the database's place" "can't"
rmdir "$database"

# On a read-only file system, with and without a database there.
ExpectQuietRun
runHistoryMount='mount --bind "$1" "$2" && mount -o remount,bind,ro "$2"'
ExpectNotice "a read-only database" "read"
rm -f "$database"*
ExpectNotice "no database on a read-only file system" "Read-only file system"

# On a full file system.
runHistoryMount='mount -t tmpfs -o size=64k,mode=0700 tmpfs "$2" && head -c 1m /dev/zero >"$2/filler" 2>/dev/null; true'
ExpectNotice "a full file system" "can't"
runHistoryMount='mount --bind "$1" "$2"'

# Killed with SIGKILL while it writes: a tree of many files that do not
# pay, so that batches of them are written during the run.
rm -rf "$runHistory"
big=$volume/big
mkdir "$big"
for i in $(seq 1 600); do head -c 16384 /dev/urandom >"$big/f$i"; done
for kill in 1 2 3 4 5; do
  runName=-killed StartRemembering "$runHistory" "$big/*.*" -q
  run=$!
  sleep "0.$((kill * 2))"
  kill -KILL "$run" 2>/dev/null || true
  WaitLogged "$run" || true
  ExpectWhole "after a SIGKILL"
done
runName=-last RunRemembering "$runHistory" "$big/*.*" -q
ExpectNoNotice
ExpectWhole "after the runs killed"
echo "ok: 5 runs killed, the database whole, $(RememberedFiles) files remembered"

# Two runs at once over one tree and one run history: both end normally, and
# neither leaves the run history holding a file that pays as one that does not:
# a third run compresses every file that the two left uncompressed and
# does pay, and no other.
rm -rf "$runHistory"
MakeFreshTree
for i in $(seq 1 100); do cp "$data/random" "$tree/r$i.bin"; cp "$data/text" "$tree/t$i.txt"; done
runName=-one StartRemembering "$runHistory" "$tree/*.*" -q
one=$!
runName=-two StartRemembering "$runHistory" "$tree/*.*" -q
two=$!
WaitLogged "$one" || Fail "the first of two runs at once ended with $?"
WaitLogged "$two" || Fail "the second of two runs at once ended with $?"
# The run history says nothing; a file that the other run held is counted as in
# use, and nothing else.
for run in one two; do
  [ ! -s "$workDir/errors-$run" ] || grep -qx 'zoplex: [0-9]* file(s) could not be switched: [0-9]* in use\.' "$workDir/errors-$run" ||
    Fail "notice of a run at once: $(cat "$workDir/errors-$run")"
done
ExpectWhole "after two runs at once"
left=
for file in "$tree"/*.txt; do
  IsStoredCompressed "$file" || left+="$file compressed."$'\n'
done
RunRemembering "$runHistory" "$tree/*.*"
ExpectNoNotice
diff -u <(printf '%s' "$left" | sort) <(grep -v 'file(s)' "$workDir/output" | grep . | sort) ||
  Fail "after two runs at once, a run with run history left files that pay uncompressed"
echo "ok: two runs at once ($(printf '%s' "$left" | grep -c .) files that pay left for a third run), $(RememberedFiles) files remembered"
