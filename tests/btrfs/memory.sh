# The memory of earlier runs changes no result: over two copies of a tree,
# changed between runs in the same ways, a run that has the memory of the
# earlier ones and a run whose memory was removed print the same lines and
# leave every file stored the same way; and the memory spares the rewrite
# of a file that is known not to pay.
#   usage: memory.sh ZOPLEX_BINARY MEMORY_DIRECTORY
source "$(dirname "$0")/common.sh"
StartTest "$1"
source "$(dirname "$0")/memory_common.sh" "$2"
MakeVolume

# The same random data in both copies, from files made once.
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
  for name in append overwrite truncate touched renamed chattr property reflinked kept same; do
    cp "$data/random" "$tree/$name.bin"
  done
  for name in mostly-a mostly-b; do cp "$data/mostly-random" "$tree/sub/$name.dat"; done
  cp "$data/text" "$tree/sub/text.txt"
  cp "$data/random" "$tree/sub/small.bin"
  truncate -s 3000 "$tree/sub/small.bin"
  : >"$tree/empty"
  cp "$data/random" "$tree/recreated.bin"
}

# The same change in both copies.
ChangeTree() {
  local tree=$1
  head -c 65536 "$data/text" >>"$tree/append.bin"
  dd if="$data/text" of="$tree/overwrite.bin" bs=65536 count=15 conv=notrunc status=none
  truncate -s 200000 "$tree/truncate.bin"
  touch -d '2001-02-03 04:05:06' "$tree/touched.bin"
  mv "$tree/renamed.bin" "$tree/renamed-now.bin"
  chattr +A "$tree/chattr.bin"
  btrfs property set "$tree/property.bin" compression zstd
  cp --reflink=always "$tree/reflinked.bin" "$tree/sub/reflink-copy.bin"
}

# What a run printed and how it left each file: content, size on disk,
# property, with the names of the copy made alike.
TreeState() {
  local tree=$1 file
  (cd "$tree" && find . -type f | LC_ALL=C sort | while read -r file; do
    printf '%s %s %s %s\n' "$file" "$(sha256sum <"$file" | cut -c1-16)" \
      "$(compsize -b "$file" 2>/dev/null | awk '$1 == "TOTAL" { print $3 }')" \
      "$(CompressionProperty "$file")"
  done)
}

# The address of the first extent of a file's data.
FirstExtent() { filefrag -v "$1" | awk '$1 == "0:" { print $4; exit }'; }

with=$volume/with
without=$volume/without
MakeTree "$with"
MakeTree "$without"

# One run over each copy with the same options: the copy with memory keeps
# it, the other has its memory removed first. Both must agree.
CompareRuns() {
  local what=$1
  shift
  RunRemembering "$workDir/memory-kept" "$with/*.*" -s "$@"
  cp "$workDir/output" "$workDir/output-with"
  ExpectNoNotice
  rm -rf "$workDir/memory-removed"
  RunRemembering "$workDir/memory-removed" "$without/*.*" -s "$@"
  ExpectNoNotice
  sed "s|^$without/|$with/|" "$workDir/output" >"$workDir/output-without"
  diff -u "$workDir/output-without" "$workDir/output-with" ||
    Fail "$what: the run with memory printed other lines"
  btrfs filesystem sync "$volume" >/dev/null
  diff -u <(TreeState "$without") <(TreeState "$with") ||
    Fail "$what: the run with memory left files stored otherwise"
  echo "ok: $what:"; sed "s|^$with/|  |" "$workDir/output-with"
}

CompareRuns "first run"
[ -s "$workDir/memory-kept/memory.db" ] || Fail "nothing was remembered"

# A file known not to pay and unchanged is not rewritten again.
sparedBefore=$(FirstExtent "$with/kept.bin")
CompareRuns "second run, nothing changed"
[ "$(FirstExtent "$with/kept.bin")" = "$sparedBefore" ] ||
  Fail "a file remembered as not paying was rewritten"
[ "$(FirstExtent "$without/kept.bin")" != "$(FirstExtent "$with/kept.bin")" ] ||
  Fail "the run without memory did not rewrite the file either: the test shows nothing"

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
