# Sourced by the end-to-end tests: each test gets a loop-mounted btrfs volume
# of its own, unmounted and removed however the test ends.
#   usage: source common.sh ZOPLEX_BINARY
set -euo pipefail

zoplex=$(realpath "$1")
skipStatus=77

Skip() {
  echo "SKIPPED: $*"
  exit "$skipStatus"
}

Fail() {
  echo "FAILED: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || Skip "not root: loop mounts and btrfs tree searches need root"
[ -x "$zoplex" ] || Fail "no zoplex binary at $zoplex"
"$(dirname "${BASH_SOURCE[0]}")/../../scripts/need" btrfs-progs btrfs-compsize
[ -e /dev/loop-control ] || Skip "no loop devices on this machine"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/btrfs-image.sh"

workDir=$(mktemp -d /tmp/zoplex-test.XXXXXX)
volume=$workDir/volume

RemoveVolume() {
  cd /
  btrfs_image_remove
  rm -rf --one-file-system "$workDir"
}
trap RemoveVolume EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

MakeVolume() {
  local status=0
  btrfs_image_create "$workDir/image" "$volume" 1G || status=$?
  [ "$status" -ne 1 ] || Fail "mkfs.btrfs failed"
  [ "$status" -eq 0 ] || Skip "a btrfs image can't be loop-mounted here"
}

# Runs a command with a time limit (a FIFO must never make zoplex wait); its
# output goes to $workDir/output and its exit status to $runStatus.
RunCommand() {
  runStatus=0
  timeout 300 "$@" >"$workDir/output" || runStatus=$?
  [ "$runStatus" -ne 124 ] || Fail "$* did not end within the time limit"
}

RunZoplex() { RunCommand "$zoplex" "$@"; }

# Compares the last run's exit status and output with what is expected.
ExpectRun() {
  local expectedStatus=$1 expectedOutput=$2
  if [ "$runStatus" -ne "$expectedStatus" ]; then
    cat "$workDir/output"
    Fail "exit status $runStatus, expected $expectedStatus"
  fi
  if ! diff -u <(printf '%s' "$expectedOutput") "$workDir/output"; then
    Fail "output differs from what is expected"
  fi
}

# The checksum of every regular file under the volume, names included:
# SHA-256, but CRC-32 for files over 1 GiB (mostly holes here), which SHA-256
# would take half a minute to read through.
HashFiles() {
  (cd "$volume" &&
    find . -type f -size -1048576k -print0 | sort -z | xargs -0 -r sha256sum &&
    find . -type f ! -size -1048576k -print0 | sort -z | xargs -0 -r cksum -a crc)
}

# The volume's own figure of the disk space its file data takes (under the
# directory given, by default all of it, within one subvolume), in bytes.
DiskUsage() {
  btrfs filesystem sync "$volume" >/dev/null
  compsize -b -x "${1:-$volume}" 2>/dev/null | awk '$1 == "TOTAL" { print $3 }'
}

# The amount of bytes in the last run's summary line.
SummaryAmount() {
  sed -n 's/.* decompressed, \([0-9]*\) bytes .* free space\.$/\1/p' "$workDir/output"
}

# The summary's change in free space as signed bytes: negative when the run
# freed space.
SummaryChange() {
  sed -n 's/.* decompressed, \([0-9]*\) bytes \(more\|less\) free space\.$/\2 \1/p' "$workDir/output" |
    awk '{ print ($1 == "more" ? -$2 : $2) }'
}

# Holds when a file's extents are stored compressed (at least one zstd
# extent), from the volume's own view.
IsStoredCompressed() {
  btrfs filesystem sync "$volume" >/dev/null
  compsize -b "$1" 2>/dev/null | grep -q '^zstd'
}

# The summary's change in free space must be the volume's own. The summary
# counts data stored uncompressed at the file's size and the volume at whole
# sectors, which is up to a sector apart; and a file may have had a sector
# of an old extent that it no longer referenced (written while another
# process synced the volume), which the rewrite frees too. Hence two sectors
# of slack for each changed file.
ExpectVolumeChange() {
  local usageBefore=$1 usageAfter changedFiles difference
  usageAfter=$(DiskUsage "${2:-$volume}")
  changedFiles=$(sed -n 's/^\([0-9]*\) file(s) compressed, \([0-9]*\) file(s) decompressed.*/\1 + \2/p' \
    "$workDir/output")
  difference=$(($(SummaryChange) - (usageAfter - usageBefore)))
  [ "${difference#-}" -le $((2 * 4096 * (changedFiles))) ] ||
    Fail "summary says $(SummaryChange), the volume's usage changed by $((usageAfter - usageBefore))"
}

# Holds when a file is stored wholly one way: compressed (zstd), where btrfs
# may have left a few blocks uncompressed that it found no compressed room
# for, or uncompressed (none) in no more than its size and a block; and no
# extent that the file references only in part (what it takes uncompressed
# is what it references). The test data compresses evenly or not at all.
IsStoredWhole() {
  local file=$1 size report none disk uncompressed referenced
  size=$(stat -c %s "$file")
  [ "$size" -eq 0 ] && return 0
  btrfs filesystem sync "$volume" >/dev/null
  report=$(compsize -b "$file" 2>/dev/null)
  read -r disk uncompressed referenced < <(awk '$1 == "TOTAL" { print $3, $4, $5 }' <<<"$report")
  none=$(awk '$1 == "none" { print $5 }' <<<"$report")
  [ "$uncompressed" -le $((referenced + 4096)) ] || return 1
  if grep -q '^zstd' <<<"$report"; then
    [ "${none:-0}" -le $((referenced / 32)) ]
  else
    [ "$disk" -le $((size + 4096)) ]
  fi
}

# The loop device's flag that says whether it is rotational.
RotationalFlagOf() { echo "/sys/class/block/$(basename "$(findmnt -n -o SOURCE "$1")")/queue/rotational"; }

# Runs zoplex with one worker (one processor) or with several (every
# processor, the volume's disk marked as one that does not seek).
RunWithWorkers() {
  local workers=$1 flag
  shift
  flag=$(RotationalFlagOf "$volume")
  if [ "$workers" = one ]; then
    RunCommand taskset -c 0 "$zoplex" "$@"
  else
    echo 0 >"$flag" 2>/dev/null || true
    RunCommand "$zoplex" "$@"
  fi
}

# The volume's free room as statfs tells it, in bytes.
FreeRoom() { echo $(($(stat -f -c '%a * %S' "$volume"))); }

# Writes size bytes that compress to about the fraction given: each 128 KiB
# part that much random bytes and the rest zeros.
#   WriteCompressibleData SIZE FRACTION FILE
WriteCompressibleData() {
  python3 -c '
import os, sys
size, fraction = int(sys.argv[1]), float(sys.argv[2])
part = 131072
with open(sys.argv[3], "wb") as out:
    while size > 0:
        n = min(part, size)
        r = int(n * fraction)
        out.write(os.urandom(r) + bytes(n - r))
        size -= n
' "$@"
}

# Copies the files of one directory into another in the order of their names,
# so that the walk meets them in the order in which they were first made.
#   CopyFilesInOrder FROM TO
CopyFilesInOrder() {
  local file
  mkdir -p "$2"
  for file in $(cd "$1" && ls | sort); do cp --reflink=never "$1/$file" "$2/$file"; done
}

# The output of a run with the summary's byte figure left out: how much a
# file compresses to can differ by a few blocks from one rewrite to the next
# (where the rewrite was cut, where btrfs found compressed room), so runs are
# compared by their lines and counts, and each figure by the volume's change.
WithoutFigure() { sed 's/, [0-9]* bytes \(more\|less\) free space\.$/, N bytes \1 free space./' "$1"; }
