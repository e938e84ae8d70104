/* The host program for an MSVC-style link (clang for i686-pc-windows-msvc, lld-link): no C
 * run-time library, only the import libraries, so only the exports, ExitProcess and the
 * system's structured exception handler are used. QX_COM is the COM number.
 *
 * First it catches the library's structured exception with __try/__except, as an MSVC-ABI host
 * does: Putchar on the closed port, the code 0xE0515800 with its three parameters. Then it sends
 * bytes and checks their echo. Exit code 0 when all of that held; 6 when Putchar returned
 * without raising, 5 when the exception's parameters were not as the header describes them. */
#include <quarlix_serialcm2.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* The parts of the system's exception record this program reads (no Windows headers here). */
typedef struct HostExceptionRecord {
  unsigned long ExceptionCode;
  unsigned long ExceptionFlags;
  struct HostExceptionRecord* ExceptionRecord;
  void* ExceptionAddress;
  unsigned long NumberParameters;
  unsigned long ExceptionInformation[15];
} HostExceptionRecord;
typedef struct {
  HostExceptionRecord* ExceptionRecord;
  void* ContextRecord;
} HostExceptionPointers;

#define EXECUTE_HANDLER 1
#define CONTINUE_SEARCH 0

static int32_t g_code;
static int g_classIsNotOpen;

static int same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

static int Filter(HostExceptionPointers* info) {
  const HostExceptionRecord* r = info->ExceptionRecord;
  if (r->ExceptionCode != QXSC_ENGINE_EXCEPTION_CODE || r->NumberParameters != QXSC_EXCEPTION_PARAM_COUNT) {
    return CONTINUE_SEARCH;
  }
  g_code = (int32_t)r->ExceptionInformation[QXSC_EXCEPTION_PARAM_CODE];
  g_classIsNotOpen = same((const char*)r->ExceptionInformation[QXSC_EXCEPTION_PARAM_CLASS], "ECommNotOpen") &&
                     same((const char*)r->ExceptionInformation[QXSC_EXCEPTION_PARAM_MESSAGE],
                          "ie_NOpen - device not open");
  return EXECUTE_HANDLER;
}

/* 1 when Putchar on the closed port raised the engine's exception and __except caught it. */
static int CatchesTheClosedPort(void) {
  int caught = 0;
  __try {
    Putchar('x');
  } __except (Filter((HostExceptionPointers*)_exception_info())) {
    caught = 1;
  }
  return caught;
}

void qx_start(void) {
  static const unsigned char sent[] = {'m', 's', 'v', 'c', '\r'};
  static QxCharSet terminators; /* zero-initialised; carriage return set below */
  unsigned char got[16];
  uint16_t count = 0;
  unsigned code = 1;
  terminators.bits['\r' / 8] = (unsigned char)(1u << ('\r' % 8));
  if (!CatchesTheClosedPort()) ExitProcess(6);
  if (g_code != -2007 || !g_classIsNotOpen) ExitProcess(5);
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
