/*
 * Wraps one token reached through an SKF-style library behind the generic device interface
 * inherited from CDeviceFake. Connect opens the device, caches its information and opens the first
 * listed application. Most later calls need both m_hDev and m_hApplication and return an error
 * code when either is null; GetDevStatus and OpenSession open the application themselves.
 * Containers are opened per call through CGMContainer wrappers and closed before returning, except
 * the one handed to a session. m_csUsingContainer links key generation or key lookup to the later
 * key-pair and certificate imports, and the certificate list stays cached until a refresh or an
 * initialisation clears it.
 */
#include "devices/skf/GMDevice.h"

#include <algorithm>
#include <cstring>

#include "certificates/X509Certificate.h"
#include "devices/skf/GMSession.h"
#include "devices/skf/GMSessionUtil.h"
#include "devices/skf/HaiTaiKeyApi.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

using orva::skf::CGMContainer;
using orva::skf::CGMKeyHandle;
using orva::skf::CSkfText;

namespace {

// Reads up to max + 1 characters, so callers can tell an over-long text from one that just fits.
// With max 16, a 20-character key gives 17 and is rejected. A null pointer gives 0, so it fails
// the same "at least 1" tests as an empty text.
size_t Strnlen(const char* s, size_t max) { return s ? strnlen(s, max + 1) : 0; }

// The largest list a library may claim for the application names.
constexpr ULONG kMaxNameListBytes = 65536;

}  // namespace

CGMDevice::CGMDevice(std::shared_ptr<CDeviceProxy> pProxy, const std::string& csName)
    : CDeviceFake(std::move(pProxy), csName, 0) {
  // m_pGMProxy is null when the proxy is not a CGMDeviceProxy; every method that calls the library
  // checks it and returns an error code instead.
  m_pGMProxy = dynamic_cast<CGMDeviceProxy*>(m_pProxy.get());
}

// Destruction releases the application and device handles through Disconnect.
CGMDevice::~CGMDevice() { Disconnect(); }

// ---------------------------------------------------------------------------------------
// Connection and device information.

bool CGMDevice::_GetApplitionName(std::string& csAppName) {
  // Two-pass enumeration: the first call, with a null buffer, only asks for the list size, and a
  // size of 2 or less counts as no application. The size is capped at kMaxNameListBytes before
  // allocating. The second call may shrink ulSize to the bytes actually written, and ParseNameList
  // receives that separately from the buffer size. Only the first name is used, cut to 63
  // characters.
  csAppName.clear();
  ULONG ulSize = 0;
  uint32_t rv = GM_CALL(SKF_EnumApplication, m_hDev, static_cast<LPSTR>(nullptr), &ulSize);
  if (rv != ORVA_OK || ulSize <= 2) {
    return false;
  }
  ulSize = std::min(ulSize, kMaxNameListBytes);
  std::vector<char> list(ulSize, '\0');
  rv = GM_CALL(SKF_EnumApplication, m_hDev, list.data(), &ulSize);
  if (rv != ORVA_OK) {
    return false;
  }
  std::vector<std::string> names = CGMDeviceProxy::ParseNameList(list.data(), list.size(), ulSize);
  if (names.empty()) return false;
  csAppName = names.front().substr(0, 63);
  return true;
}

// Connects by name and refreshes the cached device information. A missing or unopenable
// application still returns ORVA_OK and leaves m_hApplication null, to be opened later by
// GetDevStatus or OpenSession.
uint32_t CGMDevice::Connect() {
  ORVA_LOG_BEGIN();
  if (m_csName.empty()) {
    ORVA_LOG_ERROR("m_csName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Earlier device and application handles are released first, so a repeated Connect does not keep
  // stale handles.
  Disconnect();
  CSkfText name(m_csName);
  DEVHANDLE hDev = nullptr;
  uint32_t rv = GM_CALL(SKF_ConnectDev, name.get(), &hDev);
  if (rv != ORVA_OK) {
    return rv;
  }
  m_hDev = hDev;
  // Zeroing first means fields the library leaves unset read as empty text in GetSN, GetLabel and
  // GetManufacturer.
  std::memset(&m_devInfo, 0, sizeof m_devInfo);
  rv = GM_CALL(SKF_GetDevInfo, m_hDev, &m_devInfo);
  if (rv != ORVA_OK) {
    // Without the device information the connection is not kept: the device handle opened just
    // above is closed again.
    Disconnect();
    return rv;
  }
  // When the proxy offers the extra vendor API, the serial number it reads replaces the one from
  // SKF_GetDevInfo, zero-padded and cut to the field size. A failed or empty read keeps the
  // original.
  if (CHaiTaiKeyApi* pHaiTai = m_pGMProxy->GetHaiTaiApi()) {
    uint8_t dsn[64] = {};
    uint32_t ulLen = sizeof dsn;
    if (pHaiTai->ReadDSN(m_csName.c_str(), dsn, &ulLen) == ORVA_OK && ulLen > 0) {
      std::memset(m_devInfo.SerialNumber, 0, sizeof m_devInfo.SerialNumber);
      std::memcpy(m_devInfo.SerialNumber, dsn, std::min<size_t>(ulLen, sizeof m_devInfo.SerialNumber));
    }
  }
  // After the Disconnect above this handle is null here, so every successful connect that finds an
  // application opens it. A failure to open it is ignored.
  if (m_hApplication == nullptr) {
    std::string app;
    if (_GetApplitionName(app)) {
      ORVA_LOG_INFO("Selected application: %s", app.c_str());
      CSkfText appName(app);
      HAPPLICATION hApp = nullptr;
      rv = GM_CALL(SKF_OpenApplication, m_hDev, appName.get(), &hApp);
      if (rv == ORVA_OK) m_hApplication = hApp;
    } else {
      ORVA_LOG_INFO("No application!");
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Closes the application before the device that owns it. Handles are cleared even when m_pGMProxy
// is null, and the method returns ORVA_OK whatever the library reports.
uint32_t CGMDevice::Disconnect() {
  if (m_pGMProxy) {
    if (m_hApplication) GM_CALL(SKF_CloseApplication, m_hApplication);
    if (m_hDev) GM_CALL(SKF_DisConnectDev, m_hDev);
  }
  m_hApplication = nullptr;
  m_hDev = nullptr;
  return ORVA_OK;
}

// Classifies the token step by step. It is blank when no application is listed, app-failed when
// the application cannot be opened, and initialised once it is open. It becomes user when any
// listed SM2 certificate has sign or exchange usage. The application opened here stays open for
// later calls.
uint32_t CGMDevice::GetDevStatus(uint32_t* pulStatus) {
  ORVA_LOG_BEGIN();
  if (pulStatus == nullptr) {
    ORVA_LOG_ERROR("pulStatus is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hApplication == nullptr) {
    std::string app;
    if (!_GetApplitionName(app)) {
      *pulStatus = DEV_STATUS_BLANK;
      ORVA_LOG_INFO("_GetApplitionName() failed! This is a NULL Key!");
      return ORVA_OK;
    }
    ORVA_LOG_INFO("Selected application name:%s", app.c_str());
    CSkfText appName(app);
    HAPPLICATION hApp = nullptr;
    uint32_t rv = GM_CALL(SKF_OpenApplication, m_hDev, appName.get(), &hApp);
    if (rv != ORVA_OK) {
      *pulStatus = DEV_STATUS_APP_FAILED;
      ORVA_LOG_ERROR("SKF_OpenApplication() failed! This is a NULL Key!");
      return rv;
    }
    m_hApplication = hApp;
  }
  *pulStatus = DEV_STATUS_INITIALIZED;
  uint32_t ulCount = 0;
  // bRefresh false reuses the cached certificate list when it is non-empty, so a status check does
  // not re-read every container.
  uint32_t ulRes = GetCertCount(&ulCount, false);
  if (ulRes != ORVA_OK) return ulRes;
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    ulRes = GetCertObj(i, pCert);
    // Certificates that cannot be read, or that lack the needed key type or usage, are skipped
    // rather than failing the status query.
    if (ulRes != ORVA_OK || !pCert) continue;
    uint32_t ulType = 0, ulUsage = 0;
    ulRes = pCert->get_KeyType(&ulType);
    if (ulRes != ORVA_OK || ulType != ALG_SM2) continue;
    ulRes = pCert->get_KeyUsage(&ulUsage);
    if (ulRes != ORVA_OK) continue;
    if (ulUsage == KEY_USAGE_SIGN || ulUsage == KEY_USAGE_EXCH) {
      ORVA_LOG_INFO(ulUsage == KEY_USAGE_SIGN ? "Sign certificate is found!" : "Exch certificate is found!");
      ORVA_LOG_INFO("This is a key in user status!");
      *pulStatus = DEV_STATUS_USER;
      break;
    }
  }
  ORVA_LOG_END();
  // The returned code is the last one assigned in the loop. When the list is empty it is ORVA_OK
  // from GetCertCount.
  return ulRes;
}

// Reads the user PIN information and reports only whether the library flags it as still default;
// the maximum and remaining retry counts are discarded. A missing application gives
// ORVA_E_NOT_INITIALIZED here rather than ORVA_E_INVALID_CALL.
uint32_t CGMDevice::IsDefaultPIN(bool* pbDefault) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hApplication == nullptr) {
    ORVA_LOG_ERROR("m_hApplication is NULL!");
    return ORVA_E_NOT_INITIALIZED;
  }
  if (pbDefault == nullptr) {
    ORVA_LOG_ERROR("pbDefault is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ULONG ulMax = 0, ulRemain = 0;
  BOOL bDefault = FALSE;
  uint32_t rv = GM_CALL(SKF_GetPINInfo, m_hApplication, static_cast<ULONG>(USER_TYPE), &ulMax, &ulRemain, &bDefault);
  if (rv != ORVA_OK) {
    return rv;
  }
  *pbDefault = bDefault != FALSE;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::GetSN(char* lpsSN, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The buffer must hold the whole serial field plus a terminator, even when the serial text is
  // shorter. If the field were 32 bytes, that would be 33.
  constexpr uint32_t kNeeded = sizeof m_devInfo.SerialNumber + 1;
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpsSN, pulLen, kNeeded,
                                              {"Return request length:0x%x", "Buffer is to small! Requested length:0x%x"});
  // When OrvaCheckOut does not allow the write, its code is returned unchanged.
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::memcpy(lpsSN, m_devInfo.SerialNumber, sizeof m_devInfo.SerialNumber);
  lpsSN[sizeof m_devInfo.SerialNumber] = '\0';
  *pulLen = static_cast<uint32_t>(strnlen(lpsSN, sizeof m_devInfo.SerialNumber));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::GetLabel(char* lpsLabel, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  constexpr uint32_t kNeeded = sizeof m_devInfo.Label + 1;
  // A null buffer is a length query: the required size is returned with ORVA_OK.
  if (lpsLabel == nullptr) {
    *pulLen = kNeeded;
    ORVA_LOG_INFO("Return request length:0x%x", kNeeded);
    return ORVA_OK;
  }
  // The required size is the full field plus one, but the logged figure is the text length plus
  // one, so the two can differ.
  if (*pulLen < kNeeded) {
    ORVA_LOG_ERROR("Buffer is to small! Requested length:0x%x",
                   static_cast<uint32_t>(strnlen(m_devInfo.Label, sizeof m_devInfo.Label) + 1));
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(lpsLabel, m_devInfo.Label, sizeof m_devInfo.Label);
  lpsLabel[sizeof m_devInfo.Label] = '\0';
  *pulLen = sizeof m_devInfo.Label;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::SetLabel(const char* lpcsLabel) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (lpcsLabel == nullptr) {
    ORVA_LOG_ERROR("lpcsLabel is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  CSkfText label(lpcsLabel);
  uint32_t rv = GM_CALL(SKF_SetLabel, m_hDev, label.get());
  if (rv != ORVA_OK) {
    return rv;
  }
  // The device information read at connection follows the new label.
  std::memset(m_devInfo.Label, 0, sizeof m_devInfo.Label);
  // Strnlen may return the field size plus one for a long label, and std::min cuts that to the
  // field. GetLabel appends its own terminator, so a label that fills the whole field is still
  // returned as text.
  std::memcpy(m_devInfo.Label, lpcsLabel, std::min(Strnlen(lpcsLabel, sizeof m_devInfo.Label), sizeof m_devInfo.Label));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::GetManufacturer(char* lpsManufacturer, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The required size follows the stored text. For a 10-character manufacturer, ulNeeded is 11 and
  // *pulLen ends as 11, terminator included.
  size_t n = strnlen(m_devInfo.Manufacturer, sizeof m_devInfo.Manufacturer);
  uint32_t ulNeeded = static_cast<uint32_t>(n + 1);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpsManufacturer, pulLen, ulNeeded,
                                              {nullptr, "Buffer is to small! Requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::memcpy(lpsManufacturer, m_devInfo.Manufacturer, n);
  lpsManufacturer[n] = '\0';
  ORVA_LOG_INFO("Manufacturer:%s", lpsManufacturer);
  *pulLen = ulNeeded;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Fills exactly ulLen bytes from the device's generator; a zero length is rejected before the
// library is called.
uint32_t CGMDevice::GenRandom(uint8_t* pbData, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  if (pbData == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("lpData or dwLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t rv = GM_CALL(SKF_GenRandom, m_hDev, pbData, static_cast<ULONG>(ulLen));
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// PINs.

#define GM_NEED_APPLICATION()                                  \
  do {                                                         \
    if (m_pGMProxy == nullptr || m_hApplication == nullptr) {  \
      ORVA_LOG_ERROR("m_hApplication or m_pGMProxy is NULL!"); \
      return ORVA_E_INVALID_CALL;                              \
    }                                                          \
  } while (0)

uint32_t CGMDevice::VerifyPIN(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) {
  ORVA_LOG_BEGIN();
  // An empty PIN is refused here, before the application check.
  if (lpcsPIN == nullptr || *lpcsPIN == '\0' || pulLeftTimes == nullptr) {
    ORVA_LOG_ERROR("lpszPIN or plLeftTimes is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  GM_NEED_APPLICATION();
  CSkfText pin(lpcsPIN);
  ULONG ulRetry = 0;
  // ulPinType is passed straight to the library as its PIN type.
  uint32_t rv = GM_CALL(SKF_VerifyPIN, m_hApplication, static_cast<ULONG>(ulPinType), pin.get(), &ulRetry);
  *pulLeftTimes = ulRetry;
  // The retry count is copied out before the result is checked, so a wrong PIN still reports how
  // many attempts remain.
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::ChangePIN(uint32_t ulPinType, const char* lpcsOldPIN, const char* lpcsNewPIN,
                              uint32_t* pulLeftTimes) {
  ORVA_LOG_BEGIN();
  if (lpcsOldPIN == nullptr || *lpcsOldPIN == '\0') {
    ORVA_LOG_ERROR("lpszOldPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsNewPIN == nullptr || *lpcsNewPIN == '\0') {
    ORVA_LOG_ERROR("lpszNewPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulLeftTimes == nullptr) {
    ORVA_LOG_ERROR("plLeftTimes is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  GM_NEED_APPLICATION();
  CSkfText oldPin(lpcsOldPIN), newPin(lpcsNewPIN);
  ULONG ulRetry = 0;
  uint32_t rv = GM_CALL(SKF_ChangePIN, m_hApplication, static_cast<ULONG>(ulPinType), oldPin.get(), newPin.get(),
                     &ulRetry);
  *pulLeftTimes = ulRetry;
  // As in VerifyPIN, the remaining attempts reach the caller even when the change fails.
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Sets a new PIN through SKF_UnblockPIN, authorised by the admin PIN. The retry count is copied
// out even on failure.
uint32_t CGMDevice::UnLockPIN(const char* lpcsAdminPIN, const char* lpcsNewPIN, uint32_t* pulLeftTimes) {
  ORVA_LOG_BEGIN();
  if (lpcsAdminPIN == nullptr || *lpcsAdminPIN == '\0') {
    ORVA_LOG_ERROR("lpszAdminPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsNewPIN == nullptr || *lpcsNewPIN == '\0') {
    ORVA_LOG_ERROR("lpszNewPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulLeftTimes == nullptr) {
    ORVA_LOG_ERROR("plLeftTimes is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  GM_NEED_APPLICATION();
  CSkfText adminPin(lpcsAdminPIN), newPin(lpcsNewPIN);
  ULONG ulRetry = 0;
  uint32_t rv = GM_CALL(SKF_UnblockPIN, m_hApplication, adminPin.get(), newPin.get(), &ulRetry);
  *pulLeftTimes = ulRetry;
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Device authentication and initialisation.

uint32_t CGMDevice::_DevAuth(const char* lpcsAuthKey, size_t ulKeyLen) {
  // Authenticates the host to the device. Random bytes from the device are encrypted with the
  // given key, using the algorithm the device reported in DevAuthAlgId, and the result goes back
  // through SKF_DevAuth. Keys of 1 to 32 bytes pass the length check, but only the first 16 bytes
  // are used. Each step runs only if the previous one succeeded, and lpcsFailed names the step
  // that stopped the chain for the log.
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (lpcsAuthKey == nullptr || ulKeyLen == 0 || ulKeyLen > 32) {
    ORVA_LOG_ERROR("The device authentication key is wrong! ulKeyLen=0x%x", static_cast<uint32_t>(ulKeyLen));
    return ORVA_E_INVALID_PARAM;
  }
  // The library reads a 16-byte key: a shorter text is zero-filled, never read past its end.
  uint8_t key[16] = {};
  std::memcpy(key, lpcsAuthKey, std::min<size_t>(ulKeyLen, sizeof key));
  uint8_t random[16] = {};
  uint8_t cipher[64] = {};
  CGMKeyHandle hKey(m_pGMProxy);
  // Only 8 bytes are drawn, but all 16 bytes of random are encrypted, so the last 8 stay zero.
  uint32_t rv = GM_CALL(SKF_GenRandom, m_hDev, random, static_cast<ULONG>(8));
  const char* lpcsFailed = "SKF_GenRandom";
  if (rv == ORVA_OK) {
    lpcsFailed = "SKF_SetSymmKey";
    rv = GM_CALL(SKF_SetSymmKey, m_hDev, key, m_devInfo.DevAuthAlgId, hKey.out());
  }
  // The key copy is wiped straight after SKF_SetSymmKey, whether or not that call succeeded, so no
  // later return path leaves it on the stack.
  OrvaSecureZero(key, sizeof key);
  if (rv == ORVA_OK) {
    lpcsFailed = "SKF_EncryptInit";
    BLOCKCIPHERPARAM param{};
    rv = GM_CALL(SKF_EncryptInit, hKey.get(), param);
  }
  ULONG ulCipherLen = sizeof cipher;
  if (rv == ORVA_OK) {
    lpcsFailed = "SKF_Encrypt";
    rv = GM_CALL(SKF_Encrypt, hKey.get(), random, static_cast<ULONG>(sizeof random), cipher, &ulCipherLen);
  }
  if (rv == ORVA_OK) {
    lpcsFailed = "SKF_DevAuth";
    // The cipher length is clamped to the 64-byte buffer, so SKF_DevAuth is never told to read
    // past cipher.
    rv = GM_CALL(SKF_DevAuth, m_hDev, cipher, std::min<ULONG>(ulCipherLen, sizeof cipher));
  }
  // The session key is closed on every path before the result is checked.
  hKey.Close();
  if (rv != ORVA_OK) {
    ORVA_LOG_ERROR("%s() failed! ulRes=0x%x", lpcsFailed, rv);
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Removes every application from the device. It accepts an authentication key of 1 to 16
// characters; longer text gives 17 from Strnlen. The open application is closed, and the cached
// certificates and chosen container are forgotten, before anything is deleted, since they come
// from the applications being removed.
uint32_t CGMDevice::_DevFormat(const char* lpcsAuthKey) {
  ORVA_LOG_BEGIN();
  size_t n = Strnlen(lpcsAuthKey, 16);
  if (n == 0 || n > 16) {
    ORVA_LOG_ERROR("lpszAuthKey is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hApplication) {
    GM_CALL(SKF_CloseApplication, m_hApplication);
    m_hApplication = nullptr;
  }
  _ClearCertList();
  m_csUsingContainer.clear();
  ULONG ulSize = 0;
  uint32_t rv = GM_CALL(SKF_EnumApplication, m_hDev, static_cast<LPSTR>(nullptr), &ulSize);
  if (rv != ORVA_OK) {
    return rv;
  }
  ulSize = std::min(ulSize, kMaxNameListBytes);
  // One extra byte beyond the claimed size stays zero, so the parser always finds a terminator.
  // list.size() - 1 hands it only the claimed size.
  std::vector<char> list(ulSize + 1, '\0');
  // A zero size skips the second call and leaves an empty list; the format then succeeds without
  // deleting anything.
  if (ulSize > 0) {
    rv = GM_CALL(SKF_EnumApplication, m_hDev, list.data(), &ulSize);
    if (rv != ORVA_OK) {
      return rv;
    }
  }
  for (const auto& app : CGMDeviceProxy::ParseNameList(list.data(), list.size() - 1, ulSize)) {
    // Device authentication is repeated before each deletion, so each SKF_DeleteApplication
    // follows its own successful SKF_DevAuth. The first failure stops the loop and leaves the
    // remaining applications on the device.
    uint32_t ulRes = _DevAuth(lpcsAuthKey, n);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_DevAuth() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
    CSkfText appName(app);
    rv = GM_CALL(SKF_DeleteApplication, m_hDev, appName.get());
    if (rv != ORVA_OK) {
      return rv;
    }
    ORVA_LOG_INFO("Application %s is deleted!", app.c_str());
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Builds a fresh application. Every text argument must be non-empty and within its limit: 48
// characters for the name, 16 for the authentication key and both PINs, and 32 for the label.
// ulRetryTimes of 1 to 16 is used for both PINs. The steps run in order: format if needed,
// authenticate, create the application, clear the certificate cache, set the label.
uint32_t CGMDevice::Initiliaze(const char* lpcsAppName, const char* lpcsDevAuthKey, const char* lpcsAdminPIN,
                               const char* lpcsUserPIN, uint32_t ulRetryTimes, const char* lpcsLabel) {
  ORVA_LOG_BEGIN();
  auto inRange = [](const char* s, size_t max) {
    size_t n = Strnlen(s, max);
    return n >= 1 && n <= max;
  };
  if (!inRange(lpcsAppName, 48) || !inRange(lpcsDevAuthKey, 16) || !inRange(lpcsAdminPIN, 16) ||
      !inRange(lpcsUserPIN, 16) || !inRange(lpcsLabel, 32)) {
    ORVA_LOG_ERROR("Parameters are NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulRetryTimes == 0 || ulRetryTimes > 16) {
    ORVA_LOG_ERROR("ulRetryTimes is incorrect! ulRetryTimes=0x%x", ulRetryTimes);
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes;
  // A token with an application is formatted first, whether or not that application is
  // open here (an earlier attempt that failed after closing it must not leave the old
  // application in place, to be chosen again at the next connection).
  std::string csExisting;
  // Checking m_hApplication first skips the enumeration when an application is already open.
  if (m_hApplication || _GetApplitionName(csExisting)) {
    ORVA_LOG_INFO("Need to format key...");
    ulRes = _DevFormat(lpcsDevAuthKey);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_DevFormat() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
  }
  // inRange has already bounded the key to 16 characters, so strlen ends within that range.
  ulRes = _DevAuth(lpcsDevAuthKey, std::strlen(lpcsDevAuthKey));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_DevAuth() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  CSkfText appName(lpcsAppName), adminPin(lpcsAdminPIN), userPin(lpcsUserPIN);
  HAPPLICATION hApp = nullptr;
  uint32_t rv = GM_CALL(SKF_CreateApplication, m_hDev, appName.get(), adminPin.get(), static_cast<DWORD>(ulRetryTimes),
                     userPin.get(), static_cast<DWORD>(ulRetryTimes), static_cast<DWORD>(SECURE_USER_ACCOUNT), &hApp);
  if (rv != ORVA_OK) {
    return rv;
  }
  // The new application becomes the open one, and certificates cached from the old application are
  // dropped.
  m_hApplication = hApp;
  _ClearCertList();
  // A label failure returns its error, but the application created above stays on the device and
  // stays open.
  ulRes = SetLabel(lpcsLabel);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Containers.

uint32_t CGMDevice::_EnumContainers(std::vector<std::string>& names) {
  // Lists the containers of the open application into a fixed 1024-byte buffer. ulLen starts at
  // the buffer size and comes back as the bytes written, and both go to ParseNameList. Each caller
  // here checks m_hApplication first.
  names.clear();
  char szList[1024] = {};
  ULONG ulLen = sizeof szList;
  uint32_t rv = GM_CALL(SKF_EnumContainer, m_hApplication, szList, &ulLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  names = CGMDeviceProxy::ParseNameList(szList, sizeof szList, ulLen);
  return ORVA_OK;
}

// On failure the wrapper is emptied with release(). A call that succeeds but yields a null handle
// gives ORVA_E_NO_CONTAINER, so hCon holds a handle whenever ORVA_OK is returned.
uint32_t CGMDevice::_OpenContainer(const std::string& csName, CGMContainer& hCon) {
  CSkfText name(csName);
  uint32_t rv = GM_CALL(SKF_OpenContainer, m_hApplication, name.get(), hCon.out());
  if (rv != ORVA_OK) {
    hCon.release();
    return rv;
  }
  return hCon ? ORVA_OK : ORVA_E_NO_CONTAINER;
}

uint32_t CGMDevice::_GetContainerType(HCONTAINER hCon, ULONG& ulType) {
  // Zeroing first means a failed query never leaves an older value for the caller's log line.
  ulType = 0;
  uint32_t rv = GM_CALL(SKF_GetContainerType, hCon, &ulType);
  if (rv != ORVA_OK) {
    return rv;
  }
  return ORVA_OK;
}

uint32_t CGMDevice::_ExportEccPublicKey(HCONTAINER hCon, bool bSign, ECCPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  ULONG ulLen = sizeof blob;
  uint32_t rv = GM_CALL(SKF_ExportPublicKey, hCon, static_cast<BOOL>(bSign ? TRUE : FALSE),
                     reinterpret_cast<BYTE*>(&blob), &ulLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  // Any length other than the whole blob is rejected, so _SameEccKey only compares fully written
  // coordinates.
  if (ulLen != sizeof blob) {
    ORVA_LOG_ERROR("The public key blob length is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

uint32_t CGMDevice::_ExportCertificate(HCONTAINER hCon, bool bSign, std::vector<uint8_t>& der) {
  // Two passes: a size query, then the export. A size of 0 or over 65536 skips the second call and
  // ends as ORVA_E_NO_CERT. A successful export that returns fewer bytes trims der to the written
  // length.
  der.clear();
  BOOL bFlag = bSign ? TRUE : FALSE;
  ULONG ulLen = 0;
  uint32_t rv = GM_CALL(SKF_ExportCertificate, hCon, bFlag, static_cast<BYTE*>(nullptr), &ulLen);
  if (rv == ORVA_OK && ulLen > 0 && ulLen <= 65536) {
    der.assign(ulLen, 0);
    rv = GM_CALL(SKF_ExportCertificate, hCon, bFlag, der.data(), &ulLen);
    if (rv == ORVA_OK) der.resize(std::min<size_t>(ulLen, der.size()));
  }
  if (rv != ORVA_OK || der.empty()) {
    der.clear();
    return rv != ORVA_OK ? rv : ORVA_E_NO_CERT;
  }
  return ORVA_OK;
}

bool CGMDevice::_SameEccKey(const ORVA_PUBLIC_KEY_RECORD& certKey, const ECCPUBLICKEYBLOB& blob) {
  // Compares the full 64-byte X and Y fields of the certificate key with those of the exported
  // blob. Both must match byte for byte, so coordinates padded differently count as different
  // keys.
  return std::memcmp(certKey.u.sm2.x, blob.XCoordinate, 64) == 0 &&
         std::memcmp(certKey.u.sm2.y, blob.YCoordinate, 64) == 0;
}

uint32_t CGMDevice::_CertPublicKey(const uint8_t* pbCert, uint32_t ulLen, ORVA_PUBLIC_KEY_RECORD& key) {
  // Parses a DER certificate and extracts its public key, accepting only SM2 keys. Every
  // certificate import here calls it before opening a container.
  CX509Certificate cert;
  uint32_t ulRes = cert.FromBuffer(pbCert, ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("FromBuffer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  std::memset(&key, 0, sizeof key);
  ulRes = cert.get_PublicKey(&key);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("get_PublicKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  if (key.algorithm != PUBKEY_ALG_SM2) {
    ORVA_LOG_ERROR("The certificate's key is not SM2! alg=0x%x", key.algorithm);
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

uint32_t CGMDevice::OpenSession(uint32_t ulAlg, uint32_t ulKeyUsage, SessionPtr& pSession) {
  // Finds a container for signing or exchange and hands it to a new CGMSession. The application is
  // opened here if it is not open yet. Containers are tried in list order. The first one wins if
  // its type equals ulAlg and its certificate for the requested use reports a non-zero size. ulAlg
  // is compared directly with the type code the library returns.
  ORVA_LOG_BEGIN();
  // Resetting first means any failure leaves the caller with no session.
  pSession.reset();
  if (m_pGMProxy == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hApplication == nullptr) {
    ORVA_LOG_INFO("m_hApplication is NULL, try to open it!");
    std::string app;
    if (!_GetApplitionName(app)) {
      ORVA_LOG_ERROR("No application!");
      return ORVA_E_APP_NOT_FOUND;
    }
    ORVA_LOG_INFO("Selected application: %s", app.c_str());
    CSkfText appName(app);
    HAPPLICATION hApp = nullptr;
    uint32_t rv = GM_CALL(SKF_OpenApplication, m_hDev, appName.get(), &hApp);
    if (rv != ORVA_OK) {
      return rv;
    }
    m_hApplication = hApp;
  }
  ORVA_LOG_INFO("ulAlg=0x%x", ulAlg);
  if (ulAlg != ALG_RSA && ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulAlg is incorrect!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<std::string> names;
  uint32_t ulRes = _EnumContainers(names);
  if (ulRes != ORVA_OK) return ulRes;
  for (const auto& name : names) {
    ORVA_LOG_INFO("Open container:%s", name.c_str());
    CGMContainer hCon(m_pGMProxy);
    if (_OpenContainer(name, hCon) != ORVA_OK) continue;
    ULONG ulType = 0;
    if (_GetContainerType(hCon.get(), ulType) != ORVA_OK || ulType != ulAlg) {
      ORVA_LOG_INFO("Container type is incorrect, ulContainerType=0x%x", ulType);
      continue;
    }
    ULONG ulLen = 0;
    // Any usage other than KEY_USAGE_SIGN looks for the exchange certificate.
    uint32_t rv = GM_CALL(SKF_ExportCertificate, hCon.get(), static_cast<BOOL>(ulKeyUsage == KEY_USAGE_SIGN),
                          static_cast<BYTE*>(nullptr), &ulLen);
    if (rv == ORVA_OK && ulLen > 0) {
      // The session holds the container from here; CloseSession closes it.
      pSession = std::make_unique<CGMSession>(m_pGMProxy, m_csName, name, m_hDev, m_hApplication, hCon.release());
      ORVA_LOG_END();
      return ORVA_OK;
    }
    ORVA_LOG_INFO("SKF_ExportCertificate() failed! ulRes=0x%x", rv);
  }
  ORVA_LOG_ERROR("No suitable container!");
  // Also reached when the application has no containers at all.
  return ORVA_E_NO_SESSION;
}

uint32_t CGMDevice::CloseSession(CSession* pSession) {
  // Only CGMSession objects are accepted. The container handle moves from the session into a local
  // wrapper, and the session's copy is cleared before closing, so the session no longer holds the
  // handle closed here.
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hApplication == nullptr) {
    ORVA_LOG_ERROR("m_hApplication is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pSession == nullptr) {
    ORVA_LOG_ERROR("pSession is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  auto* pGMSession = dynamic_cast<CGMSession*>(pSession);
  if (pGMSession == nullptr) {
    ORVA_LOG_ERROR("pSession is not an SKF session!");
    return ORVA_E_INVALID_PARAM;
  }
  CGMContainer hCon(m_pGMProxy, pGMSession->GetContainerHandle());
  pGMSession->_ClearContainerHandle();
  uint32_t rv = hCon.Close();
  if (rv != ORVA_OK) return rv;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Key generation and imports.

uint32_t CGMDevice::GenCertRequest(bool bGenKeyPair, uint32_t ulAlg, uint32_t ulBits, const char* lpcsSubName,
                                   uint8_t* pbRequest, uint32_t* pulLen) {
  // The output is the raw ECCPUBLICKEYBLOB of the sign key; lpcsSubName and ulBits are not read.
  // The length check runs before the algorithm check, so for ALG_RSA the caller's buffer is
  // measured against 4096 bytes before the call is refused.
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulNeeded = ulAlg == ALG_RSA ? 4096 : sizeof(ECCPUBLICKEYBLOB);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbRequest, pulLen, ulNeeded,
                                              {"Return requested length:0x%x", "Buffer is to small! Requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  GM_NEED_APPLICATION();
  // The chosen container is forgotten first and set only after success, so ImportKeyPair and
  // ImportCert never use a container from a failed attempt.
  m_csUsingContainer.clear();
  ECCPUBLICKEYBLOB blob{};
  CGMContainer hCon(m_pGMProxy);
  std::string csUsing = ORVA_GM_CONTAINER;
  uint32_t rv = ORVA_OK;
  const char* lpcsFailed = "";
  // There are three paths. If the default container exists, the code either generates a new sign
  // key pair or exports the present one. If it is missing and a key is wanted, the container is
  // created and a key pair generated. If it is missing and no key is wanted, the code falls back
  // to the second named container and exports its sign key.
  if (_OpenContainer(ORVA_GM_CONTAINER, hCon) == ORVA_OK) {
    ORVA_LOG_INFO("SM2 container is exist, try to export the sign public key ...");
    if (bGenKeyPair) {
      lpcsFailed = "SKF_GenECCKeyPair";
      rv = GM_CALL(SKF_GenECCKeyPair, hCon.get(), static_cast<ULONG>(SGD_SM2_1), &blob);
    } else {
      lpcsFailed = "SKF_ExportPublicKey";
      ULONG ulLen = sizeof blob;
      rv = GM_CALL(SKF_ExportPublicKey, hCon.get(), static_cast<BOOL>(TRUE), reinterpret_cast<BYTE*>(&blob), &ulLen);
    }
  } else if (bGenKeyPair) {
    ORVA_LOG_INFO("SM2 container is not exist, try to create it and generate the sign key pair...");
    CSkfText name(ORVA_GM_CONTAINER);
    lpcsFailed = "SKF_CreateContainer";
    rv = GM_CALL(SKF_CreateContainer, m_hApplication, name.get(), hCon.out());
    if (rv == ORVA_OK) {
      lpcsFailed = "SKF_GenECCKeyPair";
      rv = GM_CALL(SKF_GenECCKeyPair, hCon.get(), static_cast<ULONG>(SGD_SM2_1), &blob);
    } else {
      // release() empties the wrapper after a failed create.
      hCon.release();
    }
  } else {
    ORVA_LOG_INFO("Container '%s' is not exist, try to open '%s'...", ORVA_GM_CONTAINER, ORVA_GM_KOAL_CONTAINER);
    uint32_t ulRes = _OpenContainer(ORVA_GM_KOAL_CONTAINER, hCon);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Container '%s' is not exist, ulRes = 0x%x!", ORVA_GM_KOAL_CONTAINER, ulRes);
      return ORVA_E_NO_CONTAINER;
    }
    csUsing = ORVA_GM_KOAL_CONTAINER;
    lpcsFailed = "SKF_ExportPublicKey";
    ULONG ulLen = sizeof blob;
    rv = GM_CALL(SKF_ExportPublicKey, hCon.get(), static_cast<BOOL>(TRUE), reinterpret_cast<BYTE*>(&blob), &ulLen);
  }
  // The container is closed on every path that reaches here; only its name is kept for later
  // imports.
  hCon.Close();
  if (rv != ORVA_OK) {
    ORVA_LOG_ERROR("%s() failed! ulRes=0x%x", lpcsFailed, rv);
    return rv;
  }
  m_csUsingContainer = csUsing;
  ORVA_LOG_INFO("CSR is created! The using container name is '%s'", m_csUsingContainer.c_str());
  std::memcpy(pbRequest, &blob, sizeof blob);
  *pulLen = sizeof blob;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::CheckEnvelopedKeyBlob(const uint8_t* pbData, uint32_t ulLen) {
  // Checks the enveloped key layout before import. The fixed part must be present, the CipherLen
  // field at its offset inside ECCCipherBlob must be 1 to 64, and ulLen must cover the fixed part
  // plus that many cipher bytes. memcpy reads the field without alignment assumptions, and the sum
  // is taken in 64 bits. For example, CipherLen 32 needs ulLen of at least
  // SKF_ENVELOPEDKEYBLOB_HEADER + 32.
  if (pbData == nullptr || ulLen < SKF_ENVELOPEDKEYBLOB_HEADER) {
    ORVA_LOG_ERROR("The key pair is shorter than an ENVELOPEDKEYBLOB! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  ULONG ulCipherLen = 0;
  std::memcpy(&ulCipherLen,
              pbData + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen),
              sizeof ulCipherLen);
  if (ulCipherLen == 0 || ulCipherLen > 64 ||
      static_cast<uint64_t>(ulLen) < SKF_ENVELOPEDKEYBLOB_HEADER + static_cast<uint64_t>(ulCipherLen)) {
    ORVA_LOG_ERROR("The ENVELOPEDKEYBLOB is wrong! ulLen=0x%x, CipherLen=0x%x", ulLen, ulCipherLen);
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

uint32_t CGMDevice::ImportKeyPair(uint32_t ulAlg, const uint8_t* pbData, uint32_t ulLen) {
  // Imports an enveloped SM2 key pair into m_csUsingContainer. GenCertRequest or a certificate
  // import must have set it in this connection; without it the call fails before any input check.
  ORVA_LOG_BEGIN();
  GM_NEED_APPLICATION();
  if (m_csUsingContainer.empty()) {
    ORVA_LOG_ERROR("m_csUsingContainer is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbData == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbtData or ulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("Key pair type is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  uint32_t ulRes = CheckEnvelopedKeyBlob(pbData, ulLen);
  if (ulRes != ORVA_OK) return ulRes;
  CGMContainer hCon(m_pGMProxy);
  ulRes = _OpenContainer(m_csUsingContainer, hCon);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x", m_csUsingContainer.c_str(), ulRes);
    return ulRes;
  }
  // The library takes a mutable pointer, so it gets a private copy of the caller's blob, wiped
  // right after the call whatever its result.
  std::vector<uint8_t> blob(pbData, pbData + ulLen);
  uint32_t rv = GM_CALL(SKF_ImportECCKeyPair, hCon.get(), reinterpret_cast<PENVELOPEDKEYBLOB>(blob.data()));
  OrvaSecureZero(blob);
  hCon.Close();
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::_GetUsingContainer(const ORVA_PUBLIC_KEY_RECORD* pPubKey, bool bSign, char* lpsConName,
                                       uint32_t* pulConLen) {
  // Scans the SM2 containers for one whose public key equals pPubKey and writes its name; bSign
  // picks the sign or the exchange key. The buffer must pass the 64-byte size check, and on
  // success *pulConLen is the name length without the terminator. Containers of other types,
  // unreadable keys and names too long for the buffer are skipped. ORVA_E_NO_CONTAINER means none
  // matched.
  ORVA_LOG_BEGIN();
  if (pPubKey == nullptr) {
    ORVA_LOG_ERROR("pPubKey is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulConLen == nullptr) {
    ORVA_LOG_ERROR("ulConLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpsConName, pulConLen, 64,
                                              {"Return the requested length: 0x%x!", "Buffer is to small, the requested length: 0x%x!"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::vector<std::string> names;
  uint32_t ulRes = _EnumContainers(names);
  if (ulRes != ORVA_OK) return ulRes;
  for (const auto& name : names) {
    ORVA_LOG_INFO("Try to check container:%s...", name.c_str());
    CGMContainer hCon(m_pGMProxy);
    if (_OpenContainer(name, hCon) != ORVA_OK) continue;
    ULONG ulType = 0;
    if (_GetContainerType(hCon.get(), ulType) != ORVA_OK || ulType != ALG_SM2) {
      ORVA_LOG_INFO("Container type is 0x%x, skip!", ulType);
      hCon.Close();
      continue;
    }
    ECCPUBLICKEYBLOB blob;
    bool bSame = _ExportEccPublicKey(hCon.get(), bSign, blob) == ORVA_OK && _SameEccKey(*pPubKey, blob);
    hCon.Close();
    // The name must fit the caller's buffer with its terminator.
    if (bSame && name.size() < *pulConLen) {
      std::memcpy(lpsConName, name.c_str(), name.size() + 1);
      *pulConLen = static_cast<uint32_t>(name.size());
      ORVA_LOG_END();
      return ORVA_OK;
    }
    ORVA_LOG_INFO("The public key in certificate is not same as key pair!");
  }
  return ORVA_E_NO_CONTAINER;
}

uint32_t CGMDevice::_DeleteOldContainer(const std::string& csKeep) {
  // Deletes every SM2 container except csKeep, whatever it holds; containers that fail to open or
  // report another type are kept. The returned code is the last status assigned while scanning, so
  // an earlier failure can be hidden by later containers.
  ORVA_LOG_BEGIN();
  std::vector<std::string> names;
  uint32_t ulRes = _EnumContainers(names);
  if (ulRes != ORVA_OK) return ulRes;
  for (const auto& name : names) {
    if (name == csKeep) continue;
    ORVA_LOG_INFO("Try to check container:%s...", name.c_str());
    CGMContainer hCon(m_pGMProxy);
    ulRes = _OpenContainer(name, hCon);
    if (ulRes != ORVA_OK) continue;
    ULONG ulType = 0;
    ulRes = _GetContainerType(hCon.get(), ulType);
    hCon.Close();
    if (ulRes != ORVA_OK || ulType != ALG_SM2) continue;
    CSkfText conName(name);
    uint32_t rv = GM_CALL(SKF_DeleteContainer, m_hApplication, conName.get());
    if (rv != ORVA_OK) {
      ulRes = rv;
      continue;
    }
    ORVA_LOG_INFO("Old container:'%s' has been deleted!", name.c_str());
  }
  ORVA_LOG_END();
  return ulRes;
}

uint32_t CGMDevice::ImportCert(uint32_t ulAlg, bool bSignCert, const uint8_t* pbCert, uint32_t ulLen) {
  // Imports one certificate into the chosen container. The certificate is parsed first. If no
  // container has been chosen, the one holding the matching key is looked up and remembered. The
  // container's key must equal the certificate's before import, and after a successful import the
  // other SM2 containers are deleted.
  ORVA_LOG_BEGIN();
  GM_NEED_APPLICATION();
  if (pbCert == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbtData or ulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("Key pair type is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  ORVA_PUBLIC_KEY_RECORD key;
  uint32_t ulRes = _CertPublicKey(pbCert, ulLen, key);
  if (ulRes != ORVA_OK) return ulRes;
  if (m_csUsingContainer.empty()) {
    // 128 bytes leaves room above the 64-byte minimum that _GetUsingContainer requires.
    char name[128] = {};
    uint32_t ulNameLen = sizeof name;
    ulRes = _GetUsingContainer(&key, bSignCert, name, &ulNameLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_GetUsingContainer() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
    m_csUsingContainer = name;
  }
  CGMContainer hCon(m_pGMProxy);
  ulRes = _OpenContainer(m_csUsingContainer, hCon);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x", m_csUsingContainer.c_str(), ulRes);
    return ulRes;
  }
  ECCPUBLICKEYBLOB blob;
  ulRes = _ExportEccPublicKey(hCon.get(), bSignCert, blob);
  if (ulRes == ORVA_OK && !_SameEccKey(key, blob)) {
    ORVA_LOG_ERROR("The public key in certificate is not same as key pair!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK) {
    std::vector<uint8_t> cert(pbCert, pbCert + ulLen);
    uint32_t rv = GM_CALL(SKF_ImportCertificate, hCon.get(), static_cast<BOOL>(bSignCert ? TRUE : FALSE), cert.data(),
                       static_cast<ULONG>(cert.size()));
    if (rv != ORVA_OK) {
      ulRes = rv;
    } else {
      ORVA_LOG_INFO("%s certificate has imported!", bSignCert ? "Sign" : "Exch");
      // Its result is ignored, so a failed clean-up still reports the import as successful.
      _DeleteOldContainer(m_csUsingContainer);
    }
  }
  hCon.Close();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::ImportDualCertAndKeyPair(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                             const uint8_t* pbEncCert, uint32_t ulEncCertLen,
                                             const uint8_t* pbKeyPair, uint32_t ulKeyPairLen, const char*) {
  // Imports an exchange key pair and both certificates into the chosen container, which must
  // already be set. Both certificates are parsed before the container is opened. The key pair goes
  // in first, and only then are the exported keys compared with the certificates, so a mismatch is
  // found with the new key pair already in the container. The last text argument is not used.
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hApplication == nullptr) {
    ORVA_LOG_ERROR("m_hApplication is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_csUsingContainer.empty()) {
    ORVA_LOG_ERROR("m_csUsingContainer is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulType is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  if (pbSignCert == nullptr || ulSignCertLen == 0) {
    ORVA_LOG_ERROR("pbtSignCertData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbEncCert == nullptr || ulEncCertLen == 0) {
    ORVA_LOG_ERROR("pbtEncCertData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbKeyPair == nullptr || ulKeyPairLen == 0) {
    ORVA_LOG_ERROR("pbtKeyPair is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = CheckEnvelopedKeyBlob(pbKeyPair, ulKeyPairLen);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_PUBLIC_KEY_RECORD signKey, encKey;
  if ((ulRes = _CertPublicKey(pbSignCert, ulSignCertLen, signKey)) != ORVA_OK ||
      (ulRes = _CertPublicKey(pbEncCert, ulEncCertLen, encKey)) != ORVA_OK)
    return ulRes;
  CGMContainer hCon(m_pGMProxy);
  ulRes = _OpenContainer(m_csUsingContainer, hCon);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x", m_csUsingContainer.c_str(), ulRes);
    return ulRes;
  }
  std::vector<uint8_t> blob(pbKeyPair, pbKeyPair + ulKeyPairLen);
  uint32_t rv = GM_CALL(SKF_ImportECCKeyPair, hCon.get(), reinterpret_cast<PENVELOPEDKEYBLOB>(blob.data()));
  OrvaSecureZero(blob);
  if (rv != ORVA_OK) {
    ulRes = rv;
  } else {
    ORVA_LOG_INFO("Exch key pair has imported!");
  }
  ECCPUBLICKEYBLOB signBlob, exchBlob;
  if (ulRes == ORVA_OK) ulRes = _ExportEccPublicKey(hCon.get(), true, signBlob);
  if (ulRes == ORVA_OK) ulRes = _ExportEccPublicKey(hCon.get(), false, exchBlob);
  if (ulRes == ORVA_OK && !_SameEccKey(signKey, signBlob)) {
    ORVA_LOG_ERROR("The public key in sign certificate is not same as sign key!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK && !_SameEccKey(encKey, exchBlob)) {
    ORVA_LOG_ERROR("The public key in exch certificate is not same as exch key!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK) {
    std::vector<uint8_t> cert(pbSignCert, pbSignCert + ulSignCertLen);
    rv = GM_CALL(SKF_ImportCertificate, hCon.get(), static_cast<BOOL>(TRUE), cert.data(), static_cast<ULONG>(cert.size()));
    // The exchange certificate is imported only after the sign certificate succeeds; a failure of
    // the second leaves the first in place.
    if (rv == ORVA_OK) {
      ORVA_LOG_INFO("Sign certificate has imported!");
      cert.assign(pbEncCert, pbEncCert + ulEncCertLen);
      rv = GM_CALL(SKF_ImportCertificate, hCon.get(), static_cast<BOOL>(FALSE), cert.data(), static_cast<ULONG>(cert.size()));
      if (rv == ORVA_OK) ORVA_LOG_INFO("Exch certificate has imported!");
    }
    if (rv != ORVA_OK) {
      ulRes = rv;
    } else {
      // Old SM2 containers are removed only when both certificates are in, and the result of that
      // removal is ignored.
      _DeleteOldContainer(m_csUsingContainer);
    }
  }
  hCon.Close();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::ImportDualCert(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                   const uint8_t* pbEncCert, uint32_t ulEncCertLen) {
  // Works like ImportDualCertAndKeyPair without the key pair. If no container is chosen yet, the
  // one whose sign key equals the sign certificate's key is found. Both exported keys must then
  // match before either certificate is imported.
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hApplication == nullptr) {
    ORVA_LOG_ERROR("m_hApplication is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulType is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  if (pbSignCert == nullptr || ulSignCertLen == 0) {
    ORVA_LOG_ERROR("pbtSignCertData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbEncCert == nullptr || ulEncCertLen == 0) {
    ORVA_LOG_ERROR("pbtEncCertData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_PUBLIC_KEY_RECORD signKey, encKey;
  uint32_t ulRes;
  if ((ulRes = _CertPublicKey(pbSignCert, ulSignCertLen, signKey)) != ORVA_OK ||
      (ulRes = _CertPublicKey(pbEncCert, ulEncCertLen, encKey)) != ORVA_OK)
    return ulRes;
  if (m_csUsingContainer.empty()) {
    char name[128] = {};
    uint32_t ulNameLen = sizeof name;
    ulRes = _GetUsingContainer(&signKey, true, name, &ulNameLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_GetUsingContainer() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
    m_csUsingContainer = name;
  }
  CGMContainer hCon(m_pGMProxy);
  ulRes = _OpenContainer(m_csUsingContainer, hCon);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x", m_csUsingContainer.c_str(), ulRes);
    return ulRes;
  }
  ECCPUBLICKEYBLOB signBlob, exchBlob;
  ulRes = _ExportEccPublicKey(hCon.get(), true, signBlob);
  if (ulRes == ORVA_OK) ulRes = _ExportEccPublicKey(hCon.get(), false, exchBlob);
  if (ulRes == ORVA_OK && !_SameEccKey(signKey, signBlob)) {
    ORVA_LOG_ERROR("The public key in sign certificate is not same as sign key!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK && !_SameEccKey(encKey, exchBlob)) {
    ORVA_LOG_ERROR("The public key in exch certificate is not same as exch key!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK) {
    std::vector<uint8_t> cert(pbSignCert, pbSignCert + ulSignCertLen);
    uint32_t rv = GM_CALL(SKF_ImportCertificate, hCon.get(), static_cast<BOOL>(TRUE), cert.data(),
                       static_cast<ULONG>(cert.size()));
    if (rv == ORVA_OK) {
      ORVA_LOG_INFO("Sign certificate has imported!");
      cert.assign(pbEncCert, pbEncCert + ulEncCertLen);
      rv = GM_CALL(SKF_ImportCertificate, hCon.get(), static_cast<BOOL>(FALSE), cert.data(), static_cast<ULONG>(cert.size()));
      if (rv == ORVA_OK) ORVA_LOG_INFO("Exch certificate has imported!");
    }
    if (rv != ORVA_OK) {
      ulRes = rv;
    } else {
      _DeleteOldContainer(m_csUsingContainer);
    }
  }
  hCon.Close();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::ImportPfx12(const uint8_t*, uint32_t, const char*) {
  // Always refuses with ORVA_E_NOT_SUPPORTED; the arguments are ignored.
  ORVA_LOG_ERROR("This function is not supported for GM device!");
  return ORVA_E_NOT_SUPPORTED;
}

uint32_t CGMDevice::DecryptLra(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ORVA_LOG_ERROR("This function is not supported for GM device!");
  return ORVA_E_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------------------
// Certificates and containers.

uint32_t CGMDevice::GetCertCount(uint32_t* pulCount, bool bRefresh) {
  // Returns the cached count while the list is non-empty and bRefresh is false; an empty cache is
  // always rebuilt. A rebuild reads the sign and then the exchange certificate of each container,
  // so one container adds at most two entries. Certificates that fail to export or parse are
  // skipped, and those failure codes are not returned.
  ORVA_LOG_BEGIN();
  if (pulCount == nullptr) {
    ORVA_LOG_ERROR("pulCount is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  GM_NEED_APPLICATION();
  if (!bRefresh && GetCertListSize() > 0) {
    *pulCount = static_cast<uint32_t>(GetCertListSize());
    ORVA_LOG_INFO("Return certificate count:0x%x", *pulCount);
    return ORVA_OK;
  }
  // The old cache is cleared before enumeration, so a failed enumeration leaves it empty rather
  // than stale.
  _ClearCertList();
  std::vector<std::string> names;
  uint32_t ulRes = _EnumContainers(names);
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<CertObjPtr> list;
  for (const auto& name : names) {
    ORVA_LOG_INFO("Open container:%s...", name.c_str());
    CGMContainer hCon(m_pGMProxy);
    if (_OpenContainer(name, hCon) != ORVA_OK) continue;
    for (bool bSign : {true, false}) {
      std::vector<uint8_t> der;
      ulRes = _ExportCertificate(hCon.get(), bSign, der);
      if (ulRes != ORVA_OK) {
        ORVA_LOG_INFO("SKF_ExportCertificate() with bSignCert=0x%x failed! ulRes=0x%x", bSign ? 1u : 0u, ulRes);
        continue;
      }
      auto pCert = std::make_shared<CX509Certificate>();
      ulRes = pCert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
      if (ulRes != ORVA_OK) {
        ORVA_LOG_ERROR("FromBuffer() with failed! ulRes=0x%x", ulRes);
        continue;
      }
      // Each certificate records the provider name and the name of the container it came from.
      pCert->set_ProviderInfo(m_csCspName.c_str(), name.c_str());
      // Only certificates that _AppendCertObj accepts are counted.
      if (_AppendCertObj(list, std::move(pCert)))
        ORVA_LOG_INFO("%s certificate has found!", bSign ? "Sign" : "Exch");
    }
    hCon.Close();
  }
  *pulCount = static_cast<uint32_t>(list.size());
  _SetCertList(std::move(list));
  ORVA_LOG_INFO("Certificate count:0x%x", *pulCount);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::GetEnvelopType(uint32_t ulWrappedKeyLen, uint32_t* pulAsymmAlg, uint32_t* pulEnvelopType) {
  // Infers the asymmetric algorithm from the wrapped key length alone. 128 or 256 bytes means RSA,
  // and 166 to 196 bytes means SM2; for example, 180 gives ALG_SM2. Any other length zeroes both
  // outputs and fails. On success the envelope type is always ENVELOPE_TYPE_LAYOUT.
  ORVA_LOG_BEGIN();
  if (pulAsymmAlg == nullptr || pulEnvelopType == nullptr) {
    ORVA_LOG_ERROR("pulAsymmAlg or pulEnvelopType is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulWrappedKeyLen == 128 || ulWrappedKeyLen == 256) {
    ORVA_LOG_INFO("Is a RSA P1 cipher!");
    *pulAsymmAlg = ALG_RSA;
  } else if (ulWrappedKeyLen >= 166 && ulWrappedKeyLen <= 196) {
    ORVA_LOG_INFO("Is a ECC P1 cipher!");
    *pulAsymmAlg = ALG_SM2;
  } else {
    ORVA_LOG_ERROR("The wrapped key blob length is wrong! ulWrappedKeyLen=0x%x", ulWrappedKeyLen);
    *pulAsymmAlg = 0;
    *pulEnvelopType = 0;
    return ORVA_E_BAD_INPUT;
  }
  *pulEnvelopType = ENVELOPE_TYPE_LAYOUT;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDevice::DeleteContainer(const char* lpcsConName, bool bDeleteEmpty) {
  // Deletes the named container if one is given. With bDeleteEmpty it then removes every container
  // that has neither a sign nor an exchange certificate, whatever its type. A failed named
  // deletion returns at once. In the sweep the result is the last status assigned, so a container
  // that fails to open at the end of the list also makes the call fail.
  ORVA_LOG_BEGIN();
  GM_NEED_APPLICATION();
  uint32_t ulRes = ORVA_OK;
  if (lpcsConName != nullptr && *lpcsConName != '\0') {
    CSkfText name(lpcsConName);
    uint32_t rv = GM_CALL(SKF_DeleteContainer, m_hApplication, name.get());
    if (rv != ORVA_OK) {
      ORVA_LOG_ERROR("Delete container name:%s Failed! rv = 0x%x", lpcsConName, rv);
      return rv;
    }
    ORVA_LOG_INFO("Container name:%s is deleted!", lpcsConName);
  }
  if (bDeleteEmpty) {
    std::vector<std::string> names;
    ulRes = _EnumContainers(names);
    if (ulRes != ORVA_OK) return ulRes;
    for (const auto& name : names) {
      ORVA_LOG_INFO("Checking container:%s", name.c_str());
      CGMContainer hCon(m_pGMProxy);
      ulRes = _OpenContainer(name, hCon);
      if (ulRes != ORVA_OK) continue;
      bool bHasCert = false;
      for (bool bSign : {true, false}) {
        ULONG ulLen = 0;
        uint32_t rv = GM_CALL(SKF_ExportCertificate, hCon.get(), static_cast<BOOL>(bSign ? TRUE : FALSE),
                           static_cast<BYTE*>(nullptr), &ulLen);
        // A certificate counts as present when the size query succeeds with a non-zero length; the
        // certificate itself is not read.
        if (rv == ORVA_OK && ulLen > 0) bHasCert = true;
      }
      hCon.Close();
      if (bHasCert) continue;
      CSkfText conName(name);
      uint32_t rv = GM_CALL(SKF_DeleteContainer, m_hApplication, conName.get());
      if (rv != ORVA_OK) {
        ORVA_LOG_ERROR("Delete old container name:%s Failed! rv = 0x%x", name.c_str(), rv);
        ulRes = rv;
      } else {
        ORVA_LOG_INFO("Empty container name:%s is deleted!", name.c_str());
        ulRes = ORVA_OK;
      }
    }
  }
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}
