// The demo's modem simulator: its answers, echo and the commands that switch it.
#include "modem_sim.h"

#include <gtest/gtest.h>

namespace {

using demo::ModemSimulator;

TEST(ModemSimulator, AnswersLikeAModemWithEchoOff) {
  struct Row {
    const char* in;
    std::string out;
  };
  const Row rows[] = {
      {"AT\r", "\r\nOK\r\n"},
      {"at\r", "\r\nOK\r\n"},
      {"ATI\r", "\r\nQX-56 simulated modem\r\n\r\nOK\r\n"},
      {"AT+GMR\r", "\r\nQX56-SIM 1.0\r\n\r\nOK\r\n"},
      {"ATZ\r", "\r\nOK\r\n"},
      {"AT X\r", "\r\nERROR\r\n"},
      {"ATD123\r", "\r\nERROR\r\n"},
      {"hello\r", ""},  // not a command: no answer
      {"\r", ""},
      {"A", ""},                // nothing before the carriage return
      {"T\r\n", "\r\nOK\r\n"},  // completes the line started above; the line feed is ignored
      {"ATX\bI\r", "\r\nQX-56 simulated modem\r\n\r\nOK\r\n"},  // backspace erases
  };
  ModemSimulator modem(false);
  for (const Row& r : rows) EXPECT_EQ(modem.Feed(r.in), r.out) << r.in;
}

TEST(ModemSimulator, EchoFollowsATEAndATZRestoresIt) {
  ModemSimulator modem(true);
  EXPECT_EQ(modem.Feed("AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(modem.Feed("ATE0\r"), "ATE0\r\r\nOK\r\n");  // its own line is still echoed
  EXPECT_FALSE(modem.Echo());
  EXPECT_EQ(modem.Feed("AT\r"), "\r\nOK\r\n");
  EXPECT_EQ(modem.Feed("ATZ\r"), "\r\nOK\r\n");
  EXPECT_TRUE(modem.Echo());
  EXPECT_EQ(modem.Feed("ATE1\r"), "ATE1\r\r\nOK\r\n");
}

}  // namespace
