// Preloaded into zoplex by tests/btrfs/cut_switch.sh: cuts the run off at
// one chosen step of a hand-over, as a kill (SIGKILL, as the OOM killer sends)
// at that moment would, or makes a clone fail part way. ZOPLEX_CUT_AT names
// the step:
//   mark            once the mark is set
//   property        once btrfs.compression is set
//   clone-part      inside the clone: the first half of the file cloned
//   clone           once the clone is done, before the times go back
//   times           once the times are back, before the mark goes
//   dedupe-part     inside a deduplication: at its second piece
//   fail-part-once  the first clone stops after half and fails with ENOSPC
//   fail-part       every clone stops after half and fails with ENOSPC
//   writer          a writer opens the file just before the write lease is
//                   asked for, and keeps it open for two seconds
//   capabilities    the file is given the file capabilities of the file
//                   that ZOPLEX_CUT_CAPABILITIES_OF names just before the
//                   write lease is asked for, as setcap would meanwhile
// Only the program's calls on the files of the test are seen: those on a
// descriptor whose path holds ZOPLEX_CUT_IN (a directory of the test).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int IsCut(const char* step) {
  const char* chosen = getenv("ZOPLEX_CUT_AT");
  return chosen != nullptr && strcmp(chosen, step) == 0;
}

int IsTestFile(int fd) {
  const char* directory = getenv("ZOPLEX_CUT_IN");
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (directory == nullptr || length <= 0) return 0;
  path[length] = '\0';
  return strstr(path, directory) != nullptr;
}

[[noreturn]] void Die(void) {
  raise(SIGKILL);
  _exit(137);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Ioctl = int (*)(int, unsigned long, ...);

// The first half of the clone's range, in whole mebibytes.
int ClonePart(Ioctl next, int fd, file_clone_range* range) {
  struct stat status;
  if (fstat(static_cast<int>(range->src_fd), &status) != 0) return -1;
  file_clone_range part = *range;
  part.src_length = static_cast<uint64_t>(status.st_size) / 2 & ~((1ull << 20) - 1);
  return part.src_length == 0 ? 0 : next(fd, FICLONERANGE, &part);
}

// A process of its own opens the file for writing, as another program
// would, and holds it open; the caller goes on once it is open.
void StartWriter(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_t writer = fork();
  if (writer == 0) {
    int writable = open(path, O_WRONLY);
    (void)!write(ready[1], "x", 1);
    sleep(2);
    _exit(writable >= 0 ? 0 : 1);
  }
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  close(ready[1]);
}

int clonesSeen = 0;
int deduplicationsSeen = 0;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  static const Ioctl next = Next<Ioctl>("ioctl");
  if (request == FICLONERANGE && IsTestFile(fd)) {
    file_clone_range* range = static_cast<file_clone_range*>(argument);
    clonesSeen++;
    if (IsCut("clone-part")) {
      ClonePart(next, fd, range);
      Die();
    }
    if (IsCut("fail-part") || (IsCut("fail-part-once") && clonesSeen == 1)) {
      ClonePart(next, fd, range);
      errno = ENOSPC;
      return -1;
    }
    int answer = next(fd, request, argument);
    if (IsCut("clone")) Die();
    return answer;
  }
  if (request == FIDEDUPERANGE && IsCut("dedupe-part")) {
    file_dedupe_range* range = static_cast<file_dedupe_range*>(argument);
    if (range->dest_count == 1 && IsTestFile(static_cast<int>(range->info[0].dest_fd)) &&
        ++deduplicationsSeen == 2)
      Die();
  }
  return next(fd, request, argument);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto next = Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  int answer = next(fd, name, value, size, flags);
  if (answer == 0 && IsTestFile(fd) &&
      ((IsCut("mark") && strcmp(name, "user.zoplex.switch") == 0) ||
       (IsCut("property") && strcmp(name, "btrfs.compression") == 0)))
    Die();
  return answer;
}

extern "C" int futimens(int fd, const struct timespec times[2]) {
  static const auto next = Next<int (*)(int, const struct timespec*)>("futimens");
  int answer = next(fd, times);
  if (IsCut("times") && IsTestFile(fd)) Die();
  return answer;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc names its own
extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  long argument = va_arg(arguments, long);
  va_end(arguments);
  static const auto next = Next<int (*)(int, int, ...)>("fcntl");
  static int writerStarted = 0;
  if (command == F_SETLEASE && argument == F_WRLCK && IsCut("writer") && !writerStarted &&
      IsTestFile(fd)) {
    writerStarted = 1;
    StartWriter(fd);
  }
  static int capabilitiesGiven = 0;
  if (command == F_SETLEASE && argument == F_WRLCK && IsCut("capabilities") && !capabilitiesGiven &&
      IsTestFile(fd)) {
    capabilitiesGiven = 1;
    char value[256];
    const char* from = getenv("ZOPLEX_CUT_CAPABILITIES_OF");
    ssize_t length =
        from == nullptr ? -1 : getxattr(from, "security.capability", value, sizeof value);
    if (length <= 0 ||
        fsetxattr(fd, "security.capability", value, static_cast<size_t>(length), 0) != 0)
      Die();
  }
  return next(fd, command, argument);
}
