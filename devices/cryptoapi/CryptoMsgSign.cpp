/*
 * Signs a message with the key of the provider's open container. Init picks the digest and starts
 * a software hash. Update feeds the hash and, for a PKCS#7 signature with attached content, also
 * keeps a copy of the bytes. Final finishes the hash, wraps it in a DigestInfo and asks the
 * provider to sign it. PKCS#1 requests go to _FinalSignP1, which returns the bare signature;
 * PKCS#7 requests go to _FinalSignP7, which builds the signed-data structure around the signature.
 * Update and Final fail while m_pHash is empty, and a finishing Final releases it.
 */
#include "devices/cryptoapi/CryptoMsgSign.h"

#include <cstring>

#include "crypto/DigestInfo.h"
#include "crypto/SignedP7.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// These are output sizes asked of the caller before any signing. The P1 figure is the exact length
// reported to a null-buffer query. The P7 figures are added up in _FinalSignP7 as an upper
// estimate.
constexpr uint32_t kP1SignLen = 256;
constexpr uint32_t kP7SignLen = 4096;
constexpr uint32_t kP7CertLen = 4096;
// Room for the largest digest the software hash is asked for; the hash's Final reports the real
// length through ulDigestLen.
constexpr uint32_t kMaxDigest = 64;

// DigestInfo of a digest: the header of its algorithm and the digest.
std::vector<uint8_t> WithDigestInfo(uint32_t ulDigestAlg, const uint8_t* pb, uint32_t n) {
  size_t ulPrefix = 0;
  // DigestInfoPrefix returns the algorithm's header and sets its length; the digest bytes follow
  // the header, so the result is the header length plus n bytes.
  const uint8_t* prefix = orva::crypto::DigestInfoPrefix(ulDigestAlg, &ulPrefix);
  std::vector<uint8_t> out(prefix, prefix + ulPrefix);
  out.insert(out.end(), pb, pb + n);
  return out;
}

}  // namespace

CCryptoMsgSign::CCryptoMsgSign(CryptoProviderPtr pProvider, std::vector<uint8_t> signCert, uint32_t ulFlags,
                               uint32_t ulDataFormat)
    : m_pProvider(std::move(pProvider)), m_signCert(std::move(signCert)), m_ulFlags(ulFlags), m_ulDataFormat(ulDataFormat) {}

CCryptoMsgSign::~CCryptoMsgSign() = default;

// SHA-1 is tested first, so a bit set naming both SHA-1 and SHA-256 yields SHA-1. Signing bits
// such as ALG_RSA play no part here.
uint32_t CCryptoMsgSign::DigestOf(uint32_t ulAlg) {
  if (ulAlg & HASH_SHA1) return HASH_SHA1;
  if (ulAlg & HASH_SHA256) return HASH_SHA256;
  if (ulAlg & HASH_MD5) return HASH_MD5;
  return 0;
}

uint32_t CCryptoMsgSign::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  if (!m_pProvider) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulDigest = DigestOf(ulAlg);
  if (ulDigest == 0) {
    ORVA_LOG_ERROR("Hash alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  ORVA_LOG_INFO(ulDigest == HASH_SHA1 ? "Use SHA1!" : ulDigest == HASH_SHA256 ? "Use SHA256!" : "Use MD5!");
  if (!(ulAlg & ALG_RSA)) {
    ORVA_LOG_ERROR("Sign alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  // m_bStarted is set only at the end of a successful Init, so a second Init on a started handler
  // is refused.
  if (m_bStarted) {
    ORVA_LOG_ERROR("m_hHash is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_ulDataFormat == SIGN_TYPE_PKCS7) {
    if (m_signCert.empty()) {
      ORVA_LOG_ERROR("m_pSignCert is NULL!");
      return ORVA_E_INVALID_CALL;
    }
    // Whatever digest ulAlg named, PKCS#7 hashes with SHA-1, because _FinalSignP7 declares the
    // signer with HASH_SHA1.
    ulDigest = HASH_SHA1;  // the PKCS#7 signer's digest
  } else if (m_ulDataFormat != SIGN_TYPE_PKCS1) {
    ORVA_LOG_ERROR("Only support P1 and P7 data format! ulDataType = 0x%x", m_ulDataFormat);
    return ORVA_E_NOT_SUPPORTED;
  }
  // The hash is built in a local and moved into m_pHash only after its Init succeeds, so a failed
  // Init leaves the handler unstarted.
  auto hash = std::make_unique<COpenSSLMsgHash>();
  uint32_t ulRes = hash->Init(ulDigest, nullptr, 0);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("hash->Init() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  m_pHash = std::move(hash);
  m_ulDigestAlg = ulDigest;
  m_content.clear();
  m_bStarted = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgSign::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  if (!m_pHash) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // A null pointer is accepted with a zero length, which then returns at once without touching the
  // hash.
  if (pbData == nullptr && ulLen != 0) {
    ORVA_LOG_ERROR("pbData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulLen == 0) return ORVA_OK;
  if (m_ulDataFormat == SIGN_TYPE_PKCS7 && (m_ulFlags & ORVA_SIGNATTACH_MSG)) {
    // The check is written as a subtraction so it cannot overflow: with 100 bytes kept, an Update
    // is refused when it is longer than kMaxAttachedContent minus 100.
    if (ulLen > kMaxAttachedContent - m_content.size()) {
      ORVA_LOG_ERROR("Plain text is too large, with DATA_SIGNATTACH_MSG flag!");
      return ORVA_E_DATA_TOO_LONG;
    }
    m_content.insert(m_content.end(), pbData, pbData + ulLen);
  }
  uint32_t ulRes = m_pHash->Update(pbData, ulLen);
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("m_pHash->Update() failed! ulRes=0x%x", ulRes);
  return ulRes;
}

uint32_t CCryptoMsgSign::Final(const uint8_t*, uint32_t, uint8_t* pbOut, uint32_t* pulOutLen) {
  ORVA_LOG_BEGIN();
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulResLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_pHash) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Any format other than PKCS#7 takes the PKCS#1 path; Init has already refused formats other
  // than these two.
  return m_ulDataFormat == SIGN_TYPE_PKCS7 ? _FinalSignP7(pbOut, pulOutLen) : _FinalSignP1(pbOut, pulOutLen);
}

uint32_t CCryptoMsgSign::_FinalSignP1(uint8_t* pbOut, uint32_t* pulOutLen) {
  // With a null pbOut, OrvaCheckOut reports 256 and the method returns before the hash is
  // finished, so the handler keeps running for a second Final.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulOutLen, kP1SignLen,
                                              {"Return HASH length:0x%x", "Buffer is too small! Request length is:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  uint8_t digest[kMaxDigest];
  uint32_t ulDigestLen = sizeof digest;
  uint32_t ulRes = m_pHash->Final(digest, &ulDigestLen);
  // The hash is released right after finishing, whether or not that succeeded; from here on,
  // Update and Final return ORVA_E_INVALID_CALL.
  m_pHash.reset();
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> tbs = WithDigestInfo(m_ulDigestAlg, digest, ulDigestLen);
  std::vector<uint8_t> sig;
  // The provider looks up the container's signature key on each call and has the token sign the
  // DigestInfo with it.
  ulRes = m_pProvider->SignWithKey(KEY_USAGE_SIGN, tbs.data(), static_cast<uint32_t>(tbs.size()), sig);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pProvider->SignWithKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // The buffer was checked against 256 earlier; this second check catches a signature longer than
  // the buffer the caller actually gave.
  if (sig.size() > *pulOutLen) {
    ORVA_LOG_ERROR("Buffer is too small! Request length is:0x%x", static_cast<uint32_t>(sig.size()));
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, sig.data(), sig.size());
  *pulOutLen = static_cast<uint32_t>(sig.size());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgSign::_FinalSignP7(uint8_t* pbOut, uint32_t* pulOutLen) {
  // Estimate: 4096 for the structure, plus 4096 when the certificate is included, plus the
  // attached content. For example, 1000 attached bytes with the certificate flag need 9192.
  uint64_t ullNeed = kP7SignLen;
  if (m_ulFlags & ORVA_SIGN_INCLUDE_CERT) ullNeed += kP7CertLen;
  if (m_ulFlags & ORVA_SIGNATTACH_MSG) ullNeed += m_content.size();
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulOutLen, ullNeed,
                                              {"Return signature length:0x%x", "Buffer is too small! Request length is:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  uint8_t digest[kMaxDigest];
  uint32_t ulDigestLen = sizeof digest;
  uint32_t ulRes = m_pHash->Final(digest, &ulDigestLen);
  m_pHash.reset();
  if (ulRes != ORVA_OK) return ulRes;

  const uint32_t ulCertLen = static_cast<uint32_t>(m_signCert.size());
  CSignedP7 p7;
  // The signer is declared with SHA-1, matching the digest Init forced for this format.
  if ((ulRes = p7.create()) != ORVA_OK || (ulRes = p7.add_signer(m_signCert.data(), ulCertLen, HASH_SHA1)) != ORVA_OK) {
    ORVA_LOG_ERROR("p7.create()/add_signer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  if ((m_ulFlags & ORVA_SIGN_INCLUDE_CERT) && (ulRes = p7.add_cert(m_signCert.data(), ulCertLen)) != ORVA_OK)
    return ulRes;
  if ((m_ulFlags & ORVA_SIGNATTACH_MSG) &&
      (ulRes = p7.add_content(m_content.data(), static_cast<uint32_t>(m_content.size()))) != ORVA_OK)
    return ulRes;
  // What the key signs: the digest, or with attributes the digest of their DER.
  std::vector<uint8_t> tbs = WithDigestInfo(HASH_SHA1, digest, ulDigestLen);
  // With authenticated attributes, add_timestamp gets the content digest to place among the
  // attributes. The key then signs the SHA-1 of the attributes' DER instead of the content digest.
  if (m_ulFlags & ORVA_SIGN_AUTH_ATTRS) {
    ulRes = p7.add_timestamp(digest, ulDigestLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("CryptEncodeObject() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
    uint32_t ulAttrLen = 0;
    // The first call only asks for the length; the second fills a buffer of that size.
    ulRes = p7.get_auth_attr(nullptr, &ulAttrLen);
    std::vector<uint8_t> attrs(ulAttrLen);
    if (ulRes == ORVA_OK) ulRes = p7.get_auth_attr(attrs.data(), &ulAttrLen);
    if (ulRes != ORVA_OK) return ulRes;
    COpenSSLMsgHash h;
    uint8_t attrDigest[kMaxDigest];
    uint32_t ulAttrDigestLen = sizeof attrDigest;
    if ((ulRes = h.Init(HASH_SHA1, nullptr, 0)) != ORVA_OK || (ulRes = h.Update(attrs.data(), ulAttrLen)) != ORVA_OK ||
        (ulRes = h.Final(attrDigest, &ulAttrDigestLen)) != ORVA_OK)
      return ulRes;
    tbs = WithDigestInfo(HASH_SHA1, attrDigest, ulAttrDigestLen);
  }
  std::vector<uint8_t> sig;
  ulRes = m_pProvider->SignWithKey(KEY_USAGE_SIGN, tbs.data(), static_cast<uint32_t>(tbs.size()), sig);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pProvider->SignWithKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // The signature goes into the structure only after the token has signed, and encode writes the
  // finished DER into the caller's buffer.
  if ((ulRes = p7.add_signature(sig.data(), static_cast<uint32_t>(sig.size()))) != ORVA_OK) return ulRes;
  ulRes = p7.encode(pbOut, pulOutLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("signedP7->encode() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  // Kept content is cleared only when the whole signature succeeded.
  m_content.clear();
  ORVA_LOG_END();
  return ORVA_OK;
}
