// The library's side of the network figures (bench/net_bench.py runs it): COM n mapped to an
// rfc2217:// URL through SERIALCM_COM<n>, the exports as a host program calls them.
//
//   net_lib_client URL echo N        N round trips of one byte (and a tenth to warm up), the far
//                                    end echoing: "echo<TAB>p50_ns<TAB>p99_ns<TAB>N"
//   net_lib_client URL out BYTES     BYTES of the pattern sent, then the far end's one-byte
//                                    acknowledgement: "out<TAB>seconds<TAB>cpu_seconds"
//   net_lib_client URL in BYTES      one start byte sent, then BYTES of the pattern received and
//                                    checked: "in<TAB>seconds<TAB>cpu_seconds<TAB>errors"
//
// The pattern (net_bench.py makes the same) holds every byte value, 0xFF among them, so the
// telnet escaping is part of the cost.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/library_entry.h"

namespace {

constexpr uint16_t kCom = 62;
constexpr uint16_t kRing = 65535;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16)); }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "net_lib_client: %s (status %d)\n", what, AsyncStatus());
  std::exit(2);
}

void Open() {
  InitPort(kCom, 115200, 'N', 8, 1, kRing, kRing);
  if (AsyncStatus() != 0) Fail("InitPort failed");
  // No trace or log file is written by the benchmark.
  if (qx::TSerialcom2* h = qx::host::Holder()) {
    h->QxComPort1().SetTracing(qx::tlOff);
    h->QxComPort1().SetLogging(qx::tlOff);
  }
}

int Echo(int n) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(n));
  for (int i = -n / 10; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(i), r = static_cast<uint8_t>(~b);
    const int64_t t0 = NowNs();
    Putchar(b);
    GetCharTimeout(&r, 18);
    const int64_t t1 = NowNs();
    if (AsyncStatus() != 0 || r != b) Fail("echo lost a byte");
    if (i >= 0) samples.push_back(t1 - t0);
  }
  std::sort(samples.begin(), samples.end());
  auto pick = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("echo\t%lld\t%lld\t%d\n", static_cast<long long>(pick(0.5)), static_cast<long long>(pick(0.99)), n);
  return 0;
}

int Out(uint64_t total) {
  std::vector<uint8_t> buf(4096);
  const double c0 = CpuSeconds();
  const int64_t t0 = NowNs();
  for (uint64_t sent = 0; sent < total;) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(buf.size(), total - sent));
    while (get_comport_outbuffused() > kRing - n) DoProcessCommunications();
    for (int32_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = PatternByte(sent + static_cast<uint64_t>(i));
    putBlock(buf.data(), n);
    if (AsyncStatus() != 0) Fail("putBlock failed");
    sent += static_cast<uint64_t>(n);
  }
  unsigned char ack = 0;
  for (int tries = 0; tries < 200 && ack != 'K'; ++tries) GetCharTimeout(&ack, 18);
  if (ack != 'K') Fail("no acknowledgement from the far end");
  std::printf("out\t%.6f\t%.6f\n", (NowNs() - t0) / 1e9, CpuSeconds() - c0);
  return 0;
}

int In(uint64_t total) {
  std::vector<uint8_t> buf(4096);
  const QxCharSet none{};
  uint64_t errors = 0;
  const double c0 = CpuSeconds();
  const int64_t t0 = NowNs();
  Putchar('G');
  int idle = 0;
  for (uint64_t got = 0; got < total;) {
    const auto max = static_cast<uint16_t>(std::min<uint64_t>(buf.size(), total - got));
    uint16_t n = 0;
    GetBlockTimeout(buf.data(), max, &n, &none, 18);
    for (uint16_t i = 0; i < n; ++i) errors += buf[i] != PatternByte(got + i);
    got += n;
    idle = n ? 0 : idle + 1;
    if (idle > 20) Fail("the far end stopped sending");
  }
  std::printf("in\t%.6f\t%.6f\t%llu\n", (NowNs() - t0) / 1e9, CpuSeconds() - c0, static_cast<unsigned long long>(errors));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: net_lib_client URL echo N | out BYTES | in BYTES\n");
    return 2;
  }
  setenv(("SERIALCM_COM" + std::to_string(kCom)).c_str(), argv[1], 1);
  qx::LibraryAttached();
  Open();
  const std::string what = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  int rc = 2;
  if (what == "echo") rc = Echo(static_cast<int>(n));
  else if (what == "out") rc = Out(n);
  else if (what == "in") rc = In(n);
  DonePort();
  return rc;
}
