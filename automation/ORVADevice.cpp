/*
 * Exposes one token device to scripts. SetObject must run first: it binds a device taken from the
 * handle table under the caller's client id. Every other member then resolves that device through
 * _Device via ORVA_NEED_DEVICE, checks its own arguments, and mostly delegates to
 * CORVADeviceHelper, passing the caller's identity from _Origin. Signatures and envelopes are
 * written into script objects passed in: signed data through a newly registered handle, enveloped
 * data through its output stream. Decrypt returns text or writes to a script's stream.
 */
#include "automation/ORVADevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "automation/ORVACertificate.h"
#include "automation/ORVADataArg.h"
#include "automation/ORVAEnvelopedData.h"
#include "automation/ORVAHandleTable.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVASignedData.h"
#include "automation/ORVATypeLib.h"
#include "certificates/X509Certificate.h"
#include "crypto/SignedData.h"
#include "devices/core/Device.h"
#include "devices/core/DeviceManager.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"

namespace {

// A device text property read into a zero-filled buffer; a failure gives an empty text.
std::u16string DeviceText(uint32_t (CDevice::*get)(char*, uint32_t*), CDevice& device) {
  // The device is offered 128 bytes of a zero-filled 129-byte buffer, so even a full answer ends
  // in a zero. The length the device reports back is not used; strnlen takes the text up to its
  // first zero, at most 128 bytes.
  char buf[129] = {};
  uint32_t ulLen = 128;
  if ((device.*get)(buf, &ulLen) != ORVA_OK) return {};
  return OrvaWide(std::string(buf, strnlen(buf, 128)));
}

// Only the exact ORVA_VARIANT_TRUE value counts as true; any other nonzero value is treated as
// false.
bool IsTrue(ORVA_VARIANT_BOOL v) { return v == ORVA_VARIANT_TRUE; }

}  // namespace

// Declares the shared pointer in the enclosing member's scope and returns _Device's code from that
// member when no usable device is bound. The do/while wraps only the check, so the declaration
// stays visible after the macro.
#define ORVA_NEED_DEVICE(p)                 \
  std::shared_ptr<CDevice> p;               \
  do {                                      \
    uint32_t hrDev = _Device(p);            \
    if (hrDev != ORVA_OK) return hrDev;     \
  } while (0)

// Every instance dispatches through the single static map that Map() builds once.
CORVADevice::CORVADevice() : CORVADispatchObject(Map()) {}
CORVADevice::~CORVADevice() = default;

const CORVADispatchMap& CORVADevice::Map() {
  using C = CORVADevice;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD, G = ORVA_DISPATCH_PROPERTYGET, P = ORVA_DISPATCH_PROPERTYPUT;
  // Each entry pairs a dispatch id with a kind and a member. Id 5 carries both the getter and the
  // setter of Label. Id 18 is bound as a method because get_Certificate fills an object passed in
  // rather than returning a value.
  static const CORVADispatchMap map(g_IORVADevice, {
                                                       OrvaBind(1, M, &C::SetObject),
                                                       OrvaBind(2, G, &C::get_DevStatus),
                                                       OrvaBind(3, G, &C::get_IsDefaultPIN),
                                                       OrvaBind(4, G, &C::get_SN),
                                                       OrvaBind(5, G, &C::get_Label),
                                                       OrvaBind(5, P, &C::put_Label),
                                                       OrvaBind(6, G, &C::get_Manufacturer),
                                                       OrvaBind(7, M, &C::Initiliaze),
                                                       OrvaBind(8, M, &C::ChangePIN),
                                                       OrvaBind(9, M, &C::UnLockPIN),
                                                       OrvaBind(10, M, &C::GenCertRequest),
                                                       OrvaBind(11, M, &C::ImportDualCertAndKeyPair),
                                                       OrvaBind(12, M, &C::ImportDualCert),
                                                       OrvaBind(13, M, &C::ImportCert),
                                                       OrvaBind(14, M, &C::ImportPfxCert),
                                                       OrvaBind(15, M, &C::ImportKeyPair),
                                                       OrvaBind(16, M, &C::ImportEncryptedLRA),
                                                       OrvaBind(17, G, &C::get_CertificateCount),
                                                       OrvaBind(18, M, &C::get_Certificate),
                                                       OrvaBind(19, M, &C::ImportUpgradedCertsAndKeyPair),
                                                       OrvaBind(20, M, &C::Encrypt),
                                                       OrvaBind(21, M, &C::Decrypt),
                                                       OrvaBind(22, M, &C::Sign),
                                                       OrvaBind(23, M, &C::Verify),
                                                       OrvaBind(24, M, &C::GenAuthReqCode),
                                                       OrvaBind(25, M, &C::VerifyPIN),
                                                       OrvaBind(26, M, &C::DeleteContainer),
                                                       OrvaBind(27, M, &C::EncryptEx),
                                                       OrvaBind(28, M, &C::DecryptEx),
                                                       OrvaBind(29, M, &C::SignDigest),
                                                       OrvaBind(30, M, &C::VerifyDigest),
                                                       OrvaBind(31, M, &C::Validation),
                                                       OrvaBind(32, M, &C::GenCertRequestEx),
                                                   });
  return map;
}

uint32_t CORVADevice::_Device(std::shared_ptr<CDevice>& pDevice) {
  if (!m_pDevice) {
    ORVA_LOG_ERROR("m_pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // The manager keeps a removed token's device until its list is rebuilt; the object never
  // works on one whose token has gone.
  bool bListed = false;
  // A stale device counts as unlisted without any scan. Otherwise the manager's current list is
  // searched by pointer identity, so only the very object bound by SetObject matches, not another
  // device object for the same token.
  if (!m_pDevice->IsStale()) {
    CDeviceManager* pMngr = CDeviceManager::GetInstance();
    // A missing manager gives a count of zero, which fails the check.
    const uint32_t ulCount = pMngr ? pMngr->GetDeviceCount() : 0;
    for (uint32_t i = 0; i < ulCount && !bListed; ++i) bListed = pMngr->GetDevice(i) == m_pDevice;
  }
  if (!bListed) {
    ORVA_LOG_ERROR("m_pDevice is NULL! The token has been removed.");
    return ORVA_E_INVALID_CALL;
  }
  // The caller's copy of the shared pointer keeps the device alive for the rest of the member,
  // even if the manager drops it meanwhile.
  pDevice = m_pDevice;
  return ORVA_OK;
}

// Returns the caller's origin when one is set, else its program name. Most helper calls receive
// this value, and DeleteContainer uses it to ask whether the token is already logged in.
std::string CORVADevice::_Origin() const {
  if (Caller().origin) return *Caller().origin;
  return Caller().strProgram;
}

uint32_t CORVADevice::SetObject(uint32_t ulHandle) {
  ORVA_LOG_BEGIN();
  // Handle zero is rejected before any lookup.
  if (ulHandle == 0) {
    ORVA_LOG_ERROR("ulHandle is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The lookup is scoped to the caller's client id, so a handle registered for another client is
  // not found.
  auto pDevice = CORVAHandleTable::Instance().Lookup<CDevice>(Caller().ulClientId, ulHandle);
  if (!pDevice) {
    ORVA_LOG_ERROR("ulHandle is invalid! ulHandle=0x%x", ulHandle);
    return ORVA_E_INVALID_PARAM;
  }
  // Replaces any earlier binding. Each failed call above leaves the previously bound device in
  // place.
  m_pDevice = std::move(pDevice);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_DevStatus(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // The status comes straight from the device, and the device's failure code is returned
  // unchanged.
  uint32_t hr = pDevice->GetDevStatus(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetDevStatus() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_IsDefaultPIN(ORVA_VARIANT_BOOL* bIsDefault) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(bIsDefault, "bIsDefault");
  bool bDefault = false;
  uint32_t hr = pDevice->IsDefaultPIN(&bDefault);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("IsDefaultPIN() failed! hr=0x%x", hr);
    return hr;
  }
  *bIsDefault = bDefault ? ORVA_VARIANT_TRUE : ORVA_VARIANT_FALSE;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_SN(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  *pVal = DeviceText(&CDevice::GetSN, *pDevice);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_Label(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  *pVal = DeviceText(&CDevice::GetLabel, *pDevice);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::put_Label(const std::u16string& bstrLabel) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // An empty label is refused. The length limit is measured on the text after OrvaNarrow, so it
  // counts narrowed bytes rather than UTF-16 units.
  if (bstrLabel.empty()) {
    ORVA_LOG_ERROR("bstrLabel is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string label = OrvaNarrow(bstrLabel);
  if (label.size() > ORVA_MAX_LABEL) {
    ORVA_LOG_ERROR("bstrLabel is incorrect! The max length of lpszLabel is 32.");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = pDevice->SetLabel(label.c_str());
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetLabel() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_Manufacturer(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  *pVal = DeviceText(&CDevice::GetManufacturer, *pDevice);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::Initiliaze(const std::u16string& bstrAuthCode, const std::u16string& bstrUserPIN,
                                 const std::u16string& bstrLabel) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only the auth code is required. An empty PIN or label is passed on to the helper as it is.
  if (bstrAuthCode.empty()) {
    ORVA_LOG_ERROR("bstrAuthCode is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t hr = CORVADeviceHelper::Initiliaze(pDevice, OrvaNarrow(bstrAuthCode), OrvaNarrow(bstrUserPIN),
                                              OrvaNarrow(bstrLabel), _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ChangePIN(uint32_t ulPINType, const std::u16string& bstrOldPIN,
                                const std::u16string& bstrNewPIN, uint32_t* plLeftTimes) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only the user PIN can be changed through this member.
  if (ulPINType != PIN_USER) {
    ORVA_LOG_ERROR("ulPINType is NOT support! ulPINType = 0x%x", ulPINType);
    return ORVA_E_INVALID_PARAM;
  }
  // Both PINs must be given, or both left empty; giving one without the other is refused before
  // the output is checked.
  if (bstrOldPIN.empty() != bstrNewPIN.empty()) {
    ORVA_LOG_ERROR("bstrOldPIN and bstrNewPIN is NOT consistent!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_NEED_OUTPUT(plLeftTimes, "plLeftTimes");
  uint32_t hr = CORVADeviceHelper::ChangePin(pDevice, ulPINType, OrvaNarrow(bstrOldPIN), OrvaNarrow(bstrNewPIN),
                                             plLeftTimes, _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::UnLockPIN(const std::u16string& bstrAuthCode, const std::u16string& bstrNewPIN) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // The auth code is required; the new PIN is passed on even when empty.
  if (bstrAuthCode.empty()) {
    ORVA_LOG_ERROR("bstrAuthCode is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t hr = CORVADeviceHelper::Unlock(pDevice, OrvaNarrow(bstrAuthCode), OrvaNarrow(bstrNewPIN), _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::GenCertRequest(uint32_t ulType, ORVA_VARIANT_BOOL bGenKeyPair, uint32_t ulBits,
                                     const std::u16string& btrSubjectName, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  // Same as GenCertRequestEx with an empty PIN, and its failure code is returned unchanged.
  uint32_t hr = GenCertRequestEx(ulType, bGenKeyPair, ulBits, btrSubjectName, u"", pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GenCertRequestEx() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::GenCertRequestEx(uint32_t ulType, ORVA_VARIANT_BOOL bGenKeyPair, uint32_t ulBits,
                                       const std::u16string& btrSubjectName, const std::u16string& btrPIN,
                                       std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // The subject is required. The request text is widened into the output only when the helper
  // succeeds, so a failure leaves the output untouched.
  if (btrSubjectName.empty()) {
    ORVA_LOG_ERROR("lpcsSubName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strCsr;
  uint32_t hr = CORVADeviceHelper::GenCertRequest(pDevice, IsTrue(bGenKeyPair), ulType, ulBits,
                                                  OrvaNarrow(btrSubjectName), OrvaNarrow(btrPIN), strCsr, _Origin());
  if (hr != ORVA_OK) return hr;
  *pVal = OrvaWide(strCsr);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportDualCertAndKeyPair(uint32_t ulType, const std::u16string& bstrSignCert,
                                               const std::u16string& bstrExchCert, const std::u16string& bstrKeyPair,
                                               const std::u16string& bstrAuthCode) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // All four texts are required and are checked in this order. The first empty one is named in the
  // log, and nothing reaches the helper.
  for (auto [value, name] : {std::pair{&bstrSignCert, "bstrSignCert"}, {&bstrExchCert, "bstrExchCert"},
                             {&bstrKeyPair, "bstrKeyPair"}, {&bstrAuthCode, "bstrAuthCode"}}) {
    if (value->empty()) {
      ORVA_LOG_ERROR("%s is NULL!", name);
      return ORVA_E_INVALID_PARAM;
    }
  }
  uint32_t hr = CORVADeviceHelper::ImportDualCertAndKeyPair(pDevice, ulType, OrvaNarrow(bstrSignCert),
                                                            OrvaNarrow(bstrExchCert), OrvaNarrow(bstrKeyPair),
                                                            OrvaNarrow(bstrAuthCode), _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportDualCert(uint32_t ulType, const std::u16string& bstrSignCert,
                                     const std::u16string& bstrExchCert, const std::u16string& /*code: not used*/) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // The fourth argument is ignored; only the two certificates are required.
  if (bstrSignCert.empty()) {
    ORVA_LOG_ERROR("bstrSignCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bstrExchCert.empty()) {
    ORVA_LOG_ERROR("bstrExchCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = CORVADeviceHelper::ImportDualCert(pDevice, ulType, OrvaNarrow(bstrSignCert), OrvaNarrow(bstrExchCert),
                                                  _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportCert(uint32_t ulType, ORVA_VARIANT_BOOL vbIsSign, const std::u16string& bstrCert) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (bstrCert.empty()) {
    ORVA_LOG_ERROR("bstrCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = CORVADeviceHelper::ImportCert(pDevice, ulType, IsTrue(vbIsSign), OrvaNarrow(bstrCert), _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

// The sign flag is ignored. Both the PFX text and its auth code are required.
uint32_t CORVADevice::ImportPfxCert(uint32_t ulType, ORVA_VARIANT_BOOL /*vbIsSign: not used*/,
                                    const std::u16string& bstrCert, const std::u16string& bstrAuthCode) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (bstrCert.empty()) {
    ORVA_LOG_ERROR("bstrCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bstrAuthCode.empty()) {
    ORVA_LOG_ERROR("bstrAuthCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = CORVADeviceHelper::ImportPfxCert(pDevice, ulType, OrvaNarrow(bstrCert), OrvaNarrow(bstrAuthCode),
                                                 _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportKeyPair(uint32_t ulType, const std::u16string& bstrEncyptedKeyPair, uint32_t ulSymmAlgId,
                                    const std::u16string& bstrSymmKeyCipher, const std::u16string& bstrAuthCode) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only the key pair and the auth code are required; the symmetric key cipher may be empty.
  if (bstrEncyptedKeyPair.empty()) {
    ORVA_LOG_ERROR("bstrEncyptedKeyPair is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bstrAuthCode.empty()) {
    ORVA_LOG_ERROR("bstrAuthCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The helper takes the auth code before the symmetric algorithm id and the key cipher, which is
  // a different order from this member's arguments.
  uint32_t hr = CORVADeviceHelper::ImportKeyPair(pDevice, ulType, OrvaNarrow(bstrEncyptedKeyPair),
                                                 OrvaNarrow(bstrAuthCode), ulSymmAlgId, OrvaNarrow(bstrSymmKeyCipher),
                                                 _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportEncryptedLRA(const std::u16string& bstrLraCipher, const std::u16string& bstrAuthCode) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (bstrLraCipher.empty()) {
    ORVA_LOG_ERROR("bstrLraCipher is NULL or length is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bstrAuthCode.empty()) {
    ORVA_LOG_ERROR("bstrAuthCode is NULL or length is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> cipher;
  // Decodes the Base64 package. A decode that succeeds but yields no bytes is also reported as a
  // Base64 failure.
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrLraCipher), cipher);
  if (hr == ORVA_OK && cipher.empty()) hr = ORVA_E_BASE64;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr = 0x%x", hr);
    return hr;
  }
  // The plain package is never longer than its cipher text.
  std::vector<uint8_t> plain(cipher.size());
  // ulLen goes in as the buffer's size and comes back as the length of the plain package.
  uint32_t ulLen = static_cast<uint32_t>(plain.size());
  hr = pDevice->DecryptLra(cipher.data(), static_cast<uint32_t>(cipher.size()), plain.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("DecryptLra() failed! hr = 0x%x", hr);
    return hr;
  }
  // Clamped so that a reported length larger than the buffer never grows the vector past the bytes
  // actually written.
  plain.resize(std::min<size_t>(ulLen, plain.size()));
  std::string text;
  hr = CStringConvert::BinaryToStringInUTF8(plain.data(), plain.size(), text);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToStringInUTF8() failed! hr = 0x%x", hr);
    return hr;
  }
  // The plain text must hold three fields split by '|': sign certificate, exchange certificate,
  // key pair. For example, "A|B|C" gives first=1 and second=3, so the fields are A, B and C. Any
  // later '|' stays inside the key-pair field.
  size_t first = text.find('|');
  size_t second = first == std::string::npos ? std::string::npos : text.find('|', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    // The log tells a single field (no '|') apart from two fields (one '|').
    ORVA_LOG_ERROR(first == std::string::npos ? "Lra string is wrong! Only has X.509 sign certificate!"
                                              : "Lra string is wrong! Only has X.509 sign and exch certificate!");
    return ORVA_E_BAD_INPUT;  // nothing is imported
  }
  // The package is always imported as an RSA pair, and the caller's auth code is passed through
  // unchanged; the same empty-field checks apply to each part.
  hr = ImportDualCertAndKeyPair(ALG_RSA, OrvaWide(text.substr(0, first)),
                                OrvaWide(text.substr(first + 1, second - first - 1)), OrvaWide(text.substr(second + 1)),
                                bstrAuthCode);
  // The decrypted text, which holds the key pair, is wiped whether or not the import succeeded.
  OrvaSecureZero(text);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCertAndKeyPair() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_CertificateCount(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // Passes false here, while DeleteContainer passes true after a deletion. A failure is logged and
  // reported to the script as zero certificates with success.
  uint32_t hr = pDevice->GetCertCount(pVal, false);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertCount() failed! hr=0x%x", hr);
    *pVal = 0;
    return ORVA_OK;
  }
  ORVA_LOG_INFO("ulCertCount=0x%x", *pVal);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::get_Certificate(uint32_t ulIndex, const ORVAUnknownPtr& pICertificate) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // The argument must be this program's certificate object; any other object, or none, is
  // rejected.
  auto pCertObj = std::dynamic_pointer_cast<CORVACertificate>(pICertificate);
  if (!pCertObj) {
    ORVA_LOG_ERROR("pICertificate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  CertObjPtr pCert;
  uint32_t hr = pDevice->GetCertObj(ulIndex, pCert);
  // A success that returns no certificate is turned into a failure.
  if (hr == ORVA_OK && !pCert) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertObj() failed! hr=0x%x", hr);
    return hr;
  }
  // The certificate stays the device's; the object shares it through a handle.
  hr = pCertObj->SetCertObj(CORVAHandleTable::Instance().Register(Caller().ulClientId, pCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetCertObj() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::ImportUpgradedCertsAndKeyPair(uint32_t ulOldAlg, uint32_t ulNewAlg,
                                                    const std::u16string& bstrSignCert,
                                                    const std::u16string& bstrExchCert,
                                                    const std::u16string& bstrEncyptedKeyPair, uint32_t ulSymmAlgId,
                                                    const std::u16string& bstrSymmKeyCipher,
                                                    const std::u16string& bstrAuthCode) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only the upgrade from RSA to SM2 is accepted. The texts go to the helper unchecked, whether
  // empty or not.
  if (ulOldAlg != ALG_RSA || ulNewAlg != ALG_SM2) {
    ORVA_LOG_ERROR("算法参数错误! ulOldAlg = 0x%x, ulNewAlg = 0x%x", ulOldAlg, ulNewAlg);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = CORVADeviceHelper::ImportUpgradedCertAndKeyPair(
      pDevice, ulOldAlg, ulNewAlg, OrvaNarrow(bstrSignCert), OrvaNarrow(bstrExchCert), OrvaNarrow(bstrEncyptedKeyPair),
      OrvaNarrow(bstrAuthCode), ulSymmAlgId, OrvaNarrow(bstrSymmKeyCipher), _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::GenAuthReqCode(uint32_t ulAuthType, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only the three known request kinds are accepted; the request text is widened into the output
  // only on success.
  if (ulAuthType != ORVA_AUTH_TYPE_INIT && ulAuthType != ORVA_AUTH_TYPE_UNLOCK && ulAuthType != ORVA_AUTH_TYPE_IMPORT) {
    ORVA_LOG_ERROR("ulAuthType is incorrect! ulAuthType=0x%x", ulAuthType);
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_NEED_OUTPUT(pVal, "pVal");
  std::string strReq;
  uint32_t hr = CORVADeviceHelper::GenAuthReqCode(pDevice, ulAuthType, strReq);
  if (hr != ORVA_OK) return hr;
  *pVal = OrvaWide(strReq);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::VerifyPIN(uint32_t ulPINType, const std::u16string& bstrPIN, uint32_t* pulLeftRetryTimes) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Both the admin PIN and the user PIN can be verified here, unlike ChangePIN, which allows only
  // the user PIN.
  if (ulPINType != PIN_ADMIN && ulPINType != PIN_USER) {
    ORVA_LOG_ERROR("ulPINType is incorret! ulPINType = 0x%x", ulPINType);
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_NEED_OUTPUT(pulLeftRetryTimes, "pulLeftRetryTimes");
  uint32_t hr = CORVADeviceHelper::VerifyPin(pDevice, ulPINType, OrvaNarrow(bstrPIN), pulLeftRetryTimes, _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::DeleteContainer(const std::u16string& bstrName, ORVA_VARIANT_BOOL vbDelEmptyContainer) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // The device kind is read once and decides both whether a login is needed and how the deletion
  // is done.
  const uint32_t ulKind = pDevice->GetDefaultDevType();
  // The lock is taken before any login, so login, deletion and logout all run after it. A failed
  // lock returns the lock's own result.
  CDeviceLock lock(pDevice);
  if (!lock) {
    ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
    return lock.Result();
  }
  uint32_t hr = ORVA_OK;
  // Only SKF tokens get a user login first, and only when the token is not already logged in for
  // this caller's origin.
  if (ulKind == SDK_SKF && !CORVADeviceHelper::_IsLoggedInFor(pDevice, _Origin())) {
    uint32_t ulRetryTimes = 0;
    hr = CORVADeviceHelper::_LoginToDevice(pDevice, PIN_USER, &ulRetryTimes, _Origin());
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("Login to device() failed! hr=0x%x, ulRetryTimes=0x%x", hr, ulRetryTimes);
      // A failed login is still followed by a logout before its code is returned.
      CORVADeviceHelper::_LogoutDevice(pDevice);
      return hr;
    }
  }
  hr = pDevice->DeleteContainer(ulKind, OrvaNarrow(bstrName).c_str(), IsTrue(vbDelEmptyContainer));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("DeleteContainer() failed! hr=0x%x", hr);
  } else {
    uint32_t ulCount = 0;
    // The count is refreshed with true after a successful deletion. Its result goes only to the
    // log.
    pDevice->GetCertCount(&ulCount, true);
    ORVA_LOG_INFO("Certificate count after deleted container is: 0x%x", ulCount);
  }
  // Logout runs after both success and failure, including when no login was made here.
  CORVADeviceHelper::_LogoutDevice(pDevice);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::Validation(uint32_t ulAsymmAlg, uint32_t ulUsage, const std::u16string& /*content: not used*/) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Only RSA and SM2 are accepted, and the content text is ignored.
  if (ulAsymmAlg != ALG_RSA && ulAsymmAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulAsymmAlg is wrong! ulAsymmAlg=0x%x", ulAsymmAlg);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t hr = CORVADeviceHelper::Validation(pDevice, ulAsymmAlg, ulUsage, _Origin());
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---- signing, verification, envelopes ------------------------------------------------------

uint32_t CORVADevice::_BindSignature(const ORVAUnknownPtr& pISingedData, const std::string& strSign) {
  // Decodes the Base64 signature, wraps it in a new CSignedData, registers that under the caller's
  // client id, and binds the handle to the script's object through SetObj. Each step runs only if
  // the one before succeeded, and any failure is logged with the SetObj message.
  auto pSignedObj = std::dynamic_pointer_cast<CORVASignedData>(pISingedData);
  std::vector<uint8_t> bytes;
  uint32_t hr = CStringConvert::Base64StringToBinary(strSign, bytes);
  auto pSigned = std::make_shared<CSignedData>();
  if (hr == ORVA_OK) hr = pSigned->SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (hr == ORVA_OK && pSignedObj)
    hr = pSignedObj->SetObj(CORVAHandleTable::Instance().Register(Caller().ulClientId, pSigned));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetObj() failed! hr=0x%x", hr);
    return hr;
  }
  return ORVA_OK;
}

uint32_t CORVADevice::Sign(uint32_t ulType, const CORVAVariant& data, uint32_t ulEncodingType,
                           const std::u16string& bstrDesc, uint32_t ulSignType, uint32_t ulSignFlags,
                           const ORVAUnknownPtr& pISingedData) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (!std::dynamic_pointer_cast<CORVASignedData>(pISingedData)) {
    ORVA_LOG_ERROR("pISingedData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_DATA_ARG arg;
  uint32_t hr = OrvaReadDataArg(data, arg);
  if (hr != ORVA_OK) return hr;
  // Attaching the message is offered only for text. A stream with ORVA_SIGNATTACH_MSG set is
  // refused before anything is signed.
  if (arg.pStream && (ulSignFlags & ORVA_SIGNATTACH_MSG) != 0) {
    ORVA_LOG_ERROR("ORVA_SIGNATTACH_MSG is not support for signaturing IStream!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulType != ALG_RSA && ulType != ALG_SM2) {
    ORVA_LOG_ERROR("OpenSession() failed! ulKeyAlg=0x%x, hr=0x%x", ulType, ORVA_E_INVALID_PARAM);
    return ORVA_E_INVALID_PARAM;
  }
  // The encoding selector only matters for text, where it must be 0 to 3; a stream ignores it.
  if (arg.bText && ulEncodingType > 3) {
    ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulEncodingType);
    return ORVA_E_INVALID_PARAM;
  }
  std::string strSign;
  const std::string strUserId = OrvaNarrow(bstrDesc);
  // Text goes to SignMessage along with its encoding selector, while a stream goes to SignStream,
  // which takes no selector. The description is passed as strUserId in both cases.
  hr = arg.bText ? CORVADeviceHelper::SignMessage(pDevice, ulType, ulSignType, ulSignFlags, arg.strText, strUserId,
                                                  ulEncodingType, strSign, _Origin())
                 : CORVADeviceHelper::SignStream(pDevice, ulType, ulSignType, ulSignFlags, arg.pStream.get(),
                                                 strUserId, strSign, _Origin());
  if (hr != ORVA_OK) return hr;
  hr = _BindSignature(pISingedData, strSign);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::SignDigest(uint32_t ulAlg, const std::u16string& bstrDigest, uint32_t ulDigestAlg,
                                 uint32_t ulSignType, uint32_t ulSignFlags, const ORVAUnknownPtr& pISingedData) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (bstrDigest.empty()) {
    ORVA_LOG_ERROR("bstrDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!std::dynamic_pointer_cast<CORVASignedData>(pISingedData)) {
    ORVA_LOG_ERROR("pISingedData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strSign;
  uint32_t hr = CORVADeviceHelper::SignDigest(pDevice, ulAlg, ulSignType, ulSignFlags, ulDigestAlg,
                                              OrvaNarrow(bstrDigest), strSign, _Origin());
  if (hr != ORVA_OK) return hr;
  hr = _BindSignature(pISingedData, strSign);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::Verify(const CORVAVariant& data, uint32_t ulEncodingType, const std::u16string& bstrSignature,
                             const std::u16string& bstrDesc, const ORVAUnknownPtr& pICertificate,
                             ORVA_VARIANT_BOOL* bPassed) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // The certificate is the Base64 text taken from the script's object. An empty result, or a null
  // verdict pointer, fails before the signature is examined.
  const std::string strCert = OrvaCertB64Of(pICertificate);
  if (strCert.empty() || bPassed == nullptr) {
    ORVA_LOG_ERROR("pIORVACertificate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  *bPassed = ORVA_VARIANT_FALSE;
  if (bstrSignature.empty()) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", ORVA_E_BASE64);
    return ORVA_E_BASE64;
  }
  const std::string strSign = OrvaNarrow(bstrSignature);
  const std::string strUserId = OrvaNarrow(bstrDesc);
  uint32_t hr;
  // An empty variant, a null variant or an empty string means the signature carries its own
  // content. Any other value is read as text or as a stream.
  const bool bNoData = data.vt() == ORVA_VT_EMPTY || data.vt() == ORVA_VT_NULL ||
                       (data.vt() == ORVA_VT_BSTR && data.BstrValue().empty());
  if (bNoData) {
    // No data: the content the signature carries is what it signs.
    std::vector<uint8_t> bytes;
    CSignedData signedData;
    hr = CStringConvert::Base64StringToBinary(strSign, bytes);
    if (hr == ORVA_OK) hr = signedData.SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("SetSignature() failed! hr=0x%x", hr);
      return hr;
    }
    uint32_t ulLen = 0;
    // The first call, with a null buffer, only asks for the length. A failure or a length of zero
    // means the signature holds no content to verify against.
    if (signedData.GetOrgData(nullptr, &ulLen) != ORVA_OK || ulLen == 0) {
      ORVA_LOG_ERROR("Signature has not orginal data, please set orgData!");
      return ORVA_E_INVALID_PARAM;
    }
    ORVA_LOG_INFO("Plain text is in signature!");
    std::vector<uint8_t> content(ulLen);
    hr = signedData.GetOrgData(content.data(), &ulLen);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("pSignedData->GetOrgData() failed! hr=0x%x", hr);
      return hr;
    }
    // Trimmed to the length the second call actually returned.
    content.resize(ulLen);
    CMemoryStream stream(std::move(content));
    // The attached content is verified as a memory stream, so no encoding selector applies.
    hr = CORVADeviceHelper::VerifyStream(pDevice, &stream, strUserId, strSign, strCert);
  } else {
    ORVA_DATA_ARG arg;
    hr = OrvaReadDataArg(data, arg);
    if (hr != ORVA_OK) return hr;
    // As in Sign, only text input is limited to selectors 0 to 3.
    if (arg.bText && ulEncodingType > 3) {
      ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulEncodingType);
      return ORVA_E_INVALID_PARAM;
    }
    hr = arg.bText ? CORVADeviceHelper::VerifyMessage(pDevice, ulEncodingType, arg.strText, strUserId, strSign, strCert)
                   : CORVADeviceHelper::VerifyStream(pDevice, arg.pStream.get(), strUserId, strSign, strCert);
  }
  // The verifiers answer a signature that does not verify with their failure code: it is
  // returned, and the verdict stays false.
  if (hr != ORVA_OK) return hr;
  *bPassed = ORVA_VARIANT_TRUE;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::VerifyDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg,
                                   const std::u16string& bstrSignature, const ORVAUnknownPtr& pICertificate,
                                   ORVA_VARIANT_BOOL* bPassed) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  // Both the digest and the signature are required. The certificate's Base64 text is passed on
  // without being checked here, even if it is empty.
  if (bstrDigest.empty()) {
    ORVA_LOG_ERROR("bstrDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bstrSignature.empty()) {
    ORVA_LOG_ERROR("bstrSignature is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_NEED_OUTPUT(bPassed, "bPassed");
  *bPassed = ORVA_VARIANT_FALSE;
  uint32_t hr = CORVADeviceHelper::VerifyDigest(pDevice, ulDigestAlg, OrvaNarrow(bstrDigest),
                                                OrvaNarrow(bstrSignature), OrvaCertB64Of(pICertificate));
  if (hr != ORVA_OK) return hr;
  *bPassed = ORVA_VARIANT_TRUE;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::Encrypt(const CORVAVariant& plainContent, uint32_t ulEncodingType,
                              const ORVAUnknownPtr& pICertificate, uint32_t ulEnvelopedType,
                              const ORVAUnknownPtr& pIEnveloedData) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  uint32_t ulSymmAlg = 0;
  std::string strCert;
  // The certificate object yields both the certificate text and the symmetric algorithm the
  // envelope will use.
  uint32_t hr = OrvaEnvelopeCertOf(pICertificate, ulSymmAlg, strCert);
  if (hr != ORVA_OK) return hr;
  // Fixes padding to 1 and encoding to 0. The enveloped type and the character-set selector come
  // from the caller.
  hr = EncryptEx(plainContent, ulEncodingType, OrvaWide(strCert), ulSymmAlg, 1, ulEnvelopedType, 0, pIEnveloedData);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("EncryptEx() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::EncryptEx(const CORVAVariant& plainContent, uint32_t ulCharset, const std::u16string& bstrCert,
                                uint32_t ulSymmAlg, uint32_t ulPadding, uint32_t ulEnveloped,
                                uint32_t /*ulEncode: not used*/, const ORVAUnknownPtr& pIEnvelopedData) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  if (bstrCert.empty()) {
    ORVA_LOG_ERROR("bstrCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A symmetric algorithm id of zero is refused.
  if (ulSymmAlg == 0) {
    ORVA_LOG_ERROR("ulSymmAlg is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  auto pEnvelopedObj = std::dynamic_pointer_cast<CORVAEnvelopedData>(pIEnvelopedData);
  if (!pEnvelopedObj) {
    ORVA_LOG_ERROR("pIEnvelopedData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_DATA_ARG arg;
  uint32_t hr = OrvaReadDataArg(plainContent, arg);
  if (hr != ORVA_OK) return hr;
  // Only text input is limited to selectors 0 to 3.
  if (arg.bText && ulCharset > 3) {
    ORVA_LOG_ERROR("ulCharset is wrong! ulCharset=0x%x", ulCharset);
    return ORVA_E_INVALID_PARAM;
  }
  // The envelope is written into the enveloped-data object's output stream. An object without one
  // fails as an invalid call.
  StreamPtr pOut = pEnvelopedObj->OutputStream();
  if (!pOut) {
    ORVA_LOG_ERROR("m_pEnvelopedObj is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  std::string strUnused;
  // Text input is passed as arg.strText with a null stream, and stream input as an empty text with
  // arg.pStream. The text result the helper returns is discarded because the envelope goes to
  // pOut.
  hr = CORVADeviceHelper::_Internal_Encode(pDevice, ulEnveloped, ulSymmAlg, ulPadding, ulCharset,
                                           OrvaNarrow(bstrCert), arg.strText, "", "", strUnused, _Origin(),
                                           arg.pStream.get(), pOut);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::Decrypt(uint32_t ulAlgs, const CORVAVariant& cipherContent, uint32_t ulEncodingType,
                              const CORVAVariant& varOutStream, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  // Fixes padding to 1 and the enveloped and encode values to 0, all of which DecryptEx passes on
  // or ignores.
  uint32_t hr = DecryptEx(ulAlgs, cipherContent, ulEncodingType, 1, 0, 0, varOutStream, pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("DecryptEx() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADevice::DecryptEx(uint32_t ulAlgs, const CORVAVariant& cipherContent, uint32_t ulCharset,
                                uint32_t ulPadding, uint32_t /*ulEnveloped*/, uint32_t /*ulEncode: not used*/,
                                const CORVAVariant& varOutStream, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_DEVICE(pDevice);
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // Cleared up front, so any failure below leaves an empty text.
  pVal->clear();
  // ulAlgs packs two algorithms: the bits under SIGN_ALG_KEY_MASK give the asymmetric one and the
  // remaining bits the symmetric one. They are split only for logging and passed on packed.
  ORVA_LOG_INFO("ulAsymmAlg = 0x%x", ulAlgs & SIGN_ALG_KEY_MASK);
  ORVA_LOG_INFO("ulSymmAlg = 0x%x", ulAlgs & ~SIGN_ALG_KEY_MASK);
  // Where the plain text goes: returned as text (no output given), or a script's stream.
  StreamPtr pOut;
  // An empty variant, a null variant or a null object means the plain text is returned as text.
  // Any other object must yield a stream, and any other type is refused.
  if (varOutStream.vt() == ORVA_VT_EMPTY || varOutStream.vt() == ORVA_VT_NULL ||
      (varOutStream.IsObject() && !varOutStream.ObjectValue())) {
    ORVA_LOG_INFO("Decrypted result save to a BSTR!");
  } else if (varOutStream.IsObject()) {
    ORVA_LOG_INFO("Decrypted result save to a stream!");
    pOut = OrvaStreamOf(varOutStream.ObjectValue());
    if (!pOut) {
      ORVA_LOG_ERROR("Out file stream is NULL!");
      return ORVA_E_BAD_INPUT;
    }
  } else {
    ORVA_LOG_ERROR("Decrypted result type is wrong!");
    return ORVA_E_INVALID_PARAM;
  }
  // The character-set selector is checked only when the result comes back as text.
  if (!pOut && ulCharset > 3) {
    ORVA_LOG_ERROR("ulCharset is wrong! ulCharset=0x%x", ulCharset);
    return ORVA_E_INVALID_PARAM;
  }
  // The input: Base64 text or a stream. Every length inside it (the wrapped key's, the
  // envelope's) is checked against the bytes present before it is used.
  std::string strCipher;
  StreamPtr pIn;
  if (cipherContent.vt() == ORVA_VT_BSTR) {
    strCipher = cipherContent.TextValue();
    if (strCipher.empty()) {
      ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", ORVA_E_BASE64);
      return ORVA_E_BASE64;
    }
  } else if (cipherContent.IsObject() && cipherContent.ObjectValue()) {
    pIn = OrvaStreamOf(cipherContent.ObjectValue());
    if (!pIn) {
      ORVA_LOG_ERROR("File stream is NULL!");
      return ORVA_E_BAD_INPUT;
    }
    // Stream input always uses padding 1, whatever the caller passed.
    ulPadding = 1;
  } else {
    ORVA_LOG_ERROR("Input data type is wrong!");
    return ORVA_E_BAD_INPUT;
  }
  std::string strOut;
  // A stream output replaces the caller's selector with 3. The text result is filled only when
  // there is no output stream.
  uint32_t hr = CORVADeviceHelper::_Internal_Decode(pDevice, ulAlgs, ulPadding, pOut ? 3 : ulCharset, strCipher, "",
                                                    "", strOut, _Origin(), pIn.get(), pOut);
  if (hr != ORVA_OK) return hr;
  // When the plain text went to a stream, pVal stays empty.
  if (!pOut) *pVal = OrvaWide(strOut);
  ORVA_LOG_END();
  return ORVA_OK;
}
