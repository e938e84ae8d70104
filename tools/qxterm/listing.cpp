// --list: the COM port map, and the serial devices the machine has, from the kernel's device
// tables (/sys/class/tty/*/device, /dev/serial/by-id). Nothing here opens a device: it reads
// sysfs attributes, directory listings, links and stat() of device nodes.
//
// QXTERM_ROOT, when set, is put in front of /sys and /dev, so tests can give a made-up machine.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "net/net_url.h"
#include "portmap/port_map.h"
#include "qxterm.h"

extern char** environ;

namespace qxterm {

namespace {

std::string Root() {
  const char* root = std::getenv("QXTERM_ROOT");
  return root ? root : "";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // ttyS2 before ttyS10
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i] && !std::isdigit(static_cast<unsigned char>(a[i])))
      ++i;
    const std::string ta = a.substr(i), tb = b.substr(i);
    if (!ta.empty() && !tb.empty() && std::isdigit(static_cast<unsigned char>(ta[0])) &&
        std::isdigit(static_cast<unsigned char>(tb[0]))) {
      const long na = std::atol(ta.c_str()), nb = std::atol(tb.c_str());
      if (na != nb) return na < nb;
    }
    return a < b;
  });
  return out;
}

std::string LinkBase(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string s(target, static_cast<size_t>(n));
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string Resolved(const std::string& path) {
  char out[PATH_MAX];
  return realpath(path.c_str(), out) ? std::string(out) : std::string();
}

std::string Attribute(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// The first of attribute found in dir or the directories above it (a USB interface's
// product and ids are on the device a level or two up).
std::string Upward(std::string dir, const char* attribute, int levels) {
  for (int i = 0; i < levels && dir.size() > 1; ++i) {
    const std::string v = Attribute(dir + "/" + attribute);
    if (!v.empty()) return v;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

// What a path is, by stat() only.
std::string Kind(const std::string& path) {
  if (qx::net::IsNetworkUrl(path)) return "network port (not connected)";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISCHR(st.st_mode)) return "not a character device";
  const std::string target = Resolved(path);
  return target.empty() || target == path ? "present" : "present, " + target;
}

// UART types of the serial core (include/uapi/linux/serial_core.h), the common ones.
const char* UartType(int type) {
  switch (type) {
    case 1: return "8250";
    case 2: return "16450";
    case 3: return "16550";
    case 4: return "16550A";
    case 5: return "Cirrus";
    case 6: return "16650";
    case 7: return "16650V2";
    case 8: return "16750";
    case 9: return "Startech";
    case 10: return "16C950";
    case 11: return "16654";
    case 12: return "16850";
    default: return nullptr;
  }
}

struct Mapped {
  std::string path, source;
};

}  // namespace

int RunList() {
  const std::string root = Root();
  const std::vector<std::string> files = qx::DefaultPortMapFiles();
  const qx::TPortMap map = qx::LoadPortMap(files);

  // COM n -> path, by the library's order: the environment, the files, the default.
  std::map<long, Mapped> mapped;
  for (const qx::TPortMapEntry& e : map.entries) {
    mapped[e.com] = {e.path, e.file + ":" + std::to_string(e.line)};
  }
  for (char** env = environ; env && *env; ++env) {
    const std::string kv = *env;
    if (kv.rfind("SERIALCM_COM", 0) != 0) continue;
    const size_t eq = kv.find('=');
    const std::string digits = kv.substr(12, eq == std::string::npos ? std::string::npos : eq - 12);
    if (eq == std::string::npos || eq + 1 == kv.size() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') {
      continue;
    }
    const long n = std::atol(digits.c_str());
    if (n < 1 || n > qx::kPortMapMaxCom) continue;
    mapped[n] = {kv.substr(eq + 1), "SERIALCM_COM" + digits};
  }

  std::printf("COM port map (the first that names COM n decides):\n");
  std::printf("  1. the environment variable SERIALCM_COM<n>\n");
  int step = 2;
  for (const std::string& f : files) {
    size_t count = 0;
    for (const qx::TPortMapEntry& e : map.entries) count += e.file == f;
    struct stat st {};
    const bool present = stat(f.c_str(), &st) == 0;
    std::printf(
        "  %d. %s (%s)\n", step++, f.c_str(),
        present ? (std::to_string(count) + (count == 1 ? " entry" : " entries")).c_str() : "not present");
  }
  std::printf("  %d. otherwise COM n is /dev/ttyS<n-1>\n", step);
  for (const qx::TPortMapProblem& p : map.problems) {
    std::printf("  bad line, ignored: %s\n", p.Describe().c_str());
  }
  std::printf("\nMapped ports:\n");
  if (mapped.empty()) std::printf("  (none)\n");
  for (const auto& [com, m] : mapped) {
    // A port with a base clock of its own (base=, or SERIALCM_COM<n>_BASE) says so.
    const int32_t base = qx::PortBaseClock(com);
    const std::string baseText = base != qx::kDefaultBaseClock ? "  base " + std::to_string(base) : "";
    std::printf("  %-8s %-40s %-28s %s%s\n", ("COM" + std::to_string(com)).c_str(), m.path.c_str(),
                m.source.c_str(), Kind(m.path).c_str(), baseText.c_str());
  }

  // COM numbers that lead to a device node, by the resolved path.
  auto comsOf = [&](const std::string& node, const std::string& name) {
    std::string coms;
    const std::string target = Resolved(node);
    for (const auto& [com, m] : mapped) {
      if (!target.empty() && Resolved(m.path) == target)
        coms += (coms.empty() ? "" : ",") + ("COM" + std::to_string(com));
    }
    // /dev/ttyS<k> is COM k+1 unless that number is mapped elsewhere.
    if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
        name.find_first_not_of("0123456789", 4) == std::string::npos) {
      const long com = std::atol(name.c_str() + 4) + 1;
      if (com <= qx::kPortMapMaxCom && mapped.count(com) == 0)
        coms += (coms.empty() ? "" : ",") + ("COM" + std::to_string(com));
    }
    return coms.empty() ? std::string("-") : coms;
  };

  // by-id names, keyed by the node they lead to.
  std::map<std::string, std::vector<std::string>> byId;
  const std::string byIdDir = root + "/dev/serial/by-id";
  for (const std::string& link : Names(byIdDir)) {
    const std::string target = Resolved(byIdDir + "/" + link);
    byId[target].push_back(link);
  }

  std::printf("\nSerial devices (from %s/sys/class/tty and %s; none opened):\n", root.c_str(),
              byIdDir.c_str());
  const std::string ttyDir = root + "/sys/class/tty";
  int shown = 0, withoutUart = 0;
  std::vector<std::string> seenNodes;
  for (const std::string& name : Names(ttyDir)) {
    const std::string dir = ttyDir + "/" + name;
    struct stat st {};
    if (lstat((dir + "/device").c_str(), &st) != 0) continue;  // virtual terminals, ptys
    const std::string typeText = Attribute(dir + "/type");
    const int type = typeText.empty() ? -1 : std::atoi(typeText.c_str());
    if (type == 0) {  // a serial core port without a UART behind it
      ++withoutUart;
      continue;
    }
    const std::string node = root + "/dev/" + name;
    const std::string devDir = Resolved(dir + "/device");
    // The driver that serves the port: newer kernels put the serial core's own "port" and
    // "ctrl" devices between the tty and the UART's driver.
    std::string what, bus;
    std::string up = devDir;
    for (int level = 0; level < 4 && up.size() > 1; ++level, up = up.substr(0, up.rfind('/'))) {
      what = LinkBase(up + "/driver");
      bus = LinkBase(up + "/subsystem");
      if (!what.empty() && bus != "serial-base") break;
    }
    if (!bus.empty()) what += (what.empty() ? "" : " ") + ("(" + bus + ")");
    if (const char* uart = UartType(type)) what += std::string(", UART ") + uart;
    const std::string product = Upward(devDir, "product", 4);
    const std::string vendor = Upward(devDir, "idVendor", 4);
    const std::string id = Upward(devDir, "idProduct", 4);
    if (!product.empty()) what += ", " + product;
    if (!vendor.empty() && !id.empty()) what += " " + vendor + ":" + id;
    struct stat nodeStat {};
    if (stat(node.c_str(), &nodeStat) != 0) what += ", no device node";
    std::printf("  %-16s %-10s %s\n", node.c_str(), comsOf(node, name).c_str(), what.c_str());
    const std::string target = Resolved(node);
    if (!target.empty()) seenNodes.push_back(target);
    for (const std::string& link : byId[target])
      std::printf("  %-16s %-10s by-id: %s\n", "", "", link.c_str());
    ++shown;
  }
  for (const auto& [target, links] : byId) {
    if (std::find(seenNodes.begin(), seenNodes.end(), target) != seenNodes.end()) continue;
    for (const std::string& link : links) {
      std::printf("  %-16s %-10s by-id: %s\n", (target.empty() ? "(dangling)" : target.c_str()),
                  comsOf(byIdDir + "/" + link, "").c_str(), link.c_str());
      ++shown;
    }
  }
  if (shown == 0) std::printf("  (none)\n");
  if (withoutUart > 0) {
    std::printf("  (%d more /dev/ttyS* without a UART behind them, not shown)\n", withoutUart);
  }
  return kExitOk;
}

}  // namespace qxterm
