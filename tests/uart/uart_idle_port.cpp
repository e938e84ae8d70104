// A host that opens its port and then does nothing for a while (tests/uart/idle_cpu.py measures
// what that costs): loads the library, InitPort on QX_TEST_COM at 115200 baud, sleeps without
// calling the library, DonePort.
//   uart_idle_port SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/host_library.h"

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  e2e::Api api;
  std::string error;
  if (!e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) {
    std::fprintf(stderr, "uart_idle_port: %s\n", error.c_str());
    return 2;
  }
  api.qx_set_error_mode(QX_ERRORS_RECORD);
  api.InitPort(e2e::RigCom(), 115200, 'N', 8, 1, 4096, 4096);
  std::printf("open: status %d\n", static_cast<int>(api.AsyncStatus()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  api.DonePort();
  std::printf("closed\n");
  return 0;
}
