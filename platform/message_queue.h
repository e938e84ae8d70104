// The calling thread's message queue and hidden message windows.
//
// Windows: the real thread message queue and message-only windows of user32.
// Linux: a queue per thread kept by this layer, and hidden windows that are handles in a
// process-wide table, each owned by the thread that created it. A message posted to a window
// lands on its owner's queue; dispatching it calls the window's procedure.
//
// Both systems behave alike in what the engine relies on:
// - Posted messages come out in the order they were posted. A quit request (PostQuit) is
//   delivered as message 18 with the exit code in wParam and no window, after the posted
//   messages that were waiting; several requests before it is taken give one quit message.
// - A message sent with a time limit from another thread is handled by the owner thread the
//   next time it takes messages (PeekRemoveMessage), before any posted message; the sender
//   blocks meanwhile and handles no messages of its own.
// - Windows are destroyed with their owner thread at the latest. Only the owner may destroy a
//   window, and only the owner's dispatch runs its procedure.
//
// Thread ids are the system's on Windows and small numbers handed out by this layer on Linux;
// 0 is never a thread id. Window handle 0 means "no window".
#pragma once

#include <cstdint>

namespace qx {

using WindowHandle = uintptr_t;

// One message of a queue. Window is 0 for a message posted to the thread itself.
struct QueuedMessage {
  WindowHandle Window;
  uint32_t Message;
  uintptr_t WParam;
  intptr_t LParam;
};

constexpr uint32_t kQuitMessage = 18;  // the quit message number (WM_QUIT)

// A hidden window's procedure; runs on the owner thread. On Windows it also receives the
// system's own window messages (creation, destruction and so on) and should hand those it does
// not handle to DefaultWindowProcedure; on Linux it receives only what was posted or sent.
using WindowProcedure = intptr_t (*)(void* user, WindowHandle window, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);

// Default handling of a window message: the system's default window procedure on Windows,
// 0 on Linux.
intptr_t DefaultWindowProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The calling thread's id.
uint32_t CurrentThreadId();

// Gives the calling thread a message queue if it has none yet, so that messages can be posted
// to it by its id. Every other function here that works on the calling thread's queue does the
// same implicitly.
void EnsureMessageQueue();

// Creates a hidden window owned by the calling thread whose messages go to procedure(user, ...).
// Returns 0 on failure (no procedure given, or the system refused).
WindowHandle CreateMessageWindow(WindowProcedure procedure, void* user);

// Destroys a window of the calling thread; its messages still queued are never dispatched.
// False when the window does not exist or belongs to another thread.
bool DestroyMessageWindow(WindowHandle window);

// Queues a message for the owner thread of a window (window 0: for the calling thread, as a
// thread message). False when the window does not exist or the owner's queue is full.
bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Queues a thread message (window 0) for a thread. False when the thread has no message queue
// or its queue is full.
bool PostToThread(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Asks the calling thread's loop to end: a quit message with the exit code follows the
// messages already posted.
void PostQuit(int32_t exitCode);

// Takes the next message of the calling thread's queue. Handles messages sent to the thread's
// windows first. Returns false when no posted message or quit request was waiting.
bool PeekRemoveMessage(QueuedMessage& out);

// Translates a message taken by PeekRemoveMessage (keyboard messages on Windows; nothing on
// Linux) and dispatches it to its window's procedure, returning the procedure's result. A
// message without a window, or whose window is gone, is not dispatched and gives 0.
intptr_t TranslateAndDispatch(const QueuedMessage& message);

// While held (at the library's unload, when no host code may run inside the library), the
// calling thread's PeekRemoveMessage takes no message at all: every pump step finds nothing.
// Per thread.
void HoldMessages(bool held);

// At the library's unload (Windows): every hidden window made by CreateMessageWindow that still
// exists is destroyed when it is the calling thread's, else left to the system's default
// procedure with its binding cleared; the window class is unregistered. Waits for no thread.
// Linux: nothing to do.
void ReleaseMessageWindows();

enum class SendOutcome {
  kHandled,   // the procedure ran; its result was stored
  kTimedOut,  // the owner did not handle the message within the limit
  kFailed,    // no such window, or its owner thread ended before handling it
};

// Sends a message to a window and waits until its owner has handled it or timeoutMs passed.
// From the owner thread itself the procedure runs at once. The sender handles no messages while
// it waits. On Linux a message the owner has not started on when the limit passes is withdrawn;
// one it is handling runs to its end and its result is dropped.
SendOutcome SendToWindowWithTimeout(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                    uint32_t timeoutMs, intptr_t* result);

}  // namespace qx
