#!/usr/bin/env bash
# What a run leaves behind on btrfs: a file switched back, or passed over,
# ends exactly as it was (data, compression property, attributes and change
# time); a file kept compressed compresses its later writes; and the sizes
# the decisions rest on are the volume's own.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume
cd "$volume"

ChangeTime() { stat -c %z "$1"; }

# A compressed extent that a write in place split in two: the file's two
# items share one disk extent, which counts once.
seq 1 400000 >split.txt
sync
RunZoplex "$volume/split.txt"
IsStoredCompressed split.txt || Fail "split.txt was not compressed"
dd if=/dev/zero of=split.txt bs=4096 seek=8 count=1 conv=notrunc status=none
sync
size=$(stat -c %s split.txt)
diskBytes=$(compsize -b split.txt | awk '$1 == "TOTAL" { print $3 }')
truePercent=$((diskBytes * 100 / size))
RunZoplex "$volume/split.txt" -d -t$((truePercent + 3))
ExpectRun 0 "$nothingDone"
usageBefore=$(DiskUsage)
RunZoplex "$volume/split.txt" -d -t$((truePercent - 1)) 2>"$workDir/errors"
if KernelCanDecompress; then
  ExpectRun 0 "$volume/split.txt decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
else
  ExpectRun 0 "$nothingDone"
  [ "$(cat "$workDir/errors")" = "$cantDecompress" ] || Fail "standard error: $(cat "$workDir/errors")"
fi
ExpectVolumeChange "$usageBefore"
echo "split extents: $diskBytes of $size bytes on disk, measured as the volume has it"

# Tried and switched back: nothing of the file changes, not even its change
# time; a property of the owner's own stays as well.
head -c 3000000 /dev/urandom >random.bin
head -c 3000000 /dev/urandom >owned.bin
btrfs property set owned.bin compression zstd
seq 1 300000 >poor.txt
sync
hashes=$(HashTree)
times="$(ChangeTime random.bin) $(ChangeTime owned.bin) $(ChangeTime poor.txt)"
# Not random.bin: btrfs marks a file whose data did not compress at all as
# not worth compressing (lsattr's m), whatever asked it to try.
flags=$(lsattr owned.bin poor.txt)
RunZoplex "$volume/*.bin"
ExpectRun 0 "$nothingDone"
RunZoplex "$volume/poor.txt" -t5
ExpectRun 0 "$nothingDone"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"
[ "$times" = "$(ChangeTime random.bin) $(ChangeTime owned.bin) $(ChangeTime poor.txt)" ] ||
  Fail "a file switched back has a new change time"
[ "$flags" = "$(lsattr owned.bin poor.txt)" ] || Fail "inode flags changed"
[ -z "$(CompressionProperty random.bin)" ] && [ -z "$(CompressionProperty poor.txt)" ] ||
  Fail "a file switched back has a compression property now"
[ "$(CompressionProperty owned.bin)" = "compression=zstd" ] || Fail "owned.bin lost its own property"
! IsStoredCompressed poor.txt || Fail "poor.txt was left compressed"

# Kept compressed, also where the data did not shrink at all (-t100): later
# writes are compressed.
RunZoplex "$volume/random.bin" -t100
ExpectRun 0 "$volume/random.bin compressed.

1 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.
"
[ "$(CompressionProperty random.bin)" = "compression=zstd" ] || Fail "random.bin kept no compression"
# Decompressed with -d: stored uncompressed, and so are its later writes.
RunZoplex "$volume/split.txt"
if KernelCanDecompress; then
  RunZoplex "$volume/split.txt" -d -t1
  ExpectRun 0 "$volume/split.txt decompressed.

0 file(s) compressed, 1 file(s) decompressed, $(SummaryAmount) bytes less free space.
"
  [ "$(CompressionProperty split.txt)" = "compression=none" ] || Fail "split.txt compresses its later writes"
fi

# "no" and "none" both say that later writes are stored uncompressed; a
# compression named by the owner stays.
for case in "no zstd" "none zstd" "lzo lzo" "zstd:3 zstd:3"; do
  read -r given kept <<<"$case"
  rm -f named.txt
  seq 1 100000 >named.txt
  sync  # written back before the property could compress it
  btrfs property set named.txt compression "$given"
  RunZoplex "$volume/named.txt"
  ExpectRun 0 "$volume/named.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
  [ "$(CompressionProperty named.txt)" = "compression=$kept" ] ||
    Fail "a file kept compressed with the property $given has $(CompressionProperty named.txt)"
done

# A property that can't be written (a file of mode 444 for root without
# CAP_DAC_OVERRIDE) makes the switch fail: a compression is switched back,
# and a decompression is undone.
withoutOverride=(setpriv --bounding-set=-dac_override --inh-caps=-dac_override)
seq 1 100000 >locked.txt
seq 1 100000 >locked-compressed.txt
sync
btrfs filesystem defragment -czstd locked-compressed.txt
chmod 444 locked.txt locked-compressed.txt
sync
hashes=$(HashTree)
RunCommand "${withoutOverride[@]}" "$zoplex" "$volume/locked.txt"
ExpectRun 0 "$nothingDone"
! IsStoredCompressed locked.txt || Fail "locked.txt was left compressed"
RunCommand "${withoutOverride[@]}" "$zoplex" "$volume/locked-compressed.txt" -d -t1
ExpectRun 0 "$nothingDone"
IsStoredCompressed locked-compressed.txt || Fail "locked-compressed.txt was left uncompressed"
[ -z "$(CompressionProperty locked.txt)" ] && [ -z "$(CompressionProperty locked-compressed.txt)" ] ||
  Fail "a locked file has a compression property now"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"
rm -f named.txt locked.txt locked-compressed.txt

# Privileges that any write takes away stay: the file capabilities of a
# program, and the set-user-ID and set-group-ID bits.
"$projectDir/scripts/need" libcap2-bin
seq 1 200000 >capable
setcap cap_net_raw+ep capable
seq 1 200000 >setuid
chmod 4755 setuid
seq 1 200000 >setgid
chmod 2755 setgid
sync
RunZoplex "$volume/set*"
ExpectRun 0 "$volume/setuid compressed.
$volume/setgid compressed.

2 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
RunZoplex "$volume/capable"
ExpectRun 0 "$volume/capable compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(getcap capable)" = "capable cap_net_raw=ep" ] || Fail "capable lost its file capabilities: $(getcap capable)"
[ "$(stat -c %a setuid) $(stat -c %a setgid)" = "4755 2755" ] ||
  Fail "the set-ID bits went: $(stat -c %a setuid) $(stat -c %a setgid)"
IsWhollyCompressed capable && IsWhollyCompressed setuid || Fail "a privileged file is not compressed"
rm capable setuid setgid

# Space reserved by fallocate and written in part: a rewrite would keep the
# whole reservation besides the new extents, so the file is passed over.
fallocate -l 20M reserved.db
seq 1 1300000 >"$workDir/written"
dd if="$workDir/written" of=reserved.db conv=notrunc status=none
sync
hashes=$(HashTree)
usageBefore=$(DiskUsage)
RunZoplex "$volume/reserved.db"
ExpectRun 0 "$nothingDone"
[ "$(DiskUsage)" = "$usageBefore" ] || Fail "the preallocated file takes other space now"
[ "$(HashTree)" = "$hashes" ] || Fail "file contents changed"

# A read-only subvolume met first (as a backup snapshot is): its files are
# refused one by one, and the files after it are still switched.
mkdir tree
btrfs -q subvolume create tree/a-read-only
seq 1 100000 >tree/a-read-only/old.txt
sync
btrfs property set tree/a-read-only ro true
mkdir tree/b-later
seq 1 100000 >tree/b-later/new.txt
sync
RunZoplex "$volume/tree/*.*" -s
ExpectRun 0 "$volume/tree/b-later/new.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
echo "passed"
