/* Modem-line shim for pseudo-terminals, loaded with LD_PRELOAD into a program under test.
 *
 * A pty has no modem lines, no error counters and no break, so the modem-control requests a
 * serial program makes fail or do nothing. This library answers them for the ptys listed in a
 * small shared state file, which the far end (the pty rig) writes and reads:
 *   TIOCMGET TIOCMSET TIOCMBIS TIOCMBIC  the lines: inputs from the file, outputs into it
 *   TIOCMIWAIT                           waits until a watched input changes in the file
 *   TIOCGICOUNT                          the counters of the file
 *   TIOCSBRK TIOCCBRK                    counts breaks into the file
 *   TCSBRK(0) TCSBRKP                    a timed break: counts one break into the file
 * Every other request, and every descriptor that is not one of those ptys, goes to the real
 * ioctl. Both ioctl and __ioctl_time64 are hooked (a 32-bit program built with 64-bit time
 * calls the second one).
 *
 * Environment: QX_SHIM_STATE = path of the state file (required); QX_SHIM_TTY = a slave path
 * to serve even before the file lists it (optional).
 *
 * State file: a 16-byte header (magic "QXSH", version 1, slot count, 0) and 16 slots of 16
 * little-endian 32-bit words each; see the SLOT_ offsets below. A slot is in use when its
 * first word is 1; it names its pty by the slave's device number (st_rdev, low and high word).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SHIM_MAGIC 0x48535851u /* "QXSH" */
#define SHIM_HEADER_WORDS 4
#define SHIM_SLOTS 16
#define SLOT_WORDS 16
#define SHIM_FILE_SIZE ((SHIM_HEADER_WORDS + SHIM_SLOTS * SLOT_WORDS) * 4)

enum {
  SLOT_IN_USE = 0,
  SLOT_RDEV_LO = 1,
  SLOT_RDEV_HI = 2,
  SLOT_INPUTS = 3,   /* TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD, set by the far end */
  SLOT_OUTPUTS = 4,  /* TIOCM_DTR | TIOCM_RTS, set by the program */
  SLOT_BREAKS = 5,   /* breaks the program started */
  SLOT_BREAK_ON = 6, /* 1 while the program holds a break */
  SLOT_CTS = 7,      /* transition counters of the inputs, bumped by the far end */
  SLOT_DSR = 8,
  SLOT_RNG = 9,
  SLOT_DCD = 10,
  SLOT_FRAME = 11, /* error counters, bumped by the far end */
  SLOT_OVERRUN = 12,
  SLOT_PARITY = 13,
  SLOT_BRK = 14,
  SLOT_BUF_OVERRUN = 15,
};

/* TIOCMIWAIT gives up after this long and returns 0, as after a change: the caller re-reads
 * the lines and finds none changed. Keeps a forgotten waiter from hanging a test. */
#define MIWAIT_LIMIT_MS 10000
#define MIWAIT_STEP_MS 2

typedef int (*ioctl_fn)(int, unsigned long, ...);

static pthread_once_t once = PTHREAD_ONCE_INIT;
static volatile uint32_t* map_words;
static uint64_t env_rdev;
static int have_env_rdev;
static ioctl_fn real_ioctl;
static ioctl_fn real_ioctl_time64;

static void init(void) {
  real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  real_ioctl_time64 = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
  const char* path = getenv("QX_SHIM_STATE");
  if (path && *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size >= SHIM_FILE_SIZE) {
        void* p = mmap(NULL, SHIM_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED && ((uint32_t*)p)[0] == SHIM_MAGIC) map_words = (volatile uint32_t*)p;
      }
      close(fd);
    }
  }
  const char* tty = getenv("QX_SHIM_TTY");
  struct stat st;
  if (tty && *tty && stat(tty, &st) == 0 && S_ISCHR(st.st_mode)) {
    env_rdev = (uint64_t)st.st_rdev;
    have_env_rdev = 1;
  }
}

static uint32_t load(volatile uint32_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void store(volatile uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }

/* The slot serving this descriptor, or NULL. */
static volatile uint32_t* slot_for(int fd) {
  pthread_once(&once, init);
  if (!map_words) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return NULL;
  uint64_t rdev = (uint64_t)st.st_rdev;
  for (int i = 0; i < SHIM_SLOTS; ++i) {
    volatile uint32_t* s = map_words + SHIM_HEADER_WORDS + i * SLOT_WORDS;
    if (load(&s[SLOT_IN_USE]) != 1) continue;
    uint64_t r = (uint64_t)load(&s[SLOT_RDEV_LO]) | ((uint64_t)load(&s[SLOT_RDEV_HI]) << 32);
    if (r == rdev) return s;
  }
  /* The pty named in the environment is served from slot 0 even before the far end wrote it. */
  if (have_env_rdev && rdev == env_rdev) {
    volatile uint32_t* s = map_words + SHIM_HEADER_WORDS;
    if (load(&s[SLOT_IN_USE]) == 0) return s;
  }
  return NULL;
}

static uint32_t lines_of(volatile uint32_t* s) {
  return (load(&s[SLOT_INPUTS]) & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD)) |
         (load(&s[SLOT_OUTPUTS]) & (TIOCM_DTR | TIOCM_RTS));
}

static void set_outputs(volatile uint32_t* s, uint32_t v) {
  store(&s[SLOT_OUTPUTS], v & (TIOCM_DTR | TIOCM_RTS));
}

static void sleep_ms(int ms, int* interrupted) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  if (nanosleep(&ts, NULL) != 0 && errno == EINTR) *interrupted = 1;
}

/* Serves one request for a shim pty: 0 or -1 with errno, or 1 when it is not ours to serve. */
static int serve(volatile uint32_t* s, unsigned long req, void* arg) {
  switch (req) {
    case TIOCMGET:
      if (!arg) return errno = EFAULT, -1;
      *(int*)arg = (int)lines_of(s);
      return 0;
    case TIOCMSET:
      if (!arg) return errno = EFAULT, -1;
      set_outputs(s, (uint32_t) * (int*)arg);
      return 0;
    case TIOCMBIS:
      if (!arg) return errno = EFAULT, -1;
      set_outputs(s, load(&s[SLOT_OUTPUTS]) | (uint32_t) * (int*)arg);
      return 0;
    case TIOCMBIC:
      if (!arg) return errno = EFAULT, -1;
      set_outputs(s, load(&s[SLOT_OUTPUTS]) & ~(uint32_t) * (int*)arg);
      return 0;
    case TIOCSBRK:
      if (load(&s[SLOT_BREAK_ON]) == 0) __atomic_add_fetch(&s[SLOT_BREAKS], 1, __ATOMIC_SEQ_CST);
      store(&s[SLOT_BREAK_ON], 1);
      return 0;
    case TIOCCBRK:
      store(&s[SLOT_BREAK_ON], 0);
      return 0;
    case TCSBRK:
      /* A timed break (tcsendbreak, as an emulator sends the break its guest UART made);
       * a nonzero argument is tcdrain's request, which the real ioctl serves. */
      if (arg != NULL) return 1;
      __atomic_add_fetch(&s[SLOT_BREAKS], 1, __ATOMIC_SEQ_CST);
      return 0;
    case TCSBRKP:
      __atomic_add_fetch(&s[SLOT_BREAKS], 1, __ATOMIC_SEQ_CST);
      return 0;
    case TIOCGICOUNT: {
      if (!arg) return errno = EFAULT, -1;
      struct serial_icounter_struct ic;
      memset(&ic, 0, sizeof ic);
      ic.cts = (int)load(&s[SLOT_CTS]);
      ic.dsr = (int)load(&s[SLOT_DSR]);
      ic.rng = (int)load(&s[SLOT_RNG]);
      ic.dcd = (int)load(&s[SLOT_DCD]);
      ic.frame = (int)load(&s[SLOT_FRAME]);
      ic.overrun = (int)load(&s[SLOT_OVERRUN]);
      ic.parity = (int)load(&s[SLOT_PARITY]);
      ic.brk = (int)load(&s[SLOT_BRK]);
      ic.buf_overrun = (int)load(&s[SLOT_BUF_OVERRUN]);
      memcpy(arg, &ic, sizeof ic);
      return 0;
    }
    case TIOCMIWAIT: {
      /* The argument is the mask itself. Changes show as moved transition counters. */
      unsigned long mask = (unsigned long)arg;
      uint32_t start[4] = {load(&s[SLOT_CTS]), load(&s[SLOT_DSR]), load(&s[SLOT_RNG]), load(&s[SLOT_DCD])};
      static const unsigned long bits[4] = {TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CD};
      int interrupted = 0;
      for (int waited = 0; waited < MIWAIT_LIMIT_MS; waited += MIWAIT_STEP_MS) {
        for (int i = 0; i < 4; ++i)
          if ((mask & bits[i]) && load(&s[SLOT_CTS + i]) != start[i]) return 0;
        sleep_ms(MIWAIT_STEP_MS, &interrupted);
        if (interrupted) return errno = EINTR, -1;
      }
      return 0;
    }
    default:
      return 1;
  }
}

static int dispatch(ioctl_fn real, int fd, unsigned long req, void* arg) {
  volatile uint32_t* s = slot_for(fd);
  if (s) {
    int r = serve(s, req, arg);
    if (r != 1) return r;
  }
  if (!real) return errno = ENOSYS, -1;
  return real(fd, req, arg);
}

/* glibc declares ioctl(int, unsigned long, ...); every request passes at most one argument. */
int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  pthread_once(&once, init);
  return dispatch(real_ioctl, fd, req, arg);
}

int __ioctl_time64(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  pthread_once(&once, init);
  return dispatch(real_ioctl_time64 ? real_ioctl_time64 : real_ioctl, fd, req, arg);
}
