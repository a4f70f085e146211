#pragma once
// Loading vendor libraries (token kits) by absolute path: the counterpart of LoadLibrary,
// GetProcAddress and FreeLibrary. Bare names are refused so that no search path (and no
// library planted in the working folder) decides which code runs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orva::platform {

// Windows error number of a library that exists but cannot be loaded.
inline constexpr uint32_t kWinErrorModNotFound = 126;
inline constexpr uint32_t kWinErrorBadExeFormat = 193;

class CDynamicLibrary {
 public:
  // Opens the library at an absolute path (RTLD_NOW | RTLD_LOCAL). On failure returns null
  // and sets `ulWinError`: 87 for a path that is not absolute, the file's errno as a Windows
  // number when it cannot be reached, 193 when it is not a loadable library. `errorText`
  // receives the loader's message. With `bKeepLoaded` the code stays mapped when the object
  // goes (RTLD_NODELETE): for libraries loaded on demand that other threads may still be in
  // while the process ends.
  static std::unique_ptr<CDynamicLibrary> Open(const std::string& path, uint32_t& ulWinError,
                                               std::string* errorText = nullptr, bool bKeepLoaded = false);
  ~CDynamicLibrary();
  CDynamicLibrary(const CDynamicLibrary&) = delete;
  CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;

  // The exported symbol, or null when the library lacks it.
  void* Symbol(const char* name) const;
  template <class Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

  const std::string& Path() const { return m_path; }

 private:
  CDynamicLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
  void* m_handle;
  std::string m_path;
};

// One step of a COnDemandLibrary resolver: the library's `symbol` into `table.member`, or,
// when the library lacks it, the reason in `why` and a failed resolve.
#define ORVA_RESOLVE_ENTRY(lib, table, why, member, symbol)                 \
  if (!((table).member = (lib).Function<decltype((table).member)>(#symbol))) { \
    (why) = "does not export " #symbol;                                      \
    return false;                                                            \
  }

// A system library that the program needs only now and then (downloads, directory lookups),
// loaded at its first use from a fixed absolute path and kept for the life of the process.
// `Table` is a struct of entry points that `resolve` fills (and may set the library up with);
// when it fails, it says why (the entry the library lacks): the library is then refused
// whole, so no call ever goes to a missing entry. Thread-safe; the first outcome is the
// outcome of every later call.
template <class Table>
class COnDemandLibrary {
 public:
  using Resolve = bool (*)(const CDynamicLibrary& lib, Table& table, std::string& why);
  COnDemandLibrary(const char* lpcsPath, Resolve resolve) : m_path(lpcsPath), m_resolve(resolve) {}

  // The table, or null with `why` saying why the library cannot be used.
  const Table* Get(std::string& why) {
    std::call_once(m_once, [this] {
      uint32_t ulErr = 0;
      std::string text;
      auto lib = CDynamicLibrary::Open(m_path, ulErr, &text, true);
      if (!lib)
        m_why = m_path + ": " + text;
      else if (!m_resolve(*lib, m_table, text))
        m_why = m_path + ": " + text;
      else
        m_lib = std::move(lib);
    });
    why = m_why;
    return m_lib ? &m_table : nullptr;
  }

 private:
  std::string m_path;
  Resolve m_resolve;
  std::once_flag m_once;
  std::unique_ptr<CDynamicLibrary> m_lib;
  Table m_table{};
  std::string m_why;
};

}  // namespace orva::platform
