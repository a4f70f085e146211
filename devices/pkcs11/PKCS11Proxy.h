#pragma once
// CPKCS11Proxy: the binding of one kit to its PKCS#11 library (the kit's P11Image). The library
// itself is a CPKCS11Module shared by every kit that names the same path: initialised once,
// finalised by the last kit that lets it go. The binding lists the library's tokens as
// CPKCS11Device objects and, when the kit's default kind is PKCS#11, turns the module's slot
// events into device events for the kit (insertion: a connected device; removal: a device
// that carries the slot and the serial number the token had).
//
// The call layer: Invoke (the P11_CALL macros) is the module's, so every C_* call of the
// back end goes through one wrapper that refuses a missing entry, logs
// "<function>() failed! rv=0x%x" at the call site and translates through TranslateResult.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/core/DeviceProxy.h"
#include "devices/pkcs11/PKCS11Module.h"

class CHaiTaiKeyApi;

class CPKCS11Proxy : public CDeviceProxy {
 public:
  explicit CPKCS11Proxy(const std::string& csCspName);
  ~CPKCS11Proxy() override;

  uint32_t Load(const std::string& csDllName, const std::string& csAuxDllName,
                const ORVA_PROXY_START_ARGS* pInitArgs) override;
  uint32_t Unload() override;
  uint32_t StopEventThread() override;
  uint32_t GetDevices(std::vector<std::shared_ptr<CDeviceFake>>& devices) override;

  // A slot event of the module (on its watcher thread). Always 0.
  uint32_t OnDeviceEvent(CK_SLOT_ID ulSlot, const std::string& strSerial, uint32_t ulEventType);

  static uint32_t TranslateResult(CK_RV rv) { return CPKCS11Module::TranslateResult(rv); }

  template <class Fn, class... Args>
  uint32_t Invoke(const OrvaCallSite& site, Fn CK_FUNCTION_LIST::*entry, const char* lpcsName, Args... args) const {
    if (!m_pModule) return TranslateResult(CKR_FUNCTION_FAILED);
    return m_pModule->Invoke(site, entry, lpcsName, args...);
  }
  template <class Fn, class... Args>
  uint32_t InvokeHandled(const OrvaCallSite& site, CK_RV rvHandled, Fn CK_FUNCTION_LIST::*entry,
                         const char* lpcsName, Args... args) const {
    if (!m_pModule) return TranslateResult(CKR_FUNCTION_FAILED);
    return m_pModule->InvokeHandled(site, rvHandled, entry, lpcsName, args...);
  }

  const P11ModulePtr& GetModule() const { return m_pModule; }
  CHaiTaiKeyApi* GetHaiTaiApi() const { return m_pHaiTaiApi; }

 private:
  P11ModulePtr m_pModule;
  uint64_t m_ulSubscription = 0;
  CHaiTaiKeyApi* m_pHaiTaiApi = nullptr;  // shared binding, released by Unload
};

// Registers the PKCS#11 binding as the factory of SDK_PKCS11 kits (at program start).
void OrvaRegisterP11Binding();
