#pragma once
// Scope pieces shared by the operations on a token's keys (signing, envelopes, key generation
// and imports).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devices/core/Device.h"
#include "devices/core/Session.h"
#include "foundation/CallSite.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAPinLogin.h"
#include "foundation/ResultCodes.h"
#include "webservice/ORVADeviceHelper.h"

// A session of one key class, closed when the holder goes.
class CSessionHolder {
 public:
  CSessionHolder(DevicePtr pDevice, uint32_t ulKeyAlg) : m_pDevice(std::move(pDevice)), m_ulKeyAlg(ulKeyAlg) {}
  ~CSessionHolder() {
    if (m_pSession) m_pDevice->CloseSession(m_ulKeyAlg, m_pSession.get());
  }
  CSessionHolder(const CSessionHolder&) = delete;
  CSessionHolder& operator=(const CSessionHolder&) = delete;

  // Opens the session for `ulUsage` (1 signature, 2 exchange); the failure is logged.
  uint32_t Open(uint32_t ulUsage) {
    uint32_t hr = m_pDevice->OpenSession(m_ulKeyAlg, ulUsage, m_pSession);
    if (hr == ORVA_OK && !m_pSession) hr = ORVA_E_NO_SESSION;
    if (hr != ORVA_OK) ORVA_LOG_ERROR("OpenSession() failed! ulKeyAlg=0x%x, hr=0x%x", m_ulKeyAlg, hr);
    return hr;
  }
  CSession* operator->() const { return m_pSession.get(); }

 private:
  DevicePtr m_pDevice;
  uint32_t m_ulKeyAlg;
  SessionPtr m_pSession;
};

// Logs in with the PIN dialog unless the token's login is already the caller's own (a login
// that another origin made is never used).
inline uint32_t OrvaEnsureLogin(const DevicePtr& pDevice, const std::string& strOrigin, uint32_t* pulRetryTimes) {
  *pulRetryTimes = 0;
  if (CORVADeviceHelper::_IsLoggedInFor(pDevice, strOrigin)) return ORVA_OK;
  return CORVADeviceHelper::_LoginToDevice(pDevice, PIN_USER, pulRetryTimes, strOrigin);
}

// For the length of one operation: a login that a token back end asks for on its own (the
// RSA provider of a PKCS#11 token that is not logged in) shows the PIN dialog naming the
// caller's origin. A login that another origin made is ended first, so that no page signs or
// decrypts on it.
class COrvaOriginLoginScope {
 public:
  COrvaOriginLoginScope(const DevicePtr& pDevice, const std::string& strOrigin)
      : m_scope([strOrigin](const OrvaTryPinFn& tryPin) {
          uint32_t ulRetryTimes = 0;
          return OrvaPinDialogLogin(strOrigin, tryPin, &ulRetryTimes);
        }) {
    if (!CORVADeviceHelper::_IsLoggedInFor(pDevice, strOrigin)) CORVADeviceHelper::_LogoutDevice(pDevice);
  }

 private:
  COrvaLoginPromptScope m_scope;
};

// One sequence on a token's keys, written once for every operation that needs it: the device
// lock for the whole sequence (bounded wait), the PIN dialog of a back end that asks on its
// own naming the caller, the caller's own SM2 login when wanted, and, unless the operation
// leaves the login to its caller (key generation and imports, as "verify_pin" does), the
// token logged out at the end whatever happens.
class COrvaTokenOperation {
 public:
  enum class Logout { kAtEnd, kKeep };
  COrvaTokenOperation(DevicePtr pDevice, std::string strOrigin, Logout ulLogout = Logout::kAtEnd)
      : m_pDevice(std::move(pDevice)), m_strOrigin(std::move(strOrigin)), m_logout(ulLogout) {}
  ~COrvaTokenOperation() {
    m_keyLogin.reset();
    if (m_pLock && *m_pLock && m_logout == Logout::kAtEnd) CORVADeviceHelper::_LogoutDevice(m_pDevice);
  }
  COrvaTokenOperation(const COrvaTokenOperation&) = delete;
  COrvaTokenOperation& operator=(const COrvaTokenOperation&) = delete;

  // Takes the device lock; the failure is logged.
  uint32_t Begin() {
    m_pLock.emplace(m_pDevice);
    if (!*m_pLock) {
      ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", m_pLock->Result());
      return m_pLock->Result();
    }
    m_keyLogin.emplace(m_pDevice, m_strOrigin);
    return ORVA_OK;
  }
  // The lock, then the key session of `session`'s class for `ulUsage` (1 signature, 2
  // exchange); each failure is logged.
  uint32_t Begin(CSessionHolder& session, uint32_t ulUsage) {
    uint32_t hr = Begin();
    return hr != ORVA_OK ? hr : session.Open(ulUsage);
  }
  // The user's login for the caller: a given PIN is verified once (with the weak-PIN check),
  // none asks through the PIN dialog unless the token is logged in for this caller already.
  // The caller logs a failure in its own words.
  uint32_t Login(const COrvaSecret& strPin, uint32_t* pulRetryTimes) {
    *pulRetryTimes = 0;
    if (strPin.empty()) return OrvaEnsureLogin(m_pDevice, m_strOrigin, pulRetryTimes);
    return CORVADeviceHelper::VerifyPin(m_pDevice, PIN_USER, strPin, pulRetryTimes, m_strOrigin);
  }
  // The caller's login before a key of class `ulKeyAlg` is used: SM2 keys log in here (the
  // PIN dialog names the caller); RSA keys are left to their back end's own prompt unless
  // `bAnyKey`. A failure is logged under the caller's `site` as "<lpcsStep> failed!" with the
  // result and the tries left.
  uint32_t LoginForKey(const OrvaCallSite& site, uint32_t ulKeyAlg, const char* lpcsStep, bool bAnyKey = false) {
    if (ulKeyAlg != ALG_SM2 && !bAnyKey) return ORVA_OK;
    uint32_t ulRetryTimes = 0;
    uint32_t hr = Login("", &ulRetryTimes);
    if (hr != ORVA_OK) OrvaLogErrorAt(site, "%s failed! hr=0x%x, ulRetryTimes=0x%x", lpcsStep, hr, ulRetryTimes);
    return hr;
  }
  const DevicePtr& Device() const { return m_pDevice; }
  const std::string& Origin() const { return m_strOrigin; }

 private:
  DevicePtr m_pDevice;
  std::string m_strOrigin;
  Logout m_logout;
  std::optional<CDeviceLock> m_pLock;
  std::optional<COrvaOriginLoginScope> m_keyLogin;
};
