// A preloaded shim that counts the calls that change the disk and kills the process with SIGKILL
// right before the chosen one, so that a test can interrupt an install at every step.
//   KAVUNO_KILL_AT=N       kill before the N-th call (from 1)
//   KAVUNO_STOP_AT=N       stop (SIGSTOP) before the N-th call, to change things under it
//   KAVUNO_HOLD_AT=N       before the N-th call, wait in the FIFO KAVUNO_HOLD_FIFO for a byte:
//                          running, not stopped, while the test looks at it
//   KAVUNO_LEAST_SCHEDULING=1  start main under the least scheduling a user can ask for, as pkexec
//                          passes it on: SCHED_IDLE, nice 19, the one CPU it is on, idle I/O.
//                          Set here, just before main, not before exec: a sanitizer runtime
//                          starting under it on a busy CPU would wait for many seconds
//   KAVUNO_KILL_COUNT=F    write the number of calls to F at exit
//   KAVUNO_NO_EXCHANGE=1   renameat2(RENAME_EXCHANGE) fails with EINVAL, as on filesystems without
//   it
// Children do not inherit it. C, so that its definitions match glibc's declarations exactly.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

static long calls;
static long kill_at;
static long stop_at;
static long hold_at;
static char hold_fifo[4096];
static bool no_exchange;
static char count_file[4096];
static char trace_file[4096];

__attribute__((constructor)) static void init(void) {
  const char* v = getenv("KAVUNO_KILL_AT");
  if (v) kill_at = atol(v);
  v = getenv("KAVUNO_STOP_AT");
  if (v) stop_at = atol(v);
  v = getenv("KAVUNO_HOLD_AT");
  if (v) hold_at = atol(v);
  v = getenv("KAVUNO_HOLD_FIFO");
  if (v) snprintf(hold_fifo, sizeof hold_fifo, "%s", v);
  v = getenv("KAVUNO_KILL_COUNT");
  if (v) snprintf(count_file, sizeof count_file, "%s", v);
  v = getenv("KAVUNO_KILL_TRACE");
  if (v) snprintf(trace_file, sizeof trace_file, "%s", v);
  no_exchange = getenv("KAVUNO_NO_EXCHANGE") != NULL;
  if (getenv("KAVUNO_LEAST_SCHEDULING")) {
    const struct sched_param none = {0};
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    const long ioprio_idle = 3L << 13;
    if (sched_setscheduler(0, SCHED_IDLE, &none) != 0 || setpriority(PRIO_PROCESS, 0, 19) != 0 ||
        sched_setaffinity(0, sizeof one, &one) != 0 ||
        syscall(SYS_ioprio_set, 1, 0, ioprio_idle) != 0)
      abort();
  }
  unsetenv("KAVUNO_LEAST_SCHEDULING");
  unsetenv("KAVUNO_KILL_AT");
  unsetenv("KAVUNO_STOP_AT");
  unsetenv("KAVUNO_HOLD_AT");
  unsetenv("KAVUNO_HOLD_FIFO");
  unsetenv("KAVUNO_KILL_COUNT");
  unsetenv("KAVUNO_NO_EXCHANGE");
  unsetenv("KAVUNO_KILL_TRACE");
  unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void report(void) {
  if (!count_file[0]) return;
  FILE* f = fopen(count_file, "w");
  if (!f) return;
  fprintf(f, "%ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST));
  fclose(f);
}

// Raw system calls, so that tracing counts nothing itself.
static void trace(long n, const char* name, int dirfd, const char* path) {
  char where[4096] = "";
  if (dirfd >= 0 && (!path || path[0] != '/')) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    long len = syscall(SYS_readlinkat, AT_FDCWD, link, where, sizeof where - 1);
    where[len > 0 ? len : 0] = '\0';
  }
  char line[8192];
  int len = snprintf(line, sizeof line, "%ld %s %s%s%s\n", n, name, where,
                     where[0] && path ? "/" : "", path ? path : "");
  int fd = (int)syscall(SYS_openat, AT_FDCWD, trace_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, len > 0 && len < (int)sizeof line ? (size_t)len : 0);
  syscall(SYS_close, fd);
}

// Counts a call that changes the disk, `path` relative to `dirfd` (either may be absent).
static void step(const char* name, int dirfd, const char* path) {
  long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (trace_file[0]) trace(n, name, dirfd, path);
  if (n == kill_at) kill(getpid(), SIGKILL);
  if (n == stop_at) kill(getpid(), SIGSTOP);
  if (n == hold_at) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, hold_fifo, O_RDONLY | O_CLOEXEC);
    char byte;
    if (fd >= 0) {
      while (syscall(SYS_read, fd, &byte, 1) < 0 && errno == EINTR) {
      }
      syscall(SYS_close, fd);
    }
  }
}

static bool is_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// One definition per call that changes the disk: count, then do it.
#define SHIM(ret, name, params, args, when, dirfd, path)      \
  ret name params {                                           \
    static ret(*real) params;                                 \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
    if (when) step(#name, dirfd, path);                       \
    return real args;                                         \
  }

SHIM(int, rename, (const char* a, const char* b), (a, b), true, -1, a)
SHIM(int, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b), true, da, a)
SHIM(int, mkdir, (const char* p, mode_t m), (p, m), true, -1, p)
SHIM(int, mkdirat, (int d, const char* p, mode_t m), (d, p, m), true, d, p)
SHIM(char*, mkdtemp, (char* t), (t), true, -1, t)
SHIM(int, remove, (const char* p), (p), true, -1, p)
SHIM(int, rmdir, (const char* p), (p), true, -1, p)
SHIM(int, unlink, (const char* p), (p), true, -1, p)
SHIM(int, unlinkat, (int d, const char* p, int f), (d, p, f), true, d, p)
SHIM(int, chmod, (const char* p, mode_t m), (p, m), true, -1, p)
SHIM(int, fchmod, (int fd, mode_t m), (fd, m), true, fd, NULL)
SHIM(int, fchmodat, (int d, const char* p, mode_t m, int f), (d, p, m, f), true, d, p)
SHIM(int, chown, (const char* p, uid_t u, gid_t g), (p, u, g), true, -1, p)
SHIM(int, lchown, (const char* p, uid_t u, gid_t g), (p, u, g), true, -1, p)
SHIM(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g), true, fd, NULL)
SHIM(int, fchownat, (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f), true, d, p)
SHIM(int, link, (const char* a, const char* b), (a, b), true, -1, b)
SHIM(int, linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f), true,
     db, b)
SHIM(int, symlink, (const char* a, const char* b), (a, b), true, -1, b)
SHIM(int, symlinkat, (const char* a, int d, const char* b), (a, d, b), true, d, b)
SHIM(int, utimensat, (int d, const char* p, const struct timespec t[2], int f), (d, p, t, f), true,
     d, p)
SHIM(int, futimens, (int fd, const struct timespec t[2]), (fd, t), true, fd, NULL)
SHIM(int, utimes, (const char* p, const struct timeval t[2]), (p, t), true, -1, p)
SHIM(int, lutimes, (const char* p, const struct timeval t[2]), (p, t), true, -1, p)
SHIM(int, futimes, (int fd, const struct timeval t[2]), (fd, t), true, fd, NULL)
SHIM(int, truncate, (const char* p, off_t n), (p, n), true, -1, p)
SHIM(int, ftruncate, (int fd, off_t n), (fd, n), true, fd, NULL)
SHIM(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n), is_file(fd), fd, NULL)
SHIM(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o), is_file(fd), fd,
     NULL)
SHIM(ssize_t, pwrite64, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o), is_file(fd), fd,
     NULL)
SHIM(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n), is_file(fd), fd, NULL)
SHIM(int, creat, (const char* p, mode_t m), (p, m), true, -1, p)

int renameat2(int da, const char* a, int db, const char* b, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (!real)
    real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if (no_exchange && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  step(flags & RENAME_EXCHANGE ? "renameat2(EXCHANGE)" : "renameat2", da, a);
  return real(da, a, db, b, flags);
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

static bool changes(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

#define SHIM_OPEN(name)                                                        \
  int name(const char* p, int flags, ...) {                                    \
    static int (*real)(const char*, int, ...);                                 \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list ap;                                                                \
    va_start(ap, flags);                                                       \
    mode_t m = mode_arg(flags, ap);                                            \
    va_end(ap);                                                                \
    if (changes(flags)) step(#name, -1, p);                                    \
    return real(p, flags, m);                                                  \
  }
#define SHIM_OPENAT(name)                                                           \
  int name(int d, const char* p, int flags, ...) {                                  \
    static int (*real)(int, const char*, int, ...);                                 \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list ap;                                                                     \
    va_start(ap, flags);                                                            \
    mode_t m = mode_arg(flags, ap);                                                 \
    va_end(ap);                                                                     \
    if (changes(flags)) step(#name, d, p);                                          \
    return real(d, p, flags, m);                                                    \
  }

SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)

// The fortified forms take no mode.
int __open_2(const char* p, int flags) { return open(p, flags); }
int __open64_2(const char* p, int flags) { return open64(p, flags); }
int __openat_2(int d, const char* p, int flags) { return openat(d, p, flags); }
int __openat64_2(int d, const char* p, int flags) { return openat64(d, p, flags); }
