// --send and --receive: a file through the port, with a progress line on stderr.
//
// Sending queues the file a block at a time into the room the output ring has, so a line that
// holds its output (a stalled far end, a full driver queue, the driver's own flow control)
// makes the send wait rather than fail. With --xonxoff, XOFF from the far end also pauses it
// until XON; other bytes from the far end are dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarlix_serialcm2.h"
#include "qxterm.h"

namespace qxterm {

namespace {

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

std::string Bytes(double n) {
  char out[32];
  if (n < 10 * 1024) std::snprintf(out, sizeof out, "%.0f B", n);
  else if (n < 10 * 1024 * 1024) std::snprintf(out, sizeof out, "%.1f KiB", n / 1024);
  else std::snprintf(out, sizeof out, "%.1f MiB", n / (1024 * 1024));
  return out;
}

std::string Clock(double seconds) {
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const long s = static_cast<long>(seconds + 0.5);
  char out[32];
  if (s >= 3600) std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
  return out;
}

// The progress line: redrawn in place on a terminal, else only the final line is printed.
class Progress {
 public:
  Progress(const char* verb, long long total) : verb_(verb), total_(total), start_(NowUs()), tty_(isatty(2)) {}

  void Update(long long done, const std::string& note, bool final = false) {
    const int64_t now = NowUs();
    if (!final && (!tty_ || now < next_)) return;
    next_ = now + 100000;
    const double elapsed = (now - start_) / 1e6;
    const double rate = elapsed > 0 ? done / elapsed : 0;
    std::string line = verb_ + " ";
    if (total_ > 0) {
      const int width = 24;
      const int filled = static_cast<int>(width * static_cast<double>(done) / static_cast<double>(total_));
      line += "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(100.0 * done / total_));
      line += pct;
      line += Bytes(done) + " of " + Bytes(total_);
    } else {
      line += Bytes(done);
    }
    line += "  " + Bytes(rate) + "/s";
    if (final) line += "  in " + Clock(elapsed);
    else if (total_ > 0) line += "  " + Clock(rate > 0 ? (total_ - done) / rate : -1) + " left";
    if (!note.empty()) line += "  " + note;
    if (tty_) std::fprintf(stderr, "\r%-100s", line.c_str());
    else if (final) std::fprintf(stderr, "%s", line.c_str());
    if (final) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  // Ends the redrawn line before a message of another kind.
  void Break() {
    if (tty_) std::fprintf(stderr, "\n");
  }

 private:
  std::string verb_;
  long long total_;
  int64_t start_;
  int64_t next_ = 0;
  bool tty_;
};

// The device gone (the library's report, once what came before the loss is taken) or a stop
// asked for: ends the progress line, tells which, and gives the exit code; kExitOk otherwise.
int Trouble(const Options& o, Progress& progress) {
  std::string loss;
  if (LossToReport(loss)) {
    progress.Break();
    Error(LossLine(o, loss));
    return kExitLost;
  }
  if (gStopSignal) {
    progress.Break();
    Error("interrupted");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int RunSend(const Options& o, const Route& /*route*/) {
  const int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    Error("cannot read " + o.file + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return kExitFile;
  }
  const long long total = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
  Progress progress("sent", total);
  std::vector<uint8_t> chunk(4096);
  uint8_t in[1024];
  long long queued = 0;
  bool paused = false;
  bool eof = false;
  size_t have = 0, at = 0;  // chunk[at, have) read from the file, not yet queued
  int rc = kExitOk;
  for (;;) {
    if ((rc = Trouble(o, progress)) != kExitOk) break;
    for (size_t got; (got = TakeInput(in, sizeof in)) > 0;) {
      if (!o.xonxoff) continue;
      for (size_t i = 0; i < got; ++i) {
        if (in[i] == kXoff) paused = true;
        else if (in[i] == kXon) paused = false;
      }
    }
    const long long sent = queued - get_comport_outbuffused();
    if (eof && at == have) {
      // All queued and sent, unless the device went meanwhile (the next pass tells that).
      if (get_comport_outbuffused() == 0 && !LossSeen()) break;
      progress.Update(sent, "draining");
      delay(1);
      continue;
    }
    if (at == have && !eof) {
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        progress.Break();
        Error("cannot read " + o.file + ": " + std::strerror(errno));
        rc = kExitFile;
        break;
      }
      if (n == 0) eof = true;
      at = 0;
      have = static_cast<size_t>(n);
      continue;
    }
    const int32_t free = kBufferSize - 64 - get_comport_outbuffused();
    if (paused || free <= 0) {
      progress.Update(sent, paused ? "paused by XOFF" : "waiting for the line");
      delay(1);
      continue;
    }
    const size_t take = have - at < static_cast<size_t>(free) ? have - at : static_cast<size_t>(free);
    putBlock(chunk.data() + at, static_cast<int32_t>(take));
    if (PutBlockLost()) continue;  // nothing queued; the next pass tells the loss
    at += take;
    queued += static_cast<long long>(take);
    progress.Update(queued - get_comport_outbuffused(), "");
  }
  close(fd);
  const long long sent = queued - get_comport_outbuffused();
  // The output ring is empty here (the loop ends only then). What the driver still holds is the
  // line's: the port's close lets it out (bounded by its time on the line) and throws none of it
  // away, so the file is sent in full once the port is closed.
  if (rc == kExitOk) {
    DrainoutBuffer(1000);
    // A device lost while the last bytes left is a lost device too.
    for (int rounds = 0; rc == kExitOk && LossSeen() && rounds < 1000; ++rounds) {
      uint8_t rest[1024];
      if (TakeInput(rest, sizeof rest) == 0) rc = Trouble(o, progress);
    }
  }
  progress.Update(sent, rc == kExitOk ? "done" : "stopped", true);
  return rc;
}

int RunReceive(const Options& o, const Route& /*route*/) {
  const int fd = open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error("cannot write " + o.file + ": " + std::strerror(errno));
    return kExitFile;
  }
  Progress progress("received", 0);
  std::vector<uint8_t> buf(16384);
  long long total = 0;
  int64_t last = NowUs();
  int rc = kExitOk;
  for (;;) {
    if ((rc = Trouble(o, progress)) != kExitOk) break;
    const size_t got = TakeInput(buf.data(), static_cast<uint16_t>(buf.size()));
    if (got == 0) {
      const int64_t idle = NowUs() - last;
      if (idle >= o.idleMs * 1000LL) break;
      progress.Update(total, "idle " + std::to_string(idle / 1000) + " ms");
      Waitdelay(10);  // returns as soon as a byte is there
      continue;
    }
    last = NowUs();
    for (size_t done = 0; done < got;) {
      const ssize_t w = write(fd, buf.data() + done, got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        progress.Break();
        Error("cannot write " + o.file + ": " + std::strerror(errno));
        close(fd);
        return kExitFile;
      }
      done += static_cast<size_t>(w);
    }
    total += static_cast<long long>(got);
    progress.Update(total, "");
  }
  if (close(fd) != 0 && rc == kExitOk) {
    Error("cannot write " + o.file + ": " + std::strerror(errno));
    rc = kExitFile;
  }
  progress.Update(total, rc == kExitOk ? "done, idle for " + std::to_string(o.idleMs) + " ms" : "stopped", true);
  if (const int lineError = getlineerror()) {
    Error("line error " + std::to_string(lineError) + " during the transfer: the data may be damaged");
  }
  return rc;
}

}  // namespace qxterm
