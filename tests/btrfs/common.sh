# What the btrfs end-to-end tests and the fault tests share, sourced by each
# of them: a loop-mounted btrfs volume of the test's own in a work folder of
# its own, unmounted however the test ends; runs of zoplex, each noted in the
# folder's log of commands, and checks of their output; how files are stored
# and what the volume says of its space. A test that passes or is skipped
# leaves nothing behind; one that fails keeps its folder, with the image, its
# outputs and the log, and says where.
#
# A btrfs test begins with
#   source "$(dirname "$0")/common.sh"
#   StartTest "$1"      # the zoplex binary; skipped (77) where it can't run
#   MakeVolume          # $volume, 1 GiB, in the test's own $workDir
# The fault tests start through tests/faults/lib.sh instead.
set -euo pipefail

projectDir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$projectDir/scripts/btrfs-image.sh"
skipStatus=77
backgroundProcesses=()
exitCommands=()
failed=

# Lines a test writes; a test run beside others (the fault tests) sets
# testName, which then leads each line.
Log() { printf '%s%s\n' "${testName:+$testName: }" "$*"; }

Fail() {
  Log "FAILED: $*"
  failed=1
  exit 1
}

Skip() {
  Log "SKIPPED: $*"
  exit "$skipStatus"
}

# StartTest ZOPLEX: the checks and the work folder of a btrfs test.
StartTest() {
  zoplex=$(realpath "$1")
  [ "$(id -u)" -eq 0 ] || Skip "not root: loop mounts and btrfs tree searches need root"
  [ -x "$zoplex" ] || Fail "no zoplex binary at $zoplex"
  "$projectDir/scripts/need" btrfs-progs btrfs-compsize
  [ -e /dev/loop-control ] || Skip "no loop devices on this machine"
  MakeWorkDir /tmp/zoplex-test.XXXXXX
}

# MakeWorkDir TEMPLATE: everything of one test lives in one folder made from
# TEMPLATE (mktemp's): the image, its mount point $volume, outputs, and the
# log of the commands run, $commandLog.
MakeWorkDir() {
  workDir=$(mktemp -d "$1")
  volume=$workDir/volume
  commandLog=$workDir/commands.log
  trap CleanUp EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# NoteCommand OUTCOME [COMMAND...]: a line of the log of commands, with the
# time, how the command ended ("exit 1") or what became of it, and its words
# quoted as the shell would take them back.
NoteCommand() {
  local outcome=$1 words=
  shift
  [ $# -eq 0 ] || printf -v words ' %q' "$@"
  printf '%(%T)T %s%s\n' -1 "$outcome" "${words:+:$words}" >>"$commandLog"
}

# Logged COMMAND...: runs the command, notes it in the log with its exit
# status, and returns that status.
Logged() {
  local status=0
  "$@" || status=$?
  NoteCommand "exit $status" "$@"
  return "$status"
}

# StartLogged COMMAND...: starts the command in the background and notes it
# in the log; $! is its process, for WaitLogged.
StartLogged() {
  "$@" &
  NoteCommand "started as process $!" "$@"
}

# WaitLogged PROCESS: waits for a process started in the background, notes
# how it ended, and returns its status.
WaitLogged() {
  local status=0
  wait "$1" || status=$?
  NoteCommand "exit $status of process $1"
  return "$status"
}

# AtExit COMMAND: run by CleanUp before the volume is unmounted, also when
# the test fails.
AtExit() { exitCommands+=("$1"); }

CleanUp() {
  local status=$? process command
  trap - EXIT INT TERM
  set +e
  [ "$status" -eq 0 ] || [ "$status" -eq "$skipStatus" ] || [ -n "$failed" ] ||
    Log "FAILED: stopped with status $status"
  for process in "${backgroundProcesses[@]}"; do
    kill -KILL "$process" 2>/dev/null
    wait "$process" 2>/dev/null
  done
  for command in "${exitCommands[@]}"; do eval "$command"; done
  cd /
  if [ "$status" -eq 0 ] || [ "$status" -eq "$skipStatus" ]; then
    btrfs_image_remove
    rm -rf --one-file-system "$workDir"
  else
    # The evidence of the failure stays as the test left it: the image, the
    # outputs and the log of commands. Only the volume is taken off.
    btrfs_image_detach
    Log "the work folder is kept: $workDir (the commands run: $commandLog)"
  fi
  exit "$status"
}

# MakeVolume [SIZE [MKFS_OPTION...]]: a fresh btrfs image (1 GiB unless
# told), mounted on $volume.
MakeVolume() {
  local status=0
  [ $# -gt 0 ] || set -- 1G
  Logged btrfs_image_create "$workDir/image" "$volume" "$@" || status=$?
  [ "$status" -ne 1 ] || Fail "mkfs.btrfs failed"
  [ "$status" -eq 0 ] || Skip "a btrfs image can't be loop-mounted here"
}

# Scrubs the mounted volume, then checks the unmounted image, and mounts it
# again.
CheckFileSystem() {
  local output
  output=$(Logged btrfs scrub start -B "$volume" 2>&1) || Fail "scrub reports errors: $output"
  grep -q 'Error summary: *no errors found' <<<"$output" || Fail "scrub: $output"
  sync
  btrfs_image_unmount
  # A test beside this one that made a mount namespace of its own while the
  # volume was mounted holds the volume there until its processes end.
  local attempts=0
  until output=$(Logged btrfs check --readonly "$btrfs_image_loop" 2>&1); do
    grep -q 'Device or resource busy' <<<"$output" && [ $((attempts += 1)) -lt 60 ] ||
      Fail "btrfs check: $output"
    sleep 1
  done
  btrfs_image_mount
}

# Runs a command with a time limit (a FIFO must never make zoplex wait); its
# output goes to $workDir/output and its exit status to $runStatus.
RunCommand() {
  runStatus=0
  Logged timeout 300 "$@" >"$workDir/output" || runStatus=$?
  [ "$runStatus" -ne 124 ] || Fail "$* did not end within the time limit"
}

RunZoplex() { RunCommand "$zoplex" "$@"; }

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

# The loop device's flag that says whether it is rotational.
RotationalFlagOf() { echo "/sys/class/block/$(basename "$(findmnt -n -o SOURCE "$1")")/queue/rotational"; }

# Whether this kernel can rewrite a file uncompressed (the defragment's
# no-compress flag, Linux 6.17 and later), which decompressing needs.
KernelCanDecompress() {
  local major minor
  read -r major minor < <(uname -r | awk -F'[.-]' '{ print $1, $2 }')
  [ "$major" -gt 6 ] || { [ "$major" -eq 6 ] && [ "$minor" -ge 17 ]; }
}

# What a -d run writes to standard error, once, on a kernel that can't.
cantDecompress="zoplex: this kernel can't rewrite a file uncompressed (Linux 6.17 and later can); files stored compressed are left as they are."

# What a run that switched nothing prints.
nothingDone="
0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.
"

# Compares the last run's exit status and output with what is expected.
ExpectRun() {
  local expectedStatus=$1 expectedOutput=$2
  if [ "$runStatus" -ne "$expectedStatus" ]; then
    cat "$workDir/output"
    Fail "exit status $runStatus, expected $expectedStatus"
  fi
  ExpectOutput "$expectedOutput"
}

ExpectOutput() {
  diff -u <(printf '%s' "$1") "$workDir/output" || Fail "output differs from what is expected"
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

# The output of a run with the summary's byte figure left out: how much a
# file compresses to can differ by a few blocks from one rewrite to the next
# (where the rewrite was cut, where btrfs found compressed room), so runs are
# compared by their lines and counts, and each figure by the volume's change.
WithoutFigure() { sed 's/, [0-9]* bytes \(more\|less\) free space\.$/, N bytes \1 free space./' "$1"; }

# HashTree [DIR [crc]]: the checksum of every regular file below DIR (the
# volume by default), names included, in the order of their names: SHA-256,
# but CRC-32 for files over 1 GiB (mostly holes here), which SHA-256 would
# take half a minute to read through; with crc, CRC-32 for every file, for
# tests that hash large files again and again.
HashTree() {
  local top=${1:-$volume}
  if [ "${2:-}" = crc ]; then
    (cd "$top" && find . -type f -print0 | sort -z | xargs -0 -r cksum -a crc)
  else
    (cd "$top" &&
      find . -type f -size -1048576k -print0 | sort -z | xargs -0 -r sha256sum &&
      find . -type f ! -size -1048576k -print0 | sort -z | xargs -0 -r cksum -a crc)
  fi
}

# The kinds of a file's extents as compsize names them, joined by "+"
# ("none", "zstd", "none+zstd"), or nothing for a file without extents.
ExtentKinds() { { compsize -b "$1" 2>/dev/null || true; } | awk 'NR > 3 { print $1 }' | sort | paste -sd+; }

# Holds when a file's extents are stored compressed (at least one zstd
# extent), from the volume's own view.
IsStoredCompressed() {
  btrfs filesystem sync "$volume" >/dev/null
  [[ $(ExtentKinds "$1") == *zstd* ]]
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

# Stored compressed, whole: a block that btrfs would not compress by itself
# (a piece of one block left over by a rewrite cut short) may stay as it is.
IsWhollyCompressed() { IsStoredCompressed "$1" && IsStoredWhole "$1"; }

# The compression property of a file, as "compression=VALUE", or nothing.
CompressionProperty() { btrfs property get "$1" compression 2>/dev/null || true; }

# CompressionStates DIR NAME: per regular file below DIR, the kinds of its
# extents and its compression property, in $workDir/NAME.
CompressionStates() {
  local file kinds property
  (
    cd "$1"
    find . -type f -print0 | sort -z | while IFS= read -r -d '' file; do
      kinds=$(ExtentKinds "$file")
      property=$(CompressionProperty "$file")
      printf '%s\t%s\t%s\n' "$file" "${kinds:-no-extents}" "${property:-compression=}"
    done
  ) >"$workDir/$2"
}

# ExpectSameStates OLD NEW: fails the test when any file's compression state
# changed between the two CompressionStates.
ExpectSameStates() {
  diff "$workDir/$1" "$workDir/$2" >&2 || Fail "compression states changed between $1 and $2"
}

# The volume's own figure of the disk space its file data takes (under the
# directory given, by default all of it, within one subvolume), in bytes.
DiskUsage() {
  btrfs filesystem sync "$volume" >/dev/null
  compsize -b -x "${1:-$volume}" 2>/dev/null | awk '$1 == "TOTAL" { print $3 }'
}

# The volume's free room as statfs tells it, in bytes (stat writes the
# product out, the shell works it out).
FreeRoom() { echo $(($(stat -f -c '%a * %S' "$volume"))); }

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

# Writes the files of one directory anew into another in the order of their names,
# so that the walk meets them in the order in which they were first made.
#   WriteFilesInOrder FROM TO
WriteFilesInOrder() {
  local file
  mkdir -p "$2"
  for file in $(cd "$1" && ls | sort); do cp --reflink=never "$1/$file" "$2/$file"; done
}
