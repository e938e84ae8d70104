// The real port selection dialog under Windows (Wine with a display): it lists the prepared
// ports, and Cancel and OK work when pressed. A picture of the dialog is saved as an artifact.
//
// Runs only when QX_DIALOG_COMS lists the COM numbers the runner prepared ("20,21,23": each
// mapped to a pty, or to a missing path) and the system has a desktop; it skips otherwise.
// Only the listed numbers are ever probed, so no other COM mapping of the machine (Wine's
// com1 -> /dev/ttyS0 among them) can be reached. run_select_dialog_wine.sh prepares a run.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "device/device_factory.h"
#include "port/port_select.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

constexpr int kComboId = 104;
constexpr int kCancelId = 1003;

std::vector<uint16_t> g_prepared;

bool PreparedProbe(uint16_t n) {
  for (uint16_t p : g_prepared)
    if (p == n) return ProbePort(n) == 1;
  return false;
}

std::vector<uint16_t> PreparedFromEnvironment() {
  std::vector<uint16_t> out;
  const char* text = std::getenv("QX_DIALOG_COMS");
  if (text == nullptr) return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int n = std::atoi(item.c_str());
    if (n > 0 && n <= 50) out.push_back(static_cast<uint16_t>(n));
  }
  return out;
}

HWND WaitForDialog() {
  for (int i = 0; i < 2000; ++i) {  // a generous bound; only catches a dialog that never came
    HWND dlg = FindWindowA("#32770", "Select Port");
    if (dlg != nullptr && IsWindowVisible(dlg)) return dlg;
    Sleep(10);
  }
  return nullptr;
}

std::vector<std::string> ComboEntries(HWND dlg) {
  std::vector<std::string> out;
  HWND combo = GetDlgItem(dlg, kComboId);
  LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char buf[64] = {};
    if (SendMessageA(combo, CB_GETLBTEXTLEN, i, 0) < static_cast<LRESULT>(sizeof buf))
      SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
    out.emplace_back(buf);
  }
  return out;
}

// The dialog as the screen shows it, as a 24-bit BMP file.
bool SavePicture(HWND dlg, const std::string& path) {
  // The dialog paints on its own thread; have it finish before the screen is read.
  RedrawWindow(dlg, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  // The client area: without a window manager (Xvfb) the frame and caption are not drawn.
  RECT r;
  GetClientRect(dlg, &r);
  POINT origin{0, 0};
  ClientToScreen(dlg, &origin);
  const int w = r.right - r.left, h = r.bottom - r.top;
  r.left = origin.x;
  r.top = origin.y;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  if (!BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY)) PrintWindow(dlg, mem, 0);
  SelectObject(mem, old);

  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = w;
  info.biHeight = h;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const int stride = (w * 3 + 3) & ~3;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * h);
  const int lines = GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (lines != h) return false;

  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(&file, sizeof file, 1, f) == 1 && std::fwrite(&info, sizeof info, 1, f) == 1 &&
            std::fwrite(pixels.data(), pixels.size(), 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

class SelectDialogTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    g_prepared = PreparedFromEnvironment();
    if (g_prepared.empty()) GTEST_SKIP() << "QX_DIALOG_COMS not set: no prepared ports";
    if (GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no desktop";
    TComSelectForm::SetPortProbe(&PreparedProbe);
  }
  void TearDown() override {
    TComSelectForm::SetPortProbe(nullptr);
    PortTest::TearDown();
  }
};

struct Seen {
  bool found = false;
  std::vector<std::string> entries;
  RECT client{};
  bool pictured = false;
};

TEST_F(SelectDialogTest, ListsThePreparedPortsAndCancelRefuses) {
  TComSelectForm form;
  form.FormCreate();
  EXPECT_EQ(form.Entries(), (std::vector<std::string>{"COM20", "COM23"}));

  Seen seen;
  const char* dir = std::getenv("QX_ARTIFACT_DIR");
  const std::string picture = std::string(dir ? dir : ".") + "\\select_port_dialog.bmp";
  std::thread presser([&] {
    HWND dlg = WaitForDialog();
    if (dlg == nullptr) return;
    seen.found = true;
    seen.entries = ComboEntries(dlg);
    GetClientRect(dlg, &seen.client);
    seen.pictured = SavePicture(dlg, picture);
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(kCancelId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, kCancelId)));
  });
  const int result = form.ShowModal();
  presser.join();
  ASSERT_TRUE(seen.found) << "the dialog never appeared";
  EXPECT_EQ(result, kDialogCancel);
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"COM20", "COM23"}));
  EXPECT_EQ(seen.client.right - seen.client.left, 220);
  EXPECT_EQ(seen.client.bottom - seen.client.top, 131);
  EXPECT_TRUE(seen.pictured) << picture;
}

TEST_F(SelectDialogTest, OkOnTheSecondEntryChoosesItsNumber) {
  Seen seen;
  std::thread presser([&] {
    HWND dlg = WaitForDialog();
    if (dlg == nullptr) return;
    seen.found = true;
    SendMessageA(GetDlgItem(dlg, kComboId), CB_SETCURSEL, 1, 0);
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
  });
  TQxComPort p;
  EXPECT_NO_THROW(p.ValidatePort());
  presser.join();
  ASSERT_TRUE(seen.found) << "the dialog never appeared";
  EXPECT_EQ(p.ComNumber(), 23);
}

TEST_F(SelectDialogTest, CancelMakesTheOpenRaiseNoPortSelected) {
  std::thread presser([&] {
    HWND dlg = WaitForDialog();
    if (dlg != nullptr)
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(kCancelId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, kCancelId)));
  });
  TQxComPort p;
  p.SetAutoOpen(false);
  EXPECT_THROW(p.SetOpen(true), ENoPortSelected);
  presser.join();
  EXPECT_EQ(p.PortState(), psClosed);
}

}  // namespace
}  // namespace qxtest
