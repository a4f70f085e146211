/*
 * Fronts a device that has up to two back-end views, PKCS#11 and SKF. Calls go to the default
 * view, to the view picked by algorithm class (RSA to PKCS#11, SM2 to SKF), or only to the PKCS#11
 * view. Every entry passes an admission gate that counts the calls in flight, and _Release shuts
 * the gate, waits for those calls to drain and disconnects the views; if the wait times out, the
 * last call to leave does the disconnect. Sessions and streaming handlers are wrapped so they keep
 * the device alive and pass the same gate on every call. A per-thread recursive device lock
 * serializes callers, and a one-time key is kept under its own mutex and wiped on disconnect.
 */
#include "devices/core/Device.h"

#include <chrono>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

// Every operation passes the admission of its device first: a stale device answers
// 0x8100004E and never reaches a view.
#define ORVA_DEVICE_ENTER(pDevice)                      \
  CDevice::CUseGuard useGuard_(pDevice);                \
  if (!useGuard_) {                                     \
    ORVA_LOG_ERROR("The device has been released!");    \
    return ORVA_E_DEVICE_REMOVED;                       \
  }

// Forwards to the default view with the failure line of the routing table.
#define ORVA_FORWARD_DEFAULT(Op, ...)                                  \
  ORVA_LOG_BEGIN();                                                    \
  ORVA_DEVICE_ENTER(this);                                             \
  if (m_pDefaultObj == nullptr) {                                      \
    ORVA_LOG_ERROR("m_pDefaultObj is NULL!");                          \
    return ORVA_E_INVALID_CALL;                                        \
  }                                                                    \
  uint32_t ulRes = m_pDefaultObj->Op(__VA_ARGS__);                     \
  if (ulRes != ORVA_OK) {                                              \
    ORVA_LOG_ERROR("m_pDefaultObj->" #Op "() failed! ulRes=0x%x", ulRes); \
    return ulRes;                                                      \
  }                                                                    \
  ORVA_LOG_END();                                                      \
  return ORVA_OK

// A closed session's container handle is gone: refuse before the back end sees it.
#define ORVA_SESSION_ENTER()                                   \
  ORVA_DEVICE_ENTER(m_pDevice.get());                          \
  if (m_bClosed.load(std::memory_order_acquire)) {             \
    ORVA_LOG_ERROR("%s", kOrvaLogSessionClosed);               \
    return ORVA_E_INVALID_CALL;                                \
  }

// A session handed out by a device: it keeps the device alive and passes the device's
// admission on every call, so a stale device's session never reaches the back end.
class CDeviceSession final : public CSession {
 public:
  CDeviceSession(DevicePtr pDevice, SessionPtr pImpl)
      : m_pDevice(std::move(pDevice)), m_pImpl(std::move(pImpl)) {}

  // The reset runs while the guard is in scope. When admission succeeds, the in-use count stays
  // above zero during back-end teardown, so _Release waits for it. On a released device the guard
  // is empty and the reset runs without admission.
  ~CDeviceSession() override {
    // The back end releases its handles inside the admission when the device is live.
    CDevice::CUseGuard guard(m_pDevice.get());
    m_pImpl.reset();
  }

  uint32_t Login(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) override {
    // The device check comes before the closed flag, so a released device answers
    // ORVA_E_DEVICE_REMOVED even for a session that was already closed.
    ORVA_SESSION_ENTER();
    return m_pImpl->Login(ulPinType, lpcsPIN, pulLeftTimes);
  }
  uint32_t ExportPublicKey(uint32_t ulAlg, bool bSignKey, ORVA_PUBLIC_KEY_RECORD* pPubKey) override {
    ORVA_SESSION_ENTER();
    return m_pImpl->ExportPublicKey(ulAlg, bSignKey, pPubKey);
  }
  uint32_t ExportCert(uint32_t ulAlg, bool bSignCert,
                      std::unique_ptr<CX509Certificate>& pCert) override {
    ORVA_SESSION_ENTER();
    return m_pImpl->ExportCert(ulAlg, bSignCert, pCert);
  }
  uint32_t CreateMsgHandler(uint32_t ulMsgID, uint32_t ulFlags, CX509Certificate* pCert,
                            CryptoMsgPtr& pMsg) override;
  uint32_t SignDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen,
                      uint32_t ulDigestAlg, uint32_t ulSignType, uint32_t ulSignFlags,
                      std::unique_ptr<CSignedData>& pSignedData) override {
    ORVA_SESSION_ENTER();
    return m_pImpl->SignDigest(ulSignAlg, pbDigest, ulDigestLen, ulDigestAlg, ulSignType,
                               ulSignFlags, pSignedData);
  }
  uint32_t VerifyDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen,
                        uint32_t ulDigestAlg, const uint8_t* pbSignature, uint32_t ulSignatureLen,
                        uint32_t ulReserved, CX509Certificate* pCert) override {
    ORVA_SESSION_ENTER();
    return m_pImpl->VerifyDigest(ulSignAlg, pbDigest, ulDigestLen, ulDigestAlg, pbSignature,
                                 ulSignatureLen, ulReserved, pCert);
  }

  // CloseSession uses this pointer to refuse a session handed out by another device.
  const CDevice* Device() const { return m_pDevice.get(); }
  CSession* Impl() const { return m_pImpl.get(); }
  // This release store pairs with the acquire load in ORVA_SESSION_ENTER, so a call that starts
  // after CloseSession returns sees the flag.
  void MarkClosed() { m_bClosed.store(true, std::memory_order_release); }

 private:
  DevicePtr m_pDevice;
  SessionPtr m_pImpl;
  // Set only after the back end has closed the session successfully; the wrapper itself stays
  // owned by the caller.
  std::atomic<bool> m_bClosed{false};
};

// A streaming handler handed out by a device session, under the same admission.
class CDeviceCryptoMsg final : public CCryptoMsg {
 public:
  CDeviceCryptoMsg(DevicePtr pDevice, CryptoMsgPtr pImpl)
      : m_pDevice(std::move(pDevice)), m_pImpl(std::move(pImpl)) {}
  // Same ordering as the session wrapper: the back-end handler is dropped before _Leave runs in
  // the guard's destructor.
  ~CDeviceCryptoMsg() override {
    CDevice::CUseGuard guard(m_pDevice.get());
    m_pImpl.reset();
  }
  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override {
    // Only the device is checked here, not the session's closed flag, so a handler made before
    // CloseSession keeps working while the device is live.
    ORVA_DEVICE_ENTER(m_pDevice.get());
    return m_pImpl->Init(ulAlg, pbParam, ulParamLen, ullExtra, std::move(pOutStream));
  }
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override {
    ORVA_DEVICE_ENTER(m_pDevice.get());
    return m_pImpl->Update(pbData, ulLen, bLast);
  }
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut,
                 uint32_t* pulOutLen) override {
    ORVA_DEVICE_ENTER(m_pDevice.get());
    return m_pImpl->Final(pbFinal, ulFinalLen, pbOut, pulOutLen);
  }

 private:
  DevicePtr m_pDevice;
  CryptoMsgPtr m_pImpl;
};

uint32_t CDeviceSession::CreateMsgHandler(uint32_t ulMsgID, uint32_t ulFlags,
                                          CX509Certificate* pCert, CryptoMsgPtr& pMsg) {
  ORVA_SESSION_ENTER();
  CryptoMsgPtr pImplMsg;
  uint32_t ulRes = m_pImpl->CreateMsgHandler(ulMsgID, ulFlags, pCert, pImplMsg);
  // The result is wrapped only when the back end succeeded and produced a handler; otherwise pMsg
  // is left as it was.
  if (ulRes == ORVA_OK && pImplMsg)
    pMsg = std::make_unique<CDeviceCryptoMsg>(m_pDevice, std::move(pImplMsg));
  return ulRes;
}

// ---------------------------------------------------------------------------------------
// Admission.

CDevice::CUseGuard::CUseGuard(const CDevice* pDevice)
    : m_pDevice(const_cast<CDevice*>(pDevice)), m_bEntered(pDevice && pDevice->_Enter()) {}

CDevice::CUseGuard::~CUseGuard() {
  // A failed admission never incremented the count, so it must not decrement it.
  if (m_bEntered) m_pDevice->_Leave();
}

// Once the device is released this refuses every new call, so after _Release the in-use count can
// only fall.
bool CDevice::_Enter() const {
  std::lock_guard<std::mutex> g(m_gateLock);
  if (m_bReleased) return false;
  ++m_ulInUse;
  return true;
}

void CDevice::_Leave() const {
  bool bDisconnect = false;
  {
    std::lock_guard<std::mutex> g(m_gateLock);
    // For example, if _Release timed out with two calls in flight, the first _Leave goes from 2 to
    // 1 and does nothing. The second goes to 0, takes the pending flag and clears it, so the
    // disconnect happens once.
    if (--m_ulInUse == 0) {
      bDisconnect = m_bDisconnectPending;
      m_bDisconnectPending = false;
      // This wakes a _Release that is waiting in wait_for for the count to reach zero.
      m_gateCv.notify_all();
    }
  }
  // The last call of a device released meanwhile disconnects it.
  if (bDisconnect) const_cast<CDevice*>(this)->_DisconnectViews();
}

void CDevice::_Release(uint32_t ulWaitMs) {
  ORVA_LOG_BEGIN();
  {
    std::unique_lock<std::mutex> g(m_gateLock);
    // A second call returns at once, even while the first is still waiting, because wait_for gives
    // up the mutex while it waits.
    if (m_bReleased) return;
    // This is set before waiting so that no new call can enter and keep the count from reaching
    // zero.
    m_bReleased = true;
    // With ulWaitMs of 0, the predicate is checked once and the wait returns immediately.
    if (!m_gateCv.wait_for(g, std::chrono::milliseconds(ulWaitMs),
                           [&] { return m_ulInUse == 0; })) {
      ORVA_LOG_ERROR("The device is still in use! ulInUse=0x%x", m_ulInUse);
      // On timeout the disconnect is handed to the last _Leave, and this call returns without
      // ORVA_LOG_END.
      m_bDisconnectPending = true;
      return;
    }
  }
  _DisconnectViews();
  ORVA_LOG_END();
}

void CDevice::_DisconnectViews() {
  // This is reached either directly from _Release or from the last _Leave after a timed-out
  // release. It clears the login and wipes any one-time key before the views are disconnected.
  m_bLogined = false;
  {
    std::lock_guard<std::mutex> g(m_keyLock);
    OrvaSecureZero(m_oneTimeKey);
  }
  if (m_pP11DevObj) m_pP11DevObj->Disconnect();
  if (m_pSkfDevObj) m_pSkfDevObj->Disconnect();
}

bool CDevice::IsStale() const {
  std::lock_guard<std::mutex> g(m_gateLock);
  return m_bReleased;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<CDevice> CDevice::Create(DeviceFakePtr pP11DevObj, DeviceFakePtr pSkfDevObj,
                                         uint32_t ulDefaultType) {
  // Building the device through make_shared gives it a shared owner, which weak_from_this in
  // OpenSession needs before it can hand out sessions.
  return std::make_shared<CDevice>(PassKey{}, std::move(pP11DevObj), std::move(pSkfDevObj),
                                   ulDefaultType);
}

CDevice::CDevice(PassKey, DeviceFakePtr pP11DevObj, DeviceFakePtr pSkfDevObj,
                 uint32_t ulDefaultType)
    : m_pP11DevObj(std::move(pP11DevObj)),
      m_pSkfDevObj(std::move(pSkfDevObj)),
      m_ulDefaultType(ulDefaultType) {
  // A default type other than these two, or a missing view of the chosen type, leaves no usable
  // default view; forwarded calls then answer ORVA_E_INVALID_CALL.
  if (ulDefaultType == SDK_PKCS11) m_pDefaultObj = m_pP11DevObj.get();
  else if (ulDefaultType == SDK_SKF) m_pDefaultObj = m_pSkfDevObj.get();
}

// The PKCS#11 view goes first, then the SKF view (when the last holder lets go).
CDevice::~CDevice() {
  OrvaSecureZero(m_oneTimeKey);
  // m_pDefaultObj is a raw alias of one of the views, so it is cleared before either view is
  // destroyed.
  m_pDefaultObj = nullptr;
  m_pP11DevObj.reset();
  m_pSkfDevObj.reset();
}

// This fills an empty slot only. A second view of a type already present, or a view of another
// type, returns false and the view is dropped on return. For example, a device created with only
// an SKF view and default type SDK_PKCS11 has no default view until a PKCS#11 view is attached
// here.
bool CDevice::_AttachPartnerView(DeviceFakePtr pView) {
  if (!pView) return false;
  uint32_t ulType = pView->GetDevType();
  if (ulType == SDK_PKCS11 && !m_pP11DevObj) {
    m_pP11DevObj = std::move(pView);
    if (m_ulDefaultType == SDK_PKCS11) m_pDefaultObj = m_pP11DevObj.get();
    return true;
  }
  if (ulType == SDK_SKF && !m_pSkfDevObj) {
    m_pSkfDevObj = std::move(pView);
    if (m_ulDefaultType == SDK_SKF) m_pDefaultObj = m_pSkfDevObj.get();
    return true;
  }
  return false;
}

uint32_t CDevice::GetDefaultDevType() const {
  // Returns 0 when there is no default view.
  return m_pDefaultObj ? m_pDefaultObj->GetDevType() : 0;
}

// ---------------------------------------------------------------------------------------
// Default view.

uint32_t CDevice::GetDevStatus(uint32_t* pulStatus) { ORVA_FORWARD_DEFAULT(GetDevStatus, pulStatus); }

// Each forwarded call passes admission, returns ORVA_E_INVALID_CALL without a default view, and
// otherwise returns the view's code unchanged.
uint32_t CDevice::IsDefaultPIN(bool* pbDefault) { ORVA_FORWARD_DEFAULT(IsDefaultPIN, pbDefault); }

uint32_t CDevice::Initiliaze(const char* lpcsAppName, const char* lpcsDevAuthKey,
                             const char* lpcsAdminPIN, const char* lpcsUserPIN,
                             uint32_t ulRetryTimes, const char* lpcsLabel) {
  ORVA_FORWARD_DEFAULT(Initiliaze, lpcsAppName, lpcsDevAuthKey, lpcsAdminPIN, lpcsUserPIN,
                       ulRetryTimes, lpcsLabel);
}

uint32_t CDevice::GetSN(char* lpsSN, uint32_t* pulLen) { ORVA_FORWARD_DEFAULT(GetSN, lpsSN, pulLen); }

uint32_t CDevice::GetLabel(char* lpsLabel, uint32_t* pulLen) {
  ORVA_FORWARD_DEFAULT(GetLabel, lpsLabel, pulLen);
}

uint32_t CDevice::SetLabel(const char* lpcsLabel) { ORVA_FORWARD_DEFAULT(SetLabel, lpcsLabel); }

uint32_t CDevice::GetManufacturer(char* lpsManufacturer, uint32_t* pulLen) {
  ORVA_FORWARD_DEFAULT(GetManufacturer, lpsManufacturer, pulLen);
}

uint32_t CDevice::ChangePIN(uint32_t ulPinType, const char* lpcsOldPIN, const char* lpcsNewPIN,
                            uint32_t* pulLeftTimes) {
  ORVA_FORWARD_DEFAULT(ChangePIN, ulPinType, lpcsOldPIN, lpcsNewPIN, pulLeftTimes);
}

uint32_t CDevice::UnLockPIN(const char* lpcsAdminPIN, const char* lpcsNewPIN,
                            uint32_t* pulLeftTimes) {
  ORVA_FORWARD_DEFAULT(UnLockPIN, lpcsAdminPIN, lpcsNewPIN, pulLeftTimes);
}

uint32_t CDevice::GenRandom(uint8_t* pbData, uint32_t ulLen) {
  ORVA_FORWARD_DEFAULT(GenRandom, pbData, ulLen);
}

uint32_t CDevice::GetCertCount(uint32_t* pulCount, bool bRefresh) {
  ORVA_FORWARD_DEFAULT(GetCertCount, pulCount, bRefresh);
}

uint32_t CDevice::GetCertObj(uint32_t ulIndex, CertObjPtr& pCert) {
  ORVA_FORWARD_DEFAULT(GetCertObj, ulIndex, pCert);
}

uint32_t CDevice::VerifyPIN(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) {
  ORVA_LOG_BEGIN();
  // The flag is cleared before admission, so a refused or failed verification leaves the device
  // marked as not logged in.
  m_bLogined = false;
  ORVA_DEVICE_ENTER(this);
  // The SKF view takes precedence whenever it exists, whatever the default type.
  CDeviceFake* pView = m_pSkfDevObj ? m_pSkfDevObj.get() : m_pDefaultObj;
  const char* lpcsMember = m_pSkfDevObj ? "m_pSkfDevObj" : "m_pDefaultObj";
  if (pView == nullptr) {
    ORVA_LOG_ERROR("m_pDefaultObj is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = pView->VerifyPIN(ulPinType, lpcsPIN, pulLeftTimes);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("%s->VerifyPIN() failed! ulRes=0x%x", lpcsMember, ulRes);
    return ulRes;
  }
  // On success the view's count is overwritten with 0.
  if (pulLeftTimes) *pulLeftTimes = 0;
  m_bLogined = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Routed by algorithm class.

// The view for a key of the class, after the class check. `lpcsArgName` names the argument
// in the messages ("ulAlg" for sessions, "ulType" for requests and imports);
// `bLogWrongType` is false for ImportDualCert, which answers a wrong class silently.
#define ORVA_ROUTE_BY_ALG(ulAlg, lpcsArgName, bLogWrongType)                        \
  CDeviceFake* pImplDevice = nullptr;                                               \
  if ((ulAlg) == ALG_RSA) {                                                         \
    pImplDevice = m_pP11DevObj.get();                                               \
  } else if ((ulAlg) == ALG_SM2) {                                                  \
    pImplDevice = m_pSkfDevObj.get();                                               \
  } else {                                                                          \
    if (bLogWrongType) ORVA_LOG_ERROR("%s is wrong! ulType=0x%x", lpcsArgName, ulAlg); \
    return ORVA_E_INVALID_PARAM;                                                    \
  }                                                                                 \
  if (pImplDevice == nullptr) {                                                     \
    ORVA_LOG_ERROR("The interface is not found! %s=0x%x", lpcsArgName, ulAlg);      \
    return ORVA_E_INVALID_CALL;                                                     \
  }

uint32_t CDevice::OpenSession(uint32_t ulAlg, uint32_t ulKeyUsage, SessionPtr& pSession) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  // The routing macro returns ORVA_E_INVALID_PARAM for a class other than RSA or SM2, and
  // ORVA_E_INVALID_CALL when the matching view is missing.
  ORVA_ROUTE_BY_ALG(ulAlg, "ulAlg", true);
  SessionPtr pImplSession;
  uint32_t ulRes = pImplDevice->OpenSession(ulAlg, ulKeyUsage, pImplSession);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pImplDevice->OpenSession() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  if (pImplSession) {
    // This lock fails for a device not owned by a shared_ptr.
    DevicePtr pSelf = weak_from_this().lock();
    if (!pSelf) {
      // Only shared devices hand out sessions: the session must be able to keep it alive.
      ORVA_LOG_ERROR("The device is not shared!");
      // The back-end session is closed here so it is not left open when the wrapper cannot be
      // built.
      pImplDevice->CloseSession(pImplSession.get());
      return ORVA_E_INVALID_CALL;
    }
    pSession = std::make_unique<CDeviceSession>(std::move(pSelf), std::move(pImplSession));
  } else {
    // A successful open that yields no back-end session clears any session the caller passed in.
    pSession.reset();
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::CloseSession(uint32_t ulAlg, CSession* pSession) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  ORVA_ROUTE_BY_ALG(ulAlg, "ulAlg", true);
  CDeviceSession* pOwn = nullptr;
  CSession* pImplSession = nullptr;
  // A null pSession is passed to the back end as null rather than refused.
  if (pSession != nullptr) {
    pOwn = dynamic_cast<CDeviceSession*>(pSession);
    // dynamic_cast rejects sessions not made by a device, and the Device() check rejects sessions
    // made by another device.
    if (pOwn == nullptr || pOwn->Device() != this) {
      ORVA_LOG_ERROR("pSession is not a session of this device!");
      return ORVA_E_INVALID_PARAM;
    }
    pImplSession = pOwn->Impl();
  }
  uint32_t ulRes = pImplDevice->CloseSession(pImplSession);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pImplDevice->CloseSession() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // If the back end fails, the session is not marked and stays usable; once marked, its calls
  // answer ORVA_E_INVALID_CALL.
  if (pOwn) pOwn->MarkClosed();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::GenCertRequest(bool bGenKeyPair, uint32_t ulAlg, uint32_t ulBits,
                                 const char* lpcsSubName, uint8_t* pbRequest, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  // Messages from this method and the imports below name the argument "ulType"; OpenSession and
  // CloseSession name it "ulAlg".
  ORVA_ROUTE_BY_ALG(ulAlg, "ulType", true);
  uint32_t ulRes =
      pImplDevice->GenCertRequest(bGenKeyPair, ulAlg, ulBits, lpcsSubName, pbRequest, pulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pImplDevice->GenCertRequest() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::ImportKeyPair(uint32_t ulAlg, const uint8_t* pbData, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  ORVA_ROUTE_BY_ALG(ulAlg, "ulType", true);
  uint32_t ulRes = pImplDevice->ImportKeyPair(ulAlg, pbData, ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportKeyPair() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::ImportCert(uint32_t ulAlg, bool bSignCert, const uint8_t* pbCert,
                             uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  ORVA_ROUTE_BY_ALG(ulAlg, "ulType", true);
  uint32_t ulRes = pImplDevice->ImportCert(ulAlg, bSignCert, pbCert, ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportCert() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::ImportDualCertAndKeyPair(uint32_t ulAlg, const uint8_t* pbSignCert,
                                           uint32_t ulSignCertLen, const uint8_t* pbEncCert,
                                           uint32_t ulEncCertLen, const uint8_t* pbKeyPair,
                                           uint32_t ulKeyPairLen, const char* lpcsPassword) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  ORVA_ROUTE_BY_ALG(ulAlg, "ulType", true);
  uint32_t ulRes = pImplDevice->ImportDualCertAndKeyPair(ulAlg, pbSignCert, ulSignCertLen,
                                                         pbEncCert, ulEncCertLen, pbKeyPair,
                                                         ulKeyPairLen, lpcsPassword);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCertAndKeyPair() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::ImportDualCert(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                 const uint8_t* pbEncCert, uint32_t ulEncCertLen) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  ORVA_ROUTE_BY_ALG(ulAlg, "ulType", false);
  uint32_t ulRes =
      pImplDevice->ImportDualCert(ulAlg, pbSignCert, ulSignCertLen, pbEncCert, ulEncCertLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCert() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// PKCS#11 view only.

uint32_t CDevice::ImportPfx12(const uint8_t* pbPfx, uint32_t ulLen, const char* lpcsPassword) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  // PKCS#12 import has no SKF route: without a PKCS#11 view this is ORVA_E_INVALID_CALL whatever
  // the default type.
  if (!m_pP11DevObj) {
    ORVA_LOG_ERROR("m_pP11DevObj is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = m_pP11DevObj->ImportPfx12(pbPfx, ulLen, lpcsPassword);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pP11DevObj->ImportPfx12() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::DecryptLra(const uint8_t* pbPackage, uint32_t ulPackageLen, uint8_t* pbOut,
                             uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  if (!m_pP11DevObj) {
    ORVA_LOG_ERROR("m_pP11DevObj is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = m_pP11DevObj->DecryptLra(pbPackage, ulPackageLen, pbOut, pulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pP11DevObj->DecryptLra() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CDevice::DeleteContainer(uint32_t ulSDKType, const char* lpcsConName, bool bDeleteEmpty) {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  // Any SDK type other than the two named ones falls back to the default view.
  CDeviceFake* pImplDevice = ulSDKType == SDK_PKCS11 ? m_pP11DevObj.get()
                             : ulSDKType == SDK_SKF  ? m_pSkfDevObj.get()
                                                     : m_pDefaultObj;
  if (pImplDevice == nullptr) {
    ORVA_LOG_ERROR("The SDK interface object is NOT found! ulSDKType=0x%x", ulSDKType);
    // A missing view answers ORVA_E_INVALID_PARAM here, where the other routed calls answer
    // ORVA_E_INVALID_CALL.
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = pImplDevice->DeleteContainer(lpcsConName, bDeleteEmpty);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pImplDevice->DeleteContainer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// The device's own state.

uint32_t CDevice::IsLoginned(bool* pbLogined) {
  // There is no admission check, so this answers even on a released device; a null pointer is
  // ignored.
  if (pbLogined) *pbLogined = m_bLogined.load();
  return ORVA_OK;
}

uint32_t CDevice::ResetLogin() {
  // The flag is cleared on every call, but the PKCS#11 logout runs only if admission succeeds. The
  // method returns ORVA_OK either way.
  m_bLogined = false;
  // A PKCS#11 token stays logged in on its own: the login ends with the device's.
  if (m_pP11DevObj) {
    CUseGuard guard(this);
    if (guard) m_pP11DevObj->Logout();
  }
  return ORVA_OK;
}

uint32_t CDevice::Disconnect() {
  ORVA_LOG_BEGIN();
  ORVA_DEVICE_ENTER(this);
  // Unlike _DisconnectViews, this leaves the login flag and the one-time key as they are.
  if (m_pP11DevObj) m_pP11DevObj->Disconnect();
  if (m_pSkfDevObj) m_pSkfDevObj->Disconnect();
  ORVA_LOG_END();
  return ORVA_OK;
}

void CDevice::SetOneTimeKey(const std::vector<uint8_t>& key) {
  std::lock_guard<std::mutex> g(m_keyLock);
  // The old key is wiped before the new bytes replace it.
  OrvaSecureZero(m_oneTimeKey);
  m_oneTimeKey = key;
}

bool CDevice::TakeOneTimeKey(std::vector<uint8_t>& key) {
  std::lock_guard<std::mutex> g(m_keyLock);
  // When no key is set, the method returns false and the caller's vector is left untouched.
  if (m_oneTimeKey.empty()) return false;
  // The caller's old contents are wiped before the move replaces them.
  OrvaSecureZero(key);
  key = std::move(m_oneTimeKey);
  // A moved-from vector is valid but unspecified, so clear() makes the next call reliably see no
  // key.
  m_oneTimeKey.clear();
  return true;
}

uint32_t CDevice::LockDevice(uint32_t ulWaitMs) {
  // A released device refuses the lock before any waiting.
  if (IsStale()) {
    ORVA_LOG_ERROR("The device has been released!");
    return ORVA_E_DEVICE_REMOVED;
  }
  std::unique_lock<std::mutex> g(m_deviceLock);
  auto self = std::this_thread::get_id();
  // The lock is recursive for its owner thread. For example, thread A locks twice (depth 2) while
  // thread B waits; after A unlocks twice the depth is 0 and notify_one wakes B.
  if (m_ulDeviceLockDepth > 0 && m_deviceLockOwner == self) {
    ++m_ulDeviceLockDepth;
    return ORVA_OK;
  }
  if (!m_deviceLockCv.wait_for(g, std::chrono::milliseconds(ulWaitMs),
                               [&] { return m_ulDeviceLockDepth == 0; })) {
    ORVA_LOG_ERROR("%s ulWaitMs=0x%x", kOrvaLogDeviceBusy, ulWaitMs);
    // Timing out leaves the depth and owner unchanged.
    return ORVA_E_TIMEOUT;
  }
  m_deviceLockOwner = self;
  m_ulDeviceLockDepth = 1;
  return ORVA_OK;
}

void CDevice::UnlockDevice() {
  std::lock_guard<std::mutex> g(m_deviceLock);
  // A call from a thread that does not hold the lock is logged and ignored, so it cannot release
  // another thread's hold.
  if (m_ulDeviceLockDepth == 0 || m_deviceLockOwner != std::this_thread::get_id()) {
    ORVA_LOG_ERROR("The device lock is not held by this thread!");
    return;
  }
  if (--m_ulDeviceLockDepth == 0) {
    m_deviceLockOwner = std::thread::id();
    m_deviceLockCv.notify_one();
  }
}

CDeviceLock::CDeviceLock(DevicePtr pDevice, uint32_t ulWaitMs) : m_pDevice(std::move(pDevice)) {
  // A null device gives ORVA_E_INVALID_CALL and takes no lock.
  m_ulRes = m_pDevice ? m_pDevice->LockDevice(ulWaitMs) : ORVA_E_INVALID_CALL;
}

CDeviceLock::~CDeviceLock() {
  // The unlock runs only if the lock was actually taken, so a timed-out or refused lock is never
  // released by mistake.
  if (m_ulRes == ORVA_OK) m_pDevice->UnlockDevice();
}
