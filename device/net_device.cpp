/*
 * Runs a COM port over a network connection, either raw or with the RFC 2217 telnet protocol.
 * Received bytes go from the socket into raw_, through ParseLocked into the ring in_, and out
 * through DeviceRead; protocol bytes leave the client through control_, and DeviceWrite encodes
 * and sends the data. readLock_ admits one pumping thread, sendLock_ orders the senders, and
 * netLock_ covers the buffers and the client, but is not held during socket waits. NoteLoss
 * records a loss and DeviceWaitEvent reports it. At close the socket is shut down first and given
 * back once the threads have ended.
 */
#include "device/net_device.h"

#include "device/device_factory.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "errors/result_codes.h"
#include "net/net_url.h"
#include "net/telnet_com.h"
#include "platform/host_error.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using net::ComCommand;
using net::ComSetting;

// Gives the system error code that LastDeviceError returns after a failed connect; a status
// without its own case becomes the general failure.
int32_t OpenErrorOf(SocketStatus s) {
  switch (s) {
    case SocketStatus::kRefused: return TQxNetDispatcher::kSysConnectionRefused;
    case SocketStatus::kNoRoute: return TQxNetDispatcher::kSysNetworkUnreachable;
    case SocketStatus::kNameNotFound: return TQxNetDispatcher::kSysBadNetName;
    case SocketStatus::kTimedOut: return TQxNetDispatcher::kSysSemTimeout;
    default: return TQxNetDispatcher::kSysGenFailure;
  }
}

// Data bytes whose wire bytes lie wholly within the first `wire` bytes of an encoding, and
// whether `wire` falls on an escape boundary.
size_t DataWithin(const uint8_t* encoded, size_t wire, bool binary, bool& boundary) {
  // An escaped byte takes two wire bytes: a doubled 255 or, outside binary mode, a carriage return
  // with the byte after it. For 41 FF FF 42 and wire = 2, the FF pair is cut, so the result is 1
  // with boundary false; wire = 3 gives 2 with boundary true.
  size_t i = 0, data = 0;
  while (i < wire) {
    const bool pair = encoded[i] == net::kIac || (!binary && encoded[i] == 13);
    if (pair && i + 1 >= wire) break;
    i += pair ? 2 : 1;
    ++data;
  }
  boundary = i == wire;
  return data;
}

}  // namespace

TQxNetDispatcher::TQxNetDispatcher(TQxCustomComPort* owner)
    : TQxBaseDispatcher(owner), client_(new net::TelnetComClient()) {
  // A failure here is not reported; DeviceOpen checks the event and tries to create it again.
  cancel_.Create(true);
}

TQxNetDispatcher::~TQxNetDispatcher() {
  Shutdown();
  sock_.Close();
}

// Negative once the deadline has passed. Fractions are cut off, so 0.9 ms left gives 0 and ends
// the loops that ask for more than 0.
int64_t TQxNetDispatcher::MsLeft(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
      .count();
}

int32_t TQxNetDispatcher::LastDeviceError() { return lastError_.load(); }

// Common exit of a failed open. Callers build the text before the call, while the socket still has
// its last error, and return the result directly.
int32_t TQxNetDispatcher::FailOpen(int32_t error, const std::string& text) {
  lastError_ = error;
  NoteOpenFailure(text.c_str());
  sock_.Close();
  return kDeviceFailed;
}

// The first loss wins: later calls leave its error and text alone, so the report names the
// original cause. It takes netLock_ itself, so a caller must not hold that lock.
void TQxNetDispatcher::NoteLoss(int32_t error, const std::string& what) {
  {
    std::lock_guard<std::mutex> g(netLock_);
    if (lost_) return;
    lossError_ = error;
    lossWhat_ = what;
    lost_ = true;
  }
  // PumpOrWait and DeviceWrite sleep on this condition and test lost_ when woken.
  changed_.notify_all();
  // The com thread completes the loss; its wait ends now.
  cancel_.Set();
}

int32_t TQxNetDispatcher::DeviceOpen(const std::string& deviceName, uint32_t, uint32_t) {
  std::string name = deviceName;
  if (!net::IsNetworkUrl(name)) {
    // "\\.\COM<n>" or "COM<n>": the address the port maps to.
    size_t at = name.compare(0, 4, "\\\\.\\") == 0 ? 4 : 0;
    uint32_t com = 0;
    if (name.size() > at + 3 && (name[at] == 'C' || name[at] == 'c') &&
        (name[at + 1] == 'O' || name[at + 1] == 'o') && (name[at + 2] == 'M' || name[at + 2] == 'm') &&
        name.size() - at - 3 <= 5) {
      for (size_t i = at + 3; i < name.size() && com <= 65535; ++i) {
        // A character that is no digit gives 65536, which ends the loop and fails the range test
        // below. COM12 goes 1, 12; COM1x ends at 65536.
        com = (name[i] >= '0' && name[i] <= '9') ? com * 10 + static_cast<uint32_t>(name[i] - '0') : 65536;
      }
    }
    const std::string mapped = com >= 1 && com <= 65535 ? NetworkAddressOf(com) : std::string();
    if (mapped.empty()) return FailOpen(2, name + ": no network address for this port");  // not found
    name = mapped;
  }
  net::NetAddress address;
  std::string why;
  if (!net::ParseNetworkUrl(name, address, why)) return FailOpen(kSysInvalidName, name + ": " + why);
  sock_.Close();  // a socket an earlier opening of this object left for its threads
  telnet_ = address.scheme == net::NetScheme::kRfc2217;
  url_ = net::NetworkUrlText(address);
  {
    // Drops what an earlier connection left behind. sentData_ and confirmedData_ must restart
    // together, since DeviceCloseBegins subtracts one from the other.
    std::lock_guard<std::mutex> g(netLock_);
    *client_ = net::TelnetComClient(telnet_);
    silentControls_ = 0;
    rawSize_ = inHead_ = inSize_ = 0;
    rxNews_ = false;
    pendingEvents_ = pendingErrors_ = 0;
    lossError_ = 0;
    lossWhat_.clear();
    lost_ = false;
    sentData_ = 0;
    confirmedData_ = 0;
  }
  closing_ = false;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    haveLastSet_ = false;
    haveRefused_ = false;
  }
  // Left set from an earlier close, this flag would make FlushControlLocked give up during the
  // negotiation below.
  cancelled_ = false;
  if (!cancel_.Valid() && !cancel_.Create(true)) return kErrOutOfMemory;
  cancel_.Reset();

  const SocketStatus s = sock_.Connect(address.host, address.port, kConnectMs, nullptr);
  if (s != SocketStatus::kOk) {
    return FailOpen(OpenErrorOf(s), url_ + ": " + SocketStatusName(s) + " (" + sock_.LastErrorText() + ")");
  }
  // A raw connection has nothing to negotiate and is open as soon as it connects.
  if (!telnet_) return 1;

  {
    std::lock_guard<std::mutex> g(netLock_);
    client_->Start();
  }
  if (!SendControl()) return FailOpen(kSysNetNameDeleted, url_ + ": the connection ended at once");
  // Pumps in steps of up to 20 ms until the server answers or the time runs out. No com thread is
  // relied on here: this thread does the receiving itself.
  const auto end = Clock::now() + std::chrono::milliseconds(kNegotiateMs);
  net::ComOptionState option = net::ComOptionState::kPending;
  while (MsLeft(end) > 0) {
    if (!Pump(20, false))
      return FailOpen(kSysNetNameDeleted, url_ + ": the server closed the connection while negotiating");
    std::lock_guard<std::mutex> g(netLock_);
    option = client_->ComOption();
    if (option != net::ComOptionState::kPending) break;
  }
  // An option still pending here means the time ran out. That fails the open just as a refusal
  // does, only with another text.
  if (option != net::ComOptionState::kAccepted) {
    return FailOpen(kSysNotSupported,
                    url_ + (option == net::ComOptionState::kRefused
                                ? ": the server refused the COM port control option"
                                : ": the server did not take the COM port control option in time"));
  }
  // Notifications of every modem line and of breaks and line errors; the answers, where a
  // server gives them, are only the masks taken.
  {
    std::lock_guard<std::mutex> g(netLock_);
    client_->Request(ComCommand::kSetModemStateMask, 0xFF);
    client_->Request(ComCommand::kSetLineStateMask,
                     net::kLsBreak | net::kLsFraming | net::kLsParity | net::kLsOverrun);
    client_->Abandon(ComSetting::kModemStateMask);
    client_->Abandon(ComSetting::kLineStateMask);
  }
  if (!SendControl()) return FailOpen(kSysNetNameDeleted, url_ + ": the connection ended at once");
  return 1;
}

void TQxNetDispatcher::DeviceCloseBegins() {
  // Set before anything else, so that DeviceWaitEvent takes a cancel from now on as a normal end
  // and not as a lost device.
  closing_ = true;
  if (!telnet_ || lost_) return;
  uint64_t unconfirmed;
  {
    std::lock_guard<std::mutex> g(netLock_);
    unconfirmed = sentData_.load() - confirmedData_;
  }
  if (unconfirmed == 0) return;
  // Without a recorded setting the estimate assumes 9600 baud and 10 bits a byte.
  uint32_t baud = 9600, bits = 10;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (haveLastSet_ && lastSet_.BaudRate > 0) {
      baud = lastSet_.BaudRate;
      // The 2 stands for the start bit and one stop bit; any longer stop setting counts as one bit
      // more. 8N1 gives 10, 7E2 gives 2 + 7 + 1 + 1 = 11.
      bits = 2u + lastSet_.ByteSize + (lastSet_.Parity != kParityNone ? 1u : 0u) +
             (lastSet_.StopBits == kStopOne ? 0u : 1u);
    }
  }
  // The bytes' time on the line, half as much again, and the time of an answer.
  const uint64_t lineMs = unconfirmed * bits * 1500 / baud;
  // At 9600 baud and 10 bits, 960 unconfirmed bytes give 960 * 10 * 1500 / 9600 = 1500 ms.
  // kAnswerMs is added to that and kCloseDrainMaxMs caps the sum.
  const uint64_t limit = std::min<uint64_t>(kCloseDrainMaxMs, kAnswerMs + lineMs);
  // A request for the speed in force (value 0) changes nothing; the server answers it once it
  // has read all that came before it.
  Ask(static_cast<uint8_t>(ComCommand::kSetBaudRate), 0, static_cast<uint8_t>(ComSetting::kBaudRate), nullptr,
      static_cast<uint32_t>(limit));
}

int32_t TQxNetDispatcher::DeviceClose() {
  ReleaseComThreadForClose();
  // The flag goes up before the event, so a thread woken by the event finds it set.
  cancelled_ = true;
  cancel_.Set();
  if (!lost_ && sock_.Connected()) {
    // An orderly end: the server reads what was sent and then the end; what it still sends is
    // read and dropped until it closes its side.
    sock_.ShutdownSend();
    // Waits until a pump in progress has left the socket, then keeps other pumpers out while the
    // rest is dropped. The linger time starts once the lock is held.
    std::lock_guard<std::mutex> rl(readLock_);
    const auto end = Clock::now() + std::chrono::milliseconds(kCloseLingerMs);
    for (int64_t left; (left = MsLeft(end)) > 0;) {
      bool readable = false, writable = false;
      if (sock_.Wait(false, nullptr, static_cast<uint32_t>(left), readable, writable) != SocketWait::kReady)
        break;
      uint8_t drop[1024];
      size_t got = 0;
      const SocketStatus s = sock_.Receive(drop, sizeof drop, got);
      // kWouldBlock only means the wait was premature, so the loop waits again; the end of the
      // stream or an error ends it.
      if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) break;
    }
  }
  // The threads may still be inside a call on the socket: it is shut down now, given back once
  // they are gone (StopThreads), or here when none ran.
  sock_.Shutdown();
  if (!ThreadsStarted()) sock_.Close();
  return 0;
}

void TQxNetDispatcher::StopThreads() {
  StopThreadsCommon();
  // Without a close, or while a thread still runs, the socket is kept; the next DeviceOpen or the
  // destructor closes it then.
  if (activeThreads_.load() == 0 && cancelled_) sock_.Close();
}

// The requested sizes are accepted and ignored; raw_ and in_ keep their own.
bool TQxNetDispatcher::DeviceSetQueues(uint32_t, uint32_t) { return true; }

int32_t TQxNetDispatcher::DeviceYield() {
  std::this_thread::yield();
  return 0;
}

// ---- the socket

bool TQxNetDispatcher::Pump(uint32_t ms, bool wake) {
  // One receiving step: parse leftovers, wait up to ms for input, read once, parse again, then
  // send the replies. False means the connection is lost or being cancelled.
  if (lost_) return false;
  {
    std::unique_lock<std::mutex> rl(readLock_);
    bool room;
    {
      std::lock_guard<std::mutex> g(netLock_);
      // Bytes that stayed in raw_ because in_ was full may fit by now, so they are parsed before
      // waiting for new ones.
      ParseLocked();
      room = rawSize_ < raw_.size();
    }
    if (room) {
      bool readable = false, writable = false;
      // netLock_ is free during this wait, so DeviceRead and the senders can go on. With wake set,
      // cancel_ ends it early.
      const SocketWait w = sock_.Wait(false, wake ? &cancel_ : nullptr, ms, readable, writable);
      if (w == SocketWait::kFailed) {
        NoteLoss(sock_.LastError(), "wait: " + sock_.LastErrorText());
      } else if (readable) {
        size_t got = 0;
        uint8_t* at;
        size_t space;
        {
          std::lock_guard<std::mutex> g(netLock_);
          at = raw_.data() + rawSize_;
          space = raw_.size() - rawSize_;
        }
        // Only the pumper (readLock_ held) appends to raw_, so the space stays its own.
        const SocketStatus s = sock_.Receive(at, space, got);
        if (s == SocketStatus::kClosed) {
          NoteLoss(kSysNetNameDeleted, "receive: " + sock_.LastErrorText());
        } else if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) {
          NoteLoss(sock_.LastError(), "receive: " + sock_.LastErrorText());
        }
        std::lock_guard<std::mutex> g(netLock_);
        rawSize_ += got;
        ParseLocked();
      }
    } else if (ms > 0) {
      // The decoded buffer is full: nothing is read until DeviceRead makes room.
      rl.unlock();
      if (wake) {
        // Capped at 20 ms so that new room is noticed soon. DeviceRead also sets cancel_ when it
        // makes room, which ends this wait but not the plain sleep below.
        cancel_.Wait(ms < 20 ? ms : 20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < 20 ? ms : 20));
      }
    }
  }
  // Parsing may have queued protocol replies. They go out after readLock_ is released, so a slow
  // send does not hold up another pumper.
  if (!SendControl()) return false;
  return !lost_;
}

bool TQxNetDispatcher::PumpOrWait(uint32_t ms) {
  {
    // Only a test for a running pump: the lock is given back at the end of this block, because
    // Pump takes it itself.
    std::unique_lock<std::mutex> rl(readLock_, std::try_to_lock);
    if (!rl.owns_lock()) {
      // Another thread pumps (the com thread): wait for what it parses instead of queueing
      // behind it for the socket.
      rl.release();
      std::unique_lock<std::mutex> g(netLock_);
      // Read under netLock_, which wait_for gives up only while it sleeps, so a change parsed
      // after this point is not missed.
      const uint32_t before = client_->Changes();
      changed_.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return client_->Changes() != before || lost_; });
      return !lost_;
    }
  }
  return Pump(ms, false);
}

void TQxNetDispatcher::ParseLocked() {
  const uint32_t changesBefore = client_->Changes();
  while (rawSize_ > 0 && inSize_ < in_.size()) {
    // tail is the first free slot, and free the run from there to the ring's end or to inHead_.
    // With 10 slots, head 2 and 5 bytes held, tail is 7 and free is 3, and the next pass goes on
    // at 0; with head 7 and 5 held, tail is 2 and free is 5. A full ring would also give tail ==
    // inHead_, which the loop condition rules out.
    const size_t tail = (inHead_ + inSize_) % in_.size();
    const size_t free = tail >= inHead_ ? in_.size() - tail : inHead_ - tail;
    size_t consumed, produced;
    if (telnet_) {
      const net::FeedResult r = client_->Feed(raw_.data(), rawSize_, in_.data() + tail, free);
      consumed = r.consumed;
      produced = r.produced;
    } else {
      consumed = produced = rawSize_ < free ? rawSize_ : free;
      std::memcpy(in_.data() + tail, raw_.data(), produced);
    }
    if (consumed == 0 && produced == 0) break;  // replies owed first (SendControl)
    // The undecoded rest moves to the front, since Feed reads from the start of raw_ and Pump
    // appends at rawSize_.
    std::memmove(raw_.data(), raw_.data() + consumed, rawSize_ - consumed);
    rawSize_ -= consumed;
    inSize_ += produced;
    if (produced) rxNews_ = true;
  }
  if (!telnet_) return;
  // Events gather here until DeviceWaitEvent takes them, so two changes of one line in between are
  // reported as one.
  const uint8_t deltas = client_->TakeModemDeltas();
  if (deltas & net::kMsDeltaCts) pendingEvents_ |= kEvCts;
  if (deltas & net::kMsDeltaDsr) pendingEvents_ |= kEvDsr;
  if (deltas & net::kMsDeltaCd) pendingEvents_ |= kEvRlsd;
  if (deltas & net::kMsRiTrailingEdge) pendingEvents_ |= kEvRingTe;
  const uint8_t line = client_->TakeLineEvents();
  uint32_t errors = 0;
  if (line & net::kLsOverrun) errors |= kErrOverrun;
  if (line & net::kLsParity) errors |= kErrParity;
  if (line & net::kLsFraming) errors |= kErrFraming;
  if (line & net::kLsBreak) {
    errors |= kErrBreak;
    pendingEvents_ |= kEvBreak;
  }
  // A break alone raises kEvBreak without kEvErr, though it is kept among the pending errors.
  if (errors & (kErrOverrun | kErrParity | kErrFraming)) pendingEvents_ |= kEvErr;
  pendingErrors_ |= errors;
  if (client_->Changes() != changesBefore) changed_.notify_all();
}

void TQxNetDispatcher::TakeControlLocked() {
  std::lock_guard<std::mutex> g(netLock_);
  // Takes only what fits behind the bytes not yet sent. The rest stays with the client for a later
  // call, so the order is kept.
  const size_t n = std::min(client_->OutputSize(), control_.size() - controlSize_);
  std::memcpy(control_.data() + controlSize_, client_->OutputData(), n);
  client_->ConsumeOutput(n);
  controlSize_ += n;
}

bool TQxNetDispatcher::ControlQueuedLocked() {
  // The caller's sendLock_ guards controlSize_; netLock_ is needed for the client's part.
  std::lock_guard<std::mutex> g(netLock_);
  return controlSize_ > 0 || client_->OutputSize() > 0;
}

// Sends queued protocol bytes for up to ms. True does not mean that all went out: it is also
// returned when the time ran out and on an abort, which sets aborted. False means a lost or
// cancelled connection. A lock passed in is released during each wait, which is why the client's
// output is collected anew on every pass.
bool TQxNetDispatcher::FlushControlLocked(uint32_t ms, Event* abort, bool& aborted,
                                          std::unique_lock<std::mutex>* lock) {
  aborted = false;
  const bool forever = ms == kWaitInfinite;
  const auto end = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  for (;;) {
    TakeControlLocked();
    if (controlSize_ == 0) return !lost_;
    if (lost_ || cancelled_) return false;
    size_t sent = 0;
    const SocketStatus s = sock_.Send(control_.data(), controlSize_, sent);
    if (s == SocketStatus::kOk) {
      std::memmove(control_.data(), control_.data() + sent, controlSize_ - sent);
      controlSize_ -= sent;
      continue;
    }
    if (s != SocketStatus::kWouldBlock) {
      NoteLoss(sock_.LastError(), "send: " + sock_.LastErrorText());
      return false;
    }
    // A server that takes nothing keeps the rest queued here, in order, for the next sender.
    const int64_t left = forever ? 50 : MsLeft(end);
    if (left <= 0) return true;
    // Slices of at most 50 ms let lost_ and cancelled_ be tested in between, even when there is no
    // time limit.
    switch (WaitForRoom(static_cast<uint32_t>(left < 50 ? left : 50), abort, lock)) {
      case RoomWait::kAborted: aborted = true; return true;
      case RoomWait::kLost: return false;
      case RoomWait::kGoOn: break;
    }
  }
}

// A lock passed in is free during the wait and held again on return, whatever the outcome, so the
// caller must recheck what it guards. A wait that merely times out gives kGoOn, and the caller
// tries to send again.
TQxNetDispatcher::RoomWait TQxNetDispatcher::WaitForRoom(uint32_t ms, Event* abort,
                                                         std::unique_lock<std::mutex>* lock) {
  if (lock) lock->unlock();
  bool readable = false, writable = false;
  const SocketWait w = sock_.Wait(true, abort, ms, readable, writable);
  if (lock) lock->lock();
  if (w == SocketWait::kWoken) return RoomWait::kAborted;
  if (w == SocketWait::kFailed) {
    NoteLoss(sock_.LastError(), "wait: " + sock_.LastErrorText());
    return RoomWait::kLost;
  }
  return RoomWait::kGoOn;
}

bool TQxNetDispatcher::SendControl() {
  // A raw connection has no protocol bytes to send, so only a loss matters.
  if (!telnet_) return !lost_;
  std::lock_guard<std::mutex> sl(sendLock_);
  bool aborted = false;
  return FlushControlLocked(50, nullptr, aborted, nullptr);
}

bool TQxNetDispatcher::SendAllLocked(const uint8_t* wire, size_t n, Event* abort, bool& aborted,
                                     size_t& sentWire, std::unique_lock<std::mutex>* lock) {
  // sentWire tells how far the block got, also after an abort. True with aborted set therefore
  // means a partial send, while false means a loss or a cancel.
  aborted = false;
  sentWire = 0;
  bool binary = true;
  if (telnet_) {
    std::lock_guard<std::mutex> g(netLock_);
    binary = client_->BinaryToServer();
  }
  while (sentWire < n) {
    if (lost_ || cancelled_) return false;
    size_t sent = 0;
    const SocketStatus s = sock_.Send(wire + sentWire, n - sentWire, sent);
    if (s == SocketStatus::kOk) {
      sentWire += sent;
      continue;
    }
    if (s != SocketStatus::kWouldBlock) {
      NoteLoss(sock_.LastError(), "send: " + sock_.LastErrorText());
      return false;
    }
    // Data waits as long as the server holds it off (as a line under flow control does); an
    // abort, a close or a loss ends that wait.
    bool boundary = true;
    // Stopping inside an escape would leave the server with half a pair, so until the second byte
    // is out neither an abort nor another sender gets in.
    if (abort && sentWire > 0) DataWithin(wire, sentWire, binary, boundary);
    // Between two escapes the sender lets others in, so a setting is not held behind a stalled
    // block of data.
    switch (WaitForRoom(50, boundary ? abort : nullptr, boundary ? lock : nullptr)) {
      case RoomWait::kAborted: aborted = true; return true;
      case RoomWait::kLost: return false;
      case RoomWait::kGoOn: break;
    }
  }
  return true;
}

// ---- data

int32_t TQxNetDispatcher::DeviceRead(uint8_t* destination, uint32_t n) {
  // Does not wait for input: it copies what in_ holds, up to n bytes, and returns 0 when the ring
  // is empty.
  std::lock_guard<std::mutex> g(netLock_);
  uint32_t taken = 0;
  while (taken < n && inSize_ > 0) {
    // Data that wraps takes two passes. With 10 slots, head 8 and 5 bytes held, a read of 4 copies
    // 2, then 2 more from the start, and leaves head 2 with 1 byte.
    const size_t run = inHead_ + inSize_ <= in_.size() ? inSize_ : in_.size() - inHead_;
    const size_t k = run < n - taken ? run : n - taken;
    std::memcpy(destination + taken, in_.data() + inHead_, k);
    inHead_ = (inHead_ + k) % in_.size();
    inSize_ -= k;
    taken += static_cast<uint32_t>(k);
  }
  // Starting over at 0 gives ParseLocked the whole ring as one free run.
  if (inSize_ == 0) inHead_ = 0;
  // Room made: what waits in raw_ is parsed by the next pump.
  if (taken > 0 && rawSize_ > 0) cancel_.Set();
  return static_cast<int32_t>(taken);
}

// Encodes one chunk, waits while the server suspends output, then sends under sendLock_. written
// counts data bytes, not wire bytes, and can be less than n through kMaxChunk or an abort; on
// kGone it stays 0.
WriteOutcome TQxNetDispatcher::DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) {
  written = 0;
  if (lost_ || DeviceGone()) return WriteOutcome::kGone;
  if (n > kMaxChunk) n = kMaxChunk;
  // Room for the worst case, in which each byte is escaped: 10 bytes of 255 become 20.
  std::vector<uint8_t> wire(static_cast<size_t>(n) * 2);
  size_t produced = 0;
  bool binary = true;
  {
    std::lock_guard<std::mutex> g(netLock_);
    const net::EncodeResult e = client_->EncodeData(data, n, wire.data(), wire.size());
    produced = e.produced;
    binary = client_->BinaryToServer();
  }
  if (!telnet_) {
    std::memcpy(wire.data(), data, n);
    produced = n;
  }
  // The server's FLOWCONTROL-SUSPEND holds the output until its RESUME, as a low CTS would;
  // an abort ends the wait.
  for (;;) {
    {
      std::unique_lock<std::mutex> g(netLock_);
      auto free = [&] { return !telnet_ || !client_->OutputSuspended() || lost_; };
      if (free() || changed_.wait_for(g, std::chrono::milliseconds(20), free)) break;
    }
    bool readable = false, writable = false;
    // An abort does not signal changed_, so the wait above runs in 20 ms slices and the abort
    // event is polled here without waiting.
    if (sock_.Wait(false, &outputAbort_, 0, readable, writable) == SocketWait::kWoken)
      return WriteOutcome::kAborted;
  }
  if (lost_) return WriteOutcome::kGone;
  std::unique_lock<std::mutex> sl(sendLock_);
  bool aborted = false;
  // The protocol's queued frames go first and whole: data never lands inside one.
  while (telnet_ && ControlQueuedLocked()) {
    // The lock is released during waits and a pump may queue more replies meanwhile, so the loop
    // tests the queue again afterwards.
    if (!FlushControlLocked(kWaitInfinite, &outputAbort_, aborted, &sl)) return WriteOutcome::kGone;
    if (aborted) return WriteOutcome::kAborted;
  }
  size_t sent = 0;
  if (!SendAllLocked(wire.data(), produced, &outputAbort_, aborted, sent, &sl)) return WriteOutcome::kGone;
  bool boundary = true;
  // An escape cut in half does not count as written. On a raw connection wire bytes and data bytes
  // are the same.
  written = static_cast<uint32_t>(telnet_ ? DataWithin(wire.data(), sent, binary, boundary) : sent);
  // Counted in data bytes; DeviceCloseBegins sets this total against confirmedData_ to see what is
  // still on its way.
  sentData_ += written;
  return aborted ? WriteOutcome::kAborted : WriteOutcome::kWritten;
}

// ---- com thread

void TQxNetDispatcher::ComThreadSetup() {}

void TQxNetDispatcher::DeviceCancelEventWait() {
  // Flag first, then event: DeviceWaitEvent clears the event before it tests the flag and relies
  // on this order.
  cancelled_ = true;
  cancel_.Set();
}

WaitOutcome TQxNetDispatcher::DeviceWaitEvent(uint32_t& mask) {
  // The com thread does the receiving here through Pump. It returns with a mask once something
  // happened, or with kEnd and a zero mask after a cancel or a loss.
  mask = 0;
  for (;;) {
    // A connection the close ends is no lost device.
    if (closing_ && cancelled_) return WaitOutcome::kEnd;
    if (lost_) {
      int32_t error;
      std::string what;
      {
        // Copied out so that netLock_ is not held during the calls below.
        std::lock_guard<std::mutex> g(netLock_);
        error = lossError_;
        what = lossWhat_;
      }
      DrainDeviceInput();
      ReportDeviceGone(error, url_ + ": " + what);
      return WaitOutcome::kEnd;
    }
    if (cancelled_) return WaitOutcome::kEnd;
    cancel_.Reset();
    // Tested again after the reset: a cancel or loss that set the event just before it was cleared
    // would otherwise wait out the pump's 50 ms.
    if (cancelled_ || lost_) continue;
    Pump(50, true);
    std::lock_guard<std::mutex> g(netLock_);
    // Taken and cleared under one lock, so whatever a later pump adds is kept for the next call.
    uint32_t events = pendingEvents_;
    pendingEvents_ = 0;
    if (rxNews_) events |= kEvRxChar;
    rxNews_ = false;
    if (events) {
      mask = events;
      return WaitOutcome::kEvent;
    }
  }
}

}  // namespace qx
