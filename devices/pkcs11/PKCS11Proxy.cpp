/*
 * Binds a kit to a shared CPKCS11Module. Load acquires the module by path, may load an auxiliary
 * key API, and, when asked to watch events, subscribes a sink that forwards the module's slot
 * events to OnDeviceEvent. GetDevices turns the slot list into CPKCS11Device objects that hold
 * this binding. OnDeviceEvent turns one event into a device handed to the kit's callback. Unload
 * undoes Load in order: the subscription first, then the auxiliary API, then the module reference,
 * and only then are the callback fields cleared.
 */
#include "devices/pkcs11/PKCS11Proxy.h"

#include <algorithm>

#include "devices/pkcs11/PKCS11Device.h"
#include "devices/skf/HaiTaiKeyApi.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

CPKCS11Proxy::CPKCS11Proxy(const std::string& csCspName) : CDeviceProxy(csCspName) {}

// A binding dropped without Unload still cancels its subscription and releases the auxiliary API
// and its module reference.
CPKCS11Proxy::~CPKCS11Proxy() { Unload(); }

uint32_t CPKCS11Proxy::Load(const std::string& csDllName, const std::string& csAuxDllName,
                            const ORVA_PROXY_START_ARGS* pInitArgs) {
  ORVA_LOG_BEGIN();
  // A non-zero result of _BeginLoad ends Load before any module is acquired; it is told whether a
  // module is already held.
  uint32_t ulBegin = _BeginLoad(csDllName, pInitArgs, m_pModule != nullptr);
  if (ulBegin != ORVA_OK) return ulBegin;
  ORVA_LOG_INFO("Load DLL file name:%s, binded CSP:%s", m_csDllName.c_str(), m_csCspName.c_str());
  uint32_t ulRes = CPKCS11Module::Acquire(m_csDllName, m_pModule);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CPKCS11Module::Acquire() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  // The auxiliary API is loaded only when the provider name contains the marker text and an
  // auxiliary library name is given. Its failure is logged but does not fail Load.
  if (m_csCspName.find("HaiTai") != std::string::npos && !csAuxDllName.empty()) {
    m_csAuxDllName = csAuxDllName.substr(0, 259);
    m_pHaiTaiApi = CHaiTaiKeyApi::Get(m_csAuxDllName);
    if (m_pHaiTaiApi == nullptr) ORVA_LOG_ERROR("CHaiTaiKeyApi::Get() failed! %s", m_csAuxDllName.c_str());
  }
  // The callback and its argument are stored before Subscribe, so the first event finds them. The
  // sink holds only a weak reference, so an event arriving after the binding is gone does nothing.
  if (pInitArgs->bWatchEvents) {
    m_pfnCallback = pInitArgs->pfnCallback;
    m_pCallbackArg = pInitArgs->pArg;
    std::weak_ptr<CDeviceProxy> weak = weak_from_this();
    m_ulSubscription = m_pModule->Subscribe([weak](CK_SLOT_ID ulSlot, const std::string& strSerial, uint32_t ulType) {
      if (auto self = weak.lock()) static_cast<CPKCS11Proxy*>(self.get())->OnDeviceEvent(ulSlot, strSerial, ulType);
    });
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Proxy::StopEventThread() {
  // Unsubscribe returns only after any running delivery, unless it is called on the watcher
  // thread. Clearing the id makes a second call do nothing.
  if (m_pModule && m_ulSubscription != 0) m_pModule->Unsubscribe(m_ulSubscription);
  m_ulSubscription = 0;
  return ORVA_OK;
}

uint32_t CPKCS11Proxy::Unload() {
  ORVA_LOG_BEGIN();
  StopEventThread();
  if (m_pHaiTaiApi) {
    m_pHaiTaiApi->Release();
    m_pHaiTaiApi = nullptr;
  }
  // The module is finalised when its last user (kit, device or provider) lets it go.
  m_pModule.reset();
  m_pfnCallback = nullptr;
  m_pCallbackArg = nullptr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Proxy::GetDevices(std::vector<std::shared_ptr<CDeviceFake>>& devices) {
  ORVA_LOG_BEGIN();
  devices.clear();
  if (!m_pModule) {
    ORVA_LOG_ERROR("m_pFunctionList is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Each device keeps a shared reference to the binding, so the binding must itself be owned by a
  // shared_ptr.
  std::shared_ptr<CDeviceProxy> self = weak_from_this().lock();
  if (!self) {
    ORVA_LOG_ERROR("The binding is not shared!");
    return ORVA_E_INVALID_CALL;
  }
  // Slot list in two calls, with tokens present only: the count, then the ids, capped at
  // ORVA_P11_MAX_SLOTS. The vector is cut to the count the second call returns; for example, 3
  // counted and then 2 returned gives 2 devices.
  CK_ULONG n = 0;
  uint32_t ulRes = P11_CALL(m_pModule, C_GetSlotList, static_cast<CK_BBOOL>(CK_TRUE), nullptr, &n);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_INFO("Slot count:0x%lx", static_cast<unsigned long>(n));
  if (n == 0) return ORVA_OK;
  n = std::min(n, ORVA_P11_MAX_SLOTS);
  std::vector<CK_SLOT_ID> slots(n);
  ulRes = P11_CALL(m_pModule, C_GetSlotList, static_cast<CK_BBOOL>(CK_TRUE), slots.data(), &n);
  if (ulRes != ORVA_OK) return ulRes;
  slots.resize(std::min<size_t>(n, slots.size()));
  for (CK_SLOT_ID s : slots) devices.push_back(std::make_shared<CPKCS11Device>(self, s));
  ORVA_LOG_END();
  return ORVA_OK;
}

// Runs on the module's watcher thread. An insertion is reported as inserted only when the new
// device connects. Otherwise, and for every removal, a removed device is reported that carries the
// serial number given by the event.
uint32_t CPKCS11Proxy::OnDeviceEvent(CK_SLOT_ID ulSlot, const std::string& strSerial, uint32_t ulEventType) {
  ORVA_LOG_BEGIN();
  if (m_pfnCallback == nullptr) return ORVA_OK;
  std::shared_ptr<CDeviceProxy> self = weak_from_this().lock();
  if (!self) return ORVA_OK;
  auto pEventDev = std::make_shared<CPKCS11Device>(self, ulSlot);
  uint32_t ulType = ORVA_SLOT_EVENT_REMOVED;
  if (ulEventType == ORVA_SLOT_EVENT_INSERTED) {
    uint32_t ulRes = pEventDev->Connect();
    if (ulRes == ORVA_OK) {
      ORVA_LOG_INFO("Is an inserted event!");
      ulType = ORVA_SLOT_EVENT_INSERTED;
    } else {
      ORVA_LOG_ERROR("pEventDev->Connect() failed! ulRes = 0x%x", ulRes);
    }
  }
  if (ulType == ORVA_SLOT_EVENT_REMOVED) {
    ORVA_LOG_INFO("Is a removed event!");
    pEventDev->_SetRemovedSerial(strSerial);
  }
  m_pfnCallback(std::move(pEventDev), ulType, m_pCallbackArg);
  ORVA_LOG_END();
  return ORVA_OK;
}

void OrvaRegisterP11Binding() {
  CDeviceProxy::RegisterFactory(SDK_PKCS11, [](const std::string& csCspName) -> std::shared_ptr<CDeviceProxy> {
    return std::make_shared<CPKCS11Proxy>(csCspName);
  });
}
