// quarlix_serialcm2 demo: opens a port, talks to a modem, writes the trace and the dispatch log.
//
//   qx_demo                 makes a pseudo-terminal pair, maps it as COM9 and answers on its
//                           far side with a small simulated modem (echo on)
//   qx_demo --no-echo       the same with the modem's echo off
//   qx_demo <port number>   talks to that port instead (COM n is $SERIALCM_COM<n>, else its
//                           line in the port map, ~/.config then /etc
//                           quarlix_serialcm2/ports.conf, else /dev/ttyS<n-1>), expecting a
//                           real modem there
//
// Every step goes through the library's exported functions, the way a host program uses them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "portmap/port_map.h"
#include "modem_sim.h"
#include "pty_pair.h"
#include "quarlix_serialcm2.h"

namespace {

constexpr uint16_t kDemoCom = 9;

// The far side of the pty: every byte the library sends goes through the simulator, and its
// answer goes back.
class FarSide {
 public:
  bool Start(bool echo, std::string* slavePath) {
    // The slave is held open for the whole run, so the master never reads end-of-file while
    // the library closes and reopens it.
    qxpty::PtyOptions options;
    options.holdSlave = true;
    if (!pty_.Open(options)) return false;
    master_ = pty_.Master();
    *slavePath = pty_.SlavePath();
    modem_ = demo::ModemSimulator(echo);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    pty_.Close();
  }

 private:
  void Run() {
    char buf[256];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        usleep(10000);
        continue;
      }
      const std::string answer = modem_.Feed(std::string(buf, static_cast<size_t>(n)));
      for (size_t done = 0; done < answer.size();) {
        ssize_t w = write(master_, answer.data() + done, answer.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }

  qxpty::PtyPair pty_;
  int master_ = -1;
  demo::ModemSimulator modem_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

QxShortString Short(const std::string& s) {
  QxShortString out{};
  out.length = static_cast<unsigned char>(s.size() > 255 ? 255 : s.size());
  std::memcpy(out.text, s.data(), out.length);
  return out;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 32 || c > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Sends one command and prints the modem's lines until OK or ERROR (or a second of silence).
// Returns the final result word, empty on silence.
std::string Command(const std::string& command) {
  QxShortString text = Short(command + "\r");
  std::printf("  > %s\n", command.c_str());
  Putstring(&text);
  QxCharSet lineEnd{};
  lineEnd.bits['\n' / 8] = static_cast<unsigned char>(1u << ('\n' % 8));
  for (;;) {
    QxShortString line{};
    GetStringTimeout(&line, 255, &lineEnd, 18);  // 18 ticks: about a second
    if (AsyncStatus() == QXSC_STATUS_TIMEOUT) {
      std::printf("  < (no answer, status %d)\n", AsyncStatus());
      return {};
    }
    std::string got(line.text, line.length);
    std::string bare = got;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    while (!bare.empty() && bare.front() == '\r') bare.erase(0, 1);
    if (bare.empty()) continue;
    std::printf("  < %-28s [%s]\n", bare.c_str(), Printable(got).c_str());
    if (bare == "OK" || bare == "ERROR") return bare;
  }
}

int Run(uint16_t com, const std::string& where) {
  std::printf("quarlix_serialcm2 demo: COM%u (%s)\n", com, where.c_str());
  InitPort(com, 9600, 'N', 8, 1, 4096, 4096);
  std::printf("InitPort(%u, 9600, 'N', 8, 1, 4096, 4096): status %d, open %d\n", com, AsyncStatus(),
              IsComPortOpen());
  if (AsyncStatus() != QXSC_STATUS_OK) {
    std::printf("could not open COM%u\n", com);
    return 1;
  }
  std::printf("lines: DTR %d RTS %d DSR %d CTS %d, speed %d\n", checkdtr(), checkrts(), checkdsr(),
              checkcts(), get_comport_baud());
  InitTracing(1000);
  std::printf("trace on: %d\n", get_comport_tracing());

  int failures = 0;
  const struct {
    const char* command;
    const char* expect;
  } session[] = {{"AT", "OK"}, {"ATI", "OK"},     {"AT+GMR", "OK"}, {"ATE0", "OK"},
                 {"AT", "OK"}, {"ATX9", "ERROR"}, {"ATZ", "OK"}};
  for (const auto& step : session) {
    if (Command(step.command) != step.expect) ++failures;
  }

  const std::string traceName = "demo.trc";
  QxShortString name = Short(traceName);
  DumpTrace(&name);
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  char exe[4096] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string exeDir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  exeDir = exeDir.substr(0, exeDir.find_last_of('/'));
  std::printf("trace written to %s/%s\n", cwd, traceName.c_str());
  // The library writes the log beside the program, or into the user's state folder where the
  // program's folder cannot be written.
  std::string logPath = exeDir + "/trace.log";
  if (access(logPath.c_str(), F_OK) != 0) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    logPath = (state != nullptr && state[0] == '/')
                  ? std::string(state)
                  : std::string(home != nullptr ? home : "~") + "/.local/state";
    logPath += "/quarlix_serialcm2/trace.log";
  }
  std::printf("dispatch log written to %s\n", logPath.c_str());
  DonePort();
  std::printf("DonePort: open %d\n", IsComPortOpen());
  if (failures == 0) std::printf("session ok\n");
  else std::printf("session had %d unexpected answers\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = true;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-echo") {
      echo = false;
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: %s [--no-echo] [port number]\n"
          "COM n is $SERIALCM_COM<n>, else its line in ~/.config or /etc "
          "quarlix_serialcm2/ports.conf (COM<n> = path), else /dev/ttyS<n-1>\n",
          argv[0]);
      return 0;
    } else {
      char* end = nullptr;
      port = std::strtol(a.c_str(), &end, 10);
      if (end == a.c_str() || *end != 0 || port < 1 || port > 65535) {
        std::fprintf(stderr, "not a port number: %s\n", a.c_str());
        return 2;
      }
    }
  }
  FarSide far;
  int rc = 1;
  try {
    if (port != 0) {
      // Where the library will look, told the same way it decides.
      const std::string var = "SERIALCM_COM" + std::to_string(port);
      const char* env = std::getenv(var.c_str());
      const qx::TPortMap map = qx::LoadPortMap(qx::DefaultPortMapFiles());
      const qx::TPortMapEntry* entry = map.Find(port);
      const std::string where = env && *env ? std::string(env) + " from " + var
                                : entry
                                    ? entry->path + " from " + entry->file + ":" + std::to_string(entry->line)
                                    : "/dev/ttyS" + std::to_string(port - 1);
      rc = Run(static_cast<uint16_t>(port), where + ", a real port");
    } else {
      std::string slave;
      if (!far.Start(echo, &slave)) {
        std::fprintf(stderr, "cannot make a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
      }
      setenv(("SERIALCM_COM" + std::to_string(kDemoCom)).c_str(), slave.c_str(), 1);
      rc = Run(kDemoCom, slave + ", simulated modem on the far side, echo " + (echo ? "on" : "off"));
    }
  } catch (const qx::Exception& e) {
    std::fprintf(stderr, "library error %s: %s\n", e.ClassName(), e.what());
  }
  far.Stop();
  return rc;
}
