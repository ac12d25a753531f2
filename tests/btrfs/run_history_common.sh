# Sourced by the tests of the run history, after common.sh.
#   usage: source run_history_common.sh RUN_HISTORY_DIRECTORY
# RUN_HISTORY_DIRECTORY is where the program under test keeps its run history; each
# run here has a directory of the test's own mounted there, in a mount
# namespace of the run's own, so that tests never share a run history.
runHistoryPlace=$1
mkdir -p "$runHistoryPlace"

# How the run history's directory ($1) is put in the program's place ($2) in the
# run's namespace; a test may put something else there instead.
runHistoryMount='mount --bind "$1" "$2"'

# The command that runs zoplex with its run history in the directory $1 (made
# here if missing) and the arguments that follow.
RememberingCommand() {
  local runHistory=$1
  shift
  mkdir -p "$runHistory"
  remembering=(unshare -m --propagation private sh -c "$runHistoryMount"' && shift 2 && exec "$@"'
    sh "$runHistory" "$runHistoryPlace" "$zoplex" "$@")
}

# Starts zoplex with its run history in the given directory, its output to
# $workDir/output$runName and its standard error to $workDir/errors$runName,
# and leaves it running; $! is its process, for WaitLogged.
StartRemembering() {
  RememberingCommand "$@"
  StartLogged "${remembering[@]}" >"$workDir/output${runName:-}" 2>"$workDir/errors${runName:-}"
}

# Runs zoplex as StartRemembering does and waits for it to end with 0.
RunRemembering() {
  RememberingCommand "$@"
  WaitForRemembering "$@"
}

# Runs zoplex as RunRemembering does, under strace -f -y: its ioctls, with
# the path of each descriptor, go to the file given first.
#   RunRememberingTraced CALLS RUN_HISTORY_DIRECTORY ARGUMENT...
RunRememberingTraced() {
  local calls=$1
  shift
  RememberingCommand "$@"
  # LeakSanitizer can't work in a process that strace traces.
  remembering=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    strace -f -qq -y -e trace=ioctl -o "$calls" "${remembering[@]}")
  WaitForRemembering "$@"
}

# Runs the command that RememberingCommand made and checks that it ended
# with 0 within the time limit.
WaitForRemembering() {
  runStatus=0
  Logged timeout 300 "${remembering[@]}" >"$workDir/output" 2>"$workDir/errors" || runStatus=$?
  [ "$runStatus" -ne 124 ] || Fail "zoplex $* did not end within the time limit"
  [ "$runStatus" -eq 0 ] || Fail "zoplex $* ended with $runStatus: $(cat "$workDir/errors")"
}

# Nothing on standard error; but for the one line of a -d run on a kernel
# that can't decompress, which says so.
ExpectNoNotice() {
  [ ! -s "$workDir/errors" ] || { ! KernelCanDecompress && [ "$(cat "$workDir/errors")" = "$cantDecompress" ]; } ||
    Fail "unexpected notice: $(cat "$workDir/errors")"
}

# The tree of the tests of the run history's failures and of its place, in
# $tree: a file that compresses and one that does not, taken from $data,
# which MakeFreshTreeData makes once; and $freshTreeRun, what a run over a
# fresh one prints, with run history or without.
MakeFreshTreeData() {
  data=$workDir/data
  tree=$volume/tree
  mkdir -p "$data"
  head -c 262144 /dev/urandom >"$data/random"
  head -c 262144 < <(yes 'a line of text that compresses well') >"$data/text"
  freshTreeRun="$tree/text.txt compressed.

1 file(s) compressed, 0 file(s) decompressed, 253952 bytes more free space.
"
}

# A fresh tree of a file that compresses and one that does not.
MakeFreshTree() {
  rm -rf "$tree"
  mkdir "$tree"
  cp "$data/text" "$tree/text.txt"
  cp "$data/random" "$tree/random.bin"
}
