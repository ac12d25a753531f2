# The run history changes no result: over two trees made alike,
# changed between runs in the same ways, a run that has the run history of the
# earlier ones and a run whose run history was removed print the same lines and
# counts, each with a summary that the volume's own change bears out, and
# leave every file with the same content and stored the same way; and the
# run history spares a file that is known not to pay another try.
#   usage: run_history.sh ZOPLEX_BINARY RUN_HISTORY_DIRECTORY
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/run_history_common.sh" "$2"
"$projectDir/scripts/need" strace
MakeVolume

# The same random data in both trees, from files made once.
data=$workDir/data
mkdir -p "$data"
head -c 1048576 /dev/urandom >"$data/random"
# In each 128 KiB that btrfs compresses apart, three parts random and one
# part zeros: the file compresses to about 78 percent, which misses 75 and
# meets 90.
for part in 1 2 3 4 5 6 7 8; do
  head -c 98304 /dev/urandom
  head -c 32768 /dev/zero
done >"$data/mostly-random"
head -c 524288 < <(yes 'a line of text that compresses well') >"$data/text"

MakeTree() {
  local tree=$1
  btrfs subvolume create "$tree" >/dev/null
  mkdir "$tree/sub"
  for name in append truncate touched renamed chattr property reflinked kept same; do
    cp "$data/random" "$tree/$name.bin"
  done
  # In extents of 64 KiB, each written out by itself: the overwrite below
  # replaces whole extents and leaves no part of one on the volume that the
  # file no longer refers to, which a rewrite would free uncounted.
  dd if="$data/random" of="$tree/overwrite.bin" bs=65536 oflag=dsync status=none
  for name in mostly-a mostly-b; do cp "$data/mostly-random" "$tree/sub/$name.dat"; done
  cp "$data/text" "$tree/sub/text.txt"
  # Written at its size: cut from a larger file, it would keep the rest of
  # the larger file's extent, which its rewrite in place frees and no
  # summary counts.
  head -c 3000 "$data/random" >"$tree/sub/small.bin"
  : >"$tree/empty"
  cp "$data/random" "$tree/recreated.bin"
}

# The same change in both trees.
ChangeTree() {
  local tree=$1
  head -c 65536 "$data/text" >>"$tree/append.bin"
  dd if="$data/text" of="$tree/overwrite.bin" bs=65536 count=15 conv=notrunc status=none
  truncate -s 200000 "$tree/truncate.bin"
  touch -d '2001-02-03 04:05:06' "$tree/touched.bin"
  mv "$tree/renamed.bin" "$tree/renamed-now.bin"
  chattr +A "$tree/chattr.bin"
  btrfs property set "$tree/property.bin" compression zstd
  cp --reflink=always "$tree/reflinked.bin" "$tree/sub/reflinked-twin.bin"
}

# How many times a traced run tried the file at the path given: a copy
# cloned from it to be rewritten, or the file itself rewritten in place (a
# file of one block). strace names the clone's source by its descriptor
# only, so each descriptor's path is taken from the calls made on it. The
# path may have more in front (a guest kernel shows the root it runs in).
TriesOf() {
  awk -v name="$1" '
    function IsName(path) { return length(path) >= length(name) && substr(path, length(path) - length(name) + 1) == name }
    {
      path = ""
      if (match($0, /ioctl\([0-9]+</)) {
        call = substr($0, RSTART + 6)
        descriptor = call
        sub(/<.*/, "", descriptor)
        path = call
        sub(/^[0-9]+</, "", path)
        sub(/>.*/, "", path)
        pathOf[descriptor] = path
      }
      if (match($0, /FICLONE, [0-9]+/)) {
        if (IsName(pathOf[substr($0, RSTART + 9, RLENGTH - 9)])) tries++
      } else if (path != "" && IsName(path) && $0 ~ /BTRFS_IOC_DEFRAG_RANGE, \{start=0,/) {
        tries++
      }
    }
    END { print tries + 0 }
  ' "$2"
}

with=$volume/with
without=$volume/without
MakeTree "$with"
MakeTree "$without"

# One run over each tree with the same options: the tree with run history keeps
# it, the other has its run history removed first. Both must agree in all that a
# run decides. What a file compresses to can differ by a block from one
# rewrite to the next, so the two summaries' figures are not compared with
# each other; each must be its own tree's change of usage instead. The
# ioctls of the runs are left in $workDir/calls-with and calls-without.
CompareRuns() {
  local what=$1 side tree runHistory usageBefore
  shift
  for side in with without; do
    tree=$volume/$side
    runHistory=$workDir/history-kept
    if [ "$side" = without ]; then
      runHistory=$workDir/history-removed
      rm -rf "$runHistory"
    fi
    usageBefore=$(DiskUsage "$tree")
    RunRememberingTraced "$workDir/calls-$side" "$runHistory" "$tree/*.*" -s "$@"
    # Files whose data is shared (the reflinked pair, a snapshot's files) are
    # counted on a line of their own by the runs that try them: the run
    # without run history tries some that the other remembers.
    sed -i '/^zoplex: [0-9]* file(s) passed over: [0-9]* whose data is shared with a snapshot /d' \
      "$workDir/errors"
    ExpectNoNotice
    ExpectVolumeChange "$usageBefore" "$tree"
    sed "s|^$tree/|  |" "$workDir/output" >"$workDir/output-$side"
    HashTree "$tree" >"$workDir/content-$side"
    # Called as a condition, for compsize ends with 1 on a file without
    # extents (empty), which CompressionStates then lists as no-extents.
    CompressionStates "$tree" "states-$side" || true
    [ "$(wc -l <"$workDir/states-$side")" -eq "$(wc -l <"$workDir/content-$side")" ] ||
      Fail "$what: the states of the files of $tree were not all listed"
  done
  diff -u <(WithoutFigure "$workDir/output-without") <(WithoutFigure "$workDir/output-with") ||
    Fail "$what: the run with run history printed other lines or counts"
  diff -u "$workDir/content-without" "$workDir/content-with" ||
    Fail "$what: the run with run history left files with other content"
  ExpectSameStates states-without states-with
  echo "ok: $what:"
  cat "$workDir/output-with"
}

CompareRuns "first run"
[ -s "$workDir/history-kept/memory.db" ] || Fail "nothing was remembered"
[ "$(TriesOf "$with/kept.bin" "$workDir/calls-with")" -gt 0 ] ||
  Fail "the first run did not try a file that does not pay"

# A file known not to pay and unchanged is not tried again.
CompareRuns "second run, nothing changed"
[ "$(TriesOf "$with/kept.bin" "$workDir/calls-with")" -eq 0 ] ||
  Fail "a file remembered as not paying was tried again"
[ "$(TriesOf "$without/kept.bin" "$workDir/calls-without")" -gt 0 ] ||
  Fail "the run without run history did not try the file either: the test shows nothing"

# A deleted file's inode number given to a new file, which compresses: the
# generation tells it from the one remembered.
inodeBefore=$(stat -c %i "$with/recreated.bin")
rm "$with/recreated.bin" "$without/recreated.bin"
btrfs_image_unmount
btrfs_image_mount || Fail "the volume could not be mounted again"
cp "$data/text" "$with/recreated.bin"
cp "$data/text" "$without/recreated.bin"
[ "$(stat -c %i "$with/recreated.bin")" = "$inodeBefore" ] ||
  echo "note: the new file got another inode number ($inodeBefore before)"

ChangeTree "$with"
ChangeTree "$without"
CompareRuns "after appends, overwrites, truncations, times, renames, attributes, properties, a reflink and a new file"
CompareRuns "threshold raised" -t90
CompareRuns "decompressing misfits" -d -t50
CompareRuns "minimum raised" -m500000
CompareRuns "threshold and minimum back"

# In a snapshot every file is another file, and shares its data; once the
# snapshot is gone, the files are the ones remembered again.
btrfs subvolume snapshot "$with" "$with/snapshot" >/dev/null
btrfs subvolume snapshot "$without" "$without/snapshot" >/dev/null
CompareRuns "with a snapshot"
btrfs subvolume delete "$with/snapshot" "$without/snapshot" >/dev/null
btrfs subvolume sync "$volume" >/dev/null
CompareRuns "the snapshot deleted"
