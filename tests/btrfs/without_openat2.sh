#!/usr/bin/env bash
# The walk (-s) where openat2 is refused, as a kernel without it or a
# seccomp filter refuses it (systemd's RestrictSUIDSGID answers ENOSYS,
# other filters EPERM): every directory is entered and every file ends as
# where the call is answered, nothing behind a link is reached, and the
# first refusal chooses the way for the rest of the run.
#   without_openat2.sh ZOPLEX RUN_HISTORY_DIRECTORY [REFUSE_OPENAT2]
# REFUSE_OPENAT2 (tests/support/refuse_openat2.cpp) is by default the one
# built beside ZOPLEX.
source "$(dirname "$0")/common.sh"
StartTest "$1"
refuse=$(realpath "${3:-$(dirname "$zoplex")/refuse_openat2}")
[ -x "$refuse" ] || Fail "no refuse_openat2 at $refuse"
"$projectDir/scripts/need" strace
MakeVolume

Fill() { seq 1 50000 >"$1"; }

cd "$volume"
mkdir outside
Fill outside/out.txt
head -c $((2 << 20)) /dev/urandom >"$workDir/random"

# MakeTree DIR: the same tree each time, made in the order in which its
# directories list it.
MakeTree() {
  mkdir "$1" && cd "$1"
  mkdir -p sub/deep
  Fill sub/deep/c.txt
  Fill sub/b.txt
  mkdir .cache
  Fill .cache/x.txt
  mkdir locked
  Fill locked/e.txt
  chmod 000 locked
  ln -s ../outside away
  ln -s .. up
  ln -s ../outside/out.txt away-file.txt
  Fill a.txt
  Fill b.zip
  cp "$workDir/random" random.bin
  cd "$volume"
}

# RunOn TREE ANSWER WORKERS: zoplex on the tree, with openat2 answered or
# refused with the errno named, on one processor or on all of them.
RunOn() {
  local tree=$1 answer=$2 workers=$3 command=("$zoplex")
  [ "$answer" = answered ] || command=("$refuse" "$answer" "$zoplex")
  if [ "$workers" = one ]; then
    command=(taskset -c 0 "${command[@]}")
  else
    echo 0 >"$(RotationalFlagOf "$volume")" 2>/dev/null || true
  fi
  RunCommand "${command[@]}" "$tree/*.*" -s -xzip
}

expected="TREE/sub/deep/c.txt compressed.
TREE/sub/b.txt compressed.
TREE/locked/e.txt compressed.
TREE/a.txt compressed.

4 file(s) compressed, 0 file(s) decompressed, N bytes more free space.
"
for answer in answered ENOSYS EPERM; do
  for workers in one several; do
    tree=$volume/$answer-$workers
    MakeTree "$tree"
    sync
    hashesBefore=$(HashTree "$tree")
    RunOn "$tree" "$answer" "$workers"
    [ "$runStatus" -eq 0 ] || Fail "openat2 $answer, $workers worker(s): exit status $runStatus"
    WithoutFigure "$workDir/output" | sed "s|$tree/|TREE/|" >"$workDir/lines"
    diff -u <(printf '%s' "$expected") "$workDir/lines" ||
      Fail "openat2 $answer, $workers worker(s): the lines differ from those expected"
    [ "$(HashTree "$tree")" = "$hashesBefore" ] || Fail "openat2 $answer, $workers worker(s): file contents changed"
    CompressionStates "$tree" "states-$answer-$workers"
    ExpectSameStates states-answered-one "states-$answer-$workers"
    echo "openat2 $answer, $workers worker(s): the files end as where it is answered"
  done
done
grep -q $'^./sub/deep/c.txt\tzstd\t' "$workDir/states-answered-one" || Fail "sub/deep/c.txt is not stored compressed"
grep -q $'^./random.bin\tnone\t' "$workDir/states-answered-one" || Fail "random.bin is not stored as it was"
for file in outside/out.txt answered-one/.cache/x.txt; do
  ! IsStoredCompressed "$file" && [ -z "$(CompressionProperty "$file")" ] || Fail "$file was switched"
done

# The way is chosen by the call's answer: answered, openat2 reaches every
# directory, and no directory is stepped into by name; refused, it is tried
# once, by the walk's first open, and the directories are reached by steps
# held as paths without following a link. Either way no descriptor is ever
# held on anything outside the tree (strace -y names what each one is on).
# Traced on one processor, over each tree once more: nothing is left to do.
cd /
for answer in answered ENOSYS EPERM; do
  command=(taskset -c 0 "$zoplex" "$volume/$answer-one/*.*" -s -xzip)
  [ "$answer" = answered ] || command=("$refuse" "$answer" "${command[@]}")
  calls=$workDir/calls-$answer
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    RunCommand strace -f -qq -y -e trace=openat2,openat -o "$calls" "${command[@]}"
  ExpectRun 0 "$nothingDone"
  asked=$(grep -c 'openat2(' "$calls" || true)
  # A step into a directory by its name, held as a path.
  steps=$(grep -cE 'openat\([^,]*, "(sub|deep|locked)", O_RDONLY\|O_NOFOLLOW\|O_CLOEXEC\|O_PATH\) = [0-9]' "$calls" ||
    true)
  if [ "$answer" = answered ]; then
    [ "$asked" -gt 0 ] && [ "$steps" -eq 0 ] || Fail "openat2 answered: asked $asked times, $steps steps"
    ! grep 'openat2(.*= -1' "$calls" || Fail "openat2 failed where it is answered"
  else
    [ "$asked" -eq 1 ] || Fail "openat2 asked $asked times, where the first answer was $answer"
    grep -q "openat2(.*\"\.\", .* = -1 $answer " "$calls" ||
      Fail "the walk's first open did not meet $answer: $(grep 'openat2(' "$calls")"
    for directory in sub deep locked; do
      grep -qE "openat\\([^,]*, \"$directory\", O_RDONLY\\|O_NOFOLLOW\\|O_CLOEXEC\\|O_PATH\\) = [0-9]" "$calls" ||
        Fail "openat2 $answer: $directory was not stepped into"
    done
  fi
  ! grep -F -e "<$volume/outside" -e "<$volume>" "$calls" || Fail "openat2 $answer: a descriptor outside the tree"
  echo "openat2 $answer: asked $asked times, $steps steps into directories"
done
echo "passed"
