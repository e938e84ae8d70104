/* The host program for an MSVC-style link (clang for i686-pc-windows-msvc, lld-link): no C
 * run-time library, only the import libraries, so only the exports and ExitProcess are used.
 * QX_COM is the COM number. Exits 0 when the echo of the sent bytes came back. */
#include <quarlix_serialcm2.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void qx_start(void) {
  static const unsigned char sent[] = {'m', 's', 'v', 'c', '\r'};
  static QxCharSet terminators; /* zero-initialised; carriage return set below */
  unsigned char got[16];
  uint16_t count = 0;
  unsigned code = 1;
  terminators.bits['\r' / 8] = (unsigned char)(1u << ('\r' % 8));
  InitPort(QX_COM, 9600, 'N', 8, 1, 4096, 4096);
  if (AsyncStatus() == QXSC_STATUS_OK) {
    putBlock(sent, (int32_t)sizeof sent);
    GetBlockTimeout(got, (uint16_t)sizeof got, &count, &terminators, 90);
    code = AsyncStatus() == QXSC_STATUS_OK && count == sizeof sent ? 0 : 3;
    for (uint16_t i = 0; code == 0 && i < count; i++) {
      if (got[i] != sent[i]) code = 4;
    }
    DonePort();
  }
  ExitProcess(code);
}
