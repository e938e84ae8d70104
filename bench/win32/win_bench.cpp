// The Windows side of the end-to-end bench, run under Wine with COM n linked to a pty whose far
// end echoes (bench/e2e_bench.cpp sets that up and passes these lines on).
//
// Echo round trip through the DLL's exports (Putchar + GetCharTimeout) and, as the baseline of
// the same Wine serial layer, a raw Win32 loop (WriteFile + ReadFile on the port); then an
// echoed bulk transfer: putBlock out while GetBlockTimeout takes the echo back.
//
// With a fifth argument "waits" it measures instead the CPU of this process, and of the Wine
// server (its pid in QX_WINESERVER_PID, read through Z:\proc), during 2 s waits on the open
// port with nothing arriving; the far end reads nothing then, so the drain's output stays queued.
//
// With "bulk-out raw|lib BYTES" it writes BYTES of the far end's pattern (the far end sinks and
// checks them) through a raw Win32 loop (WriteFile) or the DLL (putBlock), until the last has
// left the port; with "bulk-in raw|lib BYTES DIR" it opens the port, creates DIR\open, and reads
// BYTES of the pattern (ReadFile or GetBlockTimeout) from the far end's source.
//
// With "echo raw|lib [COUNT]" it runs that echo loop alone (COUNT, or ECHO_COUNT, round trips and
// a tenth to warm up), for counting the calls it makes.
//
// With "gone DIR" it opens the port, creates DIR\open, waits for DIR\gone (the far end has
// hung up by then) and measures the CPU of 2 s asleep with the port still open on the dead line.
//
// Usage: qx_win_bench.exe DLL_PATH COM ECHO_COUNT BULK_KB
//            [waits | gone DIR | echo raw|lib [COUNT] | bulk-out raw|lib BYTES | bulk-in raw|lib BYTES DIR]
// Output: "name<TAB>value..." lines; times in nanoseconds or seconds.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlix_serialcm2.h"

namespace {

LARGE_INTEGER g_freq;

int64_t NowNs() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<int64_t>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(g_freq.QuadPart));
}

// CPU time of this process in 100 ns ticks. Differences are taken in whole ticks: two doubles
// of the same sum may differ in their last bit on x87 (one kept wider in a register).
uint64_t CpuTicks() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return ticks(kernel) + ticks(user);
}

double CpuSecondsSince(uint64_t start) { return static_cast<double>(CpuTicks() - start) / 1e7; }

void EmitPercentiles(const char* name, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::printf("%s\t%lld\t%lld\t%u\n", name, static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
              static_cast<unsigned>(v.size()));
  std::fflush(stdout);
}

// The 0th to 100th percentiles, for the report's distribution plot.
void EmitCentiles(const char* name, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s", name);
  for (size_t q = 0; q <= 100; ++q) std::printf("\t%lld", static_cast<long long>(v[std::min(v.size() - 1, v.size() * q / 100)]));
  std::printf("\n");
  std::fflush(stdout);
}

struct Api {
  decltype(&::InitPort) InitPort;
  decltype(&::DonePort) DonePort;
  decltype(&::AsyncStatus) AsyncStatus;
  decltype(&::Putchar) Putchar;
  decltype(&::GetCharTimeout) GetCharTimeout;
  decltype(&::putBlock) putBlock;
  decltype(&::GetBlockTimeout) GetBlockTimeout;
  decltype(&::get_comport_outbuffused) get_comport_outbuffused;
  decltype(&::kdelay) kdelay;
  decltype(&::DrainoutBuffer) DrainoutBuffer;
  decltype(&::flushoutbuffer) flushoutbuffer;
  decltype(&::IsComPortOpen) IsComPortOpen;
  decltype(&::DoProcessCommunications) DoProcessCommunications;
};

template <class T>
void Bind(HMODULE dll, T& fn, const char* name) {
  fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (fn == nullptr) {
    std::fprintf(stderr, "win_bench: no export %s\n", name);
    std::exit(2);
  }
}

// The port opened and set as the raw loops use it (115200 8N1, no flow control; a read returns
// as soon as one byte is there, or after a second); INVALID_HANDLE_VALUE when it cannot be.
HANDLE OpenRaw(int com) {
  const std::string name = "\\\\.\\COM" + std::to_string(com);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "win_bench: cannot open %s (%lu)\n", name.c_str(), GetLastError());
    return h;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(h, &dcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutX = dcb.fInX = FALSE;
  SetCommState(h, &dcb);
  // A read returns as soon as one byte is there, or after a second.
  COMMTIMEOUTS to{MAXDWORD, MAXDWORD, 1000, 0, 0};
  SetCommTimeouts(h, &to);
  return h;
}

void RawEcho(int com, int n) {
  HANDLE h = OpenRaw(com);
  if (h == INVALID_HANDLE_VALUE) return;
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  std::vector<int64_t> out;
  for (int i = -n / 10; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(i), r = 0;
    DWORD done = 0;
    int64_t t0 = NowNs();
    WriteFile(h, &b, 1, &done, nullptr);
    do {
      ReadFile(h, &r, 1, &done, nullptr);
    } while (done == 0);
    int64_t t1 = NowNs();
    if (r != b) {
      std::fprintf(stderr, "win_bench: raw echo mismatch\n");
      std::exit(2);
    }
    if (i >= 0) out.push_back(t1 - t0);
  }
  CloseHandle(h);
  EmitPercentiles("echo_raw", out);
  EmitCentiles("centiles_echo_raw", out);
}

void LibEcho(const Api& api, int com, int n) {
  api.InitPort(static_cast<uint16_t>(com), 115200, 'N', 8, 1, 8192, 65535);
  if (api.AsyncStatus() != 0) {
    std::fprintf(stderr, "win_bench: InitPort failed (%d)\n", api.AsyncStatus());
    std::exit(2);
  }
  std::vector<int64_t> out;
  for (int i = -n / 10; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(i), r = static_cast<unsigned char>(~b);
    int64_t t0 = NowNs();
    api.Putchar(b);
    api.GetCharTimeout(&r, 18);
    int64_t t1 = NowNs();
    if (api.AsyncStatus() != 0 || r != b) {
      std::fprintf(stderr, "win_bench: library echo status %d\n", api.AsyncStatus());
      std::exit(2);
    }
    if (i >= 0) out.push_back(t1 - t0);
  }
  api.DonePort();
  EmitPercentiles("echo_lib", out);
  EmitCentiles("centiles_echo_lib", out);
}

// The far end's bulk pattern (PatternByte of bench/e2e_bench.cpp).
unsigned char PatternByte(uint32_t i) { return static_cast<unsigned char>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

void EmitBulk(const char* name, double secs, uint64_t c0, long long errors, uint32_t total) {
  std::printf("%s\t%.6g\t%.6g\t%lld\t%.6g\n", name, secs, CpuSecondsSince(c0), errors, total / 1048576.0);
  std::fflush(stdout);
}

void OpenLib(const Api& api, int com) {
  api.InitPort(static_cast<uint16_t>(com), 115200, 'N', 8, 1, 8192, 65535);
  if (api.AsyncStatus() != 0) {
    std::fprintf(stderr, "win_bench: InitPort failed (%d)\n", api.AsyncStatus());
    std::exit(2);
  }
}

// Bulk out in 4 KB pieces, as the native bench's loops do; the time ends when the last byte has
// left the port (FlushFileBuffers; the DLL's output ring empty), the far end counts the bytes.
void BulkOut(const Api& api, int com, bool raw, uint32_t total) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (raw) {
    h = OpenRaw(com);
    if (h == INVALID_HANDLE_VALUE) std::exit(2);
  } else {
    OpenLib(api, com);
  }
  std::vector<unsigned char> buf(4096);
  const uint64_t c0 = CpuTicks();
  const int64_t t0 = NowNs();
  for (uint32_t sent = 0; sent < total;) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), total - sent);
    for (uint32_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i);
    if (raw) {
      DWORD done = 0;
      if (!WriteFile(h, buf.data(), n, &done, nullptr) || done == 0) {
        std::fprintf(stderr, "win_bench: raw bulk write failed (%lu)\n", GetLastError());
        std::exit(2);
      }
      sent += done;
      continue;
    }
    while (api.get_comport_outbuffused() > 65535 - static_cast<int32_t>(n)) api.DoProcessCommunications();
    api.putBlock(buf.data(), static_cast<int32_t>(n));
    sent += n;
  }
  if (raw) {
    FlushFileBuffers(h);
  } else {
    while (api.get_comport_outbuffused() > 0) api.DoProcessCommunications();
  }
  const double secs = (NowNs() - t0) / 1e9;
  EmitBulk(raw ? "bulk_out_raw" : "bulk_out_lib", secs, c0, -1, total);
  if (raw) {
    CloseHandle(h);
  } else {
    api.DonePort();
  }
}

// Bulk in, 4 KB asked for at a time; dir\open tells the far end the port is open.
void BulkIn(const Api& api, int com, bool raw, uint32_t total, const std::string& dir) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (raw) {
    h = OpenRaw(com);
    if (h == INVALID_HANDLE_VALUE) std::exit(2);
  } else {
    OpenLib(api, com);
  }
  if (FILE* f = std::fopen((dir + "\\open").c_str(), "wb")) std::fclose(f);
  std::vector<unsigned char> buf(4096);
  QxCharSet none{};
  long long errors = 0;
  const uint64_t c0 = CpuTicks();
  const int64_t t0 = NowNs();
  for (uint32_t got = 0; got < total;) {
    const uint32_t max = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), total - got);
    uint32_t n = 0;
    if (raw) {
      DWORD done = 0;
      if (!ReadFile(h, buf.data(), max, &done, nullptr)) {
        std::fprintf(stderr, "win_bench: raw bulk read failed (%lu)\n", GetLastError());
        std::exit(2);
      }
      n = done;
    } else {
      uint16_t taken = 0;
      api.GetBlockTimeout(buf.data(), static_cast<uint16_t>(max), &taken, &none, 18);
      n = taken;
    }
    for (uint32_t i = 0; i < n; ++i) errors += buf[i] != PatternByte(got + i);
    got += n;
  }
  const double secs = (NowNs() - t0) / 1e9;
  EmitBulk(raw ? "bulk_in_raw" : "bulk_in_lib", secs, c0, errors, total);
  if (raw) {
    CloseHandle(h);
  } else {
    api.DonePort();
  }
}

// putBlock out in 1 KB pieces while GetBlockTimeout takes the echo back, a piece ahead at most
// 16 KB; the checksum of the pattern is checked.
void LibBulkEcho(const Api& api, int com, uint32_t total) {
  api.InitPort(static_cast<uint16_t>(com), 115200, 'N', 8, 1, 8192, 65535);
  if (api.AsyncStatus() != 0) return;
  std::vector<unsigned char> out(1024), in(4096);
  QxCharSet none{};
  uint32_t sent = 0, got = 0, errors = 0;
  const uint64_t c0 = CpuTicks();
  const int64_t t0 = NowNs();
  while (got < total) {
    if (sent < total && sent - got < 16384) {
      uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(out.size()), total - sent);
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((sent + i) * 7);
      api.putBlock(out.data(), static_cast<int32_t>(n));
      sent += n;
    }
    uint16_t max = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(in.size()), sent - got));
    uint16_t n = 0;
    api.GetBlockTimeout(in.data(), max, &n, &none, 0);
    for (uint16_t i = 0; i < n; ++i) errors += in[i] != static_cast<unsigned char>((got + i) * 7);
    got += n;
  }
  const double secs = (NowNs() - t0) / 1e9;
  std::printf("bulk_echo_lib\t%.6g\t%.6g\t%u\t%.6g\n", secs, CpuSecondsSince(c0), errors, total / 1048576.0);
  std::fflush(stdout);
  api.DonePort();
}

// CPU seconds of the Wine server so far (utime + stime of its /proc stat), or -1.
double ServerCpuSeconds() {
  const char* pid = std::getenv("QX_WINESERVER_PID");
  if (pid == nullptr || *pid == 0) return -1;
  const std::string path = std::string("Z:\\proc\\") + pid + "\\stat";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // Fields after the command name in parentheses: state is field 3, utime 14 and stime 15.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return -1;
  unsigned long long ut = 0, st = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return -1;
  return static_cast<double>(ut + st) / 100.0;  // clock ticks of 10 ms
}

template <class F>
void EmitWait(const char* name, F wait) {
  const uint64_t c0 = CpuTicks();
  const double s0 = ServerCpuSeconds();
  const int64_t t0 = NowNs();
  wait();
  const double secs = (NowNs() - t0) / 1e9, cpu = CpuSecondsSince(c0), s1 = ServerCpuSeconds();
  std::printf("%s\t%.6g\t%.6g\t%.6g\n", name, secs, cpu, s0 < 0 || s1 < 0 ? -1.0 : s1 - s0);
  std::fflush(stdout);
}

void Waits(const Api& api, int com) {
  OpenLib(api, com);
  EmitWait("wait_asleep", [] { Sleep(2000); });
  EmitWait("wait_kdelay", [&] { api.kdelay(2000); });
  EmitWait("wait_getchar", [&] {
    unsigned char c = 0;
    api.GetCharTimeout(&c, 36);
  });
  // Output until some of it stays queued: the far end reads nothing.
  std::vector<unsigned char> block(4096, 'z');
  for (int i = 0; i < 2000; ++i) {
    if (api.get_comport_outbuffused() == 0 || i % 4 != 3) {
      api.putBlock(block.data(), static_cast<int32_t>(block.size()));
      continue;
    }
    api.kdelay(20);
    if (api.get_comport_outbuffused() > 0) break;
  }
  if (api.get_comport_outbuffused() > 0) EmitWait("wait_drain", [&] { api.DrainoutBuffer(2000); });
  api.flushoutbuffer();
  api.DonePort();
}

// 2 s asleep with the port open after its far end hung up (the handshake with the far end's
// side through two files in dir); then whether the port still calls itself open and the status
// word of a one-tick receive.
void Gone(const Api& api, int com, const std::string& dir) {
  api.InitPort(static_cast<uint16_t>(com), 115200, 'N', 8, 1, 8192, 65535);
  if (api.AsyncStatus() != 0) {
    std::fprintf(stderr, "win_bench: InitPort failed (%d)\n", api.AsyncStatus());
    std::exit(2);
  }
  const std::string opened = dir + "\\open", hungUp = dir + "\\gone";
  if (FILE* f = std::fopen(opened.c_str(), "wb")) std::fclose(f);
  for (int i = 0; i < 12000 && GetFileAttributesA(hungUp.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  const uint64_t c0 = CpuTicks();
  const double s0 = ServerCpuSeconds();
  const int64_t t0 = NowNs();
  Sleep(2000);
  const double secs = (NowNs() - t0) / 1e9, cpu = CpuSecondsSince(c0), s1 = ServerCpuSeconds();
  const int stillOpen = api.IsComPortOpen();
  unsigned char c = 0;
  api.GetCharTimeout(&c, 1);
  std::printf("wait_gone\t%.6g\t%.6g\t%.6g\t%d\t%d\n", secs, cpu, s0 < 0 || s1 < 0 ? -1.0 : s1 - s0, stillOpen,
              api.AsyncStatus());
  std::fflush(stdout);
  api.DonePort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qx_win_bench.exe DLL_PATH COM ECHO_COUNT BULK_KB\n");
    return 2;
  }
  QueryPerformanceFrequency(&g_freq);
  const int com = std::atoi(argv[2]), n = std::atoi(argv[3]);
  const uint32_t bulk = static_cast<uint32_t>(std::atoi(argv[4])) * 1024u;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::fprintf(stderr, "win_bench: cannot load %s (%lu)\n", argv[1], GetLastError());
    return 2;
  }
  Api api{};
  Bind(dll, api.InitPort, "InitPort");
  Bind(dll, api.DonePort, "DonePort");
  Bind(dll, api.AsyncStatus, "AsyncStatus");
  Bind(dll, api.Putchar, "Putchar");
  Bind(dll, api.GetCharTimeout, "GetCharTimeout");
  Bind(dll, api.putBlock, "putBlock");
  Bind(dll, api.GetBlockTimeout, "GetBlockTimeout");
  Bind(dll, api.get_comport_outbuffused, "get_comport_outbuffused");
  Bind(dll, api.kdelay, "kdelay");
  Bind(dll, api.DrainoutBuffer, "DrainoutBuffer");
  Bind(dll, api.flushoutbuffer, "flushoutbuffer");
  Bind(dll, api.IsComPortOpen, "IsComPortOpen");
  Bind(dll, api.DoProcessCommunications, "DoProcessCommunications");
  if (argc > 5 && std::string(argv[5]) == "waits") {
    Waits(api, com);
    return 0;
  }
  const std::string mode = argc > 5 ? argv[5] : "";
  if (mode == "echo" && argc > 6) {
    const int count = argc > 7 ? std::atoi(argv[7]) : n;
    if (std::string(argv[6]) == "raw") {
      RawEcho(com, count);
    } else {
      LibEcho(api, com, count);
    }
    return 0;
  }
  if ((mode == "bulk-out" && argc > 7) || (mode == "bulk-in" && argc > 8)) {
    const bool raw = std::string(argv[6]) == "raw";
    const uint32_t bytes = static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10));
    if (mode == "bulk-out") {
      BulkOut(api, com, raw, bytes);
    } else {
      BulkIn(api, com, raw, bytes, argv[8]);
    }
    return 0;
  }
  if (argc > 6 && std::string(argv[5]) == "gone") {
    Gone(api, com, argv[6]);
    return 0;
  }
  RawEcho(com, n);
  LibEcho(api, com, n);
  if (bulk > 0) LibBulkEcho(api, com, bulk);
  return 0;
}
