/*
 * Wraps one CEnvelopedData container for the dispatch layer. Scripts seal content in software with
 * Encrypt or EncryptEx, load an existing envelope from Base64 with FromString, read it back with
 * ToString, and route the envelope bytes through a stream with put_Stream and get_Stream. Encrypt
 * only derives the symmetric algorithm and certificate text through OrvaEnvelopeCertOf, then hands
 * over to EncryptEx, which writes the sealed bytes into the container's stream. The container
 * pointer is the state all members share: it is created with the object, replaced by each
 * FromString, and dropped when a load fails, after which guarded members fail until a FromString
 * succeeds.
 */
#include "automation/ORVAEnvelopedData.h"

#include <vector>

#include "automation/ORVACertificate.h"
#include "automation/ORVADataArg.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVASignedData.h"
#include "automation/ORVATypeLib.h"
#include "certificates/X509Certificate.h"
#include "crypto/EnvelopedData.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"

#define ORVA_NEED_ENVELOPE() ORVA_NEED_MEMBER(m_pEnvelopedObj, "m_pEnvelopedObj")

// The certificate object's key type picks the symmetric algorithm, and OrvaCertB64Of supplies the
// Base64 DER. Both outputs mean something only when the result is ORVA_OK; an early failure leaves
// them as they were.
uint32_t OrvaEnvelopeCertOf(const ORVAUnknownPtr& pICertificate, uint32_t& ulSymmAlg, std::string& strCert) {
  auto pCertObj = std::dynamic_pointer_cast<CORVACertificate>(pICertificate);
  if (!pCertObj) {
    ORVA_LOG_ERROR("pICertificate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!pCertObj->CertObject()) {
    ORVA_LOG_ERROR("GetCertObj() failed! hr = 0x%x", ORVA_E_INVALID_PARAM);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulCertAlg = 0;
  // The result of get_KeyType is not checked. If it leaves the value at its 0 start, neither key
  // class matches and the else branch refuses the certificate.
  pCertObj->CertObject()->get_KeyType(&ulCertAlg);
  if (ulCertAlg == ALG_RSA) {
    ulSymmAlg = SYMM_3DES_CBC;
  } else if (ulCertAlg == ALG_SM2) {
    ulSymmAlg = SYMM_SM4_ECB;
  } else {
    ORVA_LOG_ERROR("Certificate alg is wrong! ulCertAlg = 0x%x", ulCertAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // Reaching this call already proves a certificate object is bound, so an empty string here means
  // its DER could not be read or encoded.
  strCert = OrvaCertB64Of(pICertificate);
  if (strCert.empty()) {
    ORVA_LOG_ERROR("ToString() failed! hr = 0x%x", ORVA_E_INVALID_CALL);
    return ORVA_E_INVALID_CALL;
  }
  return ORVA_OK;
}

CORVAEnvelopedData::CORVAEnvelopedData()
    : CORVADispatchObject(Map()), m_pEnvelopedObj(std::make_unique<CEnvelopedData>()) {}
CORVAEnvelopedData::~CORVAEnvelopedData() = default;

const CORVADispatchMap& CORVAEnvelopedData::Map() {
  using C = CORVAEnvelopedData;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD;
  // The map is built once and shared by every instance. Each entry binds a dispatch id to a member
  // called as a method, so renumbering changes how scripts reach it.
  static const CORVADispatchMap map(g_IORVAEnvelopedData, {
                                                              OrvaBind(1, M, &C::ToString),
                                                              OrvaBind(2, M, &C::FromString),
                                                              OrvaBind(3, M, &C::put_Stream),
                                                              OrvaBind(4, M, &C::get_Stream),
                                                              OrvaBind(5, M, &C::Encrypt),
                                                              OrvaBind(6, M, &C::EncryptEx),
                                                          });
  return map;
}

// The memory stream is created lazily and handed to the container, so the next call, get_Stream
// and EncryptEx all see that same stream.
StreamPtr CORVAEnvelopedData::OutputStream() {
  if (!m_pEnvelopedObj) return nullptr;
  StreamPtr pStream;
  m_pEnvelopedObj->GetEnvelopedStream(&pStream);
  if (!pStream) {
    pStream = std::make_shared<CMemoryStream>();
    m_pEnvelopedObj->SetEnvelopedStream(pStream);
  }
  return pStream;
}

uint32_t CORVAEnvelopedData::ToString(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_ENVELOPE();
  ORVA_NEED_OUTPUT(pVal, "pVal");
  uint32_t ulLen = 0;
  // The size is queried first with a null buffer, then the real copy is made. The second resize
  // trims to the length the copy reports: a 300-byte estimate that yields 296 bytes leaves 296.
  uint32_t hr = m_pEnvelopedObj->GetEnvelopedData(nullptr, &ulLen);
  std::vector<uint8_t> bytes;
  if (hr == ORVA_OK && ulLen > 0) {
    bytes.resize(ulLen);
    hr = m_pEnvelopedObj->GetEnvelopedData(bytes.data(), &ulLen);
    bytes.resize(ulLen);
  }
  if (hr != ORVA_OK || bytes.empty()) {
    ORVA_LOG_ERROR("GetEnvelopedData() failed! hr=0x%x", hr);
    return hr != ORVA_OK ? hr : ORVA_E_INVALID_CALL;
  }
  std::string b64;
  if (CStringConvert::BinaryToBase64String(bytes, b64) != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64() failed! ulDataLen=0x%x", ulLen);
    return ORVA_E_BASE64;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAEnvelopedData::FromString(const std::u16string& bstrCrypted) {
  ORVA_LOG_BEGIN();
  if (bstrCrypted.empty()) {
    ORVA_LOG_ERROR("bstrCrypted is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> bytes;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrCrypted), bytes);
  if (hr != ORVA_OK || bytes.empty()) {
    ORVA_LOG_ERROR("BinaryToBase64() failed! Len=0x%x", static_cast<uint32_t>(bstrCrypted.size()));
    return ORVA_E_BASE64;
  }
  // A new container replaces the old one before loading, so a stream set earlier by put_Stream
  // goes with the old container.
  m_pEnvelopedObj = std::make_unique<CEnvelopedData>();
  hr = m_pEnvelopedObj->SetEnvelopedData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetEnvelopedData() failed! hr=0x%x", hr);
    // A container that failed to load is dropped rather than kept half-filled, and members guarded
    // by ORVA_NEED_ENVELOPE fail until a later FromString succeeds.
    m_pEnvelopedObj.reset();
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAEnvelopedData::put_Stream(const ORVAUnknownPtr& pStream) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_ENVELOPE();
  m_pEnvelopedObj->SetEnvelopedStream(OrvaStreamOf(pStream));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAEnvelopedData::get_Stream(ORVAUnknownPtr* ppStream) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUTPUT(ppStream, "ppStream");
  // The output is cleared before the container check, so every failure after this point, and a
  // container with no stream, leave the script a null object.
  ppStream->reset();
  ORVA_NEED_ENVELOPE();
  StreamPtr pStream;
  m_pEnvelopedObj->GetEnvelopedStream(&pStream);
  if (pStream) *ppStream = std::make_shared<CORVAStreamObject>(pStream);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAEnvelopedData::Encrypt(const CORVAVariant& vrPlainContent, uint32_t ulEncodingType,
                                     const ORVAUnknownPtr& pICertificate, uint32_t ulEnvelopedType) {
  ORVA_LOG_BEGIN();
  uint32_t ulSymmAlg = 0;
  std::string strCert;
  uint32_t hr = OrvaEnvelopeCertOf(pICertificate, ulSymmAlg, strCert);
  if (hr != ORVA_OK) return hr;
  // Encrypt's encoding type is passed on as EncryptEx's charset, with padding fixed at 1 and the
  // trailing encode argument 0.
  hr = EncryptEx(vrPlainContent, ulEncodingType, OrvaWide(strCert), ulSymmAlg, 1, ulEnvelopedType, 0);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("EncryptEx() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAEnvelopedData::EncryptEx(const CORVAVariant& vrPlainContent, uint32_t ulCharset,
                                       const std::u16string& bstrCert, uint32_t ulSymmAlg, uint32_t ulPadding,
                                       uint32_t ulEnveloped, uint32_t /*ulEncode: not used*/) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_ENVELOPE();
  if (bstrCert.empty()) {
    ORVA_LOG_ERROR("bstrCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulSymmAlg == 0) {
    ORVA_LOG_ERROR("ulSymmAlg is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_DATA_ARG arg;
  uint32_t hr = OrvaReadDataArg(vrPlainContent, arg);
  if (hr != ORVA_OK) return hr;
  // The charset range, 0 to 3, is checked only for text content; stream content is passed on with
  // whatever charset was given.
  if (arg.bText && ulCharset > 3) {
    ORVA_LOG_ERROR("ulCharset is wrong! ulCharset=0x%x", ulCharset);
    return ORVA_E_INVALID_PARAM;
  }
  // The envelope goes to the object's stream (a script's file stream is written as it
  // goes), or to a new memory stream that the object takes once the sealing succeeded.
  StreamPtr pTarget;
  m_pEnvelopedObj->GetEnvelopedStream(&pTarget);
  const bool bNew = !pTarget;
  if (bNew) pTarget = std::make_shared<CMemoryStream>();
  std::string strUnused;
  // Both the text and the stream read from the data argument are handed over, with the certificate
  // as UTF-8 and pTarget receiving the envelope.
  hr = CORVADeviceHelper::_Internal_Encode(nullptr, ulEnveloped, ulSymmAlg, ulPadding, ulCharset,
                                           OrvaNarrow(bstrCert), arg.strText, "", "", strUnused, "",
                                           arg.pStream.get(), pTarget);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pEncryptMsg->Final() failed! hr=0x%x", hr);
    return hr;
  }
  // A failure returns above before this line, so a new memory stream and its partial output are
  // simply released, while a script's own stream keeps whatever was written to it.
  if (bNew) m_pEnvelopedObj->SetEnvelopedStream(pTarget);
  ORVA_LOG_END();
  return ORVA_OK;
}
