// Runs a program with openat2 refused, as a kernel without the call or a
// seccomp filter refuses it (systemd's RestrictSUIDSGID answers ENOSYS):
//   refuse_openat2 ENOSYS|EPERM PROGRAM ARGUMENT...
// The filter answers openat2 with that errno and lets every other call
// through; it stays in force across the exec and in every thread.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int answer = argc < 3                         ? 0
               : strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS
               : strcmp(argv[1], "EPERM") == 0  ? EPERM
                                                : 0;
  if (answer == 0) {
    fprintf(stderr, "usage: refuse_openat2 ENOSYS|EPERM PROGRAM ARGUMENT...\n");
    return 2;
  }
  // The programs run here make their calls in the native convention alone,
  // so the call's number is enough to know it.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(answer)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without privileges a filter may only be installed by a process that can
  // gain none by an exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    perror("refuse_openat2: installing the filter");
    return 2;
  }
  execvp(argv[2], argv + 2);
  perror("refuse_openat2: exec");
  return 2;
}
