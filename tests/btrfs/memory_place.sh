# The memory of earlier runs is used only in a place that no other user can
# have changed: a link in the place of one of its files or of its directory,
# a directory of another user's, or one that others may write, at the
# memory or above it, leaves the run as it is without memory, told in one
# line on standard error, and nothing is made or changed where a link
# leads. A directory that is root's and sticky above the memory's, as /tmp
# is, does not stop it.
#   usage: memory_place.sh ZOPLEX_BINARY MEMORY_DIRECTORY
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/memory_common.sh" "$2"
# Without access times, only a trial of a file moves the volume's generation.
BTRFS_IMAGE_MOUNT_OPTIONS=noatime MakeVolume

# A run over a fresh tree prints $freshTreeRun; over it once more, with
# memory or without, nothing is done ($nothingDone): the text is stored
# compressed by then, and the random file is tried again or spared.
MakeFreshTreeData

# The directory that stands for the one above the memory's place in each
# run's namespace, and the memory's directory in it. The program lies beside
# its memory's place in the build tree, so it is put in under its name.
parent=$workDir/parent
memory=$parent/$(basename "$memoryPlace")
memoryMount='mount --bind "$1" "$(dirname "$2")"'
# Where the links planted lead: $target, in a directory of its own.
outside=$workDir/outside
target=$outside/target

# The volume's generation, which a run moves when it tries a file (the
# random one here) and keeps when it has nothing to try.
VolumeGeneration() {
  btrfs filesystem sync "$volume" >/dev/null
  btrfs subvolume show "$volume" | awk '$1 == "Generation:" { print $2 }'
}

# How the tree is left is how a run leaves it, with memory or without.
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

# A memory made by a run, which then knows the random file as one that does
# not pay, and an empty directory for the links to lead to.
StartRow() {
  rm -rf "$parent" "$outside"
  mkdir -m 0755 "$parent" "$outside"
  cp "$zoplex" "$parent/"
  MakeFreshTree
  RunRemembering "$parent" "$tree/*.*"
  ExpectRun 0 "$freshTreeRun"
  ExpectNoNotice
  [ -s "$memory/memory.db" ] || Fail "the first run made no memory"
  [ "$(stat -c %a "$memory")" = 700 ] || Fail "the memory's directory has mode $(stat -c %a "$memory")"
}

# A database that SQLite can't read, kept as $workDir/damaged.
Damage() {
  head -c 16384 /dev/urandom >"$memory/memory.db"
  cp "$memory/memory.db" "$workDir/damaged"
}

# The run after what the row planted: it prints what a run without memory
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
  [ "$(VolumeGeneration)" -gt "$generation" ] || Fail "$what: the random file was spared: the memory was used"
  ExpectTreeStored "$what"
  diff -u <(printf '%s\n' "$before") <(StateOf "$watched") || Fail "$what: $watched changed"
  echo "ok: $what: $(cat "$workDir/errors")"
}

# The run after what the row did: it has its memory, spares the random
# file and says nothing.
ExpectRemembered() {
  local what=$1 generation
  generation=$(VolumeGeneration)
  RunRemembering "$parent" "$tree/*.*"
  ExpectRun 0 "$nothingDone"
  ExpectNoNotice
  [ "$(VolumeGeneration)" -eq "$generation" ] || Fail "$what: the random file was tried: the memory was not used"
  ExpectTreeStored "$what"
  echo "ok: $what: remembered"
}

database=$memoryPlace/memory.db
refused="the memory of earlier runs can't be used"

# A link in the place of a file of the memory, to a path that does not
# exist and to a copy of the database: the name, and what the notice says.
# A damaged database is renamed onto a link in the place of the one set
# aside, which replaces the link.
while IFS='|' read -r name words; do
  for leadsTo in nowhere database; do
    StartRow
    [ "$leadsTo" = nowhere ] || cp "$memory/memory.db" "$target"
    ln -sfn "$target" "$memory/$name"
    [[ $name != *.corrupt* ]] || Damage
    ExpectRefused "$name, a link to $leadsTo" "$words" "$outside"
    if [ "$name" = memory.db.corrupt ]; then
      [ ! -L "$memory/$name" ] && cmp -s "$workDir/damaged" "$memory/$name" ||
        Fail "$name: the damaged database was not set aside in the link's place"
    fi
  done
done <<EOF
memory.db|($database is a link)
memory.db-journal|($database-journal is a link)
memory.db-wal|($database-wal is a link)
memory.db-shm|($database-shm is a link)
runs|the runs that share the memory of earlier runs can't be counted: $database;
memory.db.corrupt|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-journal|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-wal|was damaged; it is set aside as $database.corrupt and started afresh
memory.db.corrupt-shm|was damaged; it is set aside as $database.corrupt and started afresh
EOF

# The memory's directory, or the one above it, as the command leaves it:
# what, the variable that names the directory that must stay as it is, what
# the notice says (nothing when the memory is still used), and the command.
while IFS='|' read -r what watched words command; do
  StartRow
  eval "$command"
  if [ -n "$words" ]; then
    ExpectRefused "$what" "$words" "${!watched}"
  else
    ExpectRemembered "$what"
  fi
done <<EOF
as the run made it|memory||true
above it, root's and sticky|memory||chmod 1777 "\$parent"
a link to a directory|outside|$refused ($memoryPlace is a link)|mv "\$memory" "\$target" && ln -s "\$target" "\$memory"
a link to nowhere|outside|$refused ($memoryPlace is a link)|rm -r "\$memory" && ln -s "\$target" "\$memory"
owned by nobody|memory|$refused ($memoryPlace is owned by another user)|chown nobody "\$memory"
mode 0777|memory|$refused ($memoryPlace may be written by other users)|chmod 0777 "\$memory"
mode 0770|memory|$refused ($memoryPlace may be written by other users)|chmod 0770 "\$memory"
sticky and open to all|memory|$refused ($memoryPlace may be written by other users)|chmod 1777 "\$memory"
above it, owned by nobody|memory|$refused ($(dirname "$memoryPlace") is owned by another user)|chown nobody "\$parent"
above it, sticky but owned by nobody|memory|$refused ($(dirname "$memoryPlace") is owned by another user)|chown nobody "\$parent" && chmod 1777 "\$parent"
above it, mode 0777|memory|$refused ($(dirname "$memoryPlace") may be written by other users)|chmod 0777 "\$parent"
above it, mode 0775|memory|$refused ($(dirname "$memoryPlace") may be written by other users)|chmod 0775 "\$parent"
EOF
