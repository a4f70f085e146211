#pragma once
// CPKCS11Module: one PKCS#11 library loaded in the process, shared by every kit binding
// (CPKCS11Proxy) and provider (CCryptoProvider) that names the same path. It is the one door
// to the library: every C_* call goes through Invoke (the P11_CALL macros), which refuses an
// entry the library does not provide (CKR_FUNCTION_FAILED, translated), logs
// "<function>() failed! rv=0x%x" under the caller's name and line, and translates the result
// through the one table of TranslateResult.
//
// Initialisation: C_Initialize with CKF_OS_LOCKING_OK (the program calls the library from
// several threads), and without arguments only when the library answers CKR_CANT_LOCK. The
// library is initialised once per path, when the first user acquires it, and finalised when
// the last user lets it go; a library that answered CKR_CRYPTOKI_ALREADY_INITIALIZED (someone
// else in the process initialised it) is never finalised here.
//
// Slot events: subscribers get insertions and removals from one watcher thread per library.
// It uses the blocking C_WaitForSlotEvent where the library has it and polls the slot list and
// the tokens' serial numbers about once a second where it does not (CKR_FUNCTION_NOT_SUPPORTED,
// as SoftHSM2 and the p11-kit proxy answer). Tokens are told apart by slot and serial number:
// a slot whose token changed reports the old token removed and the new one inserted. The
// watcher ends through its stop flag and C_Finalize (which ends a blocking wait), joined with a
// time-out; one that stays inside the library is left to end by itself and keeps the library
// loaded until then.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "foundation/CallSite.h"
#include "platform/DynamicLibrary.h"

// One library call through a module (or the module's function table).
#define P11_CALL(pModule, fn, ...) (pModule)->Invoke(ORVA_CALL_SITE, &CK_FUNCTION_LIST::fn, #fn, __VA_ARGS__)
// The same, without the failure line for the one result `rvHandled` that the caller handles.
#define P11_CALL_HANDLED(pModule, rvHandled, fn, ...) \
  (pModule)->InvokeHandled(ORVA_CALL_SITE, (rvHandled), &CK_FUNCTION_LIST::fn, #fn, __VA_ARGS__)

// Slot event types delivered to subscribers (those of the device layer).
inline constexpr uint32_t ORVA_SLOT_EVENT_INSERTED = 1;
inline constexpr uint32_t ORVA_SLOT_EVENT_REMOVED = 2;

// How long the last user waits for the watcher thread.
inline constexpr uint32_t ORVA_P11_WATCHER_JOIN_MS = 3000;
// Polling period when the library has no blocking wait, and the pause after a failed wait.
inline constexpr uint32_t ORVA_P11_POLL_MS = 1000;
inline constexpr uint32_t ORVA_P11_WAIT_RETRY_MS = 500;
// Most pending events drained after C_Initialize; most slots looked at.
inline constexpr uint32_t ORVA_P11_DRAIN_MAX = 64;
inline constexpr CK_ULONG ORVA_P11_MAX_SLOTS = 256;

// The library's function table with the call wrapper; shared by the module and its watcher.
class CP11Functions {
 public:
  CP11Functions(CK_FUNCTION_LIST* pList, std::string csPath) : m_pList(pList), m_csPath(std::move(csPath)) {}

  template <class Fn, class... Args>
  uint32_t Invoke(const OrvaCallSite& site, Fn CK_FUNCTION_LIST::*entry, const char* lpcsName, Args... args) const {
    return InvokeHandled(site, CKR_OK, entry, lpcsName, args...);
  }
  template <class Fn, class... Args>
  uint32_t InvokeHandled(const OrvaCallSite& site, CK_RV rvHandled, Fn CK_FUNCTION_LIST::*entry,
                         const char* lpcsName, Args... args) const {
    Fn fn = m_pList != nullptr ? m_pList->*entry : nullptr;
    if (fn == nullptr) {
      LogMissing(site, lpcsName);
      return TranslateResult(CKR_FUNCTION_FAILED);
    }
    CK_RV rv = fn(args...);
    if (rv != CKR_OK && rv != rvHandled) LogFailure(site, lpcsName, rv);
    return TranslateResult(rv);
  }

  // PKCS#11 result -> program result; one table for every PKCS#11-based operation.
  static uint32_t TranslateResult(CK_RV rv);
  const std::string& GetPath() const { return m_csPath; }

 private:
  void LogMissing(const OrvaCallSite& site, const char* lpcsName) const;
  static void LogFailure(const OrvaCallSite& site, const char* lpcsName, CK_RV rv);

  CK_FUNCTION_LIST* m_pList;
  std::string m_csPath;
};

class CPKCS11Module {
 public:
  // The module of `csPath` (an absolute path), loading and initialising it on first use.
  // 0, 0x81000004 for an empty path, the platform error of a failed load, or the translated
  // result of C_GetFunctionList / C_Initialize.
  static uint32_t Acquire(const std::string& csPath, std::shared_ptr<CPKCS11Module>& pModule);
  CPKCS11Module(const CPKCS11Module&) = delete;
  CPKCS11Module& operator=(const CPKCS11Module&) = delete;

  static uint32_t TranslateResult(CK_RV rv) { return CP11Functions::TranslateResult(rv); }

  template <class Fn, class... Args>
  uint32_t Invoke(const OrvaCallSite& site, Fn CK_FUNCTION_LIST::*entry, const char* lpcsName, Args... args) const {
    return m_pFunctions->Invoke(site, entry, lpcsName, args...);
  }
  template <class Fn, class... Args>
  uint32_t InvokeHandled(const OrvaCallSite& site, CK_RV rvHandled, Fn CK_FUNCTION_LIST::*entry,
                         const char* lpcsName, Args... args) const {
    return m_pFunctions->InvokeHandled(site, rvHandled, entry, lpcsName, args...);
  }

  const std::string& GetPath() const { return m_csPath; }
  // True when this process's C_Initialize was ours (the module will be finalised).
  bool OwnsInitialization() const { return m_bOwnsInit; }
  // How C_Initialize was called: true with CKF_OS_LOCKING_OK.
  bool InitializedWithLocking() const { return m_bWithLocking; }

  // Slot events. The sink runs on the watcher thread; the serial is the token's (for a
  // removal: the serial it had). Subscribe starts the watcher on first use.
  using SlotEventSink = std::function<void(CK_SLOT_ID ulSlot, const std::string& strSerial, uint32_t ulEventType)>;
  uint64_t Subscribe(SlotEventSink sink);
  // After return the sink is never called again (a running delivery is waited for, unless it
  // runs on the caller's own thread).
  void Unsubscribe(uint64_t ulId);
  // True while the watcher polls (the library has no blocking wait).
  bool IsPolling() const;

  // The blank-trimmed serial number of the token in a slot ("" when absent or unreadable).
  std::string ReadTokenSerial(CK_SLOT_ID ulSlot) const;

  // Number of modules loaded in the process (tests).
  static size_t LoadedCount();

 private:
  struct Watcher;
  friend struct ModuleDeleter;
  explicit CPKCS11Module(const std::string& csPath);
  ~CPKCS11Module();
  uint32_t _Load();
  void _DrainEvents();
  void _Unload();

  std::string m_csPath;
  std::shared_ptr<orva::platform::CDynamicLibrary> m_pLibrary;
  std::shared_ptr<CP11Functions> m_pFunctions;
  bool m_bOwnsInit = false;
  bool m_bWithLocking = false;

  mutable std::mutex m_watchLock;
  std::shared_ptr<Watcher> m_pWatcher;
};

using P11ModulePtr = std::shared_ptr<CPKCS11Module>;

// A text field of the library's information structures: bounded by its field, cut at a zero,
// blanks trimmed at the end, invalid UTF-8 replaced.
std::string OrvaP11Text(const unsigned char* pField, size_t ulFieldLen);
