// The port component's hidden notification window.
//
// Windows: a message-only window of the class "qxComWindow" (registered once per process,
// class style 0, 4 window extra bytes, no icon, cursor, brush or menu), never shown, created on
// the calling thread with an empty title, style 0, position and size 0. Message-only, so that
// no broadcast reaches it: posted and sent messages reach it as any window's. The procedure
// handed in receives every message of the window after its creation, the system's own
// included, and hands those it does not handle to DefaultWindowProcedure.
// Linux: a hidden window of platform/message_queue.h; the class name has no meaning there.
//
// Both: only the creating thread may destroy the window, and its procedure runs on that thread
// when it takes messages (PumpMessageStep, PeekRemoveMessage + TranslateAndDispatch).
#pragma once

#include "platform/message_queue.h"

namespace qx {

constexpr char kNotifyWindowClass[] = "qxComWindow";

// Creates the window; 0 when the system refused. `procedure` is called with `user`, the
// window's own user pointer (on Windows the window's user data), for every message.
WindowHandle CreateNotifyWindow(WindowProcedure procedure, void* user);

// Destroys a window made by CreateNotifyWindow on the calling thread; false when it does not
// exist or belongs to another thread.
bool DestroyNotifyWindow(WindowHandle window);

// At the library's unload: destroys the calling thread's windows made by CreateNotifyWindow;
// every other thread's is left to the system's default procedure with its user pointer cleared
// and asked to close (it goes when its thread next takes messages); the window class is
// unregistered. Waits for no thread. Linux: nothing to do (the windows are this library's own
// table entries).
void ReleaseNotifyWindows();

}  // namespace qx
