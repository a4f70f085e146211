/*
 * Loads PKCS#11 libraries once per path, turns their results into program results, and reports
 * token insertions and removals. Acquire shares a live module from a process-wide registry of weak
 * references, or loads a new one and calls C_Initialize. The shared_ptr deleter finalises and
 * unloads it under the registry lock, so a new Acquire of the same path waits until that is done.
 * Subscribe starts, on first use, one watcher thread per module; it either blocks in
 * C_WaitForSlotEvent or, when the library lacks it, polls the slot list. _Unload stops the watcher
 * before or around C_Finalize and waits for it within a single deadline.
 */
#include "devices/pkcs11/PKCS11Module.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace {

// One pair of the result table.
struct RvEntry {
  CK_RV rv;
  uint32_t ulRes;
};

// PKCS#11 result -> program result. Any value not listed is 0x81000001.
constexpr RvEntry kRvTable[] = {
    {CKR_OK, ORVA_OK},
    {CKR_CANCEL, ORVA_E_CANCELLED},
    {CKR_FUNCTION_CANCELED, ORVA_E_CANCELLED},
    {CKR_HOST_MEMORY, ORVA_E_MEMORY},
    {CKR_SLOT_ID_INVALID, ORVA_E_P11_SLOT_ID_INVALID},
    {CKR_FUNCTION_FAILED, ORVA_E_CALL_FAILED},
    {CKR_ARGUMENTS_BAD, ORVA_E_INVALID_PARAM},
    {CKR_NO_EVENT, ORVA_E_NO_DEVICE_EVENT},
    {CKR_NEED_TO_CREATE_THREADS, ORVA_E_P11_NEED_CREATE_THREADS},
    {CKR_CANT_LOCK, ORVA_E_P11_CANT_LOCK},
    {CKR_ATTRIBUTE_READ_ONLY, ORVA_E_P11_ATTRIBUTE_READ_ONLY},
    {CKR_ATTRIBUTE_SENSITIVE, ORVA_E_P11_ATTRIBUTE_SENSITIVE},
    {CKR_ATTRIBUTE_TYPE_INVALID, ORVA_E_P11_ATTRIBUTE_TYPE_INVALID},
    {CKR_ATTRIBUTE_VALUE_INVALID, ORVA_E_P11_ATTRIBUTE_VALUE_INVALID},
    {CKR_DATA_INVALID, ORVA_E_BAD_INPUT},
    {CKR_ENCRYPTED_DATA_INVALID, ORVA_E_BAD_INPUT},
    {CKR_DATA_LEN_RANGE, ORVA_E_BAD_INPUT_LENGTH},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, ORVA_E_BAD_INPUT_LENGTH},
    {CKR_DEVICE_ERROR, ORVA_E_P11_DEVICE_ERROR},
    {CKR_DEVICE_MEMORY, ORVA_E_NO_SPACE},
    {CKR_DEVICE_REMOVED, ORVA_E_DEVICE_REMOVED},
    {CKR_FUNCTION_NOT_PARALLEL, ORVA_E_P11_FUNCTION_NOT_PARALLEL},
    {CKR_FUNCTION_NOT_SUPPORTED, ORVA_E_NOT_SUPPORTED},
    {CKR_FUNCTION_REJECTED, ORVA_E_NOT_SUPPORTED},
    {CKR_KEY_HANDLE_INVALID, ORVA_E_INVALID_HANDLE},
    {CKR_KEY_SIZE_RANGE, ORVA_E_P11_KEY_SIZE_RANGE},
    {CKR_KEY_TYPE_INCONSISTENT, ORVA_E_P11_KEY_TYPE_INCONSISTENT},
    {CKR_KEY_NOT_NEEDED, ORVA_E_P11_KEY_NOT_NEEDED},
    {CKR_KEY_CHANGED, ORVA_E_P11_KEY_CHANGED},
    {CKR_KEY_NEEDED, ORVA_E_P11_KEY_NEEDED},
    {CKR_KEY_INDIGESTIBLE, ORVA_E_P11_KEY_NOT_DIGESTIBLE},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, ORVA_E_P11_KEY_FUNCTION_NOT_PERMITTED},
    {CKR_KEY_NOT_WRAPPABLE, ORVA_E_P11_KEY_NOT_WRAPPABLE},
    {CKR_KEY_UNEXTRACTABLE, ORVA_E_P11_KEY_UNEXTRACTABLE},
    {CKR_MECHANISM_INVALID, ORVA_E_P11_MECHANISM_INVALID},
    {CKR_MECHANISM_PARAM_INVALID, ORVA_E_P11_MECHANISM_PARAM_INVALID},
    {CKR_OBJECT_HANDLE_INVALID, ORVA_E_OBJECT},
    {CKR_OPERATION_ACTIVE, ORVA_E_P11_OPERATION_ACTIVE},
    {CKR_OPERATION_NOT_INITIALIZED, ORVA_E_P11_OPERATION_NOT_INITIALIZED},
    {CKR_PIN_INCORRECT, ORVA_E_PIN_INCORRECT},
    {CKR_PIN_INVALID, ORVA_E_PIN_INVALID},
    {CKR_PIN_LEN_RANGE, ORVA_E_PIN_LEN},
    {CKR_PIN_EXPIRED, ORVA_E_PIN_EXPIRED},
    {CKR_PIN_LOCKED, ORVA_E_PIN_LOCKED},
    {0x8800003D, ORVA_E_PIN_INCORRECT},  // vendor forms of a wrong and a locked PIN
    {0x8800003E, ORVA_E_PIN_LOCKED},
    {CKR_SESSION_CLOSED, ORVA_E_P11_SESSION_CLOSED},
    {CKR_SESSION_COUNT, ORVA_E_P11_SESSION_COUNT},
    {CKR_SESSION_HANDLE_INVALID, ORVA_E_P11_SESSION_HANDLE_INVALID},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, ORVA_E_P11_SESSION_PARALLEL_NOT_SUPPORTED},
    {CKR_SESSION_READ_ONLY, ORVA_E_P11_SESSION_READ_ONLY},
    {CKR_SESSION_EXISTS, ORVA_E_P11_SESSION_EXISTS},
    {CKR_SESSION_READ_ONLY_EXISTS, ORVA_E_P11_SESSION_READ_ONLY_EXISTS},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, ORVA_E_P11_SESSION_READ_WRITE_SO_EXISTS},
    {CKR_SIGNATURE_INVALID, ORVA_E_P11_SIGNATURE_INVALID},
    {CKR_SIGNATURE_LEN_RANGE, ORVA_E_P11_SIGNATURE_LEN_RANGE},
    {CKR_TEMPLATE_INCOMPLETE, ORVA_E_P11_TEMPLATE_INCOMPLETE},
    {CKR_TEMPLATE_INCONSISTENT, ORVA_E_P11_TEMPLATE_INCONSISTENT},
    {CKR_TOKEN_NOT_PRESENT, ORVA_E_P11_TOKEN_NOT_PRESENT},
    {CKR_TOKEN_NOT_RECOGNIZED, ORVA_E_P11_TOKEN_NOT_RECOGNIZED},
    {CKR_TOKEN_WRITE_PROTECTED, ORVA_E_P11_TOKEN_WRITE_PROTECTED},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, ORVA_E_P11_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, ORVA_E_P11_UNWRAPPING_KEY_SIZE_RANGE},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, ORVA_E_P11_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_USER_ALREADY_LOGGED_IN, ORVA_E_USER_LOGGED_IN},
    {CKR_USER_NOT_LOGGED_IN, ORVA_E_USER_NOT_LOGGED_IN},
    {CKR_USER_PIN_NOT_INITIALIZED, ORVA_E_PIN_DEFAULT},
    {CKR_USER_TYPE_INVALID, ORVA_E_USER_TYPE},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, ORVA_E_P11_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKR_USER_TOO_MANY_TYPES, ORVA_E_P11_USER_TOO_MANY_TYPES},
    {CKR_WRAPPED_KEY_INVALID, ORVA_E_P11_WRAPPED_KEY_INVALID},
    {CKR_WRAPPED_KEY_LEN_RANGE, ORVA_E_P11_WRAPPED_KEY_LEN_RANGE},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, ORVA_E_P11_WRAPPING_KEY_HANDLE_INVALID},
    {CKR_WRAPPING_KEY_SIZE_RANGE, ORVA_E_P11_WRAPPING_KEY_SIZE_RANGE},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, ORVA_E_P11_WRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, ORVA_E_P11_RANDOM_SEED_NOT_SUPPORTED},
    {CKR_RANDOM_NO_RNG, ORVA_E_P11_RANDOM_NO_RNG},
    {CKR_DOMAIN_PARAMS_INVALID, ORVA_E_P11_DOMAIN_PARAMS_INVALID},
    {CKR_BUFFER_TOO_SMALL, ORVA_E_BUFFER_TOO_SMALL},
    {CKR_SAVED_STATE_INVALID, ORVA_E_P11_SAVED_STATE_INVALID},
    {CKR_INFORMATION_SENSITIVE, ORVA_E_P11_INFORMATION_SENSITIVE},
    {CKR_STATE_UNSAVEABLE, ORVA_E_P11_STATE_UNSAVEABLE},
    {CKR_CRYPTOKI_NOT_INITIALIZED, ORVA_E_NOT_INITIALIZED},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, ORVA_E_ALREADY_INITIALIZED},
    {CKR_MUTEX_BAD, ORVA_E_P11_MUTEX_BAD},
    {CKR_MUTEX_NOT_LOCKED, ORVA_E_P11_MUTEX_NOT_LOCKED},
    {CKR_VENDOR_DEFINED, ORVA_E_P11_VENDOR_DEFINED},
};

// The loaded modules by path; an entry stays while its module finalises, so that a new user
// of the same path waits instead of initialising a library that is about to be finalised.
struct Registry {
  // Guards the map; the deleter holds it for the whole unload.
  std::mutex lock;
  // Wakes Acquire callers waiting for an expired entry to be removed.
  std::condition_variable cv;
  // Weak references, so the registry never keeps a module alive. An expired entry means its
  // deleter is running.
  std::map<std::string, std::weak_ptr<CPKCS11Module>> modules;
};

Registry& Modules() {
  // Never destroyed, so a deleter that runs during static destruction still finds a valid
  // registry.
  static Registry* r = new Registry();  // modules may be let go at process exit
  return *r;
}

}  // namespace

// A linear scan; the first matching entry wins. Several PKCS#11 values can share one program
// result, e.g. both cancel codes map to ORVA_E_CANCELLED.
uint32_t CP11Functions::TranslateResult(CK_RV rv) {
  for (const auto& e : kRvTable)
    if (e.rv == rv) return e.ulRes;
  return ORVA_E_FAIL;
}

// A function missing from the library's list is logged as CKR_FUNCTION_FAILED.
void CP11Functions::LogMissing(const OrvaCallSite& site, const char* lpcsName) const {
  OrvaLogErrorAt(site, "%s is not in the function list of %s! rv=0x%x", lpcsName, m_csPath.c_str(),
                 static_cast<uint32_t>(CKR_FUNCTION_FAILED));
}

void CP11Functions::LogFailure(const OrvaCallSite& site, const char* lpcsName, CK_RV rv) {
  OrvaLogErrorAt(site, "%s() failed! rv=0x%lx", lpcsName, static_cast<unsigned long>(rv));
}

// Fixed-width token fields are blank-padded and may lack a NUL. The text ends at the first NUL or
// at the field width, and trailing spaces and tabs are cut, e.g. a 16-byte serial "1234" followed
// by 12 blanks gives "1234". The result is then made valid UTF-8.
std::string OrvaP11Text(const unsigned char* pField, size_t ulFieldLen) {
  if (pField == nullptr) return {};
  const char* p = reinterpret_cast<const char*>(pField);
  size_t n = strnlen(p, ulFieldLen);
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  return CStringConvert::SanitizeUtf8(std::string_view(p, n));
}

// ---------------------------------------------------------------------------------------
// The watcher: one thread per module that reports token insertions and removals.

struct CPKCS11Module::Watcher {
  std::shared_ptr<orva::platform::CDynamicLibrary> library;  // kept loaded while the thread runs
  std::shared_ptr<CP11Functions> functions;
  std::thread thread;

  std::mutex lock;  // stop flag, mode, end
  std::condition_variable cv;
  bool bStop = false;
  bool bEnded = false;
  // Once set it stays set; the thread never goes back to the blocking wait.
  bool bPolling = false;
  bool bInWait = false;  // inside the blocking C_WaitForSlotEvent, the one call C_Finalize may overlap

  // Held for a whole delivery, so Unsubscribe from another thread waits until no sink call is
  // running.
  std::mutex deliverLock;  // held while an event is delivered
  // Guards sinks and ulNextId. It is held only briefly, never around a sink call.
  std::mutex sinkLock;     // the sinks
  std::map<uint64_t, SlotEventSink> sinks;
  // Starts at 1, so 0 is free to mean that Subscribe failed.
  uint64_t ulNextId = 1;

  // Present tokens as last seen: slot -> serial.
  std::map<CK_SLOT_ID, std::string> known;

  bool Stopping() {
    std::lock_guard<std::mutex> g(lock);
    return bStop;
  }
  // Sleeps up to `ms`; false when asked to stop.
  bool Pause(uint32_t ms) {
    std::unique_lock<std::mutex> g(lock);
    // The predicate returns true when bStop was set, so Pause returns false exactly when it was
    // woken to stop.
    return !cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return bStop; });
  }

  std::string Serial(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    // An empty string stands for both "no token" and "unreadable".
    if (P11_CALL_HANDLED(functions, CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo, slot, &info) != ORVA_OK) return {};
    return OrvaP11Text(info.serialNumber, sizeof info.serialNumber);
  }

  // Present tokens: slot -> serial (tokens without a readable serial are left out).
  bool Scan(std::map<CK_SLOT_ID, std::string>& out) {
    out.clear();
    CK_ULONG n = 0;
    // The first call asks for the count of slots that hold a token; the count is capped at
    // ORVA_P11_MAX_SLOTS.
    if (P11_CALL(functions, C_GetSlotList, static_cast<CK_BBOOL>(CK_TRUE), nullptr, &n) != ORVA_OK) return false;
    n = std::min(n, ORVA_P11_MAX_SLOTS);
    std::vector<CK_SLOT_ID> slots(n);
    if (n > 0 && P11_CALL(functions, C_GetSlotList, static_cast<CK_BBOOL>(CK_TRUE), slots.data(), &n) != ORVA_OK)
      return false;
    // The second call may report fewer slots than before, e.g. when a token was pulled in between;
    // the list is cut to that number.
    slots.resize(std::min<size_t>(n, slots.size()));
    for (CK_SLOT_ID s : slots) {
      std::string serial = Serial(s);
      if (!serial.empty()) out[s] = serial;
    }
    return true;
  }

  void Deliver(CK_SLOT_ID slot, const std::string& serial, uint32_t type) {
    std::lock_guard<std::mutex> d(deliverLock);
    // A delivery that was in progress when stopping started still completes; only new ones are
    // dropped here.
    if (Stopping()) return;
    ORVA_LOG_INFO("Slot ID:0x%lx has an event! serial:%s, type:0x%x", static_cast<unsigned long>(slot),
                  serial.c_str(), type);
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> g(sinkLock);
      for (const auto& [id, sink] : sinks) ids.push_back(id);
    }
    for (uint64_t id : ids) {
      SlotEventSink sink;
      {
        std::lock_guard<std::mutex> g(sinkLock);
        auto it = sinks.find(id);
        if (it == sinks.end()) continue;
        sink = it->second;
      }
      sink(slot, serial, type);
    }
  }

  // The tokens now present against those known: removals first, then insertions.
  void Compare(const std::map<CK_SLOT_ID, std::string>& now) {
    // Example: known {1:A}, now {1:B, 2:C} gives removed(1,A), inserted(1,B), inserted(2,C).
    for (const auto& [slot, serial] : known) {
      auto it = now.find(slot);
      if (it == now.end() || it->second != serial) Deliver(slot, serial, ORVA_SLOT_EVENT_REMOVED);
    }
    for (const auto& [slot, serial] : now) {
      auto it = known.find(slot);
      if (it == known.end() || it->second != serial) Deliver(slot, serial, ORVA_SLOT_EVENT_INSERTED);
    }
    // The snapshot is replaced only after every event has been delivered.
    known = now;
  }

  // One slot reported by the library: the token it held leaves, the token it holds now comes.
  void OnSlotEvent(CK_SLOT_ID slot) {
    std::string serial;
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    if (P11_CALL(functions, C_GetSlotInfo, slot, &info) == ORVA_OK && (info.flags & CKF_TOKEN_PRESENT))
      serial = Serial(slot);
    // A known slot always reports a removal first, even when the same serial comes back, so one
    // event for an unchanged token gives a removed and inserted pair.
    auto it = known.find(slot);
    if (it != known.end()) {
      std::string old = it->second;
      known.erase(it);
      Deliver(slot, old, ORVA_SLOT_EVENT_REMOVED);
    }
    if (!serial.empty()) {
      known[slot] = serial;
      Deliver(slot, serial, ORVA_SLOT_EVENT_INSERTED);
    }
  }

  // The thread holds its own shared_ptr to the Watcher, so the state outlives the module when the
  // thread is detached.
  static void Run(std::shared_ptr<Watcher> w) {
    try {
      ORVA_LOG_BEGIN();
      while (!w->Stopping()) {
        bool bPolling;
        {
          std::lock_guard<std::mutex> g(w->lock);
          bPolling = w->bPolling;
        }
        if (bPolling) {
          if (!w->Pause(ORVA_P11_POLL_MS)) break;
          std::map<CK_SLOT_ID, std::string> now;
          if (w->Scan(now)) w->Compare(now);
          continue;
        }
        {
          // bInWait is set under the same lock that bStop is checked with, so _Unload sees either
          // a stop before the wait or a thread that has marked itself as waiting.
          std::lock_guard<std::mutex> g(w->lock);
          if (w->bStop) break;
          w->bInWait = true;
        }
        CK_SLOT_ID slot = 0;
        uint32_t ulRes = P11_CALL_HANDLED(w->functions, CKR_FUNCTION_NOT_SUPPORTED, C_WaitForSlotEvent,
                                          static_cast<CK_FLAGS>(0), &slot, nullptr);
        {
          // C_Finalize in _Unload ends the wait with an error. Because bStop is set before
          // finalising, this check leaves the loop instead of treating that error as a retry.
          std::lock_guard<std::mutex> g(w->lock);
          w->bInWait = false;
          if (w->bStop) break;
        }
        if (ulRes == ORVA_OK) {
          w->OnSlotEvent(slot);
        } else if (ulRes == ORVA_E_NOT_SUPPORTED) {
          ORVA_LOG_INFO("The blocking C_WaitForSlotEvent() is not supported by %s; the slots are polled.",
                        w->functions->GetPath().c_str());
          std::lock_guard<std::mutex> g(w->lock);
          w->bPolling = true;
        } else if (!w->Pause(ORVA_P11_WAIT_RETRY_MS)) {
          break;
        }
      }
      ORVA_LOG_END();
    } catch (const std::exception& e) {
      ORVA_LOG_ERROR("The slot event thread failed with an exception: %s", e.what());
    } catch (...) {
      ORVA_LOG_ERROR("The slot event thread failed with an exception!");
    }
    // Set on every exit path, exceptions included, so _Unload's wait for bEnded can succeed.
    std::lock_guard<std::mutex> g(w->lock);
    w->bEnded = true;
    w->cv.notify_all();
  }
};

// ---------------------------------------------------------------------------------------
// Loading and the registry.

struct ModuleDeleter {
  void operator()(CPKCS11Module* p) const {
    Registry& r = Modules();
    std::lock_guard<std::mutex> g(r.lock);
    // Runs with the registry lock held, so a concurrent Acquire of this path cannot see the entry
    // missing and start a second C_Initialize before C_Finalize is done.
    p->_Unload();
    auto it = r.modules.find(p->GetPath());
    // Removed only if still expired; an entry that was never added (a failed load) is simply not
    // found.
    if (it != r.modules.end() && it->second.expired()) r.modules.erase(it);
    delete p;
    r.cv.notify_all();
  }
};

CPKCS11Module::CPKCS11Module(const std::string& csPath) : m_csPath(csPath) {}

CPKCS11Module::~CPKCS11Module() = default;

size_t CPKCS11Module::LoadedCount() {
  Registry& r = Modules();
  std::lock_guard<std::mutex> g(r.lock);
  // Includes entries whose deleter is still running.
  return r.modules.size();
}

uint32_t CPKCS11Module::Acquire(const std::string& csPath, std::shared_ptr<CPKCS11Module>& pModule) {
  ORVA_LOG_BEGIN();
  pModule.reset();
  if (csPath.empty()) {
    ORVA_LOG_ERROR("m_csDllName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  Registry& r = Modules();
  std::unique_lock<std::mutex> g(r.lock);
  for (;;) {
    auto it = r.modules.find(csPath);
    if (it == r.modules.end()) break;
    if (auto existing = it->second.lock()) {
      ORVA_LOG_INFO("%s is loaded already; it is shared.", csPath.c_str());
      pModule = std::move(existing);
      ORVA_LOG_END();
      return ORVA_OK;
    }
    // Waits for the deleter's notify_all, then looks the path up again, because another caller may
    // have loaded it meanwhile.
    r.cv.wait(g);  // the last user is finalising it
  }
  std::shared_ptr<CPKCS11Module> module(new CPKCS11Module(csPath), ModuleDeleter());
  uint32_t ulRes = module->_Load();
  if (ulRes != ORVA_OK) {
    // Nothing was initialised: the deleter (which takes the registry lock) only frees it.
    g.unlock();
    module.reset();
    return ulRes;
  }
  r.modules[csPath] = module;
  pModule = std::move(module);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Module::_Load() {
  uint32_t ulErr = 0;
  std::string text;
  std::shared_ptr<orva::platform::CDynamicLibrary> lib = orva::platform::CDynamicLibrary::Open(m_csPath, ulErr, &text);
  if (!lib) {
    ORVA_LOG_ERROR("LoadLibraryA() failed! rv=0x%x", ulErr);
    ORVA_LOG_ERROR("%s", text.c_str());
    return ulErr;
  }
  auto pGetFunctionList = lib->Function<CK_C_GetFunctionList>("C_GetFunctionList");
  CK_FUNCTION_LIST* pList = nullptr;
  CK_RV rv = pGetFunctionList ? pGetFunctionList(&pList) : CKR_FUNCTION_FAILED;
  // A success that returns no list is treated as a failure.
  if (rv == CKR_OK && pList == nullptr) rv = CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    ORVA_LOG_ERROR("pCGetFunctionList() failed! rv=0x%lx", static_cast<unsigned long>(rv));
    return TranslateResult(rv);
  }
  auto functions = std::make_shared<CP11Functions>(pList, m_csPath);

  ORVA_LOG_INFO("Try to call C_Initialize() for %s...", m_csPath.c_str());
  CK_C_INITIALIZE_ARGS args;
  std::memset(&args, 0, sizeof args);
  args.flags = CKF_OS_LOCKING_OK;
  bool bWithLocking = true;
  // First try with OS locking. Only CKR_CANT_LOCK leads to the retry without arguments.
  uint32_t ulRes = P11_CALL_HANDLED(functions, CKR_CANT_LOCK, C_Initialize, static_cast<CK_VOID_PTR>(&args));
  if (ulRes == ORVA_E_P11_CANT_LOCK) {
    ORVA_LOG_INFO("%s cannot use the system's locking; C_Initialize() is called without arguments.", m_csPath.c_str());
    bWithLocking = false;
    ulRes = P11_CALL_HANDLED(functions, CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize, static_cast<CK_VOID_PTR>(nullptr));
  }
  // Only this module's own successful C_Initialize gives it the right to call C_Finalize later.
  bool bOwns = ulRes == ORVA_OK;
  if (ulRes == ORVA_E_ALREADY_INITIALIZED) {
    ORVA_LOG_INFO("%s is initialized by another user of the process; it is never finalized here.", m_csPath.c_str());
    ulRes = ORVA_OK;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("%s C_Initialize() failed! rv=0x%x", m_csPath.c_str(), ulRes);
    return ulRes;
  }
  ORVA_LOG_INFO("%s C_Initialize() OK!", m_csPath.c_str());
  // Members are set only after success, so unloading a failed load finds no functions and
  // finalises nothing.
  m_pLibrary = std::move(lib);
  m_pFunctions = std::move(functions);
  m_bOwnsInit = bOwns;
  m_bWithLocking = bWithLocking;
  // Queued events are discarded so that the watcher does not report changes from before its
  // initial Scan.
  _DrainEvents();
  return ORVA_OK;
}

// Events the library queued before anyone listened. The loop ends at the first result other
// than CKR_OK (CKR_NO_EVENT, or a library without the wait) and after a bounded number.
void CPKCS11Module::_DrainEvents() {
  // The drain is bounded so that a library that reports events without end cannot hang loading.
  for (uint32_t i = 0; i < ORVA_P11_DRAIN_MAX; ++i) {
    CK_SLOT_ID slot = 0;
    uint32_t ulRes = P11_CALL_HANDLED(m_pFunctions, CKR_NO_EVENT, C_WaitForSlotEvent,
                                      static_cast<CK_FLAGS>(CKF_DONT_BLOCK), &slot, nullptr);
    if (ulRes != ORVA_OK) return;
  }
  ORVA_LOG_ERROR("%s reports slot events without end; the drain stops.", m_csPath.c_str());
}

void CPKCS11Module::_Unload() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    // The watcher is taken out under m_watchLock, so a later Subscribe or IsPolling no longer sees
    // it.
    w = std::move(m_pWatcher);
  }
  // When the last reference is dropped on the watcher thread itself, e.g. from a sink, it cannot
  // wait for or join itself; it is detached below.
  bool bOnWatcher = w && w->thread.get_id() == std::this_thread::get_id();
  // One deadline covers both waits, so the whole stop takes at most ORVA_P11_WATCHER_JOIN_MS.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ORVA_P11_WATCHER_JOIN_MS);
  // C_Finalize while another thread is inside any call but the blocking wait is undefined (a
  // library frees what that call uses): the watcher first ends or reaches the wait.
  bool bQuiet = true;
  if (w) {
    std::unique_lock<std::mutex> g(w->lock);
    // The notify wakes a Pause at once; a thread inside the blocking wait is woken by C_Finalize
    // instead.
    w->bStop = true;
    w->cv.notify_all();
    if (!bOnWatcher && w->thread.joinable())
      bQuiet = w->cv.wait_until(g, deadline, [&] { return w->bEnded || w->bInWait; });
  }
  // C_Finalize ends a blocking wait; a library we did not initialise is left as it is.
  if (m_pFunctions && m_bOwnsInit) {
    // When the thread did not reach the wait or end before the deadline, finalising is skipped
    // rather than risked.
    if (bQuiet)
      P11_CALL(m_pFunctions, C_Finalize, static_cast<CK_VOID_PTR>(nullptr));
    else
      ORVA_LOG_ERROR("The slot event thread of %s is inside a call; the library is not finalized.", m_csPath.c_str());
  }
  if (w && w->thread.joinable()) {
    bool bEnded = false;
    if (!bOnWatcher) {
      std::unique_lock<std::mutex> g(w->lock);
      bEnded = w->cv.wait_until(g, deadline, [&] { return w->bEnded; });
    }
    if (bEnded) {
      w->thread.join();
    } else {
      if (!bOnWatcher)
        ORVA_LOG_ERROR("The slot event thread of %s does not end; it is left to end by itself.", m_csPath.c_str());
      w->thread.detach();
    }
  }
  // The watcher's own references keep the library loaded for a detached thread, even after these
  // resets.
  m_pFunctions.reset();
  m_pLibrary.reset();
}

uint64_t CPKCS11Module::Subscribe(SlotEventSink sink) {
  std::lock_guard<std::mutex> g(m_watchLock);
  if (!m_pWatcher) {
    // A new watcher gets its own references to the library and function list, independent of later
    // resets in _Unload.
    auto w = std::make_shared<Watcher>();
    w->library = m_pLibrary;
    w->functions = m_pFunctions;
    // The tokens present now are the start: one pulled from here on is reported, even before
    // the thread first waits.
    w->Scan(w->known);
    try {
      w->thread = std::thread(&Watcher::Run, w);
    } catch (const std::system_error& e) {
      ORVA_LOG_ERROR("CreateThread() failed! rv=0x%x", static_cast<uint32_t>(e.code().value()));
      // On failure no watcher is stored, so the next Subscribe tries again.
      return 0;
    }
    m_pWatcher = std::move(w);
  }
  std::lock_guard<std::mutex> s(m_pWatcher->sinkLock);
  uint64_t id = m_pWatcher->ulNextId++;
  m_pWatcher->sinks[id] = std::move(sink);
  return id;
}

void CPKCS11Module::Unsubscribe(uint64_t ulId) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    w = m_pWatcher;
  }
  // 0 is what a failed Subscribe returns and is never an issued id.
  if (!w || ulId == 0) return;
  // On the watcher thread deliverLock is already held by Deliver, so taking it again would
  // deadlock. The per-id lookup in Deliver keeps the erased sink from being called.
  if (w->thread.get_id() == std::this_thread::get_id()) {
    std::lock_guard<std::mutex> s(w->sinkLock);  // inside a delivery: no further one reaches it
    w->sinks.erase(ulId);
    return;
  }
  std::lock_guard<std::mutex> d(w->deliverLock);
  std::lock_guard<std::mutex> s(w->sinkLock);
  w->sinks.erase(ulId);
}

bool CPKCS11Module::IsPolling() const {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    w = m_pWatcher;
  }
  // Without a watcher there is no mode yet: false.
  if (!w) return false;
  std::lock_guard<std::mutex> g(w->lock);
  return w->bPolling;
}

std::string CPKCS11Module::ReadTokenSerial(CK_SLOT_ID ulSlot) const {
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  // Same reading as Watcher::Serial; a slot without a token gives an empty string.
  if (P11_CALL_HANDLED(this, CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo, ulSlot, &info) != ORVA_OK) return {};
  return OrvaP11Text(info.serialNumber, sizeof info.serialNumber);
}
