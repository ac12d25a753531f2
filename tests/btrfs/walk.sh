#!/usr/bin/env bash
# The walk (-s) and the filter (-x) on btrfs: which directories are entered,
# in which order the files come, which names are examined, and that nothing
# outside the tree or behind a symbolic link is touched.
source "$(dirname "$0")/common.sh"
StartTest "$1"
MakeVolume

Fill() { seq 1 50000 >"$1"; }

cd "$volume"
mkdir outside
Fill outside/out.txt
mkdir top && cd top
# Created in the order in which the directories list them.
mkdir -p sub/deep
Fill sub/deep/c.txt
Fill sub/b.txt
mkdir .cache
Fill .cache/x.txt
mkdir old.zip
Fill old.zip/d.txt
mkdir locked
Fill locked/e.txt
chmod 000 locked
ln -s . loop
ln -s ../outside away
ln -s ../outside/out.txt away-file.txt
Fill a.txt
Fill .hidden.txt
Fill A.ZIP
Fill b.zip
Fill c.Zip
odd=("with space.txt" $'new\nline.txt' $'bad\xff\xfe.txt' "-dash.txt" "star*.txt" "q?[x].txt"
  'back\slash:colon.txt')
# As the lines print them: the line break as an octal escape, all else as it is.
oddPrinted=("with space.txt" 'new\012line.txt' $'bad\xff\xfe.txt' "-dash.txt" "star*.txt" "q?[x].txt"
  'back\slash:colon.txt')
for name in "${odd[@]}"; do Fill "$name"; done
sync
hashesBefore=$(HashTree)

RunZoplex "$volume/top/*.*" -s -xzip
expected="$volume/top/sub/deep/c.txt compressed.
$volume/top/sub/b.txt compressed.
$volume/top/old.zip/d.txt compressed.
$volume/top/locked/e.txt compressed.
$volume/top/a.txt compressed.
$volume/top/.hidden.txt compressed.
"
for name in "${oddPrinted[@]}"; do expected+="$volume/top/$name compressed.
"; done
ExpectRun 0 "$expected
13 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
[ "$(HashTree)" = "$hashesBefore" ] || Fail "file contents changed"

for file in sub/deep/c.txt sub/b.txt old.zip/d.txt locked/e.txt a.txt .hidden.txt "${odd[@]}"; do
  IsStoredCompressed "./$file" || Fail "$file is not stored compressed"
done
# Period-led directories are not entered, excluded extensions of any case are
# left alone, and what the symbolic links point to is never reached.
for file in .cache/x.txt A.ZIP b.zip c.Zip ../outside/out.txt; do
  ! IsStoredCompressed "$file" || Fail "$file was compressed"
  [ -z "$(CompressionProperty "$file")" ] || Fail "$file was switched"
done
# Root reads a directory of mode 000 all the same; the mode stays as it was.
[ "$(stat -c %a locked)" = 0 ] || Fail "the mode of the unreadable directory changed"
[ "$(readlink loop)" = . ] && [ "$(readlink away)" = ../outside ] || Fail "a symbolic link changed"

# Paths longer than the platform allows: the files that have one are passed
# over without a message, the others are examined, deepest first.
cd "$volume"
mkdir long && cd long
component=$(printf 'd%.0s' {1..250})
expected=""
depth=0
while [ ${#PWD} -lt 4400 ]; do
  Fill file.txt
  fullName="$PWD/file.txt"
  if [ ${#fullName} -lt 4096 ]; then expected="$fullName compressed.
$expected"; fi
  mkdir "$component" && cd "$component"
  depth=$((depth + 1))
done
cd "$volume"
RunZoplex "$volume/long/*.*" -s
count=$(grep -c ' compressed\.$' "$workDir/output")
[ "$count" -lt "$depth" ] || Fail "no file had too long a path: the case is not made"
echo "long paths: $count of $depth files examined"
ExpectRun 0 "$expected
$count file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"

# A tree deeper than the process may hold descriptors (1,200 levels under a
# limit of 1,024, soft and hard): every level is reached, and every
# directory is listed to its end after the levels below it. Created in the
# order in which the directories list them.
mkdir deep && cd deep
mkdir -p "$(printf 'a/%.0s' {1..1200})"
Fill "$(printf 'a/%.0s' {1..1200})bottom.txt"
Fill "$(printf 'a/%.0s' {1..600})middle.txt"
Fill a/after.txt
mkdir z
Fill z/last.txt
Fill top.txt
cd "$volume"
deepTop=$volume/deep
RunCommand prlimit --nofile=1024:1024 "$zoplex" "$deepTop/*.*" -s
ExpectRun 0 "$deepTop/$(printf 'a/%.0s' {1..1200})bottom.txt compressed.
$deepTop/$(printf 'a/%.0s' {1..600})middle.txt compressed.
$deepTop/a/after.txt compressed.
$deepTop/z/last.txt compressed.
$deepTop/top.txt compressed.

5 file(s) compressed, 0 file(s) decompressed, $(SummaryAmount) bytes more free space.
"
echo "passed"
