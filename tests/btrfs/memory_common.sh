# Sourced by the tests of the memory of earlier runs, after common.sh.
#   usage: source memory_common.sh MEMORY_DIRECTORY
# MEMORY_DIRECTORY is where the program under test keeps its memory; each
# run here has a directory of the test's own mounted there, in a mount
# namespace of the run's own, so that tests never share a memory.
memoryPlace=$1
mkdir -p "$memoryPlace"

# Runs zoplex with its memory in the given directory (made if missing); its
# standard error goes to $workDir/errors.
RunRemembering() {
  local memory=$1
  shift
  mkdir -p "$memory"
  runStatus=0
  timeout 300 unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    sh "$memory" "$memoryPlace" "$zoplex" "$@" >"$workDir/output" 2>"$workDir/errors" ||
    runStatus=$?
  [ "$runStatus" -ne 124 ] || Fail "zoplex $* did not end within the time limit"
  [ "$runStatus" -eq 0 ] || Fail "zoplex $* ended with $runStatus: $(cat "$workDir/errors")"
}

ExpectNoNotice() {
  [ ! -s "$workDir/errors" ] || Fail "unexpected notice: $(cat "$workDir/errors")"
}
