// The real port selection dialog under Windows (Wine with a display): it lists the ports the
// system's registry of serial ports holds, and Cancel and OK work when pressed. A picture of
// the dialog is saved as an artifact.
//
// Runs only when QX_DIALOG_COMS lists, ascending, the COM numbers the runner wrote into the
// registry ("20,21,23,57": ptys, a missing path, a FIFO, one above 50) and the system has a
// desktop; it skips otherwise. No device is opened: the runner watches the devices behind the
// numbers and fails the run on any open. run_select_dialog_wine.py prepares a run.
//
// Also here, without a display: the registry reader against values of every shape, written
// into the registry of the test's own Wine prefix.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/serial_ports.h"
#include "port/port_select.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

constexpr int kComboId = 104;
constexpr int kCancelId = 1003;

std::vector<uint16_t> g_prepared;

std::vector<uint16_t> PreparedFromEnvironment() {
  std::vector<uint16_t> out;
  const char* text = std::getenv("QX_DIALOG_COMS");
  if (text == nullptr) return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int n = std::atoi(item.c_str());
    if (n > 0 && n <= 65535) out.push_back(static_cast<uint16_t>(n));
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
    for (uint16_t n : g_prepared) expected_.push_back("COM" + std::to_string(n));
  }
  std::vector<std::string> expected_;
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
  EXPECT_EQ(form.Entries(), expected_);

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
  EXPECT_EQ(seen.entries, expected_);
  EXPECT_EQ(seen.client.right - seen.client.left, 220);
  EXPECT_EQ(seen.client.bottom - seen.client.top, 131);
  EXPECT_TRUE(seen.pictured) << picture;
}

TEST_F(SelectDialogTest, OkOnTheLastEntryChoosesItsNumber) {
  Seen seen;
  const WPARAM last = static_cast<WPARAM>(g_prepared.size() - 1);
  std::thread presser([&] {
    HWND dlg = WaitForDialog();
    if (dlg == nullptr) return;
    seen.found = true;
    SendMessageA(GetDlgItem(dlg, kComboId), CB_SETCURSEL, last, 0);
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
  });
  TQxComPort p;
  EXPECT_NO_THROW(p.ValidatePort());
  presser.join();
  ASSERT_TRUE(seen.found) << "the dialog never appeared";
  EXPECT_EQ(p.ComNumber(), g_prepared.back());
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

// Values written into HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: each good one must be listed, no bad
// one. The numbers are far from any port the system itself records.
class SerialCommRegistryTest : public ::testing::Test {
 protected:
  struct Value {
    const wchar_t* name;
    DWORD type;
    std::wstring data;  // written as is, with the terminator only where `terminated`
    bool terminated;
  };
  void SetUp() override {
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key_, nullptr);
    if (status != ERROR_SUCCESS) GTEST_SKIP() << "the registry of serial ports cannot be written here: " << status;
  }
  void TearDown() override {
    if (key_ == nullptr) return;
    for (const wchar_t* name : written_) RegDeleteValueW(key_, name);
    RegCloseKey(key_);
  }
  void Write(const Value& v) {
    const size_t chars = v.data.size() + (v.terminated ? 1 : 0);
    ASSERT_EQ(RegSetValueExW(key_, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.c_str()),
                             static_cast<DWORD>(chars * sizeof(wchar_t))),
              ERROR_SUCCESS);
    written_.push_back(v.name);
  }
  HKEY key_ = nullptr;
  std::vector<const wchar_t*> written_;
};

TEST_F(SerialCommRegistryTest, ListsTheComNamesAndSkipsEveryOtherValue) {
  const struct {
    Value value;
    uint16_t number;
    bool listed;
  } rows[] = {
      {{L"\\Device\\QxTest1", REG_SZ, L"COM4242", true}, 4242, true},
      {{L"\\Device\\QxTest2", REG_SZ, L"COM4243", false}, 4243, true},  // no terminator
      {{L"\\Device\\QxTest3", REG_SZ, L"com4244", true}, 4244, true},
      {{L"\\Device\\QxTest4", REG_SZ, L"COM4242", true}, 4242, true},  // the same port twice
      {{L"\\Device\\QxTest5", REG_SZ, L"COM60001", true}, 60001, true},
      {{L"\\Device\\QxBad1", REG_EXPAND_SZ, L"COM4250", true}, 4250, false},
      {{L"\\Device\\QxBad2", REG_MULTI_SZ, std::wstring(L"COM4251\0", 8), true}, 4251, false},
      {{L"\\Device\\QxBad3", REG_BINARY, L"COM4252", false}, 4252, false},
      {{L"\\Device\\QxBad4", REG_DWORD, std::wstring(1, static_cast<wchar_t>(4253)) + L'\0', false}, 4253, false},
      {{L"\\Device\\QxBad5", REG_SZ, L"COM4254 trailing", true}, 4254, false},
      {{L"\\Device\\QxBad6", REG_SZ, L"COM4255" + std::wstring(300, L' '), true}, 4255, false},  // too long
      {{L"\\Device\\QxBad7", REG_SZ, L"COM42\uFF15" L"6", true}, 4256, false},  // a fullwidth digit
      {{L"\\Device\\QxBad8", REG_SZ, L"COM04257", true}, 4257, false},
      {{L"\\Device\\QxBad9", REG_SZ, L"LPT4258", true}, 4258, false},
      {{L"\\Device\\QxBad10", REG_SZ, L"", true}, 0, false},
      {{L"\\Device\\QxBad11", REG_SZ, L"COM0", true}, 0, false},
  };
  for (const auto& r : rows) Write(r.value);

  std::vector<uint16_t> ports;
  ASSERT_TRUE(ListSystemSerialPorts(ports));
  for (const auto& r : rows) {
    if (r.number == 0) continue;
    const bool listed = std::find(ports.begin(), ports.end(), r.number) != ports.end();
    EXPECT_EQ(listed, r.listed) << r.number;
  }
  for (size_t i = 1; i < ports.size(); ++i) EXPECT_LT(ports[i - 1], ports[i]) << "ascending, once each";
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 0), 0);

  // The dialog's list holds them, the one above 50 too, and nothing was probed.
  TComSelectForm::SetDialogRunner([](const std::vector<std::string>&) { return SelectDialogResult{kDialogCancel, -1}; });
  TComSelectForm::SetPortProbe([](uint16_t) -> bool { std::abort(); });
  TComSelectForm form;
  form.FormCreate();
  TComSelectForm::SetPortProbe(nullptr);
  TComSelectForm::SetDialogRunner(nullptr);
  const std::vector<std::string>& entries = form.Entries();
  for (const char* name : {"COM4242", "COM4243", "COM4244", "COM60001"})
    EXPECT_EQ(std::count(entries.begin(), entries.end(), name), 1) << name;
  EXPECT_TRUE(TComSelectForm::PortPresent(60001));
  EXPECT_FALSE(TComSelectForm::PortPresent(4250));
}

}  // namespace
}  // namespace qxtest
