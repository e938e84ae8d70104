// A device that goes away, on the simulated device: once the device layer has reported the
// loss, no engine thread calls the device again (the simulated line counts every call that
// still reaches it), what arrived before the loss stays to be taken, output that was not sent
// stays unsent, and the next open starts afresh. The simulated device stands in for the POSIX
// and Win32 layers here because it can count the calls the engine makes; the hang-up of a real
// pty goes through the exports in tests/e2e.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "errors/result_codes.h"
#include "sim_fixture.h"
#include "support/helpers/scratch_dir.h"

namespace {

using qxtest::Eventually;
using qxtest::Sequence;

class DeviceLoss : public qxtest::SimFixture {
 protected:
  void SetUp() override {
    OpenOrFail({}, qxtest::SimOptions{true});
    dev->SetPortName("COM7");
  }
  void TearDown() override {
    if (dev) dev->CloseDispatcher();
  }
  // The loss as a device layer reports it, and the com thread gone with it.
  void LoseDevice() {
    line->GoAway(5);
    ASSERT_TRUE(Eventually([&] { return dev->DeviceGone(); })) << "no call found the device gone";
    ASSERT_TRUE(Eventually([&] { return dev->ThreadPriority(qx::kComThreadIndex) == -1; }))
        << "the com thread still waits on a device that went away";
  }
  // The first of the calls that still reached the device, for the failure message.
  std::string Calls() {
    const auto names = line->CallsAfterLossNames();
    std::string all;
    for (size_t i = 0; i < names.size() && i < 12; ++i) all += names[i] + " ";
    return names.size() > 12 ? all + "..." : all;
  }
};

TEST_F(DeviceLoss, NoThreadOrHostCallReachesTheDeviceAfterTheLoss) {
  const auto before = Sequence(100, 1);
  line->Feed(before);
  ASSERT_TRUE(Eventually([&] { return dev->InputWaiting() == 100; }));

  LoseDevice();
  EXPECT_EQ(dev->DeviceGoneError(), 5);
  EXPECT_FALSE(dev->DeviceGoneWhat().empty());

  // Every host-side operation that would reach the device answers without it.
  EXPECT_EQ(dev->OutputWaiting(), 0u);
  EXPECT_EQ(dev->OutputRoom(), 1024u);
  EXPECT_TRUE(dev->TransmitterEmpty());
  dev->ReadModemStatus(0xFF);
  EXPECT_FALSE(dev->CtsOn());
  EXPECT_EQ(dev->DriveDtr(false), 0);
  EXPECT_FALSE(dev->DtrState());
  EXPECT_EQ(dev->DriveRts(true), 0);
  dev->DriveBreak(true);
  dev->DriveBreak(false);
  dev->TimedBreak(1, false);
  EXPECT_EQ(dev->ChangeLine(19200, qx::kParityNone, 8, 1), 0);
  uint32_t baud = 0;
  uint16_t parity = 0;
  uint8_t bits = 0, stop = 0;
  dev->ReadLine(baud, parity, bits, stop);
  EXPECT_EQ(baud, 19200u) << "the settings asked for stay in the record";
  EXPECT_TRUE(dev->ResizeDriverQueues(4096, 1024));
  dev->RefreshLineStatus();
  dev->RefreshModemStatus();
  EXPECT_EQ(dev->DiscardOutput(), 0);
  const uint8_t more[3] = {7, 8, 9};
  EXPECT_EQ(dev->QueueOutputBlock(more, 3), qx::kErrDeviceLost);
  EXPECT_EQ(dev->OutputWaiting(), 0u) << "nothing is queued for a device that went away";

  // Several of the dispatch thread's 50 ms passes: none of them asks the device anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(line->CallsAfterLoss(), 0) << Calls();

  // What came before the loss is all there, in order.
  EXPECT_EQ(qxtest::TakeAll(*dev), before);
}

TEST_F(DeviceLoss, AWriteCutShortByTheLossSendsNothingMore) {
  line->StallWrites(true);
  const auto block = Sequence(50, 10);
  ASSERT_EQ(dev->QueueOutputBlock(block.data(), 50), 0);
  ASSERT_TRUE(Eventually([&] { return line->WritePending(); }));

  LoseDevice();
  // The write came back without advancing the ring: the bytes count as not sent.
  ASSERT_TRUE(Eventually([&] { return !line->WritePending(); }));
  EXPECT_EQ(dev->OutputWaiting(), 50u);
  EXPECT_FALSE(dev->TransmitterEmpty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(line->CallsAfterLoss(), 0) << Calls();
  EXPECT_TRUE(line->Output().empty());

  // A discard empties the ring without the device.
  EXPECT_EQ(dev->DiscardOutput(), 0);
  EXPECT_EQ(dev->OutputWaiting(), 0u);
  EXPECT_EQ(line->CallsAfterLoss(), 0) << Calls();
}

TEST_F(DeviceLoss, CloseIsPromptAndTheNextOpenStartsAfresh) {
  LoseDevice();
  const auto start = std::chrono::steady_clock::now();
  dev->CloseDispatcher();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(Eventually([&] { return !dev->ThreadsStarted(); }));
  EXPECT_EQ(line->CallsAfterLoss(), 0) << Calls();

  line->ComeBack();
  ASSERT_EQ(dev->OpenDispatcher(qxtest::kSimDeviceName, 9600, 0, 8, 1, 4096, 1024, 0), 0);
  EXPECT_FALSE(dev->DeviceGone());
  EXPECT_EQ(dev->DeviceGoneError(), 0);
  const auto block = Sequence(20, 3);
  ASSERT_EQ(dev->QueueOutputBlock(block.data(), 20), 0);
  EXPECT_EQ(line->TakeOutput(20, qxtest::kGenerousMs), block);
  line->Feed(Sequence(5, 40));
  ASSERT_TRUE(Eventually([&] { return dev->InputWaiting() == 5; }));
}

// The loss is written into the dispatch log and, while tracing, into the trace.
TEST_F(DeviceLoss, TheLogAndTheTraceRecordTheLoss) {
  ASSERT_EQ(dev->StartLog(65000), 0);
  ASSERT_EQ(dev->StartTrace(1000), 0);
  LoseDevice();
  dev->RecordDeviceGone();
  dev->RecordDeviceGone();  // once only
  // A folder of this case's own: the system's temporary folder is shared by every tree and run.
  const qxtest::ScratchDir scratch("qx_");
  const std::string log = (scratch.Dir() / "loss.log").string();
  const std::string trace = (scratch.Dir() / "loss.trc").string();
  ASSERT_EQ(dev->WriteLogFile(log, false, false, false), 0);
  ASSERT_EQ(dev->WriteTraceFile(trace, false, false, false), 0);
  auto text = [](const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    std::string out;
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  const std::string logText = text(log), traceText = text(trace);
  const std::string what = "ie_DeviceLost - device lost: COM7";
  EXPECT_NE(logText.find(what), std::string::npos) << logText;
  EXPECT_EQ(logText.find(what), logText.rfind(what)) << "recorded twice";
  EXPECT_NE(logText.find("Error"), std::string::npos) << logText;
  EXPECT_NE(traceText.find(what), std::string::npos) << traceText;
  std::remove(log.c_str());
  std::remove(trace.c_str());
}

}  // namespace
