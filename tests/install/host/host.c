/* A host program built only from the installed files: opens COM n (n from the command line),
 * sends a line, receives its echo up to the carriage return, and closes the port. Exit code 0
 * when everything came back as sent. */
#include <quarlix_serialcm2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COM-NUMBER\n", argv[0]);
    return 2;
  }
  const uint16_t com = (uint16_t)atoi(argv[1]);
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
  DonePort();
  if (status != QXSC_STATUS_OK || in.length != out.length || memcmp(in.text, line, in.length) != 0) {
    fprintf(stderr, "echo: status %d, %u bytes \"%.*s\"\n", status, in.length, in.length, in.text);
    return 1;
  }
  if (IsComPortOpen()) {
    fprintf(stderr, "port still open after DonePort\n");
    return 1;
  }
  printf("COM%u: sent and received \"installed host\\r\"\n", com);
  return 0;
}
