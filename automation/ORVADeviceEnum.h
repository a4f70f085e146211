#pragma once
// ORVADeviceEnum: a script's entry to the tokens. It asks the device manager to enumerate,
// binds device objects by index, and passes token insertion, removal and list rebuilding on
// to the script's handlers.
//
// Handlers are kept by id and each event calls them over a copy of the list, skipping any
// that an earlier handler removed, so a handler may remove itself or another while it runs.
// The object holds no reference on itself: releasing it (or its client leaving the bus)
// ends its registration with the manager, and no handler keeps the server alive.
//
// Every event is also fired as the object's "DeviceEvent" (type, index, label), which the
// bus door sends as a signal to the client that made the object.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/ORVADispatch.h"
#include "devices/core/DeviceManager.h"

class CORVADeviceEnum : public CORVADispatchObject {
 public:
  CORVADeviceEnum();
  ~CORVADeviceEnum() override;
  static const CORVADispatchMap& Map();

  uint32_t EnumDevices(uint32_t ulDevType, uint32_t ulForceUpdate);
  uint32_t get_Count(uint32_t* pVal);
  uint32_t get_Item(uint32_t ulIndex, const ORVAUnknownPtr& pIDevice);
  uint32_t AddHandler(const ORVAUnknownPtr& pIDeventDisp);
  uint32_t RemoveHandler(const ORVAUnknownPtr& pIDeventDisp);

  // One device event: every handler is called with (label, index, type) through DISPID 0.
  uint32_t OnDeviceChangedEvent(uint32_t ulEventType, uint32_t ulIndex, const std::string& strLabel);

  size_t HandlerCount() const;

 private:
  struct Sink {
    uint64_t ulId;
    ORVADispatchPtr pDisp;
  };

  uint32_t m_ulDevType = 2;
  mutable std::mutex m_sinkLock;
  std::vector<Sink> m_sinks;
  uint64_t m_ulNextSinkId = 1;
  // The receiver registered with the manager (on the main loop), made by the first
  // EnumDevices.
  DeviceEventQueuePtr m_pEventQueue;
};
