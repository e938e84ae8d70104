// A small modem for the far side of the demo's line: command lines in, answers out.
#include "modem_sim.h"

namespace demo {

namespace {
// Characters past this length are echoed but not stored, so an overlong line still runs at its
// carriage return, on its first 255 characters.
constexpr size_t kMaxLine = 255;
std::string Result(const char* word) { return std::string("\r\n") + word + "\r\n"; }
std::string Info(const char* text) { return std::string("\r\n") + text + "\r\n" + Result("OK"); }
}  // namespace

std::string ModemSimulator::Feed(const std::string& received) {
  std::string out;
  for (char c : received) {
    // Echo comes before the command runs, so the carriage return precedes the answer and a command
    // that switches echo affects only later characters.
    if (echo_) out += c;
    if (c == '\r') {
      // line_ outlives the call, so a command may arrive split over several feeds.
      out += Execute(line_);
      line_.clear();
    } else if (c == '\n') {
      continue;
    } else if (c == 8 || c == 127) {
      if (!line_.empty()) line_.pop_back();
    } else if (line_.size() < kMaxLine) {
      line_ += c;
    }
  }
  return out;
}

std::string ModemSimulator::Execute(const std::string& line) {
  std::string cmd;
  for (char c : line) {
    if (c == ' ') continue;
    cmd += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // compare clamps to the string's length, so an empty or one-letter line simply fails to match.
  if (cmd.compare(0, 2, "AT") != 0) return {};
  cmd.erase(0, 2);
  if (cmd.empty()) return Result("OK");
  if (cmd == "I" || cmd == "I0") return Info(kIdentity);
  if (cmd == "+GMR") return Info(kRevision);
  if (cmd == "Z") {
    echo_ = startEcho_;
    return Result("OK");
  }
  if (cmd == "E0" || cmd == "E") {
    echo_ = false;
    return Result("OK");
  }
  if (cmd == "E1") {
    echo_ = true;
    return Result("OK");
  }
  return Result("ERROR");
}

}  // namespace demo
