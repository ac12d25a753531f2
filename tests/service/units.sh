#!/usr/bin/env bash
# The units as cmake --install puts them under /usr, checked by
# systemd-analyze: verify finds no fault in either (the runner and the
# manual page looked up where they were installed), and the service's
# exposure level stays as low as its hardening makes it.
#   units.sh BUILD_DIRECTORY
set -euo pipefail
build=$1

Fail() {
  echo "FAILED: $*"
  exit 1
}
command -v systemd-analyze >/dev/null || { echo "SKIPPED: no systemd-analyze"; exit 77; }

stage=$(mktemp -d /tmp/zoplex-units.XXXXXX)
trap 'rm -rf --one-file-system "$stage"' EXIT
DESTDIR=$stage/root cmake --install "$build" --prefix /usr >/dev/null
units=$stage/root/usr/lib/systemd/system
[ -f "$units/zoplex.service" ] && [ -f "$units/zoplex.timer" ] || Fail "no units installed in $units"
grep -qx 'ExecStart=/usr/libexec/zoplex-runner' "$units/zoplex.service" ||
  Fail "the service does not start the installed runner: $(grep ExecStart "$units/zoplex.service")"
[ -x "$stage/root/usr/libexec/zoplex-runner" ] || Fail "the runner is not installed as a program"
grep -qx 'program=/usr/bin/zoplex' "$stage/root/usr/libexec/zoplex-runner" || Fail "the runner does not run /usr/bin/zoplex"

# verify checks that ExecStart names a program, so the units checked name
# the staged one; the timer is checked beside the service it starts.
mkdir "$stage/check"
sed "s|^ExecStart=/usr/|ExecStart=$stage/root/usr/|" "$units/zoplex.service" >"$stage/check/zoplex.service"
cp "$units/zoplex.timer" "$stage/check/"
MANPATH=$stage/root/usr/share/man systemd-analyze verify "$stage/check/zoplex.service" \
  "$stage/check/zoplex.timer" >"$stage/verify" 2>&1 || { cat "$stage/verify"; Fail "systemd-analyze verify failed"; }
[ ! -s "$stage/verify" ] || { cat "$stage/verify"; Fail "systemd-analyze verify complained"; }
echo "verify: no complaint"

systemd-analyze security --offline=yes --root="$stage/root" zoplex.service >"$stage/security" 2>&1 ||
  { cat "$stage/security"; Fail "systemd-analyze security failed"; }
level=$(sed -n 's/^→ Overall exposure level for zoplex.service: \([0-9.]*\) .*/\1/p' "$stage/security")
[ -n "$level" ] || { cat "$stage/security"; Fail "no exposure level"; }
# What is left open is what the job needs: root, the whole file system, and
# the five capabilities: 2.3 with systemd 252.
awk -v level="$level" 'BEGIN { exit !(level <= 2.3) }' || { cat "$stage/security"; Fail "exposure level $level, above 2.3"; }
echo "exposure level: $level"
