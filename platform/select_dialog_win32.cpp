// Windows: the modal port selection dialog (platform/select_dialog.h).
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/select_dialog.h"

namespace qx {

namespace {

constexpr int kIdLabel1 = 101;
constexpr int kIdLabel2 = 102;
constexpr int kIdBevel = 103;
constexpr int kIdCombo = 104;
constexpr int kIdOk = IDOK;      // 1
constexpr int kIdCancel = 1003;  // closes with result 3

struct Layout {
  int id;
  int x, y, w, h;
};
// Pixel positions at 96 dpi; the template's dialog units are replaced by these at start.
constexpr Layout kLayout[] = {
    {kIdBevel, 8, 8, 201, 42},   {kIdLabel1, 18, 14, 185, 14}, {kIdLabel2, 18, 30, 185, 14},
    {kIdCombo, 8, 64, 201, 120}, {kIdOk, 8, 95, 85, 27},       {kIdCancel, 124, 95, 85, 27},
};

// Lives on RunSelectDialog's stack and reaches DialogProc by pointer. The entries are borrowed;
// the result is filled in before the dialog ends and read once the modal call returns.
struct Context {
  const std::vector<std::string>* entries;
  SelectDialogResult result;
};

// Builds a DLGTEMPLATE with its items in a WORD-aligned buffer.
class TemplateWriter {
 public:
  void Word(WORD w) { buf_.push_back(w); }
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  void Text(const char* s) {
    // Template text is UTF-16; widening byte by byte is right only for ASCII and Latin-1 captions.
    for (; *s; ++s) Word(static_cast<WORD>(static_cast<unsigned char>(*s)));
    Word(0);
  }
  // Each item must start on a DWORD boundary. The header takes 38 words, so the first item needs
  // no padding; that item takes 13, which makes 51, and a zero word brings the second to 52.
  void AlignDword() {
    if (buf_.size() % 2) Word(0);
  }
  void Item(DWORD style, int x, int y, int w, int h, int id, WORD cls, const char* text) {
    AlignDword();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(w));
    Word(static_cast<WORD>(h));
    Word(static_cast<WORD>(id));
    // 0xFFFF announces a predefined class given by number instead of a class name: 0x0080 button,
    // 0x0082 static, 0x0085 combo box.
    Word(0xFFFF);
    Word(cls);
    Text(text);
    Word(0);  // no creation data
  }
  // Points into the buffer, so a later write may leave it dangling; take it after the last item.
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(buf_.data()); }

 private:
  std::vector<WORD> buf_;
};

void PlaceInPixels(HWND dlg) {
  // The wanted client area. The call grows it by the frame and caption, usually making left and
  // top negative, hence the subtractions below.
  RECT want{0, 0, 220, 131};
  AdjustWindowRectEx(&want, static_cast<DWORD>(GetWindowLongA(dlg, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(dlg, GWL_EXSTYLE)));
  int w = want.right - want.left, h = want.bottom - want.top;
  int sx = GetSystemMetrics(SM_CXSCREEN), sy = GetSystemMetrics(SM_CYSCREEN);
  SetWindowPos(dlg, nullptr, (sx - w) / 2, (sy - h) / 2, w, h, SWP_NOZORDER);
  for (const Layout& l : kLayout) MoveWindow(GetDlgItem(dlg, l.id), l.x, l.y, l.w, l.h, FALSE);
}

INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_INITDIALOG stores it; earlier messages such as WM_SETFONT must not use it.
  auto* ctx = reinterpret_cast<Context*>(GetWindowLongPtrA(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      ctx = reinterpret_cast<Context*>(lp);
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      PlaceInPixels(dlg);
      HWND combo = GetDlgItem(dlg, kIdCombo);
      // The combo has no CBS_SORT, so its indexes match those of the entries; sorting would make
      // Selected name the wrong one.
      for (const std::string& e : *ctx->entries)
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.c_str()));
      if (!ctx->entries->empty()) SendMessageA(combo, CB_SETCURSEL, 0, 0);
      SetFocus(GetDlgItem(dlg, kIdOk));
      // FALSE keeps the focus set above; TRUE would let the dialog manager choose it.
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wp);
      // Escape arrives as IDCANCEL (2), which no control here has. The Cancel button's own id,
      // 1003, keeps results 2 and 3 apart.
      if (id == kIdOk || id == kIdCancel || id == IDCANCEL) {
        LRESULT sel = SendMessageA(GetDlgItem(dlg, kIdCombo), CB_GETCURSEL, 0, 0);
        ctx->result.Selected = sel == CB_ERR ? -1 : static_cast<int>(sel);
        ctx->result.Result = id == kIdOk ? kDialogOk : id == kIdCancel ? kDialogCancel : kDialogClosed;
        EndDialog(dlg, ctx->result.Result);
        return TRUE;
      }
      return FALSE;
    }
    // The list is not read here, so Selected stays -1, whereas Escape reports the current entry.
    case WM_CLOSE:
      ctx->result.Result = kDialogClosed;
      EndDialog(dlg, kDialogClosed);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

SelectDialogResult RunSelectDialog(const std::vector<std::string>& entries) {
  TemplateWriter t;
  // Dialog header: style, extended style, item count, position and size in dialog units
  // (replaced by pixels at start), no menu, default class, caption, font.
  t.Dword(DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  // Must equal the number of Item calls below.
  t.Word(6);
  t.Word(0);
  t.Word(0);
  t.Word(147);
  t.Word(81);
  t.Word(0);
  t.Word(0);
  t.Text("Select Port");
  // DS_SETFONT requires this point size and the typeface after the caption.
  t.Word(8);
  t.Text("MS Sans Serif");
  // The order of the items is also the tab order: OK, Cancel, then the list.
  t.Item(SS_ETCHEDFRAME, 5, 5, 134, 26, kIdBevel, 0x0082, "");
  t.Item(SS_LEFT, 12, 9, 123, 8, kIdLabel1, 0x0082, "The configured serial port is not valid.");
  t.Item(SS_LEFT, 12, 18, 123, 8, kIdLabel2, 0x0082, "Please choose another port.");
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 5, 58, 57, 16, kIdOk, 0x0080, "OK");
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, 83, 58, 57, 16, kIdCancel, 0x0080, "Cancel");
  // A drop-down's height includes its opened list.
  t.Item(CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 5, 39, 134, 80, kIdCombo, 0x0085, "");

  Context ctx{&entries, {}};
  ctx.result.Result = kDialogClosed;
  INT_PTR r = DialogBoxIndirectParamA(GetModuleHandleA(nullptr), t.Get(), nullptr, DialogProc,
                                      reinterpret_cast<LPARAM>(&ctx));
  // -1 and 0 mean that the dialog could not run; EndDialog passes only 1 to 3.
  if (r == -1 || r == 0) ctx.result.Result = kDialogClosed;
  return ctx.result;
}

bool SelectDialogShows() { return true; }

}  // namespace qx
