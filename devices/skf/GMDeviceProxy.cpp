/*
 * Loads an SKF library, resolves its functions into a table, turns SKF results into program
 * results, lists the tokens present as CGMDevice objects and, on request, runs a thread that waits
 * for token events and hands inserts and removals to a registered callback. The binding and that
 * thread share only an EventState: the thread holds its own reference to the library and a weak
 * reference to the binding. Load must come before GetDevices. Unload stops the thread before it
 * clears the table and releases the library.
 */
#include "devices/skf/GMDeviceProxy.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "devices/skf/GMDevice.h"
#include "devices/skf/HaiTaiKeyApi.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// One row of the mapping from an SKF result code to a program result code.
struct SarEntry {
  uint32_t ulSar;
  uint32_t ulRes;
};

// SKF result -> program result. Any code not listed (SAR_UNKNOWNERR among them) is
// 0x81000001.
constexpr SarEntry kSarTable[] = {
    {SAR_OK, ORVA_OK},
    {SAR_FAIL, ORVA_E_CALL_FAILED},
    {SAR_NOTSUPPORTYETERR, ORVA_E_NOT_SUPPORTED},
    {SAR_FILEERR, ORVA_E_COS_FILE},
    {SAR_INVALIDHANDLEERR, ORVA_E_INVALID_HANDLE},
    {SAR_INVALIDPARAMERR, ORVA_E_INVALID_PARAM},
    {SAR_READFILEERR, ORVA_E_COS_READ},
    {SAR_WRITEFILEERR, ORVA_E_COS_WRITE},
    {SAR_NAMELENERR, ORVA_E_NAME_LEN},
    {SAR_KEYUSAGEERR, ORVA_E_KEY_USAGE},
    {SAR_MODULUSLENERR, ORVA_E_MODULUS_LEN},
    {SAR_NOTINITIALIZEERR, ORVA_E_NOT_INITIALIZED},
    {SAR_OBJERR, ORVA_E_OBJECT},
    {SAR_MEMORYERR, ORVA_E_MEMORY},
    {SAR_TIMEOUTERR, ORVA_E_TIMEOUT},
    {SAR_INDATALENERR, ORVA_E_BAD_INPUT_LENGTH},
    {SAR_INDATAERR, ORVA_E_BAD_INPUT},
    {SAR_GENRANDERR, ORVA_E_GEN_RANDOM},
    {SAR_HASHOBJERR, ORVA_E_HASH_OBJECT},
    {SAR_HASHERR, ORVA_E_HASH_OPERATION},
    {SAR_GENRSAKEYERR, ORVA_E_GEN_KEYPAIR},
    {SAR_RSAMODULUSLENERR, ORVA_E_MODULUS_LEN},
    {SAR_CSPIMPRTPUBKEYERR, ORVA_E_IMPORT_PUBKEY},
    {SAR_RSAENCERR, ORVA_E_PUBKEY_ENCRYPT},
    {SAR_RSADECERR, ORVA_E_PRIVKEY_DECRYPT},
    {SAR_HASHNOTEQUALERR, ORVA_E_HASH_MISMATCH},
    {SAR_KEYNOTFOUNTERR, ORVA_E_KEY_NOT_FOUND},
    {SAR_CERTNOTFOUNTERR, ORVA_E_NO_CERT},
    {SAR_NOTEXPORTERR, ORVA_E_NOT_EXPORTABLE},
    {SAR_DECRYPTPADERR, ORVA_E_DECRYPT_PADDING},
    {SAR_MACLENERR, ORVA_E_MAC_LEN},
    {SAR_BUFFER_TOO_SMALL, ORVA_E_BUFFER_TOO_SMALL},
    {SAR_KEYINFOTYPEERR, ORVA_E_KEY_INFO_NOT_FOUND},
    {SAR_NOT_EVENTERR, ORVA_E_NO_DEVICE_EVENT},
    {SAR_DEVICE_REMOVED, ORVA_E_DEVICE_REMOVED},
    {SAR_PIN_INCORRECT, ORVA_E_PIN_INCORRECT},
    {SAR_PIN_LOCKED, ORVA_E_PIN_LOCKED},
    {SAR_PIN_INVALID, ORVA_E_PIN_INVALID},
    {SAR_PIN_LEN_RANGE, ORVA_E_PIN_LEN},
    {SAR_USER_ALREADY_LOGGED_IN, ORVA_E_USER_LOGGED_IN},
    {SAR_USER_PIN_NOT_INITIALIZED, ORVA_E_PIN_DEFAULT},
    {SAR_USER_TYPE_INVALID, ORVA_E_USER_TYPE},
    {SAR_APPLICATION_NAME_INVALID, ORVA_E_APP_NAME_INVALID},
    {SAR_APPLICATION_EXISTS, ORVA_E_APP_EXISTS},
    {SAR_USER_NOT_LOGGED_IN, ORVA_E_USER_NOT_LOGGED_IN},
    {SAR_APPLICATION_NOT_EXISTS, ORVA_E_APP_NOT_FOUND},
    {SAR_FILE_ALREADY_EXIST, ORVA_E_FILE_EXISTS},
    {SAR_NO_ROOM, ORVA_E_NO_SPACE},
    {SAR_FILE_NOT_EXIST, ORVA_E_FILE_NOT_FOUND},
};

// Raised and lowered by each event thread itself, so it also counts detached threads still blocked
// in the library.
std::atomic<int> s_runningEventThreads{0};

}  // namespace

// Shared by the binding and its event thread; the thread keeps the library loaded.
struct CGMDeviceProxy::EventState {
  // Keeps the library loaded while the thread runs, even after Unload has reset m_pLibrary.
  std::shared_ptr<orva::platform::CDynamicLibrary> library;
  PFN_SKF_WaitForDevEvent pfnWait = nullptr;
  PFN_SKF_CancelWaitForDevEvent pfnCancel = nullptr;
  // Weak so that the thread never keeps the binding alive; the binding's destructor runs Unload,
  // which stops the thread.
  std::weak_ptr<CDeviceProxy> proxy;
  std::mutex lock;  // held while an event is delivered; the stop flag is set under it
  std::condition_variable cv;
  std::atomic<uint32_t> ulStop{0};
  // Set by the thread as its last step under the lock; StopEventThread waits for it on cv.
  bool bEnded = false;
};

// Linear search of kSarTable, for example SAR_PIN_LOCKED gives ORVA_E_PIN_LOCKED; a code with no
// row falls through to ORVA_E_FAIL.
uint32_t CGMDeviceProxy::TranslateResult(uint32_t ulSkfRes) {
  for (const auto& e : kSarTable)
    if (e.ulSar == ulSkfRes) return e.ulRes;
  return ORVA_E_FAIL;
}

// Splits a NUL-separated list into names. For "A\0BC\0\0" with ulLen 6: "A" (i becomes 2), then
// "BC" (i becomes 5), then an empty name stops the loop. Names after the first empty one are
// dropped, and a last name without a terminator is cut at the limit.
std::vector<std::string> CGMDeviceProxy::ParseNameList(const char* pBuf, size_t bufSize, ULONG ulLen) {
  std::vector<std::string> names;
  if (pBuf == nullptr) return names;
  // The library's reported length is not trusted beyond the buffer, so neither memchr nor the copy
  // reads past bufSize.
  size_t limit = std::min<size_t>(bufSize, ulLen);
  size_t i = 0;
  while (i < limit) {
    const char* start = pBuf + i;
    const void* end = std::memchr(start, '\0', limit - i);
    size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : limit - i;
    if (n == 0) break;
    names.emplace_back(start, n);
    i += n + 1;
  }
  return names;
}

int CGMDeviceProxy::RunningEventThreads() { return s_runningEventThreads.load(); }

CGMDeviceProxy::CGMDeviceProxy(const std::string& csCspName) : CDeviceProxy(csCspName) {}

CGMDeviceProxy::~CGMDeviceProxy() { Unload(); }

void CGMDeviceProxy::_LogMissing(const OrvaCallSite& site, const char* lpcsName) const {
  OrvaLogErrorAt(site, "%s is not exported by %s!", lpcsName, m_csDllName.c_str());
}

uint32_t CGMDeviceProxy::Load(const std::string& csDllName, const std::string& csAuxDllName,
                              const ORVA_PROXY_START_ARGS* pInitArgs) {
  ORVA_LOG_BEGIN();
  // Returns early with the code from _BeginLoad, which is told whether a library is already
  // loaded.
  uint32_t ulBegin = _BeginLoad(csDllName, pInitArgs, m_pLibrary != nullptr);
  if (ulBegin != ORVA_OK) return ulBegin;
  ORVA_LOG_INFO("DLl file name:%s", m_csDllName.c_str());
  uint32_t ulErr = 0;
  std::string text;
  std::shared_ptr<orva::platform::CDynamicLibrary> lib =
      orva::platform::CDynamicLibrary::Open(m_csDllName, ulErr, &text);
  if (!lib) {
    ORVA_LOG_ERROR("LoadLibraryA() failed! ulRes=0x%x", ulErr);
    ORVA_LOG_ERROR("%s", text.c_str());
    return ulErr;
  }
  GMFunctionTable table;
// Each entry of SKF_FUNCTION_LIST is looked up by its exported name; the checks below treat a null
// entry as missing.
#define GM_RESOLVE(name, params) table.name = lib->Function<PFN_##name>(#name);
  SKF_FUNCTION_LIST(GM_RESOLVE)
#undef GM_RESOLVE
  if (table.SKF_GetContainerType == nullptr) table.SKF_GetContainerType = table.SKF_GetConProperty;
  m_functions = table;
  m_pLibrary = std::move(lib);

  // The auxiliary API is loaded only for a CSP name containing "HaiTai" and a non-empty auxiliary
  // name, which is cut to 259 characters. If it fails, the failure is only logged and Load still
  // succeeds.
  if (m_csCspName.find("HaiTai") != std::string::npos && !csAuxDllName.empty()) {
    m_csAuxDllName = csAuxDllName.substr(0, 259);
    m_pHaiTaiApi = CHaiTaiKeyApi::Get(m_csAuxDllName);
    if (m_pHaiTaiApi == nullptr) ORVA_LOG_ERROR("CHaiTaiKeyApi::Get() failed! %s", m_csAuxDllName.c_str());
  }

  if (pInitArgs->bWatchEvents) {
    m_pfnCallback = pInitArgs->pfnCallback;
    m_pCallbackArg = pInitArgs->pArg;
    // Without a wait function, events are not watched; Load still returns ORVA_OK.
    if (m_functions.SKF_WaitForDevEvent == nullptr) {
      ORVA_LOG_ERROR("%s No device events from %s.", kOrvaLogNoDevEvent, m_csDllName.c_str());
    } else {
      // The state gets its own copies of the library and function pointers, so the thread never
      // reads the binding's table, which Unload clears.
      auto state = std::make_shared<EventState>();
      state->library = m_pLibrary;
      state->pfnWait = m_functions.SKF_WaitForDevEvent;
      state->pfnCancel = m_functions.SKF_CancelWaitForDevEvent;
      state->proxy = weak_from_this();
      try {
        // m_pEventState is set only when the thread starts, so after a failed start
        // StopEventThread has nothing to stop.
        m_eventThread = std::thread(&CGMDeviceProxy::GMDeviceEventThreadProc, state);
        m_pEventState = std::move(state);
      } catch (const std::system_error& e) {
        ORVA_LOG_ERROR("CreateThread() failed! rv=0x%x", static_cast<uint32_t>(e.code().value()));
      }
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

void CGMDeviceProxy::GMDeviceEventThreadProc(std::shared_ptr<EventState> pState) {
  ++s_runningEventThreads;
  try {
    ORVA_LOG_BEGIN();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(pState->lock);
        // Checked before each blocking wait, so a stop set between events ends the loop.
        if (pState->ulStop) break;
      }
      char szName[256] = {};
      ULONG ulLen = sizeof szName;
      ULONG ulEventType = 0;
      // Blocks in the library until an event arrives or a cancel makes it return a non-OK result,
      // which ends the loop.
      ULONG rv = pState->pfnWait(szName, &ulLen, &ulEventType);
      if (rv != SAR_OK) {
        ORVA_LOG_INFO("SKF_WaitForDevEvent() returned! ulRes=0x%x", rv);
        break;
      }
      // Delivery holds the lock: once the stop flag is set no event reaches the kit. The
      // binding is let go after the lock (its destructor stops this thread).
      std::shared_ptr<CDeviceProxy> proxy;
      {
        std::lock_guard<std::mutex> g(pState->lock);
        // A stop set while the wait was blocked drops the event just received.
        if (pState->ulStop) break;
        if (ulEventType != SKF_DEV_EVENT_INSERTED && ulEventType != SKF_DEV_EVENT_REMOVED) {
          ORVA_LOG_INFO("Event type 0x%x is ignored!", ulEventType);
          // Events other than insert and removal are skipped; the lock is released when the scope
          // ends.
          continue;
        }
        proxy = pState->proxy.lock();
        // The binding is already gone, so there is no one to deliver to.
        if (!proxy) break;
        for (const auto& name : ParseNameList(szName, sizeof szName, ulLen)) {
          ORVA_LOG_INFO("Key %s has an event! ulEventType=0x%x", name.c_str(), ulEventType);
          static_cast<CGMDeviceProxy*>(proxy.get())->OnDeviceEvent(name, ulEventType);
        }
      }
    }
    ORVA_LOG_END();
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("The device event thread failed with an exception: %s", e.what());
  } catch (...) {
    ORVA_LOG_ERROR("The device event thread failed with an exception!");
  }
  {
    std::lock_guard<std::mutex> g(pState->lock);
    // bEnded and the notify are done under the lock, so a waiter in StopEventThread cannot miss
    // them.
    pState->bEnded = true;
    pState->cv.notify_all();
  }
  --s_runningEventThreads;
}

uint32_t CGMDeviceProxy::StopEventThread() {
  // Moving the state out makes a second call, for example from the destructor after Unload, return
  // at once.
  std::shared_ptr<EventState> state = std::move(m_pEventState);
  if (!state) return ORVA_OK;
  ORVA_LOG_BEGIN();
  // A thread cannot join itself, so here it only marks the stop and detaches. The loop sees the
  // flag at its next check.
  if (m_eventThread.get_id() == std::this_thread::get_id()) {
    // On the event thread itself (the binding released by its own delivery): it ends
    // after this delivery.
    state->ulStop = 1;
    m_eventThread.detach();
    return ORVA_OK;
  }
  {
    std::lock_guard<std::mutex> g(state->lock);
    // Taking the lock waits out any delivery in progress, so no event reaches the callback after
    // this point.
    state->ulStop = 1;
  }
  bool bEnded = false;
  if (state->pfnCancel) {
    // The thread may be between two waits when the first cancel comes: cancel again until
    // it has ended, for a bounded time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ORVA_SKF_CANCEL_WAIT_MS);
    std::unique_lock<std::mutex> g(state->lock);
    // The lock is released around each cancel so the thread can take it to set bEnded. Each round
    // then waits up to 50 ms for the thread to end.
    while (!state->bEnded && std::chrono::steady_clock::now() < deadline) {
      g.unlock();
      state->pfnCancel();
      g.lock();
      state->cv.wait_for(g, std::chrono::milliseconds(50), [&] { return state->bEnded; });
    }
    bEnded = state->bEnded;
  } else {
    std::lock_guard<std::mutex> g(state->lock);
    bEnded = state->bEnded;
  }
  if (m_eventThread.joinable()) {
    if (bEnded) {
      m_eventThread.join();
    } else {
      // It ends when its wait returns; it holds the library until then and delivers nothing.
      ORVA_LOG_INFO("The event thread of %s is still waiting in the library; it is left to end by itself.",
                    m_csDllName.c_str());
      // The detached thread keeps the library through its state and, because the stop flag is set,
      // delivers nothing.
      m_eventThread.detach();
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDeviceProxy::Unload() {
  ORVA_LOG_BEGIN();
  // Done first, so that no delivery reaches a callback or table that is being cleared.
  StopEventThread();
  if (m_pHaiTaiApi) {
    m_pHaiTaiApi->Release();
    m_pHaiTaiApi = nullptr;
  }
  // The table is cleared before the library is released, so no pointer into the unloaded library
  // remains.
  m_functions = GMFunctionTable();
  m_pLibrary.reset();
  m_pfnCallback = nullptr;
  m_pCallbackArg = nullptr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDeviceProxy::GetDevices(std::vector<std::shared_ptr<CDeviceFake>>& devices) {
  ORVA_LOG_BEGIN();
  devices.clear();
  // Each device holds the binding, so the binding must be owned by a shared_ptr.
  std::shared_ptr<CDeviceProxy> self = weak_from_this().lock();
  if (!self) {
    ORVA_LOG_ERROR("The binding is not shared!");
    return ORVA_E_INVALID_CALL;
  }
  char szList[1024] = {};
  ULONG ulLen = sizeof szList;
  // TRUE asks SKF_EnumDev for tokens that are present only.
  uint32_t ulRes = Invoke(ORVA_CALL_SITE, SAR_OK, &GMFunctionTable::SKF_EnumDev, "SKF_EnumDev", static_cast<BOOL>(TRUE),
                          szList, &ulLen);
  if (ulRes != ORVA_OK) return ulRes;
  // A list of two bytes or fewer, such as "\0\0", is treated as having no tokens.
  if (ulLen > 2) {
    for (const auto& name : ParseNameList(szList, sizeof szList, ulLen)) {
      devices.push_back(std::make_shared<CGMDevice>(self, name));
      ORVA_LOG_INFO("Add Key:%s", name.c_str());
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Makes a new CGMDevice for the token that had the event. An inserted token is connected first; if
// that fails, the event is dropped and the result is still ORVA_OK. A removed token is passed on
// without connecting.
uint32_t CGMDeviceProxy::OnDeviceEvent(const std::string& csName, uint32_t ulEventType) {
  ORVA_LOG_BEGIN();
  if (m_pfnCallback == nullptr) return ORVA_OK;
  std::shared_ptr<CDeviceProxy> self = weak_from_this().lock();
  if (!self) return ORVA_OK;
  auto pEventDev = std::make_shared<CGMDevice>(self, csName);
  if (ulEventType == SKF_DEV_EVENT_INSERTED) {
    uint32_t ulRes = pEventDev->Connect();
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pEventDev->Connect() failed! ulRes = 0x%x", ulRes);
      return ORVA_OK;
    }
  }
  // The callback takes ownership of the device.
  m_pfnCallback(std::move(pEventDev), ulEventType, m_pCallbackArg);
  ORVA_LOG_END();
  return ORVA_OK;
}

void OrvaRegisterSkfBinding() {
  // Every binding made for SDK_SKF is a CGMDeviceProxy that make_shared owns, which GetDevices and
  // OnDeviceEvent rely on through weak_from_this.
  CDeviceProxy::RegisterFactory(SDK_SKF, [](const std::string& csCspName) -> std::shared_ptr<CDeviceProxy> {
    return std::make_shared<CGMDeviceProxy>(csCspName);
  });
}
