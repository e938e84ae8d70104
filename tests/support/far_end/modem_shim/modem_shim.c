/* Modem-line shim for pseudo-terminals, loaded with LD_PRELOAD into a program under test.
 *
 * A pty has no modem lines, no error counters and no break, so the modem-control requests a
 * serial program makes fail or do nothing. This library answers them for the ptys listed in a
 * small shared state file, which the far end (the pty rig) writes and reads:
 *   TIOCMGET TIOCMSET TIOCMBIS TIOCMBIC  the lines: inputs from the file, outputs into it
 *   TIOCMIWAIT                           waits until a watched input changes in the file
 *   TIOCGICOUNT                          the counters of the file
 *   TIOCSBRK TIOCCBRK                    counts breaks into the file
 *   TCSBRK(0) TCSBRKP, tcsendbreak       a timed break: counts one break into the file
 * With the transmitter model switched on for a pty (its slot's TX_MODEL word, set by the far
 * end), the shim also plays a UART's transmitter at the line speed the pty's termios holds:
 * every write() to the pty puts its bytes into a modelled transmit queue that empties at that
 * speed (the bytes themselves pass at once), and
 *   TIOCOUTQ                             the bytes still in the modelled queue
 *   TIOCSERGETLSR                        TIOCSER_TEMT once the modelled queue is empty
 *   TCFLSH (output)                      empties the modelled queue, counts into TX_FLUSHES and
 *                                        then holds the caller for the slot's FLUSH_HOLD_MS
 * RTS lowered (TIOCMBIC, TIOCMSET) while the modelled queue holds bytes counts into the
 * slot's RTS_CUTS word: a frame cut short, as RS485 would see it; and a new line speed set
 * (TCSETS2, TCSETSW2, TCSETSF2) while it holds bytes counts into SPEED_CUTS: those bytes would
 * leave at the wrong speed, garbled.
 * Every other request, and every descriptor that is not one of those ptys, goes to the real
 * ioctl. Both ioctl and __ioctl_time64 are hooked (a 32-bit program built with 64-bit time
 * calls the second one).
 *
 * Environment: QX_SHIM_STATE = path of the state file (required); QX_SHIM_TTY = a slave path
 * to serve even before the file lists it (optional).
 *
 * State file: a 16-byte header (magic "QXSH", version 2, slot count, 0) and 16 slots of 32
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
/* After sys/ioctl.h: the kernel's termios2, for the line speed of the transmitter model. */
#include <asm/termbits.h>

#define SHIM_MAGIC 0x48535851u /* "QXSH" */
#define SHIM_HEADER_WORDS 4
#define SHIM_SLOTS 16
#define SLOT_WORDS 32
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
  SLOT_TX_MODEL = 16, /* 1: the transmitter model serves this pty (set by the far end) */
  SLOT_RTS_CUTS = 17, /* RTS lowered while the modelled transmitter still held bytes */
  SLOT_SPEED_CUTS = 18,    /* line speed changed while the modelled transmitter held bytes */
  SLOT_TX_FLUSHES = 19,    /* output flushes of the modelled queue */
  SLOT_FLUSH_HOLD_MS = 20, /* each output flush holds its caller this long afterwards (far end) */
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
typedef ssize_t (*write_fn)(int, const void*, size_t);
static write_fn real_write;

static void init(void) {
  real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  real_ioctl_time64 = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
  real_write = (write_fn)dlsym(RTLD_NEXT, "write");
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

/* ---- the transmitter model (this process's writes; one modelled queue per slot) */

static pthread_mutex_t tx_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t tx_busy_until[SHIM_SLOTS]; /* CLOCK_MONOTONIC ns when the last byte has left */
static uint64_t tx_char_ns[SHIM_SLOTS];    /* one character's time at the last write */

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int slot_index(volatile uint32_t* s) { return (int)((s - (map_words + SHIM_HEADER_WORDS)) / SLOT_WORDS); }

static int tx_model_on(volatile uint32_t* s) { return load(&s[SLOT_TX_MODEL]) == 1; }

/* Whether any slot has the model on: the write hook looks at nothing else otherwise. */
static int any_tx_model(void) {
  if (!map_words) return 0;
  for (int i = 0; i < SHIM_SLOTS; ++i) {
    volatile uint32_t* s = map_words + SHIM_HEADER_WORDS + i * SLOT_WORDS;
    if (load(&s[SLOT_IN_USE]) == 1 && tx_model_on(s)) return 1;
  }
  return 0;
}

/* One character's time on the line the pty's termios holds; 0 when it has no speed. */
static uint64_t char_ns_of(int fd) {
  struct termios2 t;
  if (!real_ioctl || real_ioctl(fd, TCGETS2, &t) != 0 || t.c_ospeed == 0) return 0;
  static const unsigned sizes[4] = {5, 6, 7, 8};
  unsigned bits = 1 + sizes[(t.c_cflag & CSIZE) >> 4] + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
  return (uint64_t)bits * 1000000000u / t.c_ospeed;
}

static void tx_add(volatile uint32_t* s, int fd, size_t n) {
  uint64_t char_ns = char_ns_of(fd);
  int i = slot_index(s);
  pthread_mutex_lock(&tx_lock);
  uint64_t now = now_ns();
  uint64_t start = tx_busy_until[i] > now ? tx_busy_until[i] : now;
  tx_busy_until[i] = start + (uint64_t)n * char_ns;
  tx_char_ns[i] = char_ns;
  pthread_mutex_unlock(&tx_lock);
}

/* Bytes still in the modelled queue. */
static uint32_t tx_pending(volatile uint32_t* s) {
  int i = slot_index(s);
  pthread_mutex_lock(&tx_lock);
  uint64_t now = now_ns();
  uint64_t left = tx_busy_until[i] > now ? tx_busy_until[i] - now : 0;
  uint64_t char_ns = tx_char_ns[i];
  pthread_mutex_unlock(&tx_lock);
  if (left == 0 || char_ns == 0) return 0;
  return (uint32_t)((left + char_ns - 1) / char_ns);
}

static void tx_flush(volatile uint32_t* s) {
  int i = slot_index(s);
  pthread_mutex_lock(&tx_lock);
  tx_busy_until[i] = 0;
  pthread_mutex_unlock(&tx_lock);
}

/* RTS about to go from on to off: a cut when the modelled transmitter is not empty. */
static void note_rts(volatile uint32_t* s, uint32_t next_outputs) {
  if (!tx_model_on(s)) return;
  if ((load(&s[SLOT_OUTPUTS]) & TIOCM_RTS) && !(next_outputs & TIOCM_RTS) && tx_pending(s) > 0)
    __atomic_add_fetch(&s[SLOT_RTS_CUTS], 1, __ATOMIC_SEQ_CST);
}

ssize_t write(int fd, const void* buf, size_t n) {
  pthread_once(&once, init);
  if (!real_write) return errno = ENOSYS, -1;
  ssize_t r = real_write(fd, buf, n);
  if (r > 0 && any_tx_model()) {
    int saved = errno;
    volatile uint32_t* s = slot_for(fd);
    if (s && tx_model_on(s)) tx_add(s, fd, (size_t)r);
    errno = saved;
  }
  return r;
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
      note_rts(s, (uint32_t) * (int*)arg);
      set_outputs(s, (uint32_t) * (int*)arg);
      return 0;
    case TIOCMBIS:
      if (!arg) return errno = EFAULT, -1;
      set_outputs(s, load(&s[SLOT_OUTPUTS]) | (uint32_t) * (int*)arg);
      return 0;
    case TIOCMBIC:
      if (!arg) return errno = EFAULT, -1;
      note_rts(s, load(&s[SLOT_OUTPUTS]) & ~(uint32_t) * (int*)arg);
      set_outputs(s, load(&s[SLOT_OUTPUTS]) & ~(uint32_t) * (int*)arg);
      return 0;
    case TIOCOUTQ:
      if (!tx_model_on(s)) return 1;
      if (!arg) return errno = EFAULT, -1;
      *(int*)arg = (int)tx_pending(s);
      return 0;
    case TIOCSERGETLSR:
      if (!tx_model_on(s)) return 1;
      if (!arg) return errno = EFAULT, -1;
      *(unsigned int*)arg = tx_pending(s) == 0 ? TIOCSER_TEMT : 0;
      return 0;
    case TCFLSH: {
      /* The argument is the queue selector itself; the real request flushes the pty too. */
      int queue = (int)(intptr_t)arg;
      if (tx_model_on(s) && (queue == TCOFLUSH || queue == TCIOFLUSH)) tx_flush(s);
      return 1;
    }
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

/* A new line speed about to be set: a cut when it differs from the pty's and the modelled
 * transmitter still holds bytes written at the old one. */
static void note_speed(volatile uint32_t* s, int fd, unsigned long req, const void* arg) {
  if (!tx_model_on(s) || !arg || (req != TCSETS2 && req != TCSETSW2 && req != TCSETSF2)) return;
  struct termios2 now;
  if (!real_ioctl || real_ioctl(fd, TCGETS2, &now) != 0) return;
  if (((const struct termios2*)arg)->c_ospeed != now.c_ospeed && tx_pending(s) > 0)
    __atomic_add_fetch(&s[SLOT_SPEED_CUTS], 1, __ATOMIC_SEQ_CST);
}

/* After the real flush of the pty's output: counted, then the caller is held as asked. */
static void after_output_flush(volatile uint32_t* s, const void* arg) {
  int queue = (int)(intptr_t)arg;
  if (!tx_model_on(s) || (queue != TCOFLUSH && queue != TCIOFLUSH)) return;
  __atomic_add_fetch(&s[SLOT_TX_FLUSHES], 1, __ATOMIC_SEQ_CST);
  uint32_t hold = load(&s[SLOT_FLUSH_HOLD_MS]);
  int interrupted = 0;
  if (hold > 0) sleep_ms((int)hold, &interrupted);
}

static int dispatch(ioctl_fn real, int fd, unsigned long req, void* arg) {
  volatile uint32_t* s = slot_for(fd);
  if (s) {
    int r = serve(s, req, arg);
    if (r != 1) return r;
    note_speed(s, fd, req, arg);
  }
  if (!real) return errno = ENOSYS, -1;
  int r = real(fd, req, arg);
  if (s && req == TCFLSH && r == 0) {
    int saved = errno;
    after_output_flush(s, arg);
    errno = saved;
  }
  return r;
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

/* glibc's tcsendbreak makes its ioctl inside the library, out of the reach of the hook above:
 * a timed break on a shim pty (as an emulator sends the break its guest UART made) is counted
 * here. */
int tcsendbreak(int fd, int duration) {
  volatile uint32_t* s = slot_for(fd);
  if (s) {
    __atomic_add_fetch(&s[SLOT_BREAKS], 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "tcsendbreak");
  if (!real) return errno = ENOSYS, -1;
  return real(fd, duration);
}
