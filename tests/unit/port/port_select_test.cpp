// The port selection dialog's logic, with the probe and the dialog replaced so that no port of
// the machine is touched and no window is shown.
#include "port/port_select.h"

#include "errors/result_codes.h"
#include "platform/serial_ports.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

// Ports 1, 3 and 12 exist (3 as if another program held it; the probe says present either
// way), and 51 does, which must never be listed.
std::vector<uint16_t> g_asked;
// Noting each number asked lets tests check both the range probed and that nothing was probed.
// Saying yes to 51 makes a search that runs past 50 show up in the list.
bool FakeProbe(uint16_t n) {
  g_asked.push_back(n);
  return n == 1 || n == 3 || n == 12 || n == 51;
}
// Leaves g_asked alone, so an empty g_asked says nothing about probing while this one is
// installed.
bool NoPorts(uint16_t) { return false; }

// The system's record of serial ports: none kept (Linux), or a list with a number above 50,
// duplicates, 0 and the highest number, out of order.
bool NoRecord(std::vector<uint16_t>& ports) {
  ports = {5};  // what a lister leaves behind when it keeps no record must not count
  return false;
}
bool Recorded(std::vector<uint16_t>& ports) {
  // Sorted, with 0 dropped and repeats merged, this must come out as 1, 3, 12, 57, 65535.
  ports = {57, 3, 12, 3, 0, 1, 65535, 12};
  return true;
}
// True with an empty list means that a record is kept and holds no ports, unlike NoRecord, whose
// false sends the form to the probe.
bool RecordedNone(std::vector<uint16_t>& ports) {
  ports.clear();
  return true;
}

SelectDialogResult g_answer;
std::vector<std::string> g_shown;
// Keeps the entries it was given and returns the answer a test stored beforehand. SetUp does not
// reset g_answer, so a test that reaches the dialog sets it first.
SelectDialogResult FakeDialog(const std::vector<std::string>& entries) {
  g_shown = entries;
  return g_answer;
}

// Installs the fake lister, probe and dialog for each test and takes them out afterwards. The
// three hooks are static on TComSelectForm, so one left in place would carry over into later
// tests. NoRecord is the default, which makes the probe decide unless a test installs another
// lister.
class PortSelectTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    g_asked.clear();
    g_shown.clear();
    TComSelectForm::SetPortLister(&NoRecord);
    TComSelectForm::SetPortProbe(&FakeProbe);
    TComSelectForm::SetDialogRunner(&FakeDialog);
  }
  void TearDown() override {
    TComSelectForm::SetPortLister(nullptr);
    TComSelectForm::SetPortProbe(nullptr);
    TComSelectForm::SetDialogRunner(nullptr);
    PortTest::TearDown();
  }
};

TEST_F(PortSelectTest, FormCreateListsThePresentPortsUpTo50AndSelectsTheFirst) {
  TComSelectForm form;
  form.FormCreate();
  EXPECT_EQ(form.Entries(), (std::vector<std::string>{"COM1", "COM3", "COM12"}));
  EXPECT_EQ(form.ItemIndex(), 0);
  EXPECT_EQ(form.SelectedPort(), 1);
  // Stops the test on a wrong size, since front() and back() must not be called on an empty
  // vector.
  ASSERT_EQ(g_asked.size(), 50u);
  EXPECT_EQ(g_asked.front(), 1);
  EXPECT_EQ(g_asked.back(), 50);
}

TEST_F(PortSelectTest, TheSystemsRecordIsTheListAboveFiftyTooAndNoPortIsProbed) {
  TComSelectForm::SetPortLister(&Recorded);
  TComSelectForm form;
  form.FormCreate();
  EXPECT_EQ(form.Entries(), (std::vector<std::string>{"COM1", "COM3", "COM12", "COM57", "COM65535"}));
  EXPECT_EQ(form.ItemIndex(), 0);
  EXPECT_EQ(form.SelectedPort(), 1);
  form.SetItemIndex(3);
  EXPECT_EQ(form.SelectedPort(), 57);
  form.SetItemIndex(4);
  EXPECT_EQ(form.SelectedPort(), 65535);
  // The record overrules the probe in both directions: FakeProbe would accept 51 and refuse 57,
  // yet the answers are the opposite.
  const struct {
    uint16_t n;
    bool present;
  } rows[] = {{1, true}, {57, true}, {65535, true}, {0, false}, {2, false}, {51, false}, {50, false}};
  for (const auto& r : rows) EXPECT_EQ(TComSelectForm::PortPresent(r.n), r.present) << r.n;
  EXPECT_TRUE(g_asked.empty()) << g_asked.size() << " ports probed";
}

TEST_F(PortSelectTest, AnEmptyRecordListsNothingAndProbesNothing) {
  TComSelectForm::SetPortLister(&RecordedNone);
  TComSelectForm form;
  form.FormCreate();
  EXPECT_TRUE(form.Entries().empty());
  EXPECT_FALSE(form.HasSelection());
  // FakeProbe would report port 1 as present, so false shows that an empty record is not taken for
  // a missing one.
  EXPECT_FALSE(TComSelectForm::PortPresent(1));
  EXPECT_TRUE(g_asked.empty()) << g_asked.size() << " ports probed";
}

TEST(ComNumberOfNameTest, OnlyComAndADecimalNumberOf1To65535) {
  // An n of 0 means that the name is refused. COM99999 is there because cut to 16 bits it would
  // pass as 34463, and the long run of ones because it overflows wider integers too.
  const struct {
    const char* name;
    uint16_t n;
  } rows[] = {
      {"COM1", 1},     {"COM57", 57},    {"COM65535", 65535}, {"com7", 7},     {"Com12", 12},
      {"COM0", 0},     {"COM", 0},       {"COM65536", 0},     {"COM99999", 0}, {"COM123456", 0},
      {"COM034", 0},   {"COM 4", 0},     {"COM4 ", 0},        {"COM+4", 0},    {"COM-4", 0},
      {"COMX", 0},     {"COM4a", 0},     {"LPT1", 0},         {"CON1", 0},     {"", 0},
      {"\\\\.\\COM3", 0}, {"COM1111111111111111111111111111111", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(ComNumberOfName(r.name), r.n) << '"' << r.name << '"';
  // The explicit length keeps the zero byte in the string, which the table's C strings cannot
  // carry. It must count as a trailing character, not as the end of COM4.
  EXPECT_EQ(ComNumberOfName(std::string("COM4\0", 5)), 0);
}

TEST(SystemSerialPortsTest, ListedAscendingOnceEachOrNoRecordAtAll) {
  // Starts with a repeated number so that leftovers show: they would fail the empty check without
  // a record and the strict ascending check with one.
  std::vector<uint16_t> ports{9, 9};
  const bool kept = ListSystemSerialPorts(ports);
  if (!kept) {
    EXPECT_TRUE(ports.empty());
    return;
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_NE(ports[i], 0);
    if (i > 0) {
      EXPECT_LT(ports[i - 1], ports[i]);
    }
  }
}

TEST_F(PortSelectTest, NoPortsGiveAnEmptyListWithoutSelection) {
  TComSelectForm::SetPortProbe(&NoPorts);
  TComSelectForm form;
  form.FormCreate();
  EXPECT_TRUE(form.Entries().empty());
  EXPECT_FALSE(form.HasSelection());
  EXPECT_EQ(form.SelectedPort(), 0);
}

TEST_F(PortSelectTest, WithoutADialogToShowNoPortIsProbed) {
  TComSelectForm::SetDialogRunner(nullptr);
  // With the fake runner removed, a system that has a dialog would open a real window and wait for
  // a user, so the test runs just where there is none.
  if (SelectDialogShows()) GTEST_SKIP() << "this system shows the dialog";
  TComSelectForm form;
  form.FormCreate();
  EXPECT_TRUE(form.Entries().empty());
  EXPECT_FALSE(form.HasSelection());
  TQxComPort p;
  EXPECT_THROW(p.ValidatePort(), ENoPortSelected);
  EXPECT_TRUE(g_asked.empty()) << g_asked.size() << " ports probed";
}

TEST_F(PortSelectTest, PortZeroIsNeverPresent) {
  EXPECT_FALSE(TComSelectForm::PortPresent(0));
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(PortSelectTest, SelectionFollowsTheDialogWithinTheList) {
  TComSelectForm form;
  form.FormCreate();
  // The list holds COM1, COM3 and COM12, so indexes 0 to 2 are valid. An answer of 2 gives port
  // 12, while 3, one past the end, becomes index -1 and port 0, as does any negative answer in the
  // table.
  const struct {
    int selected;
    int index;
    uint16_t port;
  } rows[] = {{2, 2, 12}, {1, 1, 3}, {3, -1, 0}, {-1, -1, 0}, {-7, -1, 0}};
  for (const auto& r : rows) {
    g_answer = SelectDialogResult{kDialogOk, r.selected};
    EXPECT_EQ(form.ShowModal(), kDialogOk);
    EXPECT_EQ(form.ItemIndex(), r.index) << r.selected;
    EXPECT_EQ(form.SelectedPort(), r.port) << r.selected;
  }
  EXPECT_EQ(g_shown, form.Entries());
}

TEST_F(PortSelectTest, ValidatePortTakesOnlyAnOkWithAChoice) {
  struct Row {
    const char* what;
    SelectDialogResult answer;
    bool (*probe)(uint16_t);
    bool chosen;
    uint16_t comNumber;
  };
  // The Cancel and closed rows carry a valid index, so the button alone must turn them down. The
  // rows with -1 show that OK is not enough either.
  const Row rows[] = {
      {"OK on COM12", {kDialogOk, 2}, &FakeProbe, true, 12},
      {"OK on the first entry", {kDialogOk, 0}, &FakeProbe, true, 1},
      {"Cancel", {kDialogCancel, 2}, &FakeProbe, false, 0},
      {"closed", {kDialogClosed, 0}, &FakeProbe, false, 0},
      {"OK on an empty list", {kDialogOk, -1}, &NoPorts, false, 0},
      {"OK with nothing selected", {kDialogOk, -1}, &FakeProbe, false, 0},
  };
  for (const auto& r : rows) {
    TComSelectForm::SetPortProbe(r.probe);
    g_answer = r.answer;
    // A new port for each row, because a number chosen in one row would keep the next from asking.
    TQxComPort p;
    if (r.chosen) {
      EXPECT_NO_THROW(p.ValidatePort()) << r.what;
    } else {
      try {
        p.ValidatePort();
        ADD_FAILURE() << r.what << ": no exception";
      } catch (const ENoPortSelected& e) {
        EXPECT_EQ(e.ErrorCode, qx::kErrNoPortSelected) << r.what;
      }
    }
    EXPECT_EQ(p.ComNumber(), r.comNumber) << r.what;
  }
}

TEST_F(PortSelectTest, ValidatePortAsksNothingWhenANumberIsSet) {
  TQxComPort p;
  // FakeProbe does not know port 4, so passing here also shows that a number already set is not
  // checked for presence.
  p.SetComNumber(4);
  p.ValidatePort();
  EXPECT_TRUE(g_asked.empty());
  EXPECT_TRUE(g_shown.empty());
}

TEST_F(PortSelectTest, OpeningWithTheDialogsChoiceOpensThatPort) {
  // With port 7 the one present, the list has a single entry and index 0 must lead to it.
  TComSelectForm::SetPortProbe([](uint16_t n) { return n == kSimPort; });
  g_answer = SelectDialogResult{kDialogOk, 0};
  SimPort& p = MakePort();
  // MakePort has already set the simulated port's number; back at 0, opening has to go through the
  // selection dialog.
  p.SetComNumber(0);
  p.SetOpen(true);
  EXPECT_EQ(p.ComNumber(), kSimPort);
  EXPECT_EQ(p.PortState(), psOpen);
}

}  // namespace
}  // namespace qxtest
