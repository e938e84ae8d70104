/* A host program built only from the installed files: opens COM n (n from the command line),
 * sends a line, receives its echo up to the carriage return, and closes the port. Exit code 0
 * when everything came back as sent.
 *
 * It runs in record mode, as a C host must where the library raises C++ exceptions (Linux) or
 * structured exceptions its compiler cannot catch (mingw): the errors of a closed port, of a
 * block larger than the ring and of a close whose trace cannot be written come back through
 * qx_last_error, and the program goes on. */
#include <quarlix_serialcm2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <direct.h>
#define make_folder(name) _mkdir(name)
#define remove_folder(name) _rmdir(name)
#else
#include <sys/stat.h>
#include <unistd.h>
#define make_folder(name) mkdir(name, 0700)
#define remove_folder(name) rmdir(name)
#endif

static int failures = 0;

/* The error the last export call recorded: its class must be want_class (NULL: none). */
static void expect_error(const char* what, const char* want_class, int32_t want_code) {
  int32_t code = 12345;
  char class_name[64];
  char message[512];
  const int32_t held = qx_last_error(&code, class_name, (int32_t)sizeof class_name, message, (int32_t)sizeof message);
  if (want_class == NULL) {
    if (held != 0 || code != 0 || class_name[0] != '\0') {
      fprintf(stderr, "%s: an error is recorded (%s)\n", what, class_name);
      failures++;
    }
    return;
  }
  if (held != 1 || strcmp(class_name, want_class) != 0 || (want_code != 0 && code != want_code) || message[0] == '\0') {
    fprintf(stderr, "%s: recorded %d, %s, code %d, \"%s\"; expected %s\n", what, (int)held, class_name, (int)code,
            message, want_class);
    failures++;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COM-NUMBER\n", argv[0]);
    return 2;
  }
  const uint16_t com = (uint16_t)atoi(argv[1]);

  if (qx_set_error_mode(QX_ERRORS_RECORD) != QX_ERRORS_RAISE) {
    fprintf(stderr, "the library did not start in raise mode\n");
    return 1;
  }
  /* A closed port: the call returns and says why it did nothing. */
  set_asyncstatus(7);
  Putchar('x');
  expect_error("Putchar on a closed port", "ECommNotOpen", -2007);
  if (AsyncStatus() != 7) {
    fprintf(stderr, "the status word changed\n");
    failures++;
  }
  expect_error("AsyncStatus after it", NULL, 0);

  InitPort(com, 9600, 'N', 8, 1, 4096, 4096);
  if (AsyncStatus() != QXSC_STATUS_OK || !IsComPortOpen()) {
    fprintf(stderr, "COM%u did not open (status %d)\n", com, (int)AsyncStatus());
    return 1;
  }
  static const char line[] = "installed host\r";
  QxShortString out;
  out.length = (unsigned char)strlen(line);
  memcpy(out.text, line, out.length);
  Putstring(&out);

  QxCharSet terminators;
  memset(&terminators, 0, sizeof terminators);
  terminators.bits['\r' / 8] |= (unsigned char)(1u << ('\r' % 8));
  QxShortString in;
  memset(&in, 0, sizeof in);
  GetStringTimeout(&in, 64, &terminators, 90); /* about 5 s */
  const int status = AsyncStatus();

  /* A block larger than the 4096-byte ring: nothing queued, putBlock returns 0. */
  static unsigned char big[5000];
  if (putBlock(big, (int32_t)sizeof big) != 0) failures++;
  expect_error("putBlock larger than the ring", "EOutputBufferTooSmall", -3006);

  /* A close whose trace cannot be written (its file name is taken by a folder): the port is
   * closed all the same, and the close says why the trace is lost. */
  InitTracing(100);
  Putchar('t'); /* an entry for the trace */
  remove_folder("SERIALCM.TRC");
  if (make_folder("SERIALCM.TRC") != 0) {
    fprintf(stderr, "cannot make the folder SERIALCM.TRC here\n");
    failures++;
  }
  DonePort();
  expect_error("DonePort with a trace that cannot be written", "EInOutError", 0);
  remove_folder("SERIALCM.TRC");
  remove("SERIALCM.LOG");

  if (status != QXSC_STATUS_OK || in.length != out.length || memcmp(in.text, line, in.length) != 0) {
    fprintf(stderr, "echo: status %d, %u bytes \"%.*s\"\n", status, in.length, in.length, in.text);
    return 1;
  }
  if (IsComPortOpen()) {
    fprintf(stderr, "port still open after DonePort\n");
    return 1;
  }
  if (failures != 0) return 1;
  printf("COM%u: sent and received \"installed host\\r\"; errors came back through the record\n", com);
  return 0;
}
