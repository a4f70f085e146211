/*
 * Opens shared libraries by absolute path through dlopen, after checking that the path is absolute
 * and names a reachable regular file, so each kind of failure gets its own Windows-style number
 * and text. The object owns the handle, looks symbols up with dlsym, and closes the handle when
 * destroyed.
 */
#include "platform/DynamicLibrary.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/ErrnoMap.h"

namespace orva::platform {

std::unique_ptr<CDynamicLibrary> CDynamicLibrary::Open(const std::string& path,
                                                       uint32_t& ulWinError,
                                                       std::string* errorText, bool bKeepLoaded) {
  ulWinError = 0;
  if (path.empty() || path[0] != '/') {
    ulWinError = kWinErrorInvalidParameter;
    if (errorText) *errorText = "not an absolute path";
    return nullptr;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    int e = errno;
    ulWinError = WinErrorFromErrno(e, path);
    if (errorText) *errorText = "cannot reach the file";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ulWinError = kWinErrorBadExeFormat;
    if (errorText) *errorText = "not a regular file";
    return nullptr;
  }
  // RTLD_NOW binds every undefined symbol now, so a library with unmet dependencies fails here
  // rather than at a later call; RTLD_NODELETE keeps the code mapped after dlclose.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (bKeepLoaded ? RTLD_NODELETE : 0));
  if (h == nullptr) {
    const char* msg = dlerror();
    ulWinError = kWinErrorBadExeFormat;
    if (errorText) *errorText = msg ? msg : "dlopen failed";
    return nullptr;
  }
  return std::unique_ptr<CDynamicLibrary>(new CDynamicLibrary(h, path));
}

CDynamicLibrary::~CDynamicLibrary() {
  if (m_handle) dlclose(m_handle);
}

void* CDynamicLibrary::Symbol(const char* name) const {
  if (m_handle == nullptr || name == nullptr) return nullptr;
  return dlsym(m_handle, name);
}

}  // namespace orva::platform
