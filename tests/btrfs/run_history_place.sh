# The run history is used only in a place that no other user can
# have changed: a link in the place of one of its files or of its directory,
# a directory of another user's, or one that others may write, at the
# run history's directory or above it, leaves the run as it is without run history, told in one
# line on standard error, and nothing is made or changed where a link
# leads. A directory that is root's and sticky above the run history's, as /tmp
# is, does not stop it.
#   usage: run_history_place.sh ZOPLEX_BINARY RUN_HISTORY_DIRECTORY
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/run_history_common.sh" "$2"
# Without access times, only a trial of a file moves the volume's generation.
BTRFS_IMAGE_MOUNT_OPTIONS=noatime MakeVolume

# A run over a fresh tree prints $freshTreeRun; over it once more, with
# run history or without, nothing is done ($nothingDone): the text is stored
# compressed by then, and the random file is tried again or spared.
MakeFreshTreeData

# The directory that stands for the one above the run history's place in each
# run's namespace, and the run history's directory in it. The program lies beside
# its run history's place in the build tree, so it is put in under its name.
parent=$workDir/parent
runHistory=$parent/$(basename "$runHistoryPlace")
runHistoryMount='mount --bind "$1" "$(dirname "$2")"'
# Where the links planted lead: $target, in a directory of its own.
outside=$workDir/outside
target=$outside/target

# The volume's generation, which a run moves when it tries a file (the
# random one here) and keeps when it has nothing to try.
VolumeGeneration() {
  btrfs filesystem sync "$volume" >/dev/null
  btrfs subvolume show "$volume" | awk '$1 == "Generation:" { print $2 }'
}

# How the tree is left is how a run leaves it, with run history or without.
ExpectTreeStored() {
  IsStoredCompressed "$tree/text.txt" || Fail "$1: the text is not stored compressed"
  ! IsStoredCompressed "$tree/random.bin" || Fail "$1: the random file is stored compressed"
}

# Every entry below a directory, its kind, mode, owner and, for a file, its
# content: what a run must leave as it is.
StateOf() {
  (cd "$1" && find . -printf '%p %y %m %u %l\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# A run history made by a run, which then knows the random file as one that does
# not pay, and an empty directory for the links to lead to.
StartRow() {
  rm -rf "$parent" "$outside"
  mkdir -m 0755 "$parent" "$outside"
  cp "$zoplex" "$parent/"
  MakeFreshTree
  RunRemembering "$parent" "$tree/*.*"
  ExpectRun 0 "$freshTreeRun"
  ExpectNoNotice
  [ -s "$runHistory/memory.db" ] || Fail "the first run made no run history"
  [ "$(stat -c %a "$runHistory")" = 700 ] || Fail "the run history's directory has mode $(stat -c %a "$runHistory")"
}

# A database that SQLite can't read, kept as $workDir/damaged.
Damage() {
  head -c 16384 /dev/urandom >"$runHistory/memory.db"
  cp "$runHistory/memory.db" "$workDir/damaged"
}

# The run after what the row planted: it prints what a run without run history
# prints, with one notice that holds the words given, tries the random file
# again, and leaves the watched directory as it was.
ExpectRefused() {
  local what=$1 words=$2 watched=$3 before generation
  before=$(StateOf "$watched")
  generation=$(VolumeGeneration)
  RunRemembering "$parent" "$tree/*.*"
  ExpectRun 0 "$nothingDone"
  [ "$(grep -c . "$workDir/errors")" -eq 1 ] || Fail "$what: not one notice: $(cat "$workDir/errors")"
  grep -qF -- "$words" "$workDir/errors" || Fail "$what: the notice says: $(cat "$workDir/errors")"
  [ "$(VolumeGeneration)" -gt "$generation" ] || Fail "$what: the random file was spared: the run history was used"
  ExpectTreeStored "$what"
  diff -u <(printf '%s\n' "$before") <(StateOf "$watched") || Fail "$what: $watched changed"
  echo "ok: $what: $(cat "$workDir/errors")"
}

# The run after what the row did: it has its run history, spares the random
# file and says nothing.
ExpectRemembered() {
  local what=$1 generation
  generation=$(VolumeGeneration)
  RunRemembering "$parent" "$tree/*.*"
  ExpectRun 0 "$nothingDone"
  ExpectNoNotice
  [ "$(VolumeGeneration)" -eq "$generation" ] || Fail "$what: the random file was tried: the run history was not used"
  ExpectTreeStored "$what"
  echo "ok: $what: remembered"
}

database=$runHistoryPlace/memory.db
refused="the run history can't be used"

# A link in the place of a file of the run history, to a path that does not
# exist and to a copy of the database: the name, and what the notice says.
# A damaged database is renamed onto a link in the place of the one set
# aside, which replaces the link.
while IFS='|' read -r name words; do
  for leadsTo in nowhere database; do
    StartRow
    [ "$leadsTo" = nowhere ] || cp "$runHistory/memory.db" "$target"
    ln -sfn "$target" "$runHistory/$name"
    [[ $name != *.corrupt* ]] || Damage
    ExpectRefused "$name, a link to $leadsTo" "$words" "$outside"
    if [ "$name" = memory.db.corrupt ]; then
      [ ! -L "$runHistory/$name" ] && cmp -s "$workDir/damaged" "$runHistory/$name" ||
        Fail "$name: the damaged database was not set aside in the link's place"
    fi
  done
done <<EOF
memory.db|($database is a link)
memory.db-journal|($database-journal is a link)
memory.db-wal|($database-wal is a link)
memory.db-shm|($database-shm is a link)
runs|the runs that share the run history can't be counted: $database;
memory.db.corrupt|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-journal|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-wal|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-shm|was damaged; it is set aside as $database.corrupt and started afresh
EOF

# The run history's directory, or the one above it, as the command leaves it:
# what, the variable that names the directory that must stay as it is, what
# the notice says (nothing when the run history is still used), and the command.
while IFS='|' read -r what watched words command; do
  StartRow
  eval "$command"
  if [ -n "$words" ]; then
    ExpectRefused "$what" "$words" "${!watched}"
  else
    ExpectRemembered "$what"
  fi
done <<EOF
as the run made it|runHistory||true
above it, root's and sticky|runHistory||chmod 1777 "\$parent"
a link to a directory|outside|$refused ($runHistoryPlace is a link)|mv "\$runHistory" "\$target" && ln -s "\$target" "\$runHistory"
a link to nowhere|outside|$refused ($runHistoryPlace is a link)|rm -r "\$runHistory" && ln -s "\$target" "\$runHistory"
owned by nobody|runHistory|$refused ($runHistoryPlace is owned by another user)|chown nobody "\$runHistory"
mode 0777|runHistory|$refused ($runHistoryPlace may be written by other users)|chmod 0777 "\$runHistory"
mode 0770|runHistory|$refused ($runHistoryPlace may be written by other users)|chmod 0770 "\$runHistory"
sticky and open to all|runHistory|$refused ($runHistoryPlace may be written by other users)|chmod 1777 "\$runHistory"
above it, owned by nobody|runHistory|$refused ($(dirname "$runHistoryPlace") is owned by another user)|chown nobody "\$parent"
above it, sticky but owned by nobody|runHistory|$refused ($(dirname "$runHistoryPlace") is owned by another user)|chown nobody "\$parent" && chmod 1777 "\$parent"
above it, mode 0777|runHistory|$refused ($(dirname "$runHistoryPlace") may be written by other users)|chmod 0777 "\$parent"
above it, mode 0775|runHistory|$refused ($(dirname "$runHistoryPlace") may be written by other users)|chmod 0775 "\$parent"
EOF
