#!/usr/bin/env bash
# zoplex's Debian package under a real systemd: builds the .deb from the
# build in build/ with cpack, boots the Debian 12 image of
# tests/guest/make-debian-image on Debian 12's kernel (6.1) with its own
# systemd through tests/guest/run-in-guest, and runs
# tests/guest/systemd-in-guest.sh there with a blank disk for btrfs. Run as
# root after the build.
#   tests/guest/systemd.sh [full]
# Prints the guest's lines, one for each check; ends with 1 when a check
# failed. Skipped, with a line that says so, only where no guest can run.
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-short}

[ -f build/CPackConfig.cmake ] || { echo "no build/CPackConfig.cmake: build first (scripts/test does)"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: zoplex's package under systemd: no guest can run here: it needs root"
  exit 0
fi

started=$SECONDS
# Below the repository, which the guest sees below /host.
work=$(mktemp -d "$PWD/build/guest-systemd.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd build && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { tail -n 20 "$work/cpack.log"; exit 1; }
package=$(ls "$work"/zoplex_*.deb)
image=$(tests/guest/make-debian-image) || { echo "FAILED: zoplex's package under systemd: no Debian image"; exit 1; }

status=0
GUEST_SYSTEM=$image GUEST_DISK_SIZE=2G GUEST_TIMEOUT=${GUEST_TIMEOUT:-900} tests/guest/run-in-guest 6.1 \
  bash tests/guest/systemd-in-guest.sh "${package#"$PWD"/}" "$mode" 2>"$work/errors" || status=$?
case $status in
  0) ;;
  1) grep -q '^FAILED: ' "$work/errors" || tail -n 20 "$work/errors" ;;
  126) echo "SKIPPED: zoplex's package under systemd: $(tail -n 1 "$work/errors")" ;;
  *)
    echo "FAILED: the guest ended with status $status:"
    tail -n 20 "$work/errors"
    ;;
esac
echo "== zoplex's package under systemd: $((SECONDS - started)) s"
[ "$status" -eq 0 ] || [ "$status" -eq 126 ]
