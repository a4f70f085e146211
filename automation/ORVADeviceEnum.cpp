/*
 * Drives token enumeration for a script and passes device changes on to it. EnumDevices registers
 * a main-loop event queue with the device manager, keyed by the queue and this object's address,
 * then asks the manager to enumerate. get_Count and get_Item read the manager's list, and get_Item
 * binds a device object through the caller's handle-table entry. Queued events reach
 * OnDeviceChangedEvent, which calls the handlers from AddHandler and then fires DeviceEvent. The
 * handler list is shared between script calls and event delivery, and m_sinkLock guards it but is
 * not held while a handler runs.
 */
#include "automation/ORVADeviceEnum.h"

#include <algorithm>
#include <cstring>

#include "automation/ORVADevice.h"
#include "automation/ORVAHandleTable.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVATypeLib.h"
#include "foundation/LogFile.h"
#include "foundation/SettingsStore.h"
#include "platform/EventQueue.h"

CORVADeviceEnum::CORVADeviceEnum() : CORVADispatchObject(Map()) {}

CORVADeviceEnum::~CORVADeviceEnum() {
  // Without a queue, EnumDevices never registered this object, so there is nothing to undo.
  if (!m_pEventQueue) return;
  // Nothing is delivered to this object any more, also not what was posted already.
  m_pEventQueue->Close();
  // The registration is removed under the same key EnumDevices used, the queue plus this object's
  // address.
  if (CDeviceManager* pMngr = CDeviceManager::GetInstance())
    pMngr->RemoveEventHandler(m_pEventQueue, reinterpret_cast<uintptr_t>(this));
}

const CORVADispatchMap& CORVADeviceEnum::Map() {
  using C = CORVADeviceEnum;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD, G = ORVA_DISPATCH_PROPERTYGET;
  // The numbers are the dispatch ids that scripts call; get_Item is bound as a method and fills
  // the device object it is given.
  static const CORVADispatchMap map(g_IORVADeviceEnum, {
                                                           OrvaBind(1, M, &C::EnumDevices),
                                                           OrvaBind(2, G, &C::get_Count),
                                                           OrvaBind(3, M, &C::get_Item),
                                                           OrvaBind(4, M, &C::AddHandler),
                                                           OrvaBind(5, M, &C::RemoveHandler),
                                                       });
  return map;
}

uint32_t CORVADeviceEnum::EnumDevices(uint32_t ulDevType, uint32_t ulForceUpdate) {
  ORVA_LOG_BEGIN();
  CDeviceManager* pMngr = CDeviceManager::GetInstance();
  if (!pMngr) {
    ORVA_LOG_ERROR("CDeviceManager::GetInstance() failed!");
    return ORVA_E_GENERIC_FAIL;
  }
  // A new type drops the current registration before it is stored; the existing queue is kept and
  // added again below.
  if (ulDevType != m_ulDevType) {
    if (m_pEventQueue) pMngr->RemoveEventHandler(m_pEventQueue, reinterpret_cast<uintptr_t>(this));
    m_ulDevType = ulDevType;
  }
  if (!m_pEventQueue) {
    // The callback holds only a weak reference, so queued events do not keep the object alive, and
    // events that arrive after it is gone are dropped.
    std::weak_ptr<CORVAUnknown> weak = weak_from_this();
    m_pEventQueue = CDeviceEventQueue::Create(orva::platform::CMessageLoop::Main(),
                                              [weak](uintptr_t, const DEVICE_EVENT_INFO& event) {
                                                auto self = std::dynamic_pointer_cast<CORVADeviceEnum>(weak.lock());
                                                if (!self) return;
                                                // strnlen keeps the copy inside the fixed field, so
                                                // a label that fills szLabel with no terminator ends
                                                // at the field's end.
                                                std::string label(event.szLabel,
                                                                  strnlen(event.szLabel, sizeof event.szLabel));
                                                self->OnDeviceChangedEvent(event.ulEventType, event.ulIndex, label);
                                              });
  }
  // Registration comes before enumeration, so events the manager raises while enumerating can find
  // this queue.
  pMngr->AddEventHandler(m_pEventQueue, reinterpret_cast<uintptr_t>(this));
  // Any nonzero ulForceUpdate is passed on as 1.
  uint32_t hr = pMngr->EnumDevices(kOrvaSettingsKey, ulForceUpdate != 0 ? 1 : 0);
  // Only a result with the top bit set counts as failure; other nonzero codes still return
  // ORVA_OK.
  if (hr & 0x80000000u) {
    ORVA_LOG_ERROR("EnumDevices() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceEnum::get_Count(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // A missing manager reports zero devices, not an error as in get_Item.
  CDeviceManager* pMngr = CDeviceManager::GetInstance();
  *pVal = pMngr ? pMngr->GetDeviceCount() : 0;
  ORVA_LOG_INFO("Device count:%d", *pVal);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceEnum::get_Item(uint32_t ulIndex, const ORVAUnknownPtr& pIDevice) {
  ORVA_LOG_BEGIN();
  // Null or anything other than a CORVADevice is rejected.
  auto pDeviceObj = std::dynamic_pointer_cast<CORVADevice>(pIDevice);
  if (!pDeviceObj) {
    ORVA_LOG_ERROR("pIDevice is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  CDeviceManager* pMngr = CDeviceManager::GetInstance();
  if (!pMngr) {
    ORVA_LOG_ERROR("CDeviceManager::GetInstance() return NULL!");
    return ORVA_E_CALL_FAILED;
  }
  DevicePtr pDevice = pMngr->GetDevice(ulIndex);
  if (!pDevice) {
    ORVA_LOG_ERROR("pDeviceMngr->GetDevice(ulIndex) return NULL!");
    return ORVA_E_CALL_FAILED;
  }
  // The manager keeps owning the device; the object shares it through this client's handle.
  pDeviceObj->SetObject(CORVAHandleTable::Instance().Register(Caller().ulClientId, pDevice));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceEnum::AddHandler(const ORVAUnknownPtr& pIDeventDisp) {
  auto pDisp = std::dynamic_pointer_cast<CORVADispatchObject>(pIDeventDisp);
  if (!pDisp) return ORVA_E_INVALID_PARAM;
  std::lock_guard<std::mutex> g(m_sinkLock);
  // Adding an object that is already listed returns ORVA_OK and adds nothing, so each event calls
  // it once.
  for (const Sink& s : m_sinks)
    if (s.pDisp == pDisp) return ORVA_OK;
  // Ids only grow. A handler removed and then added again gets a new id, for example 3 becomes 5,
  // so a delivery that copied the list holding id 3 skips it.
  m_sinks.push_back({m_ulNextSinkId++, std::move(pDisp)});
  return ORVA_OK;
}

uint32_t CORVADeviceEnum::RemoveHandler(const ORVAUnknownPtr& pIDeventDisp) {
  auto pDisp = std::dynamic_pointer_cast<CORVADispatchObject>(pIDeventDisp);
  if (!pDisp) return ORVA_E_INVALID_PARAM;
  ORVADispatchPtr released;  // its reference goes outside the lock
  std::lock_guard<std::mutex> g(m_sinkLock);
  auto it = std::find_if(m_sinks.begin(), m_sinks.end(), [&](const Sink& s) { return s.pDisp == pDisp; });
  // Removing an object that is not in the list still returns ORVA_OK.
  if (it != m_sinks.end()) {
    released = std::move(it->pDisp);
    m_sinks.erase(it);
  }
  return ORVA_OK;
}

size_t CORVADeviceEnum::HandlerCount() const {
  std::lock_guard<std::mutex> g(m_sinkLock);
  return m_sinks.size();
}

uint32_t CORVADeviceEnum::OnDeviceChangedEvent(uint32_t ulEventType, uint32_t ulIndex, const std::string& strLabel) {
  ORVA_LOG_BEGIN();
  std::vector<Sink> sinks;
  {
    std::lock_guard<std::mutex> g(m_sinkLock);
    // Handlers run on this copy with the lock released, so they may call AddHandler or
    // RemoveHandler on the non-recursive mutex. A handler added during delivery is not called for
    // this event.
    sinks = m_sinks;
  }
  // Handlers receive (label, index, type), while the event fired below takes the reverse order.
  const std::vector<CORVAVariant> args = {CORVAVariant::Text(strLabel), CORVAVariant::UI4(ulIndex),
                                          CORVAVariant::UI4(ulEventType)};
  for (const Sink& s : sinks) {
    {
      // A handler that an earlier one removed is not called.
      std::lock_guard<std::mutex> g(m_sinkLock);
      if (std::none_of(m_sinks.begin(), m_sinks.end(), [&](const Sink& live) { return live.ulId == s.ulId; }))
        continue;
    }
    CORVAVariant result;
    s.pDisp->Invoke(0, ORVA_DISPATCH_METHOD, args, &result);  // the result is ignored
  }
  // The event is fired only if some handler was listed when delivery began, even if all were
  // removed since.
  if (!sinks.empty())
    FireEvent("DeviceEvent", {CORVAVariant::UI4(ulEventType), CORVAVariant::UI4(ulIndex), CORVAVariant::Text(strLabel)});
  ORVA_LOG_END();
  return ORVA_OK;
}
