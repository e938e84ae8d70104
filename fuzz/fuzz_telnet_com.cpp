// The telnet client with the COM port option under any server stream. The input is the byte
// stream a server sends (the seeds are real ser2net sessions); it is fed three ways:
//   A  at once, into a data buffer as large as the input, the output sent whole each time;
//   B  in pieces of random size, into data buffers of random size (zero included), the output
//      sent in random parts;
//   C  as B, with requests of random settings and values queued between the pieces.
// A and B must give the same data, the same replies and the same state: a parser that loses
// its place at a cut, or drops or doubles a byte when a buffer fills, differs here. C must give
// the same data. Every call must stay inside its buffers, and a feed that takes nothing must be
// waiting for room the caller can give. The data of A, encoded and fed to a fresh client, must
// come back unchanged.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/telnet_com.h"
#include "support/fuzz_support.h"

namespace {

using qx::net::ComCommand;
using qx::net::ComSetting;
using qx::net::FeedResult;
using qx::net::TelnetComClient;
using Bytes = std::vector<uint8_t>;

struct Run {
  Bytes data;
  Bytes sent;
};

// A small generator for the cuts, seeded from the input so that a case repeats exactly.
struct Rng {
  uint64_t x;
  uint32_t Next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(x >> 33);
  }
  uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
};

uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

void Send(TelnetComClient& c, Run& run, size_t n) {
  QX_FUZZ_CHECK(c.OutputSize() <= TelnetComClient::kOutputCapacity, "output queue over its size");
  if (n > c.OutputSize()) n = c.OutputSize();
  run.sent.insert(run.sent.end(), c.OutputData(), c.OutputData() + n);
  c.ConsumeOutput(n);
}

// Feeds `in` with the cuts `rng` makes (rng null: at once); requests too when `requests`.
Run Feed(TelnetComClient& c, const uint8_t* in, size_t n, Rng* rng, bool requests) {
  Run run;
  c.Start();
  Send(c, run, c.OutputSize());
  std::vector<uint8_t> buffer((n > 16 ? n : 16) + 1);
  size_t at = 0;
  int idle = 0;
  while (at < n) {
    const size_t piece = rng ? 1 + rng->Below(static_cast<uint32_t>(n - at < 64 ? n - at : 64)) : n - at;
    const size_t capacity = rng ? rng->Below(17) : n;
    // A guard byte behind the buffer the parser is given: it must stay untouched.
    buffer[capacity] = 0xA5;
    const FeedResult r = c.Feed(in + at, piece, buffer.data(), capacity);
    QX_FUZZ_CHECK(buffer[capacity] == 0xA5, "feed wrote past its buffer");
    QX_FUZZ_CHECK(r.consumed <= piece, "feed took more than given");
    QX_FUZZ_CHECK(r.produced <= capacity, "feed produced more than its room");
    QX_FUZZ_CHECK(r.produced <= r.consumed, "more data out than input in");
    run.data.insert(run.data.end(), buffer.data(), buffer.data() + r.produced);
    at += r.consumed;
    if (r.consumed == 0) {
      // Only a full data buffer or a full output queue may hold the parser.
      QX_FUZZ_CHECK(capacity == 0 || c.OutputRoom() < 3 || r.produced > 0, "feed stalled with room");
      if (++idle > 64) {
        Send(c, run, c.OutputSize());
        idle = 0;
      }
    } else {
      idle = 0;
    }
    if (requests && rng && rng->Below(4) == 0) {
      const auto command = static_cast<ComCommand>(rng->Below(14));
      const uint32_t value = rng->Below(3) == 0 ? rng->Next() : rng->Below(20);
      const size_t before = c.OutputSize();
      const bool queued = c.Request(command, value);
      QX_FUZZ_CHECK(queued || c.OutputSize() == before, "a refused request queued bytes");
      uint32_t v;
      (void)c.AnswerOf(static_cast<ComSetting>(rng->Below(static_cast<uint32_t>(ComSetting::kCount))), v);
      if (rng->Below(8) == 0) c.Abandon(static_cast<ComSetting>(rng->Below(static_cast<uint32_t>(ComSetting::kCount))));
      if (rng->Below(8) == 0) c.RequestFlow(rng->Below(2) == 0);
    }
    Send(c, run, rng ? rng->Below(static_cast<uint32_t>(c.OutputSize() + 2)) : c.OutputSize());
  }
  Send(c, run, c.OutputSize());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
  TelnetComClient a;
  const Run ra = Feed(a, in, n, nullptr, false);
  QX_FUZZ_CHECK(ra.data.size() <= n, "more data than input");

  Rng rng{Hash(in, n)};
  TelnetComClient b;
  const Run rb = Feed(b, in, n, &rng, false);
  QX_FUZZ_CHECK(rb.data == ra.data, "data differs with the cuts");
  QX_FUZZ_CHECK(rb.sent == ra.sent, "replies differ with the cuts");
  QX_FUZZ_CHECK(a.ComOption() == b.ComOption() && a.BinaryToServer() == b.BinaryToServer() &&
                    a.BinaryFromServer() == b.BinaryFromServer(), "options differ with the cuts");
  QX_FUZZ_CHECK(a.LineState() == b.LineState() && a.ModemState() == b.ModemState() &&
                    a.TakeLineEvents() == b.TakeLineEvents() && a.TakeModemDeltas() == b.TakeModemDeltas() &&
                    a.OutputSuspended() == b.OutputSuspended() && a.Changes() == b.Changes() &&
                    a.ServerSignature() == b.ServerSignature(), "state differs with the cuts");
  QX_FUZZ_CHECK(a.ServerSignature().size() <= TelnetComClient::kMaxSignature, "signature over its size");
  const auto& ca = a.Counters();
  const auto& cb = b.Counters();
  QX_FUZZ_CHECK(std::memcmp(&ca, &cb, sizeof ca) == 0, "counters differ with the cuts");
  for (uint32_t s = 0; s < static_cast<uint32_t>(ComSetting::kCount); ++s) {
    uint32_t va = 0, vb = 0;
    const bool ka = a.KnownValue(static_cast<ComSetting>(s), va);
    const bool kb = b.KnownValue(static_cast<ComSetting>(s), vb);
    QX_FUZZ_CHECK(ka == kb && va == vb, "known values differ with the cuts");
  }

  Rng rng2{Hash(in, n) ^ 0x9E3779B97F4A7C15ULL};
  TelnetComClient c;
  const Run rc = Feed(c, in, n, &rng2, true);
  QX_FUZZ_CHECK(rc.data == ra.data, "data differs with requests in between");

  // What came out, sent back through a client that agreed to binary both ways, is itself.
  static const uint8_t kAgree[] = {255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3, 255, 253, 44};
  TelnetComClient d;
  d.Start();
  d.ConsumeOutput(d.OutputSize());
  uint8_t none[1];
  QX_FUZZ_CHECK(d.Feed(kAgree, sizeof kAgree, none, 0).consumed == sizeof kAgree, "agreement not taken");
  Bytes wire(ra.data.size() * 2 + 1);
  const auto e = d.EncodeData(ra.data.data(), ra.data.size(), wire.data(), wire.size());
  QX_FUZZ_CHECK(e.consumed == ra.data.size() && e.produced <= wire.size(), "encoding short");
  Bytes back(e.produced + 1);
  const FeedResult r = d.Feed(wire.data(), e.produced, back.data(), back.size());
  QX_FUZZ_CHECK(r.consumed == e.produced && Bytes(back.begin(), back.begin() + static_cast<long>(r.produced)) == ra.data,
                "encoded data did not decode to itself");
  return 0;
}
