/*
 * Opens the library with dlopen, fills the Api table by name through dlsym, and turns thrown
 * library exceptions into RaisedError records. Loading, lookup and unloading share one handle, so
 * LoadLibraryApi must come first. Ordinal lookup yields nullptr here.
 */
#include <dlfcn.h>

#include "e2e/host_library.h"

namespace e2e {

namespace {
void* g_handle = nullptr;
}

bool LoadLibraryApi(const std::string& path, Api& api, std::string* error) {
  // RTLD_NOW makes unresolved functions fail here instead of at a later call.
  g_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (g_handle == nullptr) {
    *error = dlerror();
    return false;
  }
#define QXSC_RESOLVE(name, ordinal)                                    \
  api.name = reinterpret_cast<decltype(api.name)>(ExportByName(#name)); \
  if (api.name == nullptr) {                                           \
    *error = "missing export " #name;                                  \
    return false;                                                      \
  }
  QXSC_EXPORTS(QXSC_RESOLVE)
#undef QXSC_RESOLVE
  return true;
}

bool UnloadLibraryApi() {
  if (g_handle == nullptr) return false;
  const bool ok = dlclose(g_handle) == 0;
  // Cleared even if dlclose fails, so a repeated unload returns false.
  g_handle = nullptr;
  return ok;
}

bool LibraryIsLoaded(const std::string& path) {
  // RTLD_NOLOAD never loads the file, but a hit adds a reference that dlclose must drop.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

void* ExportByName(const char* name) { return g_handle ? dlsym(g_handle, name) : nullptr; }
void* ExportByOrdinal(int) { return nullptr; }

RaisedError CallCatching(const std::function<void()>& call) {
  RaisedError out;
  try {
    call();
  } catch (const qx::EQxException& e) {
    out.raised = true;
    out.how = "C++ exception";
    out.code = e.ErrorCode;
    out.message = e.what();
    out.className = e.ClassName();
  } catch (const qx::Exception& e) {
    // This class supplies no code, so out.code stays 0.
    out.raised = true;
    out.how = "C++ exception";
    out.message = e.what();
    out.className = e.ClassName();
  }
  return out;
}

}  // namespace e2e
