#!/usr/bin/env bash
# Inside a guest of tests/guest/run-in-guest (scripts/test-kernels starts
# it): runs btrfs end-to-end tests one after another and prints one line for
# each.
#   btrfs-tests.sh KERNEL ZOPLEX RUN_HISTORY_DIRECTORY TEST...
# KERNEL names the kernel in the lines. Ends with 1 when a test failed.
set -uo pipefail
kernel=$1 zoplex=$2 runHistory=$3
shift 3
cd "$(dirname "$0")/../.." || exit 2

echo "-- $kernel ($(uname -r)), $(nproc) processors: $*"

# A run history of the program's own, empty, whatever runs on this machine
# left in the build tree.
mkdir -p "$runHistory"
mount -t tmpfs -o mode=700 tmpfs "$runHistory"

failed=0
for name in "$@"; do
  started=$SECONDS
  status=0
  bash "tests/btrfs/$name.sh" "$zoplex" "$runHistory" >"/tmp/$name.log" 2>&1 || status=$?
  took="$((SECONDS - started)) s"
  case $status in
    0) echo "PASSED: $name on $kernel, $took" ;;
    77) echo "SKIPPED: $name on $kernel: $(sed -n "s/.*SKIPPED: //p" "/tmp/$name.log" | tail -n 1)" ;;
    *)
      echo "FAILED: $name on $kernel (status $status), $took:"
      tail -n 40 "/tmp/$name.log" | sed 's/^/    /'
      failed=1
      ;;
  esac
done
exit "$failed"
