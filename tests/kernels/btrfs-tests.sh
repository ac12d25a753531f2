#!/usr/bin/env bash
# Inside a run-on-kernel guest (scripts/test-kernels starts it): runs btrfs
# end-to-end tests one after another and prints one line for each.
#   btrfs-tests.sh KERNEL MODULES DPKG_STATUS ZOPLEX RUN_HISTORY_DIRECTORY TEST...
# KERNEL names the kernel in the lines; MODULES is the kernel package's
# lib/modules (the guest's initramfs has no loop driver); DPKG_STATUS is
# the host's package list, which the guest's tmpfs /var/lib hides.
# Ends with 1 when a test failed.
set -uo pipefail
kernel=$1 modules=$2 dpkgStatus=$3 zoplex=$4 runHistory=$5
shift 5
cd "$(dirname "$0")/../.." || exit 2

echo "-- $kernel ($(uname -r)), $(nproc) processors: $*"

if [ ! -e /dev/loop-control ]; then
  module=$(find "$modules/$(uname -r)/kernel/drivers/block" -name 'loop.ko*' 2>/dev/null | head -n 1)
  if [ -z "$module" ]; then
    echo "no loop module below $modules/$(uname -r): the tests will skip"
  else
    case $module in
      *.xz) xz -dc "$module" >/tmp/loop.ko ;;
      *) cp "$module" /tmp/loop.ko ;;
    esac
    if command -v insmod >/dev/null; then insmod /tmp/loop.ko; else busybox insmod /tmp/loop.ko; fi ||
      echo "loading $module failed: the tests will skip"
  fi
fi

# What udev would make; bash's <(...) needs /dev/fd.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -e /dev/stdin ] || ln -s /proc/self/fd/0 /dev/stdin
[ -e /dev/stdout ] || ln -s /proc/self/fd/1 /dev/stdout
[ -e /dev/stderr ] || ln -s /proc/self/fd/2 /dev/stderr

mkdir -p /var/lib/dpkg/updates
cp "$dpkgStatus" /var/lib/dpkg/status
# The program keeps its run history in the build tree, read-only here.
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
