/* Echo round trip through libserialport (Debian's libserialport0), a C peer: one byte out with
 * a blocking write, the far end echoes it, one byte in with a blocking read.
 *
 * The library finds a port by its name under /dev and its entry in /sys/class/tty, which a pty's
 * slave (/dev/pts/N) has none of; so the program makes the slave its controlling terminal in a
 * session of its own and hands the library /dev/tty, which opens that same slave.
 *
 * Its open also reads the modem lines (TIOCMGET), which a Linux pty does not have (ENOTTY), and
 * gives up; so this program answers the modem-line requests on its own when the kernel refuses
 * them (ioctl below, which the library's calls reach before the C library's): no lines up, the
 * setting of lines taken as done. The byte path (read, write, poll, termios) is the kernel's.
 *
 * Usage: libserialport_echo SLAVE_PATH COUNT
 * Prints "echo_libserialport<TAB>p50_ns<TAB>p99_ns<TAB>count" and "centiles_echo_libserialport"
 * with the 0th to 100th percentiles, for bench/e2e_bench.cpp to pass on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <libserialport.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int r = real(fd, request, arg);
  if (r != 0 && errno == ENOTTY) {
    if (request == TIOCMGET && arg != NULL) {
      *(int*)arg = 0;
      return 0;
    }
    if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) return 0;
  }
  return r;
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static void check(enum sp_return r, const char* what) {
  if (r < 0) {
    char* message = sp_last_error_message();
    fprintf(stderr, "libserialport echo: %s failed (%d): %s\n", what, (int)r, message ? message : "");
    sp_free_error_message(message);
    exit(2);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: libserialport_echo SLAVE_PATH COUNT\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  if (count <= 0) {
    fprintf(stderr, "libserialport echo: COUNT must be positive\n");
    return 2;
  }
  /* Kept open to the end: the slave stays this session's controlling terminal. */
  if (setsid() < 0) perror("libserialport echo: setsid");
  const int slave = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
    perror("libserialport echo: the slave as controlling terminal");
    return 2;
  }
  struct sp_port* port = NULL;
  check(sp_get_port_by_name("/dev/tty", &port), "sp_get_port_by_name");
  check(sp_open(port, SP_MODE_READ_WRITE), "sp_open");
  check(sp_set_baudrate(port, 115200), "sp_set_baudrate");
  check(sp_set_bits(port, 8), "sp_set_bits");
  check(sp_set_parity(port, SP_PARITY_NONE), "sp_set_parity");
  check(sp_set_stopbits(port, 1), "sp_set_stopbits");
  check(sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE), "sp_set_flowcontrol");
  int64_t* samples = malloc(sizeof *samples * (size_t)count);
  if (samples == NULL) return 2;
  int kept = 0;
  for (int i = -count / 10; i < count; ++i) { /* the first tenth warms up */
    unsigned char b = (unsigned char)i, r = (unsigned char)~b;
    const int64_t t0 = now_ns();
    check(sp_blocking_write(port, &b, 1, 1000), "sp_blocking_write");
    const enum sp_return got = sp_blocking_read(port, &r, 1, 1000);
    const int64_t t1 = now_ns();
    check(got, "sp_blocking_read");
    if (got != 1 || r != b) {
      fprintf(stderr, "libserialport echo: got %d bytes (%u) for %u\n", (int)got, r, b);
      return 2;
    }
    if (i >= 0) samples[kept++] = t1 - t0;
  }
  sp_close(port);
  sp_free_port(port);
  qsort(samples, (size_t)kept, sizeof *samples, by_value);
  const int p50 = kept / 2, p99 = (int)(0.99 * kept) < kept ? (int)(0.99 * kept) : kept - 1;
  printf("echo_libserialport\t%lld\t%lld\t%d\n", (long long)samples[p50], (long long)samples[p99], kept);
  printf("centiles_echo_libserialport");
  for (int q = 0; q <= 100; ++q) {
    const int at = (int)((int64_t)kept * q / 100);
    printf("\t%lld", (long long)samples[at < kept ? at : kept - 1]);
  }
  printf("\n");
  free(samples);
  close(slave);
  return 0;
}
