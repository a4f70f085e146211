/*
 * Checks a PKCS#1 or PKCS#7 RSA signature against the certificate given at construction, with a
 * COpenSSLMsgVerify doing the checking. For PKCS#1, Init creates the verifier at once and Update
 * feeds the message to it. For PKCS#7, _StartP7 creates the verifier from the first Update, or
 * from Final's data when no Update came, using the digest named in the signed data. Final hands
 * the signature to the verifier, writes a 32-bit verdict and resets the handler so that Init can
 * run again.
 */
#include "devices/cryptoapi/CryptoMsgVerify.h"

#include <cstring>

#include "certificates/X509Certificate.h"
#include "crypto/SignedData.h"
#include "devices/cryptoapi/CryptoMsgSign.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

CCryptoMsgVerify::CCryptoMsgVerify(CryptoProviderPtr pProvider, const CX509Certificate* pCert, uint32_t ulFlags,
                                   uint32_t ulDataFormat)
    : m_pProvider(std::move(pProvider)), m_pVerifyCert(pCert), m_ulFlags(ulFlags), m_ulDataFormat(ulDataFormat) {}

CCryptoMsgVerify::~CCryptoMsgVerify() = default;

uint32_t CCryptoMsgVerify::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  if (m_pVerifyCert == nullptr) {
    ORVA_LOG_ERROR("m_pVerifyCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // m_bInit stays set until Final, so a second Init without a Final in between is refused.
  if (m_bInit) {
    ORVA_LOG_ERROR("m_hHash is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulDigest = CCryptoMsgSign::DigestOf(ulAlg);
  if (ulDigest == 0) {
    ORVA_LOG_ERROR("Hash alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  if (m_ulDataFormat != SIGN_TYPE_PKCS1 && m_ulDataFormat != SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("Only support P1 and P7 data format! ulDataType = 0x%x", m_ulDataFormat);
    return ORVA_E_NOT_SUPPORTED;
  }
  // The digest from ulAlg is combined with RSA. For PKCS#7 it serves only as the fallback when the
  // signed data names no digest.
  m_ulAlg = ALG_RSA | ulDigest;
  if (m_ulDataFormat == SIGN_TYPE_PKCS1) {
    auto v = std::make_unique<COpenSSLMsgVerify>();
    v->set_VerifyCert(m_pVerifyCert);
    uint32_t ulRes = v->Init(m_ulAlg, nullptr, 0, 0, nullptr);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("v->Init() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
    m_pVerifier = std::move(v);
  }
  m_bInit = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgVerify::_StartP7(const uint8_t* pbMessage, uint32_t ulLen) {
  // kMaxSignature bounds the copy made below.
  if (pbMessage == nullptr || ulLen == 0 || ulLen > kMaxSignature) {
    ORVA_LOG_ERROR("The PKCS#7 signature length is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  // The copy is kept because Final later hands these bytes to the verifier as the signature.
  m_message.assign(pbMessage, pbMessage + ulLen);
  CSignedData sd;
  uint32_t ulRes = sd.SetSignature(m_message.data(), ulLen);
  if (ulRes == ORVA_OK && sd.get_SignedP7() == nullptr) ulRes = ORVA_E_PKCS7_DECODE;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("sd.SetSignature() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  uint32_t ulDigest = 0;
  sd.GetDigestAlg(&ulDigest);
  // When the signed data names no digest, the digest Init chose is taken from m_ulAlg.
  if (ulDigest == 0) ulDigest = m_ulAlg & SIGN_ALG_HASH_MASK;
  uint32_t ulContent = 0;
  // Length is queried first. A failed second read drops the content, and the resize trims the
  // buffer when the read reported fewer bytes than asked.
  if (sd.GetOrgData(nullptr, &ulContent) == ORVA_OK && ulContent > 0) {
    m_content.resize(ulContent);
    if (sd.GetOrgData(m_content.data(), &ulContent) != ORVA_OK) m_content.clear();
    m_content.resize(std::min<size_t>(ulContent, m_content.size()));
  }
  auto v = std::make_unique<COpenSSLMsgVerify>();
  v->set_VerifyCert(m_pVerifyCert);
  ulRes = v->Init(ALG_RSA | ulDigest, nullptr, 0, 0, nullptr);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("v->Init() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  m_pVerifier = std::move(v);
  return ORVA_OK;
}

uint32_t CCryptoMsgVerify::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  if (!m_bInit) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbData == nullptr && ulLen != 0) {
    ORVA_LOG_ERROR("pbData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // In PKCS#7 the first Update is always taken as the encoded signature, even with ulLen 0, which
  // _StartP7 refuses.
  if (m_ulDataFormat == SIGN_TYPE_PKCS7 && !m_pVerifier) return _StartP7(pbData, ulLen);
  if (ulLen == 0) return ORVA_OK;
  // Marks that detached content arrived, so Final will not also feed the content carried in the
  // signature.
  if (m_ulDataFormat == SIGN_TYPE_PKCS7) m_bContentFed = true;
  uint32_t ulRes = m_pVerifier->Update(pbData, ulLen, false);
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("m_pVerifier->Update() failed! ulRes=0x%x", ulRes);
  return ulRes;
}

uint32_t CCryptoMsgVerify::Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  ORVA_LOG_BEGIN();
  if (m_pVerifyCert == nullptr) {
    ORVA_LOG_ERROR("m_pCryptoCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulOutLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The verdict needs 4 bytes; a null pbOut gets that length back and no verification runs.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulOutLen, sizeof(uint32_t),
                                              {nullptr, "Buffer is too small! Requested length:0x%x!"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (!m_bInit) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Final data is required for both formats, even for PKCS#7 started by Update, where the kept
  // signature then replaces it.
  if (pbFinal == nullptr || ulFinalLen == 0) {
    ORVA_LOG_ERROR("lpFinalData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = ORVA_OK;
  if (m_ulDataFormat == SIGN_TYPE_PKCS7) {
    if (!m_pVerifier && (ulRes = _StartP7(pbFinal, ulFinalLen)) != ORVA_OK) return ulRes;
    // Attached content is the message when nothing was fed after the signature.
    if (!m_bContentFed && !m_content.empty()) {
      ulRes = m_pVerifier->Update(m_content.data(), static_cast<uint32_t>(m_content.size()), true);
      if (ulRes != ORVA_OK) return ulRes;
    }
    pbFinal = m_message.data();
    ulFinalLen = static_cast<uint32_t>(m_message.size());
  }
  uint32_t ulVerdict = 0, ulVerdictLen = sizeof ulVerdict;
  // The verifier and m_bInit are reset whatever the result, so each Final ends the message.
  ulRes = m_pVerifier->Final(pbFinal, ulFinalLen, reinterpret_cast<uint8_t*>(&ulVerdict), &ulVerdictLen);
  m_pVerifier.reset();
  m_bInit = false;
  // The verdict is written before the error check, so a failed check leaves 0 in the buffer
  // alongside the error result.
  uint32_t ulOut = ulRes == ORVA_OK ? 1 : 0;
  std::memcpy(pbOut, &ulOut, sizeof ulOut);
  *pulOutLen = sizeof ulOut;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptVerifySignatureA() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_INFO("Verify successfully!");
  ORVA_LOG_END();
  return ORVA_OK;
}
