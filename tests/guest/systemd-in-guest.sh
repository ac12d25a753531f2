#!/usr/bin/env bash
# Inside a Debian 12 system booted with its own systemd by
# tests/guest/systemd.sh: zoplex's Debian package as systemd runs it, on a
# btrfs volume on /srv (the scratch disk). Installs the package with apt,
# runs zoplex.service over a configuration line, stops a run under way,
# enables the timer, and removes and purges the package. Prints one line for
# each check, PASSED or FAILED; ends with 1 when a check failed.
#   systemd-in-guest.sh PACKAGE [full]
# full: the stop at three moments of a run over a larger tree, and the first
# run once more on a volume mounted with compress=zstd:3.
set -uo pipefail
package=$1
mode=${2:-short}
cd "$(dirname "$0")/../.." || exit 2
source tests/btrfs/common.sh
set +e
volume=/srv
configuration=/etc/default/zoplex
stamp=/var/lib/systemd/timers/stamp-zoplex.timer
failures=0

Passed() { echo "PASSED: $*"; }
Failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# A check that the later ones build on: they are not made without it.
Needed() {
  Failed "$*; the checks after it were not made"
  exit 1
}

# What the journal holds of the service's last run: the lines of its
# processes and those of systemd on it. systemd unloads a one-shot service
# that has ended, with what it knew of the run, so the journal is where the
# run's end is read.
LastRunJournal() {
  local invocation
  journalctl --sync
  invocation=$(journalctl -q -u zoplex.service -o export | sed -n -E 's/^(_SYSTEMD_)?INVOCATION_ID=//p' | tail -n 1)
  [ -z "$invocation" ] || journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$invocation" + INVOCATION_ID="$invocation"
}

# How systemd saw the run end: success, or its word for the failure.
#   RunEnd JOURNAL
RunEnd() {
  if grep -qxF 'zoplex.service: Deactivated successfully.' <<<"$1"; then
    echo success
  else
    grep -E '^zoplex.service: (Failed with result|Main process exited|State .* timed out)' <<<"$1" | paste -sd ' '
  fi
}

# Files of the run: compressible text, and random bytes that do not
# compress, below two directories.
MakeSmallTree() {
  local i
  rm -rf /srv/data
  mkdir -p /srv/data/text /srv/data/random
  for i in 1 2 3 4 5 6; do seq -f "line %g of a log that compresses well" 1 20000 >"/srv/data/text/log$i.txt"; done
  for i in 1 2 3; do head -c 262144 /dev/urandom >"/srv/data/random/blob$i.bin"; done
  textFiles=6
}

# Many small compressible files, split out of one, so that a run over them
# takes a while.
#   MakeLargeTree FILES
MakeLargeTree() {
  rm -rf /srv/large
  mkdir -p /srv/large
  seq -f "record %g of a table that compresses well" 1 $(($1 * 400)) 2>/dev/null | head -c $(($1 * 16384)) |
    (cd /srv/large && split -b 16384 -a 5 -d - part)
  sync
}

# A fresh btrfs volume on /srv.
MountVolume() {
  if findmnt -n /srv >/dev/null; then umount /srv; fi
  mkfs.btrfs -q -f /dev/vda >/dev/null && mount /dev/vda /srv || Needed "no btrfs volume on /srv (mkfs.btrfs and mount of /dev/vda)"
}

# Sets the configuration to the shipped one followed by the line given.
ConfigureLine() {
  cp "$shippedConfiguration" "$configuration"
  echo "$1" >>"$configuration"
}

CheckInstall() {
  local log=/tmp/apt-install.log state
  apt-get install -y -q --no-install-recommends "./$package" >"$log" 2>&1 ||
    Needed "apt-get install $package: $(tail -n 3 "$log")"
  [ "$(dpkg-query -W -f '${Status}' zoplex 2>/dev/null)" = "install ok installed" ] ||
    Needed "apt-get installed no zoplex"
  cp "$configuration" /tmp/configuration-shipped
  shippedConfiguration=/tmp/configuration-shipped
  dpkg-query -L zoplex | sort >/tmp/package-files
  state=$(systemctl is-enabled zoplex.timer)
  if [ "$state" = disabled ] && ! systemctl is-active -q zoplex.timer; then
    Passed "install: the package installed by apt, zoplex.timer disabled and not started"
  else
    Failed "install: zoplex.timer is $state and $(systemctl is-active zoplex.timer) after the install"
  fi
}

# The service over a line of the configuration: every text file compressed,
# the random ones left whole, no content changed, and the summary of the
# run in the journal with the count of files compressed. The files are
# written before the volume is mounted again with the options given, so
# that the run finds them stored uncompressed.
#   CheckRun MOUNT_OPTIONS
CheckRun() {
  local options=$1 what="run${1:+ on a volume mounted $1}" before after journal end summary file
  MountVolume
  MakeSmallTree
  sync
  [ -z "$options" ] || mount -o remount,"$options" /srv || Needed "$what: mount -o remount,$options /srv failed"
  ConfigureLine '/srv/data/*.* -s -q'
  before=$(HashTree /srv/data)
  systemctl start zoplex.service 2>/dev/null
  journal=$(LastRunJournal)
  end=$(RunEnd "$journal")
  [ "$end" = success ] || Failed "$what: the service did not end successfully: $end"
  summary=$(grep -E '^[0-9]+ file\(s\) compressed, [0-9]+ file\(s\) decompressed, [0-9]+ bytes (more|less) free space\.$' <<<"$journal")
  if [ -z "$summary" ]; then
    Failed "$what: no summary line in the journal of the run, which holds: $(paste -sd '|' <<<"$journal")"
  elif [[ $summary != "$textFiles file(s) compressed, 0 file(s) decompressed, "*" bytes more free space." ]]; then
    Failed "$what: the journal's summary is '$summary', not $textFiles file(s) compressed (the text files)"
  else
    Passed "$what: the journal holds the summary: $summary"
  fi
  after=$(HashTree /srv/data)
  local wrong=()
  [ "$before" = "$after" ] || wrong+=("the content of files changed")
  for file in /srv/data/text/*; do IsStoredCompressed "$file" || wrong+=("${file#/srv/data/} ($(ExtentKinds "$file"))"); done
  for file in /srv/data/random/*; do [ "$(ExtentKinds "$file")" = none ] || wrong+=("${file#/srv/data/} ($(ExtentKinds "$file"))"); done
  if [ ${#wrong[@]} -eq 0 ]; then
    Passed "$what: the $textFiles text files stored compressed, the 3 random ones not, no content changed"
  else
    Failed "$what: stored otherwise than expected (text compressed, random not): ${wrong[*]}"
  fi
}

# systemctl stop while the service works through a larger tree on a fresh
# volume: the runner hands the stop on, zoplex writes its summary of what it
# did, the runner starts no further line (the configuration's second) and
# ends with 143, which the service counts as a success, well before
# TimeoutStopSec; every file has its content.
#   CheckStop FILES SECONDS_INTO_THE_RUN
CheckStop() {
  local files=$1 wait=$2 what="stop after $2 s of a run over $1 files" before after journal summary compressed
  local started took end summaries
  MountVolume
  MakeSmallTree
  MakeLargeTree "$files"
  ConfigureLine '/srv/large/*.* -q'
  echo '/srv/data/*.* -s -q' >>"$configuration"
  before=$(HashTree /srv/large)
  # The run is under way once zoplex is, and over once the service is
  # inactive with no job left.
  systemctl start --no-block zoplex.service
  for _ in $(seq 300); do
    pgrep -x zoplex >/dev/null && break
    [ "$(systemctl show -P ActiveState zoplex.service)" = activating ] ||
      [ -n "$(systemctl list-jobs --no-legend zoplex.service)" ] || break
    sleep 0.1
  done
  sleep "$wait"
  if [ "$(systemctl show -P ActiveState zoplex.service)" != activating ]; then
    journal=$(LastRunJournal)
    Failed "$what: the run had ended before the stop ($(RunEnd "$journal")): $(paste -sd '|' <<<"$journal")"
    return
  fi
  started=$SECONDS
  systemctl stop zoplex.service
  took=$((SECONDS - started))
  journal=$(LastRunJournal)
  end=$(RunEnd "$journal")
  summary=$(grep -E '^[0-9]+ file\(s\) compressed, 0 file\(s\) decompressed, [0-9]+ bytes (more|less) free space\.$' <<<"$journal")
  summaries=$(grep -c . <<<"$summary")
  compressed=${summary%% *}
  after=$(HashTree /srv/large)
  if [ "$end" != success ]; then
    Failed "$what: the service did not end as a stopped run does, a success: $end"
  elif [ "$took" -ge 60 ]; then
    Failed "$what: systemctl stop took $took s"
  elif [ -z "$summary" ]; then
    Failed "$what: no summary line in the journal: $(paste -sd '|' <<<"$journal")"
  elif [ "$compressed" -ge "$files" ]; then
    Failed "$what: the run had compressed all $files files before the stop; a larger tree is needed"
  elif [ "$summaries" -ne 1 ]; then
    Failed "$what: the runner started the configuration's second line after the stop: $(paste -sd '|' <<<"$journal")"
  elif pgrep -x zoplex >/dev/null; then
    Failed "$what: a zoplex process is left"
  elif [ "$before" != "$after" ]; then
    Failed "$what: the content of files changed"
  else
    Passed "$what: ended in $took s as a success, the runner starting no further line, the summary in the journal ($compressed of $files files compressed), no content changed"
  fi
}

# The timer enabled and started: its link in timers.target.wants, and the
# stamp of a persistent timer, which systemd makes when it starts.
CheckTimer() {
  if ! systemctl enable --now zoplex.timer >/tmp/enable.log 2>&1; then
    Failed "timer: systemctl enable --now zoplex.timer failed: $(cat /tmp/enable.log)"
    return
  fi
  if [ "$(systemctl is-enabled zoplex.timer)" = enabled ] && systemctl -q is-active zoplex.timer &&
    [ -L /etc/systemd/system/timers.target.wants/zoplex.timer ] && [ -e "$stamp" ]; then
    Passed "timer: enabled and active, linked in timers.target.wants, its stamp made"
  else
    Failed "timer: after enable --now: $(systemctl is-enabled zoplex.timer), $(systemctl is-active zoplex.timer), $(ls /etc/systemd/system/timers.target.wants/ "$stamp" 2>&1 | paste -sd ' ')"
  fi
}

# Every name that holds zoplex on the root file system and in /run, but for
# the run history and the lock of runs at work, which are the
# program's, not the package's.
NamesOfZoplex() {
  find / /run -xdev \( -path /var/lib/zoplex -o -path /run/zoplex.lock \) -prune -o -name '*zoplex*' -print 2>/dev/null |
    sort
}

# apt-get remove: the timer stopped, no link that enables it, and systemd
# has let its units go (a unit masked until the purge is let go too); the
# package's files gone but the edited configuration.
CheckRemove() {
  local left=() path links state
  apt-get remove -y -q zoplex >/tmp/apt-remove.log 2>&1 || { Failed "remove: apt-get remove zoplex: $(tail -n 3 /tmp/apt-remove.log)"; return; }
  systemctl -q is-active zoplex.timer && left+=("the timer still active")
  links=$(find /etc/systemd -path '*.wants/zoplex*' -o -path '*.requires/zoplex*' | paste -sd ' ')
  [ -z "$links" ] || left+=("links $links")
  for unit in zoplex.timer zoplex.service; do
    state=$(systemctl show -P LoadState "$unit")
    [ "$state" = not-found ] || [ "$state" = masked ] || left+=("$unit $state in systemd")
  done
  while read -r path; do
    [ "$path" != "$configuration" ] || continue
    if [ -f "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
  done </tmp/package-files
  grep -qxF '/srv/data/*.* -s -q' "$configuration" || left+=("the edited $configuration not kept")
  if [ ${#left[@]} -eq 0 ]; then
    Passed "remove: the timer stopped and not linked, the units let go by systemd, the edited configuration kept"
  else
    Failed "remove: ${left[*]}"
  fi
}

# apt-get purge: nothing of the package left, the timer's stamp included.
CheckPurge() {
  local left=() names
  apt-get purge -y -q zoplex >/tmp/apt-purge.log 2>&1 || { Failed "purge: apt-get purge zoplex: $(tail -n 3 /tmp/apt-purge.log)"; return; }
  if dpkg-query -W zoplex >/dev/null 2>&1; then left+=("dpkg still knows zoplex"); fi
  names=$(NamesOfZoplex)
  [ -z "$names" ] || left+=("$(paste -sd ' ' <<<"$names")")
  if [ ${#left[@]} -eq 0 ]; then
    Passed "purge: nothing of the package left, no stamp, no link"
  else
    Failed "purge: left ${left[*]}"
  fi
}

echo "-- zoplex's package under systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') on $(uname -r), $(nproc) processors"
[ -z "$(NamesOfZoplex)" ] || Needed "zoplex is named in the system before the install: $(NamesOfZoplex | paste -sd ' ')"
CheckInstall
CheckRun ""
if [ "$mode" = full ]; then
  CheckRun compress=zstd:3
  for wait in 1 3 6; do CheckStop 8192 "$wait"; done
else
  CheckStop 4096 1
fi
CheckTimer
CheckRemove
CheckPurge
[ "$failures" -eq 0 ] || exit 1
