/*
 * Implements the generic device interface for a PKCS#11 slot: device information, PINs, random
 * data, certificate listing, sessions and the issuance steps. The work runs on a shared CP11Token
 * and on CCryptoProvider containers. Connect reads slot and token information and opens the
 * token's session; most later calls check the proxy first, then run their PKCS#11 work through the
 * token's Use so the session is shared under its lock. The certificate list is cached, rebuilt
 * when empty or when bRefresh asks for it, and cleared by calls that change objects. Issuance
 * keeps state: GenCertRequest leaves the signature container in m_pCertImportCSP for
 * ImportKeyPair, DecryptLra and the dual import, and ImportKeyPair leaves the exchange container
 * in m_pExchCSP for ImportCert.
 */
#include "devices/pkcs11/PKCS11Device.h"

#include <algorithm>
#include <cstring>

#include "certificates/X509Certificate.h"
#include "devices/cryptoapi/CryptoKey.h"
#include "devices/cryptoapi/CryptoProvider.h"
#include "devices/pkcs11/P11Objects.h"
#include "devices/pkcs11/PKCS11Proxy.h"
#include "devices/pkcs11/PKCS11Session.h"
#include "devices/skf/HaiTaiKeyApi.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Text output sizes count the terminating zero: 16 serial characters plus one, and 32 label or
// manufacturer characters plus one.
constexpr uint32_t kSNBufLen = 17;
constexpr uint32_t kLabelBufLen = 33;
constexpr uint32_t kManufacturerBufLen = 33;
// Byte limits on PIN and label length checked by Initiliaze.
constexpr size_t kMaxPin = 16;
constexpr size_t kMaxLabel = 32;
// Most bytes of a certificate object's container name.
constexpr CK_ULONG kContainerNameMax = 64;

// A text with the length convention of the device texts: `ulNeed` bytes (the field and its
// terminator) for a null buffer; the text and a zero, the length set to the text's.
uint32_t TextOut(const std::string& text, uint32_t ulNeed, char* lpsOut, uint32_t* pulLen) {
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpsOut, pulLen, ulNeed,
                                              {"Return request length:0x%x", "Buffer is to small! Requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // The whole field is zeroed first, so the copied text is always terminated.
  std::memset(lpsOut, 0, ulNeed);
  // One byte is kept for the zero: a 20-character serial in the 17-byte field keeps 16 characters,
  // and *pulLen becomes 16.
  size_t n = std::min<size_t>(text.size(), ulNeed - 1);
  std::memcpy(lpsOut, text.data(), n);
  *pulLen = static_cast<uint32_t>(n);
  return ORVA_OK;
}

// Counts up to max+1, so a string longer than max shows as max+1 and fails the callers' "> max"
// test; null gives 0 and fails "== 0".
size_t Strnlen(const char* s, size_t max) { return s ? strnlen(s, max + 1) : 0; }

CK_UTF8CHAR_PTR PinBytes(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

}  // namespace

CPKCS11Device::CPKCS11Device(std::shared_ptr<CDeviceProxy> pProxy, CK_SLOT_ID ulSlotID)
    : CDeviceFake(std::move(pProxy), std::string(), static_cast<uint32_t>(ulSlotID)) {
  // A proxy of another type leaves m_pPKCS11Proxy null and the token without a module, which
  // _CheckProxy then reports.
  m_pPKCS11Proxy = dynamic_cast<CPKCS11Proxy*>(m_pProxy.get());
  m_pToken = std::make_shared<CP11Token>(m_pPKCS11Proxy ? m_pPKCS11Proxy->GetModule() : nullptr, ulSlotID);
}

CPKCS11Device::~CPKCS11Device() { Disconnect(); }

uint32_t CPKCS11Device::_CheckProxy() const {
  if (m_pPKCS11Proxy == nullptr || !m_pToken->Module()) {
    ORVA_LOG_ERROR("m_pPKCS11Proxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Connection and device information.

uint32_t CPKCS11Device::_ReadTokenInfo() {
  const P11ModulePtr& m = m_pToken->Module();
  CK_SLOT_INFO slot;
  std::memset(&slot, 0, sizeof slot);
  uint32_t ulRes = P11_CALL(m, C_GetSlotInfo, m_pToken->Slot(), &slot);
  if (ulRes != ORVA_OK) return ulRes;
  CK_TOKEN_INFO token;
  std::memset(&token, 0, sizeof token);
  ulRes = P11_CALL(m, C_GetTokenInfo, m_pToken->Slot(), &token);
  if (ulRes != ORVA_OK) return ulRes;
  // The fixed-size PKCS#11 fields are converted by their array size, since the standard pads them
  // with spaces and gives no terminator.
  m_strSlotDescription = OrvaP11Text(slot.slotDescription, sizeof slot.slotDescription);
  m_strLabel = OrvaP11Text(token.label, sizeof token.label);
  m_strManufacturer = OrvaP11Text(token.manufacturerID, sizeof token.manufacturerID);
  m_strSerial = OrvaP11Text(token.serialNumber, sizeof token.serialNumber);
  m_tokenFlags = token.flags;
  // The HaiTai serial-number library knows the token by its slot description.
  if (CHaiTaiKeyApi* pHaiTai = m_pPKCS11Proxy->GetHaiTaiApi()) {
    uint8_t dsn[64] = {};
    uint32_t ulLen = sizeof dsn;
    if (pHaiTai->ReadDSN(m_strSlotDescription.c_str(), dsn, &ulLen) == ORVA_OK && ulLen > 0)
      m_strSerial = OrvaP11Text(dsn, std::min<size_t>(ulLen, 16));
  }
  // Vendor conventions follow the manufacturer just read, so later certificate listings read
  // container names with the right attribute.
  m_pToken->SetManufacturer(m_strManufacturer);
  return ORVA_OK;
}

uint32_t CPKCS11Device::Connect() {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = _ReadTokenInfo();
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = m_pToken->OpenSession();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::Disconnect() {
  // Dropping the issuance containers ends any request in progress; later imports that need them
  // return ORVA_E_INVALID_CALL.
  m_pCertImportCSP.reset();
  m_pExchCSP.reset();
  m_pToken->CloseSession();
  return ORVA_OK;
}

uint32_t CPKCS11Device::Logout() { return m_pToken->Logout(); }

uint32_t CPKCS11Device::GetDevStatus(uint32_t* pulStatus) {
  ORVA_LOG_BEGIN();
  if (pulStatus == nullptr) {
    ORVA_LOG_ERROR("pulStatus is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  // A session that cannot be opened is taken as a blank key and reported with ORVA_OK rather than
  // as an error.
  if (m_pToken->OpenSession() != ORVA_OK) {
    *pulStatus = DEV_STATUS_BLANK;
    ORVA_LOG_INFO("This is a blank key!");
    return ORVA_OK;
  }
  *pulStatus = DEV_STATUS_INITIALIZED;
  uint32_t ulCount = 0;
  ulRes = GetCertCount(&ulCount, false);
  if (ulRes != ORVA_OK) return ulRes;
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    if (GetCertObj(i, pCert) != ORVA_OK || !pCert) continue;
    uint32_t ulType = 0, ulUsage = 0;
    if (pCert->get_KeyType(&ulType) != ORVA_OK || ulType != ALG_RSA) continue;
    if (pCert->get_KeyUsage(&ulUsage) != ORVA_OK) continue;
    // One RSA certificate with a signature or exchange usage is enough to report the user status.
    if (ulUsage == KEY_USAGE_SIGN || ulUsage == KEY_USAGE_EXCH) {
      ORVA_LOG_INFO("This is a key in user status!");
      *pulStatus = DEV_STATUS_USER;
      break;
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::IsDefaultPIN(bool* pbDefault) {
  ORVA_LOG_BEGIN();
  if (pbDefault == nullptr) {
    ORVA_LOG_ERROR("pbDefault is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  *pbDefault = (m_tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
  ORVA_LOG_INFO(*pbDefault ? "Is a default PIN!" : "Not a default PIN!");
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::GetSN(char* lpsSN, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  return TextOut(m_strSerial, kSNBufLen, lpsSN, pulLen);
}

uint32_t CPKCS11Device::GetLabel(char* lpsLabel, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  return TextOut(m_strLabel, kLabelBufLen, lpsLabel, pulLen);
}

uint32_t CPKCS11Device::SetLabel(const char*) {
  ORVA_LOG_ERROR("This function is not support for PKCS11 device!");
  return ORVA_E_NOT_SUPPORTED;
}

uint32_t CPKCS11Device::GetManufacturer(char* lpsManufacturer, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  ORVA_LOG_INFO("Manufacturer:%s", m_strManufacturer.c_str());
  return TextOut(m_strManufacturer, kManufacturerBufLen, lpsManufacturer, pulLen);
}

// ---------------------------------------------------------------------------------------
// PINs and initialisation.

uint32_t CPKCS11Device::Initiliaze(const char*, const char*, const char* lpcsAdminPIN, const char* lpcsUserPIN,
                                   uint32_t, const char* lpcsLabel) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  // Each length is counted to one past its limit, so a 17-character PIN is seen as 17 and refused
  // rather than cut to 16.
  size_t ulSo = Strnlen(lpcsAdminPIN, kMaxPin), ulUser = Strnlen(lpcsUserPIN, kMaxPin),
         ulLabel = Strnlen(lpcsLabel, kMaxLabel);
  if (ulSo == 0 || ulSo > kMaxPin) {
    ORVA_LOG_ERROR("lpszSOPIN is NULL or length is wrong! SO length:0x%x", static_cast<uint32_t>(ulSo));
    return ORVA_E_INVALID_PARAM;
  }
  if (ulUser == 0 || ulUser > kMaxPin) {
    ORVA_LOG_ERROR("lpszUserPIN is NULL or length is wrong! User length:0x%x", static_cast<uint32_t>(ulUser));
    return ORVA_E_INVALID_PARAM;
  }
  if (ulLabel == 0 || ulLabel > kMaxLabel) {
    ORVA_LOG_ERROR("lpszLabel is NULL or length is wrong! User length:0x%x", static_cast<uint32_t>(ulLabel));
    return ORVA_E_INVALID_PARAM;
  }
  unsigned char label[32];
  // PKCS#11 takes a 32-byte space-padded label without a terminator: "ca" becomes c, a and 30
  // spaces.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, lpcsLabel, ulLabel);
  const P11ModulePtr& m = m_pToken->Module();
  const CK_SLOT_ID slot = m_pToken->Slot();
  // C_InitToken needs the slot without open sessions, so the device session and any others are
  // closed first; the close-all result is not checked.
  m_pToken->CloseSession();
  P11_CALL(m, C_CloseAllSessions, slot);
  ulRes = P11_CALL(m, C_InitToken, slot, PinBytes(lpcsAdminPIN), static_cast<CK_ULONG>(ulSo), label);
  if (ulRes != ORVA_OK) return ulRes;
  // The token was reinitialised, so the cached certificates are dropped.
  _ClearCertList();
  // Use reopens the device session closed above.
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    // The SO login guard logs out when the lambda returns, after C_InitPIN has set the user PIN.
    CP11Login so(m, h);
    uint32_t r = so.Login(CKU_SO, lpcsAdminPIN);
    if (r != ORVA_OK) return r;
    return P11_CALL(m, C_InitPIN, h, PinBytes(lpcsUserPIN), static_cast<CK_ULONG>(ulUser));
  });
  if (ulRes != ORVA_OK) return ulRes;
  // Reads back the new label and flags, including the PIN-to-be-changed flag that IsDefaultPIN
  // reports.
  _ReadTokenInfo();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::VerifyPIN(uint32_t ulPinType, const char* lpcsPIN, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (lpcsPIN == nullptr || *lpcsPIN == '\0') {
    ORVA_LOG_ERROR("lpszPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  CK_USER_TYPE type;
  if (ulPinType == PIN_ADMIN) {
    ORVA_LOG_INFO("Is SO PIN!");
    type = CKU_SO;
  } else if (ulPinType == PIN_USER) {
    ORVA_LOG_INFO("Is User PIN!");
    type = CKU_USER;
  } else {
    ORVA_LOG_ERROR("PIN type is wrong! ulType=0x%x", ulPinType);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  // The remaining tries are not known through PKCS#11: the output is left alone.
  ulRes = m_pToken->Login(type, lpcsPIN);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ChangePIN(uint32_t ulPinType, const char* lpcsOldPIN, const char* lpcsNewPIN, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (lpcsOldPIN == nullptr || *lpcsOldPIN == '\0') {
    ORVA_LOG_ERROR("lpszOldPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsNewPIN == nullptr || *lpcsNewPIN == '\0') {
    ORVA_LOG_ERROR("lpszNewPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulPinType != PIN_ADMIN && ulPinType != PIN_USER) {
    ORVA_LOG_ERROR("PIN type is wrong! ulType=0x%x", ulPinType);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  const P11ModulePtr& m = m_pToken->Module();
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    // The login made for the change is ended with it.
    CP11Login login(m, h);
    // C_SetPIN changes the PIN of whoever is logged in, so the login type chooses between the SO
    // PIN and the user PIN.
    uint32_t r = login.Login(ulPinType == PIN_ADMIN ? CKU_SO : CKU_USER, lpcsOldPIN);
    if (r != ORVA_OK) return r;
    return P11_CALL(m, C_SetPIN, h, PinBytes(lpcsOldPIN), static_cast<CK_ULONG>(std::strlen(lpcsOldPIN)),
                    PinBytes(lpcsNewPIN), static_cast<CK_ULONG>(std::strlen(lpcsNewPIN)));
  });
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::UnLockPIN(const char* lpcsAdminPIN, const char* lpcsNewPIN, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (lpcsAdminPIN == nullptr || *lpcsAdminPIN == '\0') {
    ORVA_LOG_ERROR("lpszAdminPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsNewPIN == nullptr || *lpcsNewPIN == '\0') {
    ORVA_LOG_ERROR("lpszNewPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  const P11ModulePtr& m = m_pToken->Module();
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CP11Login so(m, h);
    // C_InitPIN in an SO session sets a new user PIN; this is how the administrator PIN resets the
    // user PIN here.
    uint32_t r = so.Login(CKU_SO, lpcsAdminPIN);
    if (r != ORVA_OK) return r;
    return P11_CALL(m, C_InitPIN, h, PinBytes(lpcsNewPIN), static_cast<CK_ULONG>(std::strlen(lpcsNewPIN)));
  });
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::GenRandom(uint8_t* pbData, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  if (pbData == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) {
    // The random bytes go straight into the caller's buffer.
    return P11_CALL(m_pToken->Module(), C_GenerateRandom, h, pbData, static_cast<CK_ULONG>(ulLen));
  });
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Certificates and the containers they name.

uint32_t CPKCS11Device::GetCertCount(uint32_t* pulCount, bool bRefresh) {
  ORVA_LOG_BEGIN();
  if (pulCount == nullptr) {
    ORVA_LOG_ERROR("pulCount is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Needs the device session opened by Connect; this check refuses the call rather than letting
  // Use open a session.
  if (m_pPKCS11Proxy == nullptr || !m_pToken->HasSession()) {
    ORVA_LOG_ERROR("m_hSession or m_pPKCS11Proxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  ORVA_LOG_INFO("bForceUpate is %d!", bRefresh ? 1 : 0);
  size_t ulListed = GetCertListSize();
  // An empty cache is rebuilt even without bRefresh, so a token without certificates is searched
  // on every call.
  if (ulListed > 0 && !bRefresh) {
    *pulCount = static_cast<uint32_t>(ulListed);
    ORVA_LOG_INFO("Return certificate count:0x%x", *pulCount);
    return ORVA_OK;
  }
  std::vector<CertObjPtr> list;
  const P11ModulePtr& m = m_pToken->Module();
  uint32_t ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL bTrue = CK_TRUE;
    // Only token objects (CKA_TOKEN true) are searched, so session certificates are left out.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &bTrue, sizeof bTrue}};
    std::vector<CK_OBJECT_HANDLE> objs;
    uint32_t r = OrvaP11FindAll(m, h, t, 2, objs);
    if (r != ORVA_OK) return r;
    const CK_ATTRIBUTE_TYPE ulNameAttr = m_pToken->GetContainerNameCKA();
    for (CK_OBJECT_HANDLE o : objs) {
      std::vector<uint8_t> value;
      bool bPresent = false;
      // A certificate whose value cannot be read or is absent is skipped, not reported as an
      // error.
      if (OrvaP11GetAttribute(*m, h, o, CKA_VALUE, value, bPresent) != ORVA_OK || !bPresent) continue;
      std::string container;
      // The read result is ignored; a missing name leaves the container empty, and the container
      // lookups below skip such certificates.
      OrvaP11GetText(*m, h, o, ulNameAttr, container, kContainerNameMax);
      auto pCert = std::make_shared<CX509Certificate>();
      uint32_t rp = pCert->FromBuffer(value.data(), static_cast<uint32_t>(value.size()));
      if (rp != ORVA_OK) {
        ORVA_LOG_ERROR("FromBuffer() failed! rv=0x%x", rp);
        continue;
      }
      pCert->set_ProviderInfo(m_csCspName.c_str(), container.c_str());
      _AppendCertObj(list, std::move(pCert));
    }
    return ORVA_OK;
  });
  if (ulRes != ORVA_OK) return ulRes;
  *pulCount = static_cast<uint32_t>(list.size());
  // The cache is replaced only after the whole search has succeeded.
  _SetCertList(std::move(list));
  ORVA_LOG_INFO("Certificate count:0x%x", *pulCount);
  ORVA_LOG_END();
  return ORVA_OK;
}

std::unique_ptr<CCryptoProvider> CPKCS11Device::_FindBindCspProvider(const std::string& csCspName,
                                                                     uint32_t ulKeyUsage) {
  if (csCspName.empty()) {
    ORVA_LOG_ERROR("lpcsCspName is NULL!");
    return nullptr;
  }
  uint32_t ulCount = 0;
  if (GetCertCount(&ulCount, false) != ORVA_OK || ulCount == 0) {
    ORVA_LOG_ERROR("ulCertCount is 0!");
    return nullptr;
  }
  // Takes the first RSA certificate whose usage matches exactly and that names a container, then
  // opens a provider on that container over the shared token.
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    if (GetCertObj(i, pCert) != ORVA_OK || !pCert) continue;
    uint32_t ulType = 0, ulUsage = 0;
    if (pCert->get_KeyType(&ulType) != ORVA_OK || ulType != ALG_RSA) continue;
    if (pCert->get_KeyUsage(&ulUsage) != ORVA_OK || ulUsage != ulKeyUsage) continue;
    std::string container;
    pCert->get_Container(container);
    if (container.empty()) {
      ORVA_LOG_ERROR("Container name is NULL! Skip it!");
      continue;
    }
    ORVA_LOG_INFO("Found! CSP container name:%s", container.c_str());
    auto pProvider = std::make_unique<CCryptoProvider>(m_pToken);
    uint32_t ulRes = pProvider->OpenByName(csCspName.c_str(), container.c_str());
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("OpenByName() failed! ulRes=0x%x", ulRes);
      // A failure to open the first match ends the lookup; later matching certificates are not
      // tried.
      return nullptr;
    }
    return pProvider;
  }
  return nullptr;
}

uint32_t CPKCS11Device::_EnumBindCspProviders(uint32_t ulKeyUsage, std::vector<std::string>& containers) {
  containers.clear();
  uint32_t ulCount = 0;
  // Forces a rebuild, since this runs after imports that changed the token.
  uint32_t ulRes = GetCertCount(&ulCount, true);
  if (ulRes != ORVA_OK) return ulRes;
  if (ulCount == 0) ORVA_LOG_INFO("ulCertCount is 0!");
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    if (GetCertObj(i, pCert) != ORVA_OK || !pCert) continue;
    uint32_t ulType = 0, ulUsage = 0;
    if (pCert->get_KeyType(&ulType) != ORVA_OK || ulType != ALG_RSA) continue;
    // A failed usage read leaves the usage at 0, which passes only when ulKeyUsage is 0 (any
    // usage).
    pCert->get_KeyUsage(&ulUsage);
    if (ulKeyUsage != 0 && ulUsage != ulKeyUsage) continue;
    std::string container;
    pCert->get_Container(container);
    if (container.empty()) {
      ORVA_LOG_INFO("Container name is NULL! Skip it!");
      continue;
    }
    ORVA_LOG_INFO("Found! RSA CSP container name:%s", container.c_str());
    // Several certificates may name one container; each name is listed once.
    if (std::find(containers.begin(), containers.end(), container) == containers.end()) containers.push_back(container);
  }
  return ORVA_OK;
}

uint32_t CPKCS11Device::_DeleteOldCspContainer(uint32_t ulKeyUsage, const std::string& csKeep) {
  std::vector<std::string> containers;
  uint32_t ulRes = _EnumBindCspProviders(ulKeyUsage, containers);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_EnumBindCspProviders() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  for (const auto& name : containers) {
    // Every other container with a certificate of this usage is destroyed; the first failure is
    // returned and the rest are left.
    if (name == csKeep) continue;
    ulRes = CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), name.c_str());
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Delete old container name:%s Failed! rv = 0x%x", name.c_str(), ulRes);
      return ulRes;
    }
    ORVA_LOG_INFO("Old container name:%s is deleted!", name.c_str());
  }
  _ClearCertList();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Sessions.

uint32_t CPKCS11Device::OpenSession(uint32_t ulAlg, uint32_t ulKeyUsage, SessionPtr& pSession) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("Asymm alg is NOT support! ulAlg = 0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  ORVA_LOG_INFO("The binded CSP name is:%s", m_csCspName.c_str());
  std::unique_ptr<CCryptoProvider> pProvider = _FindBindCspProvider(m_csCspName, ulKeyUsage);
  if (!pProvider) {
    ORVA_LOG_ERROR("The binded CSP is not found!");
    return ORVA_E_NO_CONTAINER;
  }
  // The session shares the token and takes ownership of the provider.
  pSession = std::make_unique<CPKCS11Session>(m_csCspName, m_pToken, std::move(pProvider));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::CloseSession(CSession* pSession) {
  // Only sessions of this device type are cleared; any other pointer, or null, gets ORVA_OK with
  // nothing done.
  if (auto* p = dynamic_cast<CPKCS11Session*>(pSession)) p->_ClearSession();
  return ORVA_OK;
}

uint32_t CPKCS11Device::GetEnvelopType(uint32_t ulWrappedKeyLen, uint32_t* pulAsymmAlg, uint32_t* pulEnvelopType) {
  if (pulAsymmAlg == nullptr || pulEnvelopType == nullptr) {
    ORVA_LOG_ERROR("pulAsymmAlg or pulEnvelopType is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // These four lengths are bare wrapped keys (layout type); 300 is over 256 and taken as PKCS#7,
  // while 200 is refused.
  if (ulWrappedKeyLen == 128 || ulWrappedKeyLen == 140 || ulWrappedKeyLen == 256 || ulWrappedKeyLen == 268) {
    ORVA_LOG_INFO("Is a RSA P1 cipher!");
    *pulAsymmAlg = ALG_RSA;
    *pulEnvelopType = ENVELOPE_TYPE_LAYOUT;
    return ORVA_OK;
  }
  if (ulWrappedKeyLen <= 256) {
    ORVA_LOG_ERROR("The wrapped key blob length is wrong! ulWrappedKeyLen=0x%x", ulWrappedKeyLen);
    *pulAsymmAlg = 0;
    *pulEnvelopType = 0;
    return ORVA_E_BAD_INPUT;
  }
  ORVA_LOG_INFO("Is a RSA P7 cipher!");
  *pulAsymmAlg = ALG_RSA;
  *pulEnvelopType = ENVELOPE_TYPE_PKCS7;
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Issuance: requests and imports.

namespace {

// The symmetric algorithms of issuers' packages.
bool PackageSymmAlg(uint32_t ulSymm, bool bAllowSm1) {
  return ulSymm == SYMM_DES_CBC || ulSymm == SYMM_3DES_CBC || ulSymm == SYMM_AES128_CBC || ulSymm == SYMM_AES192_CBC ||
         ulSymm == SYMM_AES256_CBC || (bAllowSm1 && ulSymm == SYMM_SM1_ECB);
}

// The body of the platform's PRIVATEKEYBLOB (without its 8-byte header): "RSA2", the bit
// length, the public exponent, then n, p, q, dp, dq, qinv and d, least significant byte first.
uint32_t ParsePrivateKeyBlob(const std::vector<uint8_t>& body, ORVA_RSA_KEY_PARTS& parts) {
  // The first four bytes, read little-endian, must equal the RSA tag constant, and the bit length
  // must follow.
  if (body.size() < 12 || OrvaReadLe32(body.data()) != 0x32415352) {
    ORVA_LOG_ERROR("The private key blob is not an RSA key!");
    return ORVA_E_BAD_INPUT;
  }
  const uint64_t bits = OrvaReadLe32(body.data() + 4);
  if (bits != 1024 && bits != 2048) {
    ORVA_LOG_ERROR("The private key blob has 0x%x bits!", static_cast<uint32_t>(bits));
    return ORVA_E_BAD_INPUT;
  }
  // Whole-size fields take bits/8 bytes and half-size fields bits/16: 2048 bits need exactly 12 +
  // 2*256 + 5*128 = 1164 bytes, and 1024 bits need 588.
  const uint64_t full = bits / 8, half = bits / 16;
  if (12 + 2 * full + 5 * half != body.size()) {
    ORVA_LOG_ERROR("The private key blob length is wrong! ulLen=0x%x", static_cast<uint32_t>(body.size()));
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  size_t off = 12;
  auto take = [&](uint64_t n) {
    // Each field is stored least significant byte first; reversing gives big-endian, then leading
    // zeros are dropped.
    std::vector<uint8_t> be = orva::csp::Reversed(body.data() + off, static_cast<size_t>(n));
    off += static_cast<size_t>(n);
    return OrvaTrimModulus(be.data(), be.size());
  };
  // The exponent's four bytes at offset 8 are reversed by hand and trimmed: 01 00 01 00 becomes 01
  // 00 01.
  uint8_t e[4] = {body[11], body[10], body[9], body[8]};
  parts.e = OrvaTrimModulus(e, sizeof e);
  // The calls must stay in this order, because each take advances the offset through the fields as
  // they follow each other.
  parts.n = take(full);
  parts.p = take(half);
  parts.q = take(half);
  parts.dp = take(half);
  parts.dq = take(half);
  parts.qinv = take(half);
  parts.d = take(full);
  return ORVA_OK;
}

// The session key of an issuer's package, wrapped to the container's signature key (bare
// wrapped keys big-endian when `bBareBigEndian`), opened into a key of `ulSymm`.
uint32_t OpenPackageSessionKey(CCryptoProvider& csp, uint32_t ulSymm, const uint8_t* pbWrapped, uint32_t ulLen,
                               bool bBareBigEndian, std::unique_ptr<CCryptoKey>& pKey) {
  uint32_t ulCalg = 0;
  uint32_t ulRes = orva::csp::SymmAlgOf(ulSymm, &ulCalg, nullptr);
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> cipherBE, sessionKey;
  ulRes = orva::csp::SessionKeyCipher(pbWrapped, ulLen, ulCalg, bBareBigEndian, cipherBE);
  if (ulRes == ORVA_OK)
    ulRes = csp.DecryptWithKey(KEY_USAGE_SIGN, cipherBE.data(), static_cast<uint32_t>(cipherBE.size()), sessionKey);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptImportKey() failed! rv = 0x%x", ulRes);
    return ulRes;
  }
  ulRes = CCryptoKey::FromSessionKey(ulSymm, sessionKey, pKey);
  // The raw key is wiped once the key object holds it, whatever FromSessionKey returned.
  OrvaSecureZero(sessionKey);
  return ulRes;
}

}  // namespace

uint32_t CPKCS11Device::GenCertRequest(bool bGenKeyPair, uint32_t ulAlg, uint32_t ulBits, const char* lpcsSubName,
                                       uint8_t* pbRequest, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  // Starting a request drops any earlier issuance state.
  m_pCertImportCSP.reset();
  m_pExchCSP.reset();
  if (bGenKeyPair && ulBits != 1024 && ulBits != 2048) {
    ORVA_LOG_ERROR("ulBits:0x%x is wrong! Key pair bits should be 1024 or 2048.", ulBits);
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsSubName == nullptr || *lpcsSubName == '\0' || pulLen == nullptr) {
    ORVA_LOG_ERROR("lpszSubName or pulLenis NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  constexpr uint32_t kRequestMax = 4096;
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbRequest, pulLen, kRequestMax,
                                              {"Return requested buffer length:0x%x", "Buffer is to small! Requested buffer length:0x%x"});
  // When bWrite is false, the check has already settled the result (a length query or a buffer too
  // small), and it is returned before any token work.
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("ulType is wrong! ulType = 0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  std::unique_ptr<CCryptoProvider> pProvider;
  // With bGenKeyPair a new container is created; otherwise the existing signature container is
  // reused for the request.
  if (bGenKeyPair) {
    ORVA_LOG_INFO("Try to create new container...");
    pProvider = std::make_unique<CCryptoProvider>(m_pToken);
    ulRes = pProvider->CreateByName(m_csCspName.c_str());
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("CreateByName() failed! rv=0x%x", ulRes);
      return ulRes;
    }
  } else {
    pProvider = _FindBindCspProvider(m_csCspName, KEY_USAGE_SIGN);
    if (!pProvider) {
      ORVA_LOG_ERROR("Sign key pair container is not found!");
      return ORVA_E_NO_CONTAINER;
    }
  }
  ulRes = pProvider->GenCertRequest(bGenKeyPair, ulBits, lpcsSubName, pbRequest, pulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GenCertRequest() failed! rv=0x%x", ulRes);
    // A container made for the request goes with it (nothing may have been made yet).
    if (bGenKeyPair)
      CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), pProvider->GetContainer().c_str());
    return ulRes;
  }
  // The container is kept for the import calls that follow the request.
  m_pCertImportCSP = std::move(pProvider);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ImportKeyPair(uint32_t ulAlg, const uint8_t* pbData, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  if (!m_pCertImportCSP) {
    ORVA_LOG_ERROR("m_pCertImportCSP is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("ulType is wrong! ulType = 0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (pbData == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbtData is NULL or ulLen is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  // Every length is checked against the bytes present, in 64 bits, before anything is read.
  const uint64_t ullLen = ulLen;
  if (ullLen < 8) {
    ORVA_LOG_ERROR("In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", 0u, ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  const uint32_t ulSymm = OrvaReadLe32(pbData);
  if (!PackageSymmAlg(ulSymm, true)) {
    ORVA_LOG_ERROR("ulSymmAlg is worng! ulSymmAlg = 0x%x!", ulSymm);
    return ORVA_E_INVALID_PARAM;
  }
  const uint64_t L = OrvaReadLe32(pbData + 4);
  // Only the four wrapped-key lengths that GetEnvelopType treats as layout blobs are accepted.
  if (L != 128 && L != 256 && L != 140 && L != 268) {
    ORVA_LOG_ERROR("Symm key cipher lenght is wrong! ulSymmCipherLen = 0x%x", static_cast<uint32_t>(L));
    return ORVA_E_BAD_INPUT;
  }
  // The layout so far is a 4-byte algorithm, a 4-byte L, L wrapped bytes, then a 4-byte M that
  // must be present before it is read.
  if (8 + L + 4 > ullLen) {
    ORVA_LOG_ERROR("In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", static_cast<uint32_t>(8 + L), ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  const uint64_t M = OrvaReadLe32(pbData + 8 + L);
  ORVA_LOG_INFO("Encrypted RSA private key length: 0x%x", static_cast<uint32_t>(M));
  // The package must end exactly after the M cipher bytes: L 256 and M 1184 need 12 + 256 + 1184 =
  // 1452 bytes.
  if (12 + L + M != ullLen) {
    ORVA_LOG_ERROR("In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", static_cast<uint32_t>(12 + L), ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // SM1 passes the algorithm check but is refused here, after the length checks.
  if (ulSymm == SYMM_SM1_ECB) {
    ORVA_LOG_ERROR("SM1 (ulExtAlgID = 0x%x) is not available to the program!", m_pToken->GetExtendedAlgID());
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  // The session key, wrapped to the signature key of the request (big-endian when bare).
  std::unique_ptr<CCryptoKey> pSession;
  uint32_t ulRes =
      OpenPackageSessionKey(*m_pCertImportCSP, ulSymm, pbData + 8, static_cast<uint32_t>(L), true, pSession);
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> body(static_cast<size_t>(M));
  uint32_t ulBody = static_cast<uint32_t>(body.size());
  ulRes = pSession->Decrypt(pbData + 12 + L, static_cast<uint32_t>(M), body.data(), &ulBody);
  // A failed decrypt empties the buffer, so neither the wipe nor the parse sees a partial result.
  body.resize(ulRes == ORVA_OK ? ulBody : 0);
  ORVA_RSA_KEY_PARTS parts;
  if (ulRes == ORVA_OK) ulRes = ParsePrivateKeyBlob(body, parts);
  // The decrypted blob is wiped whether or not parsing succeeded; from here only parts holds the
  // key.
  OrvaSecureZero(body);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptImportKey() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  // The exchange key pair gets a container of its own, separate from the signature container.
  auto pExch = std::make_unique<CCryptoProvider>(m_pToken);
  ulRes = pExch->CreateByName(m_csCspName.c_str());
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CreateByName() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  ulRes = pExch->ImportKeyPair(KEY_USAGE_EXCH, parts);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptImportKey() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_INFO("Exch RSA private key has been imported to container: %s!", pExch->GetContainer().c_str());
  // The exchange container is kept for its certificate and the signature container is dropped, so
  // a second ImportKeyPair returns ORVA_E_INVALID_CALL.
  m_pExchCSP = std::move(pExch);
  m_pCertImportCSP.reset();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::DecryptLra(const uint8_t* pbPackage, uint32_t ulPackageLen, uint8_t* pbOut, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  if (!m_pCertImportCSP) {
    ORVA_LOG_ERROR("m_pCertImportCSP is NULL, this function can't be called!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbPackage == nullptr || ulPackageLen == 0) {
    ORVA_LOG_ERROR("lpbtLraCipher is NULL or ulCipherLen is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("ulLraLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The cipher part is shorter than the package, so the package length bounds the output size.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulLen, ulPackageLen,
                                              {"Return the requested length: 0x%x!", "Buffer is too small! Requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  const uint64_t ullLen = ulPackageLen;
  if (ullLen < 8) {
    ORVA_LOG_ERROR("lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", 0u);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  const uint32_t ulSymm = OrvaReadLe32(pbPackage);
  if (!PackageSymmAlg(ulSymm, false)) {
    ORVA_LOG_ERROR("ulSymmID is worng! ulSymmID = 0x%x!", ulSymm);
    return ORVA_E_INVALID_PARAM;
  }
  const uint64_t L = OrvaReadLe32(pbPackage + 4);
  // At least one cipher byte must follow the wrapped key: with L 128 the package must be longer
  // than 136 bytes.
  if ((L != 128 && L != 256 && L != 140 && L != 268) || 8 + L >= ullLen) {
    ORVA_LOG_ERROR("lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", static_cast<uint32_t>(L));
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  std::unique_ptr<CCryptoKey> pSymmKeyObj;
  uint32_t ulRes =
      OpenPackageSessionKey(*m_pCertImportCSP, ulSymm, pbPackage + 8, static_cast<uint32_t>(L), false, pSymmKeyObj);
  if (ulRes == ORVA_OK)
    ulRes = pSymmKeyObj->Decrypt(pbPackage + 8 + L, static_cast<uint32_t>(ullLen - 8 - L), pbOut, pulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSymmKeyObj->Decrypt() failed! rv = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ImportPfx12(const uint8_t* pbPfx, uint32_t ulLen, const char* lpcsPassword) {
  ORVA_LOG_BEGIN();
  if (pbPfx == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("lpbtCert or ulCertLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  CCryptoProvider provider(m_pToken);
  ulRes = provider.CreateByName(m_csCspName.c_str());
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CreateByName() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  ulRes = provider.ImportPfx12(pbPfx, ulLen, lpcsPassword);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportPfx12() failed! rv=0x%x", ulRes);
    // The container made for this PFX is destroyed again when the import fails.
    CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), provider.GetContainer().c_str());
    return ulRes;
  }
  _ClearCertList();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ImportDualCertAndKeyPair(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                                 const uint8_t* pbEncCert, uint32_t ulEncCertLen,
                                                 const uint8_t* pbKeyPair, uint32_t ulKeyPairLen,
                                                 const char* lpcsPassword) {
  ORVA_LOG_BEGIN();
  if (!m_pCertImportCSP) {
    ORVA_LOG_ERROR("m_pCertImportCSP is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_RSA) return ORVA_E_NOT_SUPPORTED;
  if (pbSignCert == nullptr || ulSignCertLen == 0 || pbEncCert == nullptr || ulEncCertLen == 0) {
    ORVA_LOG_ERROR("pbtSignCertData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbKeyPair == nullptr || ulKeyPairLen == 0) {
    ORVA_LOG_ERROR("pbtKeyPair is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsPassword == nullptr || *lpcsPassword == '\0') {
    ORVA_LOG_ERROR("lpszSOPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The exchange container is made first, so a later failure can destroy it.
  CCryptoProvider exch(m_pToken);
  uint32_t ulRes = exch.CreateByName(m_csCspName.c_str());
  if (ulRes != ORVA_OK) return ulRes;
  // The signature certificate goes into the request's container, then older signature containers
  // are removed.
  ulRes = m_pCertImportCSP->ImportCert(KEY_USAGE_SIGN, pbSignCert, ulSignCertLen);
  if (ulRes == ORVA_OK) {
    ORVA_LOG_INFO("Sign key container name:%s", m_pCertImportCSP->GetContainer().c_str());
    ulRes = _DeleteOldCspContainer(KEY_USAGE_SIGN, m_pCertImportCSP->GetContainer());
  }
  // Each step runs only when the previous one succeeded; the first failure is returned after the
  // new exchange container is destroyed.
  if (ulRes == ORVA_OK) ulRes = exch.ImportPfx12(pbKeyPair, ulKeyPairLen, lpcsPassword);
  if (ulRes == ORVA_OK) {
    ORVA_LOG_INFO("Exch key container name:%s", exch.GetContainer().c_str());
    ulRes = _DeleteOldCspContainer(KEY_USAGE_EXCH, exch.GetContainer());
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCertAndKeyPair() failed! rv=0x%x", ulRes);
    CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), exch.GetContainer().c_str());
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ImportCert(uint32_t ulAlg, bool bSignCert, const uint8_t* pbCert, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("ulType is wrong! ulType = 0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  if (pbCert == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbtData or ulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  const uint32_t ulUsage = bSignCert ? KEY_USAGE_SIGN : KEY_USAGE_EXCH;
  // A container from the current issuance takes the certificate; without one,
  // CCryptoProviderEnum::ImportCert places it and reports the container name.
  CCryptoProvider* pHolder = bSignCert ? m_pCertImportCSP.get() : m_pExchCSP.get();
  std::string container;
  if (pHolder != nullptr) {
    ulRes = pHolder->ImportCert(ulUsage, pbCert, ulLen);
    container = pHolder->GetContainer();
  } else {
    ulRes = CCryptoProviderEnum::ImportCert(m_pToken, m_csCspName.c_str(), ulUsage, pbCert, ulLen, container);
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ImportCert() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_INFO("%s certificate has been imported, the container name is:%s", bSignCert ? "Sign" : "Exch",
                container.c_str());
  ulRes = _DeleteOldCspContainer(ulUsage, container);
  // The exchange container is released after its certificate import, whatever the cleanup
  // returned; the signature container stays.
  if (!bSignCert) m_pExchCSP.reset();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::ImportDualCert(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                      const uint8_t* pbEncCert, uint32_t ulEncCertLen) {
  ORVA_LOG_BEGIN();
  if (ulAlg != ALG_RSA) return ORVA_E_NOT_SUPPORTED;
  if (pbSignCert == nullptr || ulSignCertLen == 0 || pbEncCert == nullptr || ulEncCertLen == 0) {
    ORVA_LOG_ERROR("pbtSignCertData or ulSignCertLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  const struct {
    uint32_t ulUsage;
    const uint8_t* pb;
    uint32_t ulLen;
    const char* lpcsLine;
  } certs[] = {
      {KEY_USAGE_SIGN, pbSignCert, ulSignCertLen, "Sign certificate hase been imported, the container name is:%s"},
      {KEY_USAGE_EXCH, pbEncCert, ulEncCertLen, "Exch certificate hase been imported, the container name is:%s"},
  };
  // Signature first, then exchange; each import is followed by removing older containers of that
  // usage, and the first failure ends the loop.
  for (const auto& c : certs) {
    std::string container;
    ulRes = CCryptoProviderEnum::ImportCert(m_pToken, m_csCspName.c_str(), c.ulUsage, c.pb, c.ulLen, container);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("CCryptoProviderEnum::ImportCert() failed! rv=0x%x", ulRes);
      return ulRes;
    }
    ORVA_LOG_INFO(c.lpcsLine, container.c_str());
    ulRes = _DeleteOldCspContainer(c.ulUsage, container);
    if (ulRes != ORVA_OK) return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Device::DeleteContainer(const char* lpcsConName, bool bDeleteEmpty) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckProxy();
  if (ulRes != ORVA_OK) return ulRes;
  // A named container is destroyed first; a null or empty name skips this step.
  if (lpcsConName != nullptr && *lpcsConName != '\0') {
    ulRes = CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), lpcsConName);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Delete container name:%s Failed! rv = 0x%x", lpcsConName, ulRes);
      return ulRes;
    }
    ORVA_LOG_INFO("Container name:%s is deleted!", lpcsConName);
    _ClearCertList();
  }
  if (bDeleteEmpty) {
    std::vector<std::string> names;
    ulRes = CCryptoProviderEnum::EnumContainers(m_pToken, m_csCspName.c_str(), names);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("EnumProvider() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
    for (const auto& name : names) {
      ORVA_LOG_INFO("Checking container: %s", name.c_str());
      CCryptoProvider provider(m_pToken);
      // Containers that cannot be opened are skipped.
      if (provider.OpenByName(m_csCspName.c_str(), name.c_str()) != ORVA_OK) {
        ORVA_LOG_ERROR("OpenByName() failed! ulRes = 0x%x", ORVA_E_NO_CONTAINER);
        continue;
      }
      std::vector<uint8_t> der;
      // A container holding either certificate is kept; only containers with neither are
      // destroyed.
      if (provider._GetCertData(KEY_USAGE_SIGN, der) == ORVA_OK) {
        ORVA_LOG_INFO("Has signature certificate, skip!");
        continue;
      }
      if (provider._GetCertData(KEY_USAGE_EXCH, der) == ORVA_OK) {
        ORVA_LOG_INFO("Has exchange certificate, skip!");
        continue;
      }
      ulRes = CCryptoProviderEnum::DestoryProvider(m_pToken, m_csCspName.c_str(), name.c_str());
      // A failed delete is logged and the loop goes on, so the call still returns ORVA_OK.
      if (ulRes != ORVA_OK)
        ORVA_LOG_ERROR("Delete empty container name:%s Failed! rv = 0x%x", name.c_str(), ulRes);
      else
        ORVA_LOG_INFO("Empty container name:%s is deleted!", name.c_str());
    }
    _ClearCertList();
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
