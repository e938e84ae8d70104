// A small modem for the far side of a serial line: it collects command lines ended by a
// carriage return and answers them the way a Hayes-style modem in verbose mode does
// ("\r\nOK\r\n", "\r\nERROR\r\n"), echoing what it receives while echo is on.
//
// Commands (case does not matter, blanks are ignored): AT, ATI/ATI0 (identity), AT+GMR
// (revision), ATZ (reset: echo back to its start value), ATE0/ATE/ATE1 (echo off/on). Any
// other command line starting with AT answers ERROR; lines not starting with AT are dropped
// without an answer. Backspace (8) and DEL (127) erase the last character; line feeds are
// ignored. Not thread-safe: one feeder.
#pragma once

#include <string>

namespace demo {

class ModemSimulator {
 public:
  static constexpr const char* kIdentity = "QX-56 simulated modem";
  static constexpr const char* kRevision = "QX56-SIM 1.0";

  explicit ModemSimulator(bool echo = true) : echo_(echo), startEcho_(echo) {}

  // Takes bytes received from the line; returns the bytes to send back.
  std::string Feed(const std::string& received);
  bool Echo() const { return echo_; }

 private:
  std::string Execute(const std::string& line);

  std::string line_;
  bool echo_;
  bool startEcho_;
};

}  // namespace demo
