// Linux: the calling thread's message queue and hidden message windows (platform/message_queue.h).
#include "platform/message_queue.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qx {

namespace {

// As on Windows, a queue takes at most this many posted messages; posting beyond fails.
constexpr size_t kMaxPostedMessages = 10000;

// A message sent with a time limit, shared by the sender and the owner's queue so that either
// may give up on it without leaving the other with a dangling record.
struct SentMessage {
  enum class State { kWaiting, kRunning, kDone, kFailed };
  QueuedMessage message{};
  State state = State::kWaiting;
  intptr_t result = 0;
};

struct ThreadQueue {
  explicit ThreadQueue(uint32_t owner) : ownerId(owner) {}

  const uint32_t ownerId;

  // mutex guards everything below except hasWork, which is also read without it as a cheap
  // "anything waiting?" test by the owner; it is only written under the mutex.
  std::mutex mutex;
  std::condition_variable sentDone;  // senders wait here for their message's state to change
  std::deque<QueuedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quitPending = false;
  int32_t quitCode = 0;
  bool closed = false;  // the owner thread has ended
  std::atomic<bool> hasWork{false};

  void UpdateHasWork() {
    hasWork.store(!posted.empty() || !sent.empty() || quitPending, std::memory_order_release);
  }
};

struct WindowEntry {
  std::shared_ptr<ThreadQueue> queue;  // the owner's
  WindowProcedure procedure;
  void* user;
};

// The process-wide tables. Lock order: Registry::mutex before any ThreadQueue::mutex.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<ThreadQueue>> threads;
  std::unordered_map<WindowHandle, WindowEntry> windows;
  WindowHandle nextWindow = 0x10010;
};

// Never destroyed, so that threads ending during process exit can still unregister.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<uint32_t> g_lastThreadId{0};

uint32_t NewThreadId() {
  uint32_t id;
  do {
    id = g_lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

// The calling thread's identity and queue; the queue is created on first use and retired with
// its windows when the thread ends.
class ThreadState {
 public:
  ~ThreadState() {
    if (!queue_) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    registry.threads.erase(id_);
    for (auto it = registry.windows.begin(); it != registry.windows.end();) {
      if (it->second.queue == queue_) {
        it = registry.windows.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard<std::mutex> queueLock(queue_->mutex);
    queue_->closed = true;
    for (auto& s : queue_->sent) s->state = SentMessage::State::kFailed;
    queue_->sent.clear();
    queue_->posted.clear();
    queue_->quitPending = false;
    queue_->UpdateHasWork();
    queue_->sentDone.notify_all();
  }

  uint32_t Id() {
    if (id_ == 0) id_ = NewThreadId();
    return id_;
  }

  ThreadQueue& Queue() {
    if (!queue_) {
      auto queue = std::make_shared<ThreadQueue>(Id());
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.threads[id_] = queue;
      queue_ = std::move(queue);
    }
    return *queue_;
  }

  const std::shared_ptr<ThreadQueue>& QueuePtr() {
    Queue();
    return queue_;
  }

 private:
  uint32_t id_ = 0;
  std::shared_ptr<ThreadQueue> queue_;
};

// Each thread's state is reached through a plain thread_local pointer and freed by a thread-key
// destructor when the thread ends. A thread_local object with a destructor would do the same,
// but the C library then keeps the library loaded for as long as such a thread lives, so a host
// that unloads the library would never see it detached (and its port closed).
pthread_key_t g_stateKey;
pthread_once_t g_stateKeyOnce = PTHREAD_ONCE_INIT;
bool g_stateKeyMade = false;
thread_local ThreadState* t_statePtr = nullptr;

void FreeThreadState(void* state) {
  delete static_cast<ThreadState*>(state);
  t_statePtr = nullptr;
}
void CreateStateKey() { g_stateKeyMade = pthread_key_create(&g_stateKey, FreeThreadState) == 0; }

ThreadState& State() {
  if (t_statePtr == nullptr) {
    pthread_once(&g_stateKeyOnce, CreateStateKey);
    t_statePtr = new ThreadState();
    pthread_setspecific(g_stateKey, t_statePtr);
  }
  return *t_statePtr;
}

// At unload no thread-end destructor may call into code that is about to go away; the states
// of threads that still live are left to them.
__attribute__((destructor)) void ForgetStateKey() {
  if (g_stateKeyMade) pthread_key_delete(g_stateKey);
}

bool PostTo(const std::shared_ptr<ThreadQueue>& queue, const QueuedMessage& message) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->closed || queue->posted.size() >= kMaxPostedMessages) return false;
  queue->posted.push_back(message);
  queue->UpdateHasWork();
  return true;
}

// Looks up a window; false when there is none. The entry is copied so that the caller can use
// it without holding the registry lock.
bool FindWindow(WindowHandle window, WindowEntry& out) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.windows.find(window);
  if (it == registry.windows.end()) return false;
  out = it->second;
  return true;
}

// Runs a window's procedure if the calling thread owns the window.
intptr_t DispatchOnOwner(const QueuedMessage& message) {
  if (message.Window == 0) return 0;
  WindowEntry entry;
  if (!FindWindow(message.Window, entry)) return 0;
  if (entry.queue->ownerId != State().Id()) return 0;
  return entry.procedure(entry.user, message.Window, message.Message, message.WParam, message.LParam);
}

// Handles the messages sent to the calling thread's windows, oldest first.
void HandleSentMessages(ThreadQueue& queue) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  while (!queue.sent.empty()) {
    std::shared_ptr<SentMessage> s = std::move(queue.sent.front());
    queue.sent.pop_front();
    s->state = SentMessage::State::kRunning;
    queue.UpdateHasWork();
    const QueuedMessage message = s->message;
    lock.unlock();
    const intptr_t result = DispatchOnOwner(message);
    lock.lock();
    s->result = result;
    s->state = SentMessage::State::kDone;
    queue.sentDone.notify_all();
  }
}

}  // namespace

intptr_t DefaultWindowProcedure(WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

uint32_t CurrentThreadId() { return State().Id(); }

void EnsureMessageQueue() { State().Queue(); }

WindowHandle CreateMessageWindow(WindowProcedure procedure, void* user) {
  if (procedure == nullptr) return 0;
  std::shared_ptr<ThreadQueue> queue = State().QueuePtr();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Handles are never reused, so a stale handle cannot reach a newer window. Counting by 2 as
  // Windows does keeps the low 16 bits varied, which the pump step reports.
  WindowHandle handle;
  do {
    handle = registry.nextWindow;
    registry.nextWindow += 2;
  } while (handle == 0 || registry.windows.count(handle) != 0);
  registry.windows.emplace(handle, WindowEntry{std::move(queue), procedure, user});
  return handle;
}

bool DestroyMessageWindow(WindowHandle window) {
  std::shared_ptr<ThreadQueue> queue;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.windows.find(window);
    if (it == registry.windows.end() || it->second.queue->ownerId != State().Id()) return false;
    queue = std::move(it->second.queue);
    registry.windows.erase(it);
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  for (auto it = queue->posted.begin(); it != queue->posted.end();) {
    it = it->Window == window ? queue->posted.erase(it) : it + 1;
  }
  for (auto it = queue->sent.begin(); it != queue->sent.end();) {
    if ((*it)->message.Window == window) {
      (*it)->state = SentMessage::State::kFailed;
      it = queue->sent.erase(it);
    } else {
      ++it;
    }
  }
  queue->UpdateHasWork();
  queue->sentDone.notify_all();
  return true;
}

bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (window == 0) return PostTo(State().QueuePtr(), QueuedMessage{0, message, wParam, lParam});
  WindowEntry entry;
  if (!FindWindow(window, entry)) return false;
  return PostTo(entry.queue, QueuedMessage{window, message, wParam, lParam});
}

bool PostToThread(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<ThreadQueue> queue;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.threads.find(threadId);
    if (it == registry.threads.end()) return false;
    queue = it->second;
  }
  return PostTo(queue, QueuedMessage{0, message, wParam, lParam});
}

void PostQuit(int32_t exitCode) {
  ThreadQueue& queue = State().Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.quitPending = true;
  queue.quitCode = exitCode;
  queue.UpdateHasWork();
}

namespace {
thread_local bool t_messagesHeld = false;
}  // namespace

void HoldMessages(bool held) { t_messagesHeld = held; }

void ReleaseMessageWindows() {}

bool PeekRemoveMessage(QueuedMessage& out) {
  if (t_messagesHeld) return false;
  ThreadQueue& queue = State().Queue();
  if (!queue.hasWork.load(std::memory_order_acquire)) return false;
  HandleSentMessages(queue);
  std::lock_guard<std::mutex> lock(queue.mutex);
  bool got = false;
  if (!queue.posted.empty()) {
    out = queue.posted.front();
    queue.posted.pop_front();
    got = true;
  } else if (queue.quitPending) {
    queue.quitPending = false;
    // The exit code travels sign-extended in wParam, as on 64-bit Windows.
    out = QueuedMessage{0, kQuitMessage, static_cast<uintptr_t>(static_cast<intptr_t>(queue.quitCode)), 0};
    got = true;
  }
  queue.UpdateHasWork();
  return got;
}

intptr_t TranslateAndDispatch(const QueuedMessage& message) { return DispatchOnOwner(message); }

SendOutcome SendToWindowWithTimeout(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                    uint32_t timeoutMs, intptr_t* result) {
  WindowEntry entry;
  if (window == 0 || !FindWindow(window, entry)) return SendOutcome::kFailed;
  const QueuedMessage record{window, message, wParam, lParam};
  if (entry.queue->ownerId == State().Id()) {
    const intptr_t r = entry.procedure(entry.user, window, message, wParam, lParam);
    if (result != nullptr) *result = r;
    return SendOutcome::kHandled;
  }

  auto sent = std::make_shared<SentMessage>();
  sent->message = record;
  ThreadQueue& queue = *entry.queue;
  std::unique_lock<std::mutex> lock(queue.mutex);
  if (queue.closed) return SendOutcome::kFailed;
  queue.sent.push_back(sent);
  queue.UpdateHasWork();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool finished = queue.sentDone.wait_until(lock, deadline, [&] {
    return sent->state == SentMessage::State::kDone || sent->state == SentMessage::State::kFailed;
  });
  if (!finished) {
    if (sent->state == SentMessage::State::kWaiting) {
      for (auto it = queue.sent.begin(); it != queue.sent.end(); ++it) {
        if (*it == sent) {
          queue.sent.erase(it);
          break;
        }
      }
      queue.UpdateHasWork();
    }
    return SendOutcome::kTimedOut;
  }
  if (sent->state == SentMessage::State::kFailed) return SendOutcome::kFailed;
  if (result != nullptr) *result = sent->result;
  return SendOutcome::kHandled;
}

}  // namespace qx
