// Standard output as a log: line by line, and never the end of the process;
// and the width of the terminal that standard error may be.
#include "fs/filesystem.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A standard stream that was closed when the process started would hand its
// number to the first file opened, and the output would be written to that
// descriptor. /dev/null, opened for reading only, takes its place instead:
// every write there fails, as it did on the closed stream.
static void OccupyClosedStandardStreams(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, the lower ones being in use.
    int standIn = open("/dev/null", O_RDONLY);
    if (standIn != fd && standIn >= 0) close(standIn);
  }
}

void PrepareStandardOutput(void) {
  OccupyClosedStandardStreams();
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A reader that went away makes the write fail with EPIPE; the walk goes
  // on and the exit status tells of the lost lines.
  signal(SIGPIPE, SIG_IGN);
}

int IsStandardErrorTerminal(void) { return isatty(STDERR_FILENO); }

// A terminal whose size was never set (a serial line, a bare pseudo-terminal)
// tells 0 columns.
int QueryStandardErrorWidth(void) {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}
