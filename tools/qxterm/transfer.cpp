// --send and --receive: a file through the port, with a progress line on stderr.
//
// Sending queues the file a block at a time into the room the output ring has, so a line that
// holds its output (a stalled far end, a full driver queue, the driver's own flow control)
// makes the send wait rather than fail. With --xonxoff, XOFF from the far end also pauses it
// until XON; other bytes from the far end are dropped.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

volatile std::sig_atomic_t gResized = 1;  // read the width at the first draw
void OnResize(int) { gResized = 1; }

// The progress line: redrawn in place on a terminal, else only the final line is printed. On
// a terminal it fits the width (TIOCGWINSZ, read again on SIGWINCH): the bar shrinks first,
// then the line is cut, so it never wraps; each draw clears what an earlier, longer one left.
class Progress {
 public:
  Progress(const char* verb, long long total) : verb_(verb), total_(total), start_(NowUs()), tty_(isatty(2)) {
    if (tty_) {
      struct sigaction sa {};
      sa.sa_handler = OnResize;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGWINCH, &sa, nullptr);
    }
  }

  void Update(long long done, const std::string& note, bool final = false) {
    const int64_t now = NowUs();
    const bool resized = tty_ && gResized;
    if (!final && !resized && (!tty_ || now < next_)) return;
    if (resized) {
      gResized = 0;
      winsize ws{};
      columns_ = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    }
    next_ = now + 100000;
    const double elapsed = (now - start_) / 1e6;
    const double rate = elapsed > 0 ? done / elapsed : 0;
    // The parts by how much they matter: the count and the note always, the rate, the time
    // left and the bar while they fit.
    std::string count, rateText = "  " + Bytes(rate) + "/s", timeText, noteText;
    if (total_ > 0) {
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(100.0 * done / total_));
      count = pct + Bytes(done) + " of " + Bytes(total_);
    } else {
      count = Bytes(done);
    }
    if (final) timeText = "  in " + Clock(elapsed);
    else if (total_ > 0) timeText = "  " + Clock(rate > 0 ? (total_ - done) / rate : -1) + " left";
    if (!note.empty()) noteText = "  " + note;
    // The last column stays free: a line that fills it wraps on some terminals.
    const size_t room = tty_ ? static_cast<size_t>(columns_ > 1 ? columns_ - 1 : 1) : std::string::npos;
    const size_t head = verb_.size() + 1;
    size_t used = head + count.size() + noteText.size();
    if (used + rateText.size() <= room) used += rateText.size();
    else rateText.clear();
    if (used + timeText.size() <= room) used += timeText.size();
    else timeText.clear();
    std::string bar;
    if (total_ > 0 && (room == std::string::npos || used + 3 + 8 <= room)) {
      const int width =
          room == std::string::npos ? 24 : static_cast<int>(std::min<size_t>(24, room - used - 3));
      const int filled = static_cast<int>(width * static_cast<double>(done) / static_cast<double>(total_));
      bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    }
    std::string line = verb_ + " " + bar + count + rateText + timeText + noteText;
    if (line.size() > room) line.resize(room);
    if (tty_) std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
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
  int columns_ = 80;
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
  long long movedCount = -1;  // the sent count when it last changed, and when
  int64_t movedAt = NowUs();
  constexpr int64_t kStillUs = 1000000;  // no byte out for this long: the line takes nothing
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
      // A full output ring: the line either takes bytes at its speed or takes none at all
      // (the far end holds it: flow control, or it does not read).
      const int64_t now = NowUs();
      if (sent != movedCount) {
        movedCount = sent;
        movedAt = now;
      }
      const char* why = paused ? "paused by XOFF from the far end"
                        : now - movedAt < kStillUs
                            ? "buffer full, sending at the line's speed"
                            : "buffer full, far end takes nothing (flow control or not reading)";
      progress.Update(sent, why);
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
  progress.Update(total, rc == kExitOk ? "done, idle for " + std::to_string(o.idleMs) + " ms" : "stopped",
                  true);
  if (const int lineError = getlineerror()) {
    Error("line error " + std::to_string(lineError) + " during the transfer: the data may be damaged");
  }
  return rc;
}

}  // namespace qxterm
