// The rig's line protocol, shared by both systems; the socket calls are in the OS files.
//
// One command per line, one reply per line: "OK[ text]" or "ERR text". Byte strings travel
// as lowercase hex.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/far_end/rig_client.h"

namespace qxtest {

namespace {

// Two digits a byte, high nibble first: 0x1F becomes "1f". The result holds no space or newline,
// so it stays one field of a command line.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// The -1 for a character that is no hex digit is what lets Unhex refuse a bad string.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty string decodes to no bytes and succeeds. An odd length is refused before out is
// touched, but a bad digit leaves the bytes decoded so far in out, so callers must not use it
// after false.
bool Unhex(const std::string& s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = Nibble(s[i]), lo = Nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

bool RigClient::Available() { return std::getenv("QX_RIG_PORT") != nullptr; }

bool RigClient::ShimActive() {
  const char* s = std::getenv("QX_SHIM_STATE");
  return s && *s;
}

bool RigClient::RealUart() { return std::getenv("QX_UART") != nullptr; }

bool RigClient::UsbAdapter() {
  const char* kind = std::getenv("QX_UART_KIND");
  return RealUart() && kind && std::string(kind) == "usb";
}

bool RigClient::ModemLines() { return ShimActive() || (RealUart() && std::getenv("QX_UART_MODEM") != nullptr); }

RigClient::~RigClient() { Disconnect(); }

// Connects on demand, so callers need not call Connect() first. After a failed send or receive the
// two ends may disagree on which reply belongs to which command, so the connection is dropped, and
// the ptys NewPty() made on it go too. An ERR reply is a complete exchange and keeps the
// connection.
bool RigClient::Command(const std::string& line, std::string* reply) {
  if (!Connect()) return false;
  if (!SendAll(line + "\n")) {
    error_ = "send failed: " + line;
    Disconnect();
    return false;
  }
  std::string answer;
  if (!ReadLine(answer)) {
    error_ = "no reply to: " + line;
    Disconnect();
    return false;
  }
  if (answer.compare(0, 2, "OK") != 0) {
    error_ = answer;
    return false;
  }
  // "OK 5" gives "5"; a bare "OK" has no text and gives an empty string.
  if (reply) *reply = answer.size() > 3 ? answer.substr(3) : std::string();
  return true;
}

int RigClient::NewPty(int com, std::string* slavePath) {
  std::string reply;
  if (!Command("NEW " + std::to_string(com), &reply)) return -1;
  std::istringstream in(reply);
  int id = -1;
  std::string path;
  if (!(in >> id >> path)) {
    error_ = "bad NEW reply: " + reply;
    return -1;
  }
  if (slavePath) *slavePath = path;
  return id;
}

bool RigClient::Close(int id) { return Command("CLOSE " + std::to_string(id), nullptr); }

bool RigClient::Write(int id, const std::vector<uint8_t>& bytes) {
  // With no bytes the command would lack its last field. True here says nothing about the
  // connection, as nothing is sent.
  if (bytes.empty()) return true;
  return Command("WRITE " + std::to_string(id) + " " + Hex(bytes), nullptr);
}

// An empty result can mean that nothing came in time or that the command failed.
std::vector<uint8_t> RigClient::Read(int id, size_t n, uint32_t timeoutMs) {
  std::string reply;
  std::vector<uint8_t> out;
  if (!Command("READ " + std::to_string(id) + " " + std::to_string(n) + " " + std::to_string(timeoutMs), &reply))
    return out;
  if (!Unhex(reply, out)) {
    error_ = "bad READ reply";
    // Unhex may have stored some bytes before it met the bad digit; a damaged reply must not pass
    // for a short read.
    out.clear();
  }
  return out;
}

bool RigClient::Flush(int id) { return Command("FLUSH " + std::to_string(id), nullptr); }

bool RigClient::Stall(int id, bool on) {
  return Command("STALL " + std::to_string(id) + (on ? " 1" : " 0"), nullptr);
}

bool RigClient::SetModemInputs(int id, const ModemInputs& in) {
  char line[80];
  std::snprintf(line, sizeof line, "SETMODEM %d %d %d %d %d", id, in.cts, in.dsr, in.ri, in.dcd);
  return Command(line, nullptr);
}

bool RigClient::GetModemOutputs(int id, RigModemOutputs& out) {
  std::string reply;
  if (!Command("GETMODEM " + std::to_string(id), &reply)) return false;
  std::istringstream in(reply);
  int dtr = 0, rts = 0, breaks = 0, on = 0;
  // Parsed into locals first, so a malformed reply leaves out unchanged.
  if (!(in >> dtr >> rts >> breaks >> on)) {
    error_ = "bad GETMODEM reply: " + reply;
    return false;
  }
  out.dtr = dtr != 0;
  out.rts = rts != 0;
  out.breaks = breaks;
  out.breakOn = on != 0;
  return true;
}

bool RigClient::BumpErrors(int id, uint32_t overrun, uint32_t parity, uint32_t framing, uint32_t brk,
                           uint32_t bufOverrun) {
  char line[120];
  // The fields go in parameter order, overrun first, which differs from the shim's slot order,
  // where framing comes first.
  std::snprintf(line, sizeof line, "ERRORS %d %u %u %u %u %u", id, overrun, parity, framing, brk, bufOverrun);
  return Command(line, nullptr);
}

bool RigClient::Break(int id) { return Command("BREAK " + std::to_string(id), nullptr); }

bool RigClient::Stream(int id, size_t n, uint32_t seed, uint32_t bytesPerSecond) {
  return Command("STREAM " + std::to_string(id) + " " + std::to_string(n) + " " + std::to_string(seed) + " " +
                     std::to_string(bytesPerSecond),
                 nullptr);
}

long RigClient::Streamed(int id) {
  std::string reply;
  if (!Command("STREAMED " + std::to_string(id), &reply)) return -1;
  return std::atol(reply.c_str());
}

bool RigClient::Unplug(int id) { return Command("UNPLUG " + std::to_string(id), nullptr); }

bool RigClient::Plug(int id, std::string* node) {
  std::string reply;
  if (!Command("PLUG " + std::to_string(id), &reply)) return false;
  if (node) *node = reply;
  return true;
}

bool RigClient::GetLine(int id, RigLineSettings& out) {
  std::string reply;
  if (!Command("LINE " + std::to_string(id), &reply)) return false;
  std::istringstream in(reply);
  // The XON and XOFF codes are read as unsigned because >> into a uint8_t takes one character:
  // "17" would give 49, the code of '1', instead of 17.
  unsigned baud = 0, xon = 0, xoff = 0;
  int bits = 0, stop = 0, rtscts = 0, ixon = 0, ixoff = 0;
  char parity = 'N';
  if (!(in >> baud >> bits >> parity >> stop >> rtscts >> ixon >> ixoff >> xon >> xoff)) {
    error_ = "bad LINE reply: " + reply;
    return false;
  }
  out.baud = baud;
  out.dataBits = bits;
  out.parity = parity;
  out.stopBits = stop;
  out.rtscts = rtscts != 0;
  out.ixon = ixon != 0;
  out.ixoff = ixoff != 0;
  out.xonChar = static_cast<uint8_t>(xon);
  out.xoffChar = static_cast<uint8_t>(xoff);
  return true;
}

bool RigClient::GetTermios(int id, RigTermios& out) {
  std::string reply;
  if (!Command("TERMIOS " + std::to_string(id), &reply)) return false;
  std::istringstream in(reply);
  std::string cc;
  // The four flag words are hex and the two speeds decimal, so "10" means 16 in the first group
  // and 10 in the second. The values go straight into out, which may be partly filled when this
  // fails.
  if (!(in >> std::hex >> out.iflag >> out.oflag >> out.cflag >> out.lflag >> std::dec >> out.ispeed >> out.ospeed >>
        cc) ||
      !Unhex(cc, out.cc)) {
    error_ = "bad TERMIOS reply: " + reply;
    return false;
  }
  return true;
}

// The shim checks this switch at each write, so bytes written before it is on never enter the
// modelled queue.
bool RigClient::SetTransmitterModel(int id, bool on) {
  return Command("TXMODEL " + std::to_string(id) + (on ? " 1" : " 0"), nullptr);
}

bool RigClient::Pace(int id, uint32_t bytesPerSecond) {
  return Command("PACE " + std::to_string(id) + " " + std::to_string(bytesPerSecond), nullptr);
}

int RigClient::RtsCuts(int id) {
  std::string reply;
  if (!Command("CUTS " + std::to_string(id), &reply)) return -1;
  return std::atoi(reply.c_str());
}

// The shim compares output speeds only; setting the same speed again counts nothing.
int RigClient::SpeedCuts(int id) {
  std::string reply;
  if (!Command("SPEEDCUTS " + std::to_string(id), &reply)) return -1;
  return std::atoi(reply.c_str());
}

int RigClient::OutputFlushes(int id) {
  std::string reply;
  if (!Command("TXFLUSHES " + std::to_string(id), &reply)) return -1;
  return std::atoi(reply.c_str());
}

// The shim holds the caller only while the transmitter model is on, and it counts the flush before
// the hold starts. A test can therefore poll OutputFlushes() to learn that the program has reached
// the hold.
bool RigClient::HoldOutputFlush(int id, uint32_t ms) {
  return Command("FLUSHHOLD " + std::to_string(id) + " " + std::to_string(ms), nullptr);
}

int RigClient::RigPort(int port) {
  if (port == 0) {
    const char* env = std::getenv("QX_RIG_PORT");
    port = env ? std::atoi(env) : 0;
  }
  // An unset or non-numeric variable arrives here as 0 and is refused with the rest.
  if (port <= 0 || port > 65535) {
    error_ = "no rig port (QX_RIG_PORT)";
    return 0;
  }
  return port;
}

// A send may take only part of the data: if 4 of 10 bytes go, the next call offers the 6 from
// offset 4.
bool RigClient::SendAll(const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    const long n = SendSome(s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Looks in inbuf_ before receiving, so a line already there is returned without blocking. Bytes
// after the newline stay for the next call: "OK 5\r\nOK" yields "OK 5" and keeps "OK".
bool RigClient::ReadLine(std::string& line) {
  for (;;) {
    size_t nl = inbuf_.find('\n');
    if (nl != std::string::npos) {
      line = inbuf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      inbuf_.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    const long n = RecvSome(buf, sizeof buf);
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qxtest
