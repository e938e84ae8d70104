// A Windows host program with a window and timers of its own, the way a GUI host has them: the
// library's waits run none of the host's messages. A timer handler, a window's procedure or a
// thread message's handler never runs inside a library call; what was posted before or during
// a wait is still in the thread's queue after it, and the host's own loop handles it then.
// Runs under the pty rig (the port is the rig's pty), so the receive waits wait on an open port.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "e2e/host_library.h"

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace {

constexpr UINT kThreadMessage = WM_APP + 1;  // posted to the thread before the wait
constexpr UINT kWindowMessage = WM_APP + 2;  // posted to the window before the wait
constexpr UINT kSentMessage = WM_APP + 3;    // sent to the window during the wait, time limit
constexpr UINT kLateWindowMessage = WM_APP + 4;  // posted to the window during the wait
constexpr UINT kLateThreadMessage = WM_APP + 5;  // posted to the thread during the wait
constexpr UINT_PTR kWindowTimer = 7;

// What the host's handlers saw; inWait is set around each library call.
struct Seen {
  bool inWait = false;
  int ranInside = 0;
  int windowTimer = 0;
  int timerProc = 0;
  int windowMessages = 0;
};
Seen g_seen;

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER || (message >= WM_APP && message <= kLateThreadMessage)) {
    if (g_seen.inWait) ++g_seen.ranInside;
    if (message == WM_TIMER) {
      ++g_seen.windowTimer;
    } else {
      ++g_seen.windowMessages;
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

VOID CALLBACK HostTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (g_seen.inWait) ++g_seen.ranInside;
  ++g_seen.timerProc;
}

struct LateSender {
  HWND window;
  DWORD hostThread;
  LRESULT sendResult = -1;
};

// During the wait: a send with a time limit to the host's window, then posts to the window and
// to the host's thread.
DWORD WINAPI SendAndPostLate(void* arg) {
  auto* s = static_cast<LateSender*>(arg);
  Sleep(30);
  DWORD_PTR answer = 0;
  s->sendResult = SendMessageTimeoutW(s->window, kSentMessage, 13, 0, SMTO_BLOCK, 50, &answer);
  PostMessageW(s->window, kLateWindowMessage, 14, 0);
  PostThreadMessageW(s->hostThread, kLateThreadMessage, 15, 0);
  return 0;
}

class HostMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = e2e::RigCom();
    const uint16_t com = com_;
    ASSERT_NE(com, 0) << "run under tests/support/far_end/ptyrig.py";
    std::string error;
    ASSERT_TRUE(e2e::LoadLibraryApi(QX_LIBRARY_PATH, api_, &error)) << error;
    loaded_ = true;
    api_.InitPort(com, 9600, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(api_.IsComPortOpen(), 1);
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qxTestHostWindow";
    ASSERT_NE(RegisterClassW(&wc), 0);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    Pump();
  }
  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    UnregisterClassW(L"qxTestHostWindow", GetModuleHandleW(nullptr));
    if (loaded_) {
      api_.DonePort();
      e2e::UnloadLibraryApi();
    }
  }
  // The host's own loop.
  static void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  e2e::Api api_;
  uint16_t com_ = 0;
  bool loaded_ = false;
  HWND window_ = nullptr;
};

TEST_F(HostMessages, TheLibrarysWaitsRunNoneOfTheHostsMessages) {
  unsigned char byte = 0;
  unsigned char block[4];
  uint16_t received = 0;
  const QxCharSet none{};
  const unsigned char outgoing[512] = {};
  const struct {
    const char* name;
    std::function<void(const e2e::Api&)> wait;  // each lasts at least about 200 ms
    std::function<void(const e2e::Api&)> before = nullptr;  // before the messages are posted
  } rows[] = {
      {"kdelay", [](const e2e::Api& a) { a.kdelay(200); }},
      {"delay_in_microseconds_with_async", [](const e2e::Api& a) { a.delay_in_microseconds_with_async(200000); }},
      {"Waitdelay", [](const e2e::Api& a) { a.Waitdelay(200); }},
      {"GetCharTimeout", [&](const e2e::Api& a) { a.GetCharTimeout(&byte, 4); }},
      {"GetBlockTimeout", [&](const e2e::Api& a) { a.GetBlockTimeout(block, 4, &received, &none, 4); }},
      {"Setrts and Setdtr",
       [](const e2e::Api& a) {
         a.Setrts(0);
         a.Setdtr(0);
         a.Setrts(1);
         a.Setdtr(1);
         a.kdelay(200);
       }},
      // On a closed port: closing an open one waits for the engine's threads to end, and that
      // wait serves the thread's messages (the engine's close, not a wait of the exports).
      {"InitPort",
       [this](const e2e::Api& a) {
         a.InitPort(com_, 19200, 'N', 8, 1, 4096, 4096);
         EXPECT_EQ(a.IsComPortOpen(), 1);
         a.kdelay(200);
       },
       [](const e2e::Api& a) { a.DonePort(); }},
      {"DrainoutBuffer",
       [&](const e2e::Api& a) {
         a.putBlock(outgoing, sizeof outgoing);
         a.DrainoutBuffer(200);
         a.kdelay(200);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) {
      row.before(api_);
      Pump();
    }
    g_seen = Seen{};
    ASSERT_NE(SetTimer(window_, kWindowTimer, 10, nullptr), 0u);
    const UINT_PTR threadTimer = SetTimer(nullptr, 0, 10, HostTimerProc);
    ASSERT_NE(threadTimer, 0u);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kThreadMessage, 11, 0));
    ASSERT_TRUE(PostMessageW(window_, kWindowMessage, 12, 0));
    LateSender late{window_, GetCurrentThreadId()};
    HANDLE sender = CreateThread(nullptr, 0, SendAndPostLate, &late, 0, nullptr);
    ASSERT_NE(sender, nullptr);

    g_seen.inWait = true;
    row.wait(api_);
    g_seen.inWait = false;
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);

    EXPECT_EQ(g_seen.ranInside, 0) << "host handlers ran inside the library's wait";
    EXPECT_EQ(late.sendResult, 0) << "the send to the waiting thread's window was answered";
    // Everything posted is still queued, in order, for the host's loop.
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, kThreadMessage, kThreadMessage, PM_REMOVE));
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.wParam, 11u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, kLateThreadMessage, kLateThreadMessage, PM_REMOVE));
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.wParam, 15u);
    ASSERT_TRUE(PeekMessageW(&m, window_, kWindowMessage, kWindowMessage, PM_REMOVE));
    EXPECT_EQ(m.wParam, 12u);
    ASSERT_TRUE(PeekMessageW(&m, window_, kLateWindowMessage, kLateWindowMessage, PM_REMOVE));
    EXPECT_EQ(m.wParam, 14u);
    // The timers kept running; their handlers run in the host's own loop.
    for (int i = 0; i < 500 && (g_seen.windowTimer == 0 || g_seen.timerProc == 0); ++i) {
      Pump();
      Sleep(1);
    }
    EXPECT_GT(g_seen.windowTimer, 0);
    EXPECT_GT(g_seen.timerProc, 0);
    KillTimer(window_, kWindowTimer);
    KillTimer(nullptr, threadTimer);
    Pump();
  }
}

}  // namespace
