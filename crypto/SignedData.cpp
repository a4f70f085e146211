/*
 * Holds one signature blob, works out what kind it is, and answers questions about it.
 * SetSignature copies the bytes and runs _Classify. _Classify sorts the blob by length and a
 * signed-data check into DER SM2, raw SM2, PKCS#1 RSA or PKCS#7, and for PKCS#7 keeps a parsed
 * CSignedP7 in m_pSignedP7. The content, certificate, signing-time and digest getters read through
 * that parsed structure, so they only yield data after a PKCS#7 blob decoded. The type and
 * algorithm getters return what _Classify stored.
 */
#include "crypto/SignedData.h"

#include <cstring>
#include <ctime>
#include <string>

#include "certificates/ORVAAlgorithmIds.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {
// Matched against the first signer's dotted signature-algorithm OID; equality switches a PKCS#7
// signature from ALG_RSA to ALG_SM2.
constexpr const char* kSm2SignOid = "1.2.156.10197.1.301";

}  // namespace

// Rejects a null or empty signature with ORVA_E_INVALID_PARAM and leaves the previous state
// untouched; otherwise the bytes are copied into m_pSignature, so the caller's buffer may be freed
// afterwards.
uint32_t CSignedData::SetSignature(const uint8_t* lpSignature, uint32_t ulSignLen) {
  ORVA_LOG_BEGIN();
  if (lpSignature == nullptr || ulSignLen == 0) {
    ORVA_LOG_ERROR("lpSignature or ulSignLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  m_pSignature.assign(lpSignature, lpSignature + ulSignLen);
  m_ulSignLen = ulSignLen;
  m_pContent.clear();
  m_ulContentLen = 0;
  // _Classify reads m_pSignature and m_ulSignLen, so it must run after both are set.
  _Classify();
  ORVA_LOG_END();
  return ORVA_OK;
}

// Equivalent to SetSignature with the last two arguments; the first pair has no effect.
uint32_t CSignedData::SetSignedData(const uint8_t*, uint32_t, const uint8_t* lpSignature, uint32_t ulSignLen) {
  return SetSignature(lpSignature, ulSignLen);
}

void CSignedData::_Classify() {
  m_pSignedP7.reset();
  const uint8_t* p = m_pSignature.data();
  uint32_t n = m_ulSignLen;
  // Raw and PKCS#1 signatures are told apart by length; a signed-data structure that happens
  // to be exactly 128 or 256 bytes long is still PKCS#7.
  bool bP7 = (n == 128 || n == 256) ? CSignedP7::IsSignedData(p, n) : n > 127;
  // Traced: 100 bytes gives DER and SM2. 128 bytes that fail the signed-data check give RAW and
  // SM2 when bytes 0-31 equal bytes 64-95, else PKCS1 and RSA. 256 bytes that fail the check give
  // PKCS1 and RSA. 300 bytes are PKCS7 without any check.
  if (!bP7) {
    if (n <= 127) {
      m_ulSignType = SIGN_TYPE_DER;
      m_ulSignAlg = ALG_SM2;
    } else if (n == 128 && std::memcmp(p, p + 64, 32) == 0) {
      m_ulSignType = SIGN_TYPE_RAW;
      m_ulSignAlg = ALG_SM2;
    } else {
      m_ulSignType = SIGN_TYPE_PKCS1;
      m_ulSignAlg = ALG_RSA;
    }
  } else {
    m_ulSignType = SIGN_TYPE_PKCS7;
    m_ulSignAlg = ALG_RSA;
    auto p7 = std::make_unique<CSignedP7>();
    // The type stays PKCS7 while m_pSignedP7 stays empty, so the readers below return empty or
    // failing results for this blob.
    if (p7->decode(p, n) != ORVA_OK) {
      ORVA_LOG_ERROR("pSignedP7->decode() failed!");
      return;
    }
    char oid[128];
    uint32_t len = sizeof oid;
    if (p7->get_sign_alg(oid, &len) == ORVA_OK && std::strcmp(oid, kSm2SignOid) == 0) m_ulSignAlg = ALG_SM2;
    m_pSignedP7 = std::move(p7);
  }
  ORVA_LOG_INFO("Signature type: 0x%x, alg: 0x%x", m_ulSignType, m_ulSignAlg);
}

// Copies out the stored blob as given; OrvaCheckOut decides whether to copy, and when it does not,
// its result is returned as is.
uint32_t CSignedData::GetSignature(uint8_t* lpOrgData, uint32_t* pulLen) const {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pSignature.empty() || m_ulSignLen == 0) {
    ORVA_LOG_ERROR("m_pSignature or ulSignLen is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpOrgData, pulLen, m_ulSignLen,
                                              {"Return request length:0x%x", "lpOrgData buffer is too small! Request length is:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::memcpy(lpOrgData, m_pSignature.data(), m_ulSignLen);
  *pulLen = m_ulSignLen;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSignedData::GetOrgData(uint8_t* lpOrgData, uint32_t* pulLen) const {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Only a decoded PKCS#7 can yield content; every other case, including detached content or a
  // failed read, ends in ORVA_OK with *pulLen 0.
  if (m_ulSignType == SIGN_TYPE_PKCS7 && m_pSignedP7) {
    uint32_t ulRes = m_pSignedP7->pkcs7_get_content(lpOrgData, pulLen);
    // ORVA_E_BUFFER_TOO_SMALL is returned as is rather than turned into an empty result.
    if (ulRes == ORVA_OK || ulRes == ORVA_E_BUFFER_TOO_SMALL) return ulRes;
    ORVA_LOG_ERROR("pkcs7_get_content() failed! ulRes=0x%x", ulRes);
  }
  *pulLen = 0;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSignedData::GetCertificate(uint8_t* lpCert, uint32_t* pulLen) const {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Non-PKCS#7 signatures are an error here, unlike GetOrgData; a PKCS#7 without a parsed
  // structure or without a signer certificate still gives ORVA_OK with *pulLen 0.
  if (m_ulSignType != SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("This is not a P7 signature!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_pSignedP7) {
    uint32_t ulRes = m_pSignedP7->pkcs7_get_cert(lpCert, pulLen);
    if (ulRes == ORVA_OK || ulRes == ORVA_E_BUFFER_TOO_SMALL) return ulRes;
    ORVA_LOG_ERROR("pkcs7_get_cert() failed! ulRes=0x%x", ulRes);
  }
  *pulLen = 0;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSignedData::GetLocalTime(ORVA_SYSTEMTIME* pTime) const {
  ORVA_LOG_BEGIN();
  if (pTime == nullptr) {
    ORVA_LOG_ERROR("pTime is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (m_pSignature.empty() || m_ulSignLen == 0) {
    ORVA_LOG_ERROR("m_pSignature or m_ulSignLen is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_ulSignType != SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("This is not a P7 signature!");
    return ORVA_E_INVALID_CALL;
  }
  int64_t llTime = 0;
  // A missing parsed structure counts as a failed read, so the call ends in ORVA_E_CALL_FAILED.
  uint32_t ulRes = m_pSignedP7 ? m_pSignedP7->get_timestamp(&llTime) : ORVA_E_INVALID_CALL;
  struct tm tm {};
  // The signing time is seconds since 1970 UTC; localtime_r turns it into local calendar fields,
  // and milliseconds are left at 0.
  time_t t = static_cast<time_t>(llTime);
  if (ulRes != ORVA_OK || localtime_r(&t, &tm) == nullptr) {
    ORVA_LOG_ERROR("get_timestamp() failed! ulRes=0x%x", ulRes);
    return ORVA_E_CALL_FAILED;
  }
  pTime->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  pTime->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  pTime->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  pTime->wDay = static_cast<uint16_t>(tm.tm_mday);
  pTime->wHour = static_cast<uint16_t>(tm.tm_hour);
  pTime->wMinute = static_cast<uint16_t>(tm.tm_min);
  pTime->wSecond = static_cast<uint16_t>(tm.tm_sec);
  pTime->wMilliseconds = 0;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSignedData::GetDigestAlg(uint32_t* pulAlg) const {
  ORVA_LOG_BEGIN();
  if (pulAlg == nullptr) {
    ORVA_LOG_ERROR("pulAlg is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  *pulAlg = 0;
  // *pulAlg stays 0 and the call still succeeds when the signature is not PKCS#7, was not parsed,
  // or its digest OID is unreadable or unknown.
  if (m_ulSignType == SIGN_TYPE_PKCS7 && m_pSignedP7) {
    char oid[128] = {};
    uint32_t len = sizeof oid;
    if (m_pSignedP7->get_digest_alg(oid, &len) == ORVA_OK) {
      *pulAlg = orva::cert::AlgorithmOfOid(oid, orva::cert::AlgReader::kSignedDataDigest);
      if (*pulAlg == 0) ORVA_LOG_ERROR("Digest alg oid is unknown! csDigestOid = %s", oid);
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSignedData::GetSignAlg(uint32_t* pulAlg) const {
  if (pulAlg == nullptr) return ORVA_E_INVALID_PARAM;
  *pulAlg = m_ulSignAlg;
  return ORVA_OK;
}

uint32_t CSignedData::GetSignType(uint32_t* pulType) const {
  if (pulType == nullptr) return ORVA_E_INVALID_PARAM;
  *pulType = m_ulSignType;
  return ORVA_OK;
}
