/*
 * Loads the library under test into the process, fills an Api with its exports, and runs single
 * calls so that a structured exception the library raises becomes a RaisedError instead of ending
 * the process. Loading, lookup and unloading share one module handle, so lookups give null before
 * a load and after an unload. A guarded call runs on a thread of its own, because a raise ends
 * that thread and nothing after it in the callable runs.
 */
#include <windows.h>

#include "e2e/host_library.h"

namespace e2e {

namespace {
HMODULE g_module = nullptr;

// The structured exception seen by the vectored handler, for the thread that waits for it.
struct Capture {
  // Vectored handlers see exceptions from every thread of the process; this id limits the capture
  // to the thread running the call.
  DWORD thread = 0;
  RaisedError seen;
};
Capture* g_capture = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (g_capture == nullptr || GetCurrentThreadId() != g_capture->thread) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (r->ExceptionCode != QXSC_ENGINE_EXCEPTION_CODE) return EXCEPTION_CONTINUE_SEARCH;
  RaisedError& e = g_capture->seen;
  e.raised = true;
  e.how = "structured exception";
  e.exceptionCode = r->ExceptionCode;
  e.exceptionFlags = r->ExceptionFlags;
  e.parameterCount = r->NumberParameters;
  // The code and both texts are read only when the record carries at least three parameters; with
  // fewer they keep their defaults.
  if (r->NumberParameters >= 3) {
    e.code = static_cast<int32_t>(r->ExceptionInformation[QXSC_EXCEPTION_PARAM_CODE]);
    e.message = reinterpret_cast<const char*>(r->ExceptionInformation[QXSC_EXCEPTION_PARAM_MESSAGE]);
    e.className = reinterpret_cast<const char*>(r->ExceptionInformation[QXSC_EXCEPTION_PARAM_CLASS]);
  }
  // A non-continuable exception cannot resume the call; the calling thread ends here instead.
  ExitThread(1);
}

DWORD WINAPI RunCall(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

bool LoadLibraryApi(const std::string& path, Api& api, std::string* error) {
  std::string windowsPath = path;
  // Wine maps drive Z: to the Unix root by default, so /opt/x.dll becomes Z:\opt\x.dll.
  if (!windowsPath.empty() && windowsPath[0] == '/') windowsPath = "Z:" + windowsPath;
  for (char& c : windowsPath) {
    if (c == '/') c = '\\';
  }
  g_module = LoadLibraryA(windowsPath.c_str());
  if (g_module == nullptr) {
    *error = "LoadLibrary failed for " + windowsPath + ", error " + std::to_string(GetLastError());
    return false;
  }
// Each export must resolve by name and by ordinal to the same address; the first mismatch ends the
// load with false.
#define QXSC_RESOLVE(name, ordinal)                                                       \
  api.name = reinterpret_cast<decltype(api.name)>(ExportByName(#name));                    \
  if (api.name == nullptr) {                                                              \
    *error = "missing export " #name;                                                     \
    return false;                                                                         \
  }                                                                                       \
  if (ExportByOrdinal(ordinal) != reinterpret_cast<void*>(api.name)) {                    \
    *error = "ordinal " #ordinal " is not " #name;                                        \
    return false;                                                                         \
  }
  QXSC_EXPORTS(QXSC_RESOLVE)
#undef QXSC_RESOLVE
  return true;
}

bool UnloadLibraryApi() {
  if (g_module == nullptr) return false;
  const bool ok = FreeLibrary(g_module) != 0;
  g_module = nullptr;
  return ok;
}

bool LibraryIsLoaded(const std::string& path) {
  // Asks the system by file name, not g_module, so the answer holds after an unload too.
  const size_t slash = path.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  return GetModuleHandleA(file.c_str()) != nullptr;
}

void* ExportByName(const char* name) {
  return g_module ? reinterpret_cast<void*>(GetProcAddress(g_module, name)) : nullptr;
}
void* ExportByOrdinal(int ordinal) {
  return g_module ? reinterpret_cast<void*>(GetProcAddress(g_module, MAKEINTRESOURCEA(ordinal))) : nullptr;
}

RaisedError CallCatching(const std::function<void()>& call) {
  Capture capture;
  PVOID handler = AddVectoredExceptionHandler(1, OnException);
  // There is one capture slot for the process, so guarded calls must not overlap.
  g_capture = &capture;
  DWORD id = 0;
  // Created suspended so that its id is in the capture before the call can raise.
  HANDLE thread = CreateThread(nullptr, 0, RunCall, const_cast<std::function<void()>*>(&call), CREATE_SUSPENDED, &id);
  capture.thread = id;
  ResumeThread(thread);
  WaitForSingleObject(thread, 60000);
  CloseHandle(thread);
  g_capture = nullptr;
  RemoveVectoredExceptionHandler(handler);
  return capture.seen;
}

}  // namespace e2e
