/*
 * Wraps one shared CSignedData for the dispatch layer. The signature arrives through SetObj, which
 * resolves a handle from the handle table for this caller, through Attach, or through FromString
 * from Base64; every other member needs it bound and fails through ORVA_NEED_SIGNED otherwise.
 * Readers copy pieces out with the size-then-copy pattern and convert them to Base64 or text. Both
 * verify members turn the signature into Base64 through _SignatureB64 and pass it, with an
 * optional certificate from OrvaCertB64Of, to the device helper's software verifiers.
 */
#include "automation/ORVASignedData.h"

#include <vector>

#include "automation/ORVACertificate.h"
#include "automation/ORVADataArg.h"
#include "automation/ORVAHandleTable.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVATypeLib.h"
#include "certificates/X509Certificate.h"
#include "crypto/SignedData.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"

#define ORVA_NEED_SIGNED() ORVA_NEED_MEMBER(m_pSignedObj, "m_pSignedObj")

// The result is empty for anything that is not a certificate object, for one with no certificate
// bound, and for a certificate whose DER is empty or cannot be read. Callers treat the empty
// string as no certificate.
std::string OrvaCertB64Of(const ORVAUnknownPtr& pICertificate) {
  auto pCertObj = std::dynamic_pointer_cast<CORVACertificate>(pICertificate);
  if (!pCertObj || !pCertObj->CertObject()) return {};
  std::vector<uint8_t> der;
  std::string b64;
  if (pCertObj->CertObject()->ToBuffer(der) != ORVA_OK || der.empty()) return {};
  CStringConvert::BinaryToBase64String(der, b64);
  return b64;
}

CORVASignedData::CORVASignedData() : CORVADispatchObject(Map()) {}
CORVASignedData::~CORVASignedData() = default;

const CORVADispatchMap& CORVASignedData::Map() {
  using C = CORVASignedData;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD, G = ORVA_DISPATCH_PROPERTYGET;
  // Members 6 to 8 are bound as property gets and the rest as methods, each under the dispatch id
  // given; the map is built once and shared.
  static const CORVADispatchMap map(g_IORVASignedData, {
                                                           OrvaBind(1, M, &C::SetObj),
                                                           OrvaBind(2, M, &C::ToString),
                                                           OrvaBind(3, M, &C::FromString),
                                                           OrvaBind(4, M, &C::get_Content),
                                                           OrvaBind(5, M, &C::get_Certificate),
                                                           OrvaBind(6, G, &C::get_LocalTime),
                                                           OrvaBind(7, G, &C::get_AlgId),
                                                           OrvaBind(8, G, &C::get_type),
                                                           OrvaBind(9, M, &C::Verify),
                                                           OrvaBind(10, M, &C::VerifyDigest),
                                                       });
  return map;
}

uint32_t CORVASignedData::SetObj(uint32_t ulHandle) {
  ORVA_LOG_BEGIN();
  // Zero is refused up front because the table never hands out 0 as a handle.
  if (ulHandle == 0) {
    ORVA_LOG_ERROR("ulHandle is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A handle names a signature of this client, never an address.
  auto pSigned = CORVAHandleTable::Instance().Lookup<CSignedData>(Caller().ulClientId, ulHandle);
  // The table answers null for an unknown or dead handle, and for one registered by another client
  // or for another type. All these cases end here and leave the bound signature as it was.
  if (!pSigned) {
    ORVA_LOG_ERROR("ulHandle is invalid! ulHandle=0x%x", ulHandle);
    return ORVA_E_INVALID_PARAM;
  }
  m_pSignedObj = std::move(pSigned);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::_SignatureB64(std::string& strSign) {
  uint32_t ulLen = 0;
  // Callers check m_pSignedObj first. The size is queried with a null buffer, then the bytes are
  // copied, then the buffer is trimmed to the length actually written.
  uint32_t hr = m_pSignedObj->GetSignature(nullptr, &ulLen);
  std::vector<uint8_t> sig;
  if (hr == ORVA_OK && ulLen > 0) {
    sig.resize(ulLen);
    hr = m_pSignedObj->GetSignature(sig.data(), &ulLen);
    sig.resize(ulLen);
  }
  // A signature that reports no bytes without an error code still fails, with ORVA_E_INVALID_CALL.
  if (hr != ORVA_OK || sig.empty()) {
    ORVA_LOG_ERROR("GetSignature() failed! hr=0x%x", hr);
    return hr != ORVA_OK ? hr : ORVA_E_INVALID_CALL;
  }
  hr = CStringConvert::BinaryToBase64String(sig, strSign);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("BinaryToBase64() failed! ulDataLen=0x%x", ulLen);
  return hr;
}

uint32_t CORVASignedData::ToString(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  std::string b64;
  uint32_t hr = _SignatureB64(b64);
  if (hr != ORVA_OK) return hr;
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::FromString(const std::u16string& bstrSigned) {
  ORVA_LOG_BEGIN();
  if (bstrSigned.empty()) {
    ORVA_LOG_ERROR("bstrSigned is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> bytes;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrSigned), bytes);
  // A string that decodes to no bytes counts as bad Base64.
  if (hr == ORVA_OK && bytes.empty()) hr = ORVA_E_BASE64;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
    return hr;
  }
  // The bytes are loaded into a fresh object that is bound only on success, so a failed load keeps
  // the signature bound before.
  auto pSigned = std::make_shared<CSignedData>();
  hr = pSigned->SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetSignature() failed! hr=0x%x", hr);
    return hr;
  }
  m_pSignedObj = std::move(pSigned);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::get_Content(uint32_t ulEncodingType, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  // The output is cleared first, so the detached-content case below returns OK with an empty
  // string.
  pVal->clear();
  uint32_t ulLen = 0;
  uint32_t hr = m_pSignedObj->GetOrgData(nullptr, &ulLen);
  if (hr != ORVA_OK || ulLen == 0) {
    // A detached signature carries no content: no string, and no failure.
    ORVA_LOG_INFO("GetOrgData() failed! hr=0x%x", hr);
    return ORVA_OK;
  }
  // The charset is checked only once content exists, so for a detached signature an out-of-range
  // value still returns OK.
  if (ulEncodingType > 3) {
    ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulEncodingType);
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> content(ulLen);
  hr = m_pSignedObj->GetOrgData(content.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetOrgData() failed! hr=0x%x", hr);
    return hr;
  }
  content.resize(ulLen);
  std::string text;
  // The charset, 0 to 3, decides how the content bytes become text before the text is widened to
  // UTF-16.
  hr = CStringConvert::BinaryToStringByCharset(ulEncodingType, content.data(), content.size(), text);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToString() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::get_Certificate(const ORVAUnknownPtr& pICertificate) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_SIGNED();
  // The given certificate object is the output: the signer certificate is loaded into it, so it
  // must already exist.
  auto pCertObj = std::dynamic_pointer_cast<CORVACertificate>(pICertificate);
  if (!pCertObj) {
    ORVA_LOG_ERROR("pICertificate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulLen = 0;
  uint32_t hr = m_pSignedObj->GetCertificate(nullptr, &ulLen);
  std::vector<uint8_t> der;
  if (hr == ORVA_OK && ulLen > 0) {
    der.resize(ulLen);
    hr = m_pSignedObj->GetCertificate(der.data(), &ulLen);
    der.resize(ulLen);
  }
  if (hr != ORVA_OK || der.empty()) {
    ORVA_LOG_ERROR("GetCertificate() failed! hr=0x%x", hr);
    return hr != ORVA_OK ? hr : ORVA_E_INVALID_CALL;
  }
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(der, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr=0x%x", hr);
    return hr;
  }
  // The certificate object keeps a copy of its own.
  hr = pCertObj->FromString(OrvaWide(b64));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("FromString() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::get_LocalTime(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  ORVA_SYSTEMTIME t;
  uint32_t hr = m_pSignedObj->GetLocalTime(&t);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetLocalTime() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaDateTimeText(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::get_AlgId(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  // The output is zeroed before the checks, so a failed call still leaves 0 in a given output.
  // With no signature bound, the result is ORVA_E_INVALID_CALL even when pVal is null.
  if (pVal) *pVal = 0;
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  uint32_t hr = m_pSignedObj->GetSignAlg(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetAlgId() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::get_type(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  // The order matches get_AlgId: the output is zeroed first, then the signature is checked before
  // the output.
  if (pVal) *pVal = 0;
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  uint32_t hr = m_pSignedObj->GetSignType(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetSignType() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::Verify(const CORVAVariant& orgData, uint32_t ulEncodingType,
                                 const ORVAUnknownPtr& pICertificate, const std::u16string& bstrDesc,
                                 ORVA_VARIANT_BOOL* bPassed) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_SIGNED();
  ORVA_NEED_OUTPUT(bPassed, "bPassed");
  *bPassed = ORVA_VARIANT_FALSE;
  uint32_t ulContentLen = 0;
  // A failed size query is treated as no embedded content.
  if (m_pSignedObj->GetOrgData(nullptr, &ulContentLen) != ORVA_OK) ulContentLen = 0;
  // An empty BSTR does not count as text, so it falls through to a stream or to the signature's
  // own content.
  const bool bText = orgData.vt() == ORVA_VT_BSTR && !orgData.BstrValue().empty();
  const bool bStream = orgData.IsObject() && orgData.ObjectValue();
  // Content comes from the text first, then a stream object, then the signature itself. The call
  // fails only when none of the three exists.
  if (!bText && !bStream && ulContentLen == 0) {
    ORVA_LOG_ERROR("Signature has not orginal data, please set orgData!");
    return ORVA_E_INVALID_PARAM;
  }
  // An empty certificate string is passed on as it is, with only an info log.
  std::string strCert = OrvaCertB64Of(pICertificate);
  if (strCert.empty()) ORVA_LOG_INFO("No input certificate, need to get certificate from signature!");
  std::string strSign;
  uint32_t hr = _SignatureB64(strSign);
  if (hr != ORVA_OK) return hr;
  // bstrDesc goes to the verifiers as the signer's user id, in UTF-8.
  const std::string strUserId = OrvaNarrow(bstrDesc);

  if (bText) {
    if (ulEncodingType > 3) {
      ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulEncodingType);
      return ORVA_E_INVALID_PARAM;
    }
    ORVA_LOG_INFO("Plain text is BSTR!");
    hr = CORVADeviceHelper::VerifyMessage(nullptr, ulEncodingType, orgData.TextValue(), strUserId, strSign, strCert);
  } else if (bStream) {
    ORVA_DATA_ARG arg;
    hr = OrvaReadDataArg(orgData, arg);
    if (hr != ORVA_OK) return hr;
    hr = CORVADeviceHelper::VerifyStream(nullptr, arg.pStream.get(), strUserId, strSign, strCert);
  } else {
    ORVA_LOG_INFO("No plain text inputing, get it from signature!");
    std::vector<uint8_t> content(ulContentLen);
    hr = m_pSignedObj->GetOrgData(content.data(), &ulContentLen);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("m_pSignedObj->GetOrgData() failed! hr=0x%x", hr);
      return hr;
    }
    content.resize(ulContentLen);
    // The embedded content is wrapped in a memory stream so it goes through the same stream
    // verifier as a script's stream.
    CMemoryStream stream(std::move(content));
    hr = CORVADeviceHelper::VerifyStream(nullptr, &stream, strUserId, strSign, strCert);
  }
  // The verifiers answer a signature that does not verify with their failure code: it is
  // returned, and the verdict stays false.
  if (hr != ORVA_OK) return hr;
  *bPassed = ORVA_VARIANT_TRUE;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVASignedData::VerifyDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg,
                                       const ORVAUnknownPtr& pICertificate, ORVA_VARIANT_BOOL* bPassed) {
  ORVA_LOG_BEGIN();
  // Unlike Verify, the arguments are checked before the signature, and the digest algorithm is
  // passed on unchecked.
  if (bstrDigest.empty()) {
    ORVA_LOG_ERROR("bstrDigest is null!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bPassed == nullptr) {
    ORVA_LOG_ERROR("bPassed is null!");
    return ORVA_E_INVALID_PARAM;
  }
  *bPassed = ORVA_VARIANT_FALSE;
  ORVA_NEED_SIGNED();
  std::string strSign;
  uint32_t hr = _SignatureB64(strSign);
  if (hr != ORVA_OK) return hr;
  std::string strCert = OrvaCertB64Of(pICertificate);
  if (strCert.empty()) ORVA_LOG_INFO("No input certificate, need to get certificate from signature!");
  // The digest text goes over as UTF-8. Any non-OK result from the helper is returned and leaves
  // bPassed false.
  hr = CORVADeviceHelper::VerifyDigest(nullptr, ulDigestAlg, OrvaNarrow(bstrDigest), strSign, strCert);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetSignature() failed! hr=0x%x", hr);
    return hr;
  }
  *bPassed = ORVA_VARIANT_TRUE;
  ORVA_LOG_END();
  return ORVA_OK;
}
