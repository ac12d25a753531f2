# Common part of the fault tests, sourced by each of them: a loop-mounted btrfs
# image that is unmounted, detached and removed whatever happens, snapshots of
# a tree and their comparison, compression states, checks of a run's output
# and of the file system, and the one-line result of a test.
set -euo pipefail

faults_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project_dir=$(cd "$faults_dir/../.." && pwd)
"$project_dir/scripts/need" btrfs-progs btrfs-compsize e2fsprogs util-linux coreutils python3 >/dev/null

ZOPLEX=${ZOPLEX:-$project_dir/build-faults/zoplex}
SCALE=${SCALE:-default}
test_name=$(basename "$0" .sh)
tree_tool=(/usr/bin/python3 "$faults_dir/tree.py")
source "$project_dir/scripts/btrfs-image.sh"

# Everything of one test lives in one folder: the image, its mount point,
# snapshots and outputs. The runner gives a parent folder so that it can sweep
# up after a test that was killed.
work=$(mktemp -d "${FAULTS_TMP:-/tmp}/zoplex-fault-$test_name.XXXXXX")
chmod 755 "$work"
mnt=$work/mnt
background_pids=()

log() { printf '%s: %s\n' "$test_name" "$*"; }
failed=
fail() {
  printf '%s: FAILED: %s\n' "$test_name" "$*"
  failed=1
  exit 1
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ "$status" -eq 0 ] || [ -n "$failed" ] || printf '%s: FAILED: stopped with status %d\n' "$test_name" "$status"
  local pid
  for pid in "${background_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  btrfs_image_remove
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# image_create SIZE [MKFS_OPTION...]: a fresh btrfs image of SIZE, mounted on $mnt.
image_create() { btrfs_image_create "$work/image" "$mnt" "$@" || fail "no btrfs image could be mounted"; }

# fs_check: scrubs the mounted volume, then checks the unmounted image, and
# mounts it again.
fs_check() {
  local output
  output=$(btrfs scrub start -B "$mnt" 2>&1) || fail "scrub reports errors: $output"
  grep -q 'Error summary: *no errors found' <<<"$output" || fail "scrub: $output"
  sync
  btrfs_image_unmount
  output=$(btrfs check --readonly "$btrfs_image_loop" 2>&1) || fail "btrfs check: $output"
  btrfs_image_mount
}

# snapshot DIR NAME: the entries below DIR with their sha256, in $work/NAME.
snapshot() { "${tree_tool[@]}" snapshot "$1" >"$work/$2"; }

# compare_snapshots OLD NEW: sets verified_files, verified_bytes and lost;
# fails the test when anything differs.
compare_snapshots() {
  local numbers
  numbers=$("${tree_tool[@]}" compare "$work/$1" "$work/$2") || true
  read -r verified_files verified_bytes lost <<<"$numbers"
  [ "${lost:-1}" -eq 0 ] || fail "$lost entries differ between $1 and $2"
}

# compression_states DIR NAME: per regular file below DIR, the kinds of its
# extents (compsize) and its compression property, in $work/NAME.
compression_states() {
  local file kinds property
  (
    cd "$1"
    find . -type f -print0 | sort -z | while IFS= read -r -d '' file; do
      kinds=$(compsize -b "$file" 2>/dev/null | awk 'NR > 3 { print $1 }' | sort | paste -sd+)
      property=$(btrfs property get "$file" compression 2>/dev/null || true)
      printf '%s\t%s\t%s\n' "$file" "${kinds:-no-extents}" "${property:-compression=}"
    done
  ) >"$work/$2"
}

# same_states OLD NEW: fails the test when any file's compression state changed.
same_states() {
  diff "$work/$1" "$work/$2" >&2 || fail "compression states changed between $1 and $2"
}

# run_zoplex NAME ARG...: runs zoplex with its output in $work/NAME.out and
# its exit status in $work/NAME.status; returns the status.
run_zoplex() {
  local name=$1 status=0
  shift
  "$ZOPLEX" "$@" >"$work/$name.out" || status=$?
  echo "$status" >"$work/$name.status"
  return "$status"
}

# expect_finished NAME ROOT [quiet]: the run NAME ended with status 0 and a
# summary that agrees with its per-file lines, which all name files below
# ROOT (with quiet: the summary alone). Sets run_compressed, run_decompressed
# and run_change.
expect_finished() {
  local status numbers
  status=$(cat "$work/$1.status")
  [ "$status" -eq 0 ] || fail "run $1 ended with status $status: $(tail -c 400 "$work/$1.out")"
  numbers=$("${tree_tool[@]}" output "$work/$1.out" "$2" ${3:+"$3"}) || fail "run $1 printed a broken report"
  read -r run_compressed run_decompressed run_change <<<"$numbers"
}

# wait_quiet PID: waits for PID and returns its status without tripping -e.
wait_quiet() {
  local status=0
  wait "$1" 2>/dev/null || status=$?
  return "$status"
}

# stop_helper PID STOPFILE COUNTSFILE WHAT: tells a background process of the
# tree tool to stop, waits for it, and reads the name=count pairs it wrote:
# helper_counts holds them as text, helper_total their sum.
stop_helper() {
  touch "$2"
  wait_quiet "$1" || fail "the $4 process failed"
  background_pids=()
  local counts count
  read -r -a counts <"$3"
  helper_counts="${counts[*]}"
  helper_total=0
  for count in "${counts[@]}"; do helper_total=$((helper_total + ${count#*=})); done
}

# result KEY=VALUE...: the test's one-line summary; also kept in $FAULTS_RESULTS.
result() {
  local line="$test_name: $*"
  echo "RESULT $line"
  [ -z "${FAULTS_RESULTS:-}" ] || echo "$line" >>"$FAULTS_RESULTS"
}

[ -x "$ZOPLEX" ] || fail "no zoplex program at $ZOPLEX"
