// A host program that unloads the library with its port open on the guest's real UART (run by
// scripts/uart-rig; natively and under Wine), with the trace and the dispatch log armed before
// the open under their default names, and loads it again. On a real driver the com thread has
// an event wait pending on the device when the unload comes (on a pty under Wine it has none),
// and the unload writes the trace and the log files while it closes.
//
// A free or a load that never returns would leave the guest running until the rig stops it: a
// watchdog ends the process with a message instead, so a hang fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/host_library.h"
#include "support/helpers/host_values.h"
#include "support/helpers/scratch_dir.h"
#include "support/helpers/watchdog.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace {

// Generous: a free under Wine in the emulated guest takes a second or two.
constexpr auto kStepLimit = std::chrono::seconds(90);

bool ChangeDirectory(const std::filesystem::path& dir) {
#ifdef _WIN32
  return SetCurrentDirectoryA(dir.string().c_str()) != 0;
#else
  return chdir(dir.c_str()) == 0;
#endif
}

class UartUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QX_UART") == nullptr) GTEST_SKIP() << "runs in the guest of scripts/uart-rig";
    com_ = e2e::RigCom();
    ASSERT_NE(com_, 0);
    ASSERT_TRUE(ChangeDirectory(scratch_.Dir()));
  }
  void TearDown() override { ChangeDirectory(scratch_.Dir().parent_path()); }

  void Load(e2e::Api& api) {
    std::string error;
    watchdog_.Begin("LoadLibrary");
    ASSERT_TRUE(e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) << error;
    watchdog_.End();
  }
  void Free() {
    watchdog_.Begin("the free with the port open");
    ASSERT_TRUE(e2e::UnloadLibraryApi());
    watchdog_.End();
    EXPECT_FALSE(e2e::LibraryIsLoaded(QX_LIBRARY_PATH));
  }
  void Open(e2e::Api& api) {
    watchdog_.Begin("InitPort");
    api.InitPort(com_, 9600, 'N', 8, 1, 4096, 4096);
    watchdog_.End();
    ASSERT_EQ(api.AsyncStatus(), 0);
    ASSERT_EQ(api.IsComPortOpen(), 1);
  }

  qxtest::ScratchDir scratch_{"qx_uart_unload_"};
  qxtest::Watchdog watchdog_{"uart_unload", kStepLimit};
  uint16_t com_ = 0;
};

// Freed at once after the open (the com thread's first event wait has only just gone to the
// driver), and after the port has been in use a while; each time the next load opens and
// closes the port, and the trace written at the free is there.
TEST_F(UartUnload, WithTheTraceArmedFreesAndLoadsAgainWithThePortOpen) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(scratch_.Dir() / "SERIALCM.TRC");
    {
      e2e::Api api;
      ASSERT_NO_FATAL_FAILURE(Load(api));
      api.InitTracing(1000);
      ASSERT_NO_FATAL_FAILURE(Open(api));
      // An entry of the host's own: the trace has something to write at the free.
      QxShortString mark = qxtest::Short("round " + std::to_string(round));
      api.AddTracestring(&mark);
      if (round > 0) {
        QxShortString text = qxtest::Short("unload " + std::to_string(round) + "\r");
        api.Putstring(&text);
        api.kdelay(static_cast<int32_t>(100 * round));
      }
      ASSERT_NO_FATAL_FAILURE(Free());
    }
    EXPECT_TRUE(std::filesystem::exists(scratch_.Dir() / "SERIALCM.TRC"));
    {
      e2e::Api api;
      ASSERT_NO_FATAL_FAILURE(Load(api));
      EXPECT_EQ(api.IsComPortOpen(), 0);
      ASSERT_NO_FATAL_FAILURE(Open(api));
      watchdog_.Begin("DonePort");
      api.DonePort();
      watchdog_.End();
      EXPECT_EQ(api.IsComPortOpen(), 0);
      ASSERT_NO_FATAL_FAILURE(Free());
    }
  }
}

}  // namespace
