/*
 * Signs a caller's digest with the token's RSA private key that matches the session certificate.
 * Sign checks the arguments and the output size and logs the user in. Inside one token session it
 * finds the key with OrvaP11FindSignKey and hands it to one encoder: _SignRaw signs the bytes as
 * given, _SignP1 puts a DigestInfo in front and calls _SignRaw, and _SignP7 builds a CSignedP7
 * around a _SignP1 signature. The result goes into a local vector and is copied out only after the
 * whole chain succeeds, so a failure leaves the caller's buffer untouched.
 */
#include "devices/pkcs11/PKCS11DigestSign.h"

#include <cstring>

#include "certificates/X509Certificate.h"
#include "crypto/DigestInfo.h"
#include "crypto/SignedP7.h"
#include "devices/pkcs11/P11Objects.h"
#include "devices/pkcs11/PKCS11MsgHash.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Sizes reported to a size query and required of the caller's buffer, before signing. They are
// bounds, not exact lengths: the real output is checked again after signing.
constexpr uint32_t kPlainSignLen = 256;
// PKCS#7 without the certificate; with ORVA_SIGN_INCLUDE_CERT the need becomes 4096 + 4096 = 8192.
constexpr uint32_t kP7SignLen = 4096;
constexpr uint32_t kP7CertLen = 4096;

}  // namespace

// Finds the key by matching the modulus, not by an ID or label. The certificate's modulus is
// compared with each candidate's CKA_MODULUS after both pass through OrvaTrimModulus, so both
// sides get the same treatment. The first match wins and hKey is written only on success.
uint32_t OrvaP11FindSignKey(const P11ModulePtr& pModule, CK_SESSION_HANDLE h, const std::vector<uint8_t>& certDer,
                            CK_OBJECT_HANDLE& hKey) {
  const CPKCS11Module& module = *pModule;
  CX509Certificate cert;
  ORVA_PUBLIC_KEY_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  // The RSA modulus is asked for in big-endian order, the same order PKCS#11 uses for CKA_MODULUS.
  rec.order = PUBKEY_RSA_ORDER_BE;
  if (cert.FromBuffer(certDer.data(), static_cast<uint32_t>(certDer.size())) != ORVA_OK ||
      cert.get_PublicKey(&rec) != ORVA_OK || rec.algorithm != PUBKEY_ALG_RSA) {
    ORVA_LOG_ERROR("The session certificate has no RSA key!");
    return ORVA_E_KEY_NOT_FOUND;
  }
  // The length comes from the key size and is capped at the record's buffer, e.g. 2048 bits gives
  // 256 bytes.
  std::vector<uint8_t> want =
      OrvaTrimModulus(rec.u.rsa.modulus, std::min<size_t>(rec.u.rsa.bits / 8, sizeof rec.u.rsa.modulus));
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL bTrue = CK_TRUE;
  // Five attributes: a token-resident, private RSA private key that may sign. The count passed to
  // Init below must stay in step with this array.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_TOKEN, &bTrue, sizeof bTrue},
                      {CKA_PRIVATE, &bTrue, sizeof bTrue}, {CKA_SIGN, &bTrue, sizeof bTrue},
                      {CKA_KEY_TYPE, &kt, sizeof kt}};
  CP11Find find(pModule, h);
  uint32_t ulRes = find.Init(t, 5);
  if (ulRes != ORVA_OK) return ulRes;
  for (;;) {
    CK_OBJECT_HANDLE k = 0;
    bool bFound = false;
    ulRes = find.Next(k, bFound);
    if (ulRes != ORVA_OK) return ulRes;
    if (!bFound) break;
    std::vector<uint8_t> mod;
    bool bPresent = false;
    // A key whose modulus cannot be read or is absent is skipped rather than failing the search.
    if (OrvaP11GetAttribute(module, h, k, CKA_MODULUS, mod, bPresent) != ORVA_OK || !bPresent) continue;
    if (OrvaTrimModulus(mod.data(), mod.size()) == want) {
      hKey = k;
      return ORVA_OK;
    }
    ORVA_LOG_INFO("A private key with another modulus is skipped.");
  }
  ORVA_LOG_ERROR("_FindPriKeyObj() failed!");
  return ORVA_E_KEY_NOT_FOUND;
}

uint32_t CPKCS11DigestSign::Sign(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                                 uint32_t ulSignType, uint32_t ulFlags, uint8_t* pbSign, uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  if (!m_pToken || !m_pToken->Module()) {
    ORVA_LOG_ERROR("m_pP11Proxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // An empty digest is rejected here, before any size query is answered.
  if (pbDigest == nullptr || ulDigestLen == 0) {
    ORVA_LOG_ERROR("lpDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulSignLen == nullptr) {
    ORVA_LOG_ERROR("pulSignLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulNeed = kPlainSignLen;
  // The size check runs before the signature type is validated, so a size query with an unknown
  // type still gets an answer (256).
  if (ulSignType == SIGN_TYPE_PKCS7) ulNeed = kP7SignLen + ((ulFlags & ORVA_SIGN_INCLUDE_CERT) ? kP7CertLen : 0);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbSign, pulSignLen, ulNeed,
                                              {"Return the requested length: 0x%x", "Buffer is too small! The requested length: 0x%x"});
  // bWrite is false both for a size query and for a buffer that is too short; either way ulRes is
  // what the caller gets.
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (ulSignType != SIGN_TYPE_RAW && ulSignType != SIGN_TYPE_PKCS1 && ulSignType != SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("Signature type is unknown! ulSignType = 0x%x", ulSignType);
    return ORVA_E_BAD_INPUT;
  }
  // Logging in happens before the session is opened, because the private key search and the
  // signing need a logged-in user.
  uint32_t ulRes = m_pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> out;
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_OBJECT_HANDLE hKey = 0;
    // The key is looked up again on every call, so a key that has been replaced on the token is
    // picked up.
    uint32_t r = OrvaP11FindSignKey(m_pToken->Module(), h, m_signCert, hKey);
    if (r != ORVA_OK) return r;
    switch (ulSignType) {
      case SIGN_TYPE_RAW: return _SignRaw(h, hKey, pbDigest, ulDigestLen, out);
      case SIGN_TYPE_PKCS1: return _SignP1(h, hKey, pbDigest, ulDigestLen, ulDigestAlg, out);
      // Only PKCS#7 can reach the default branch, because unknown types were rejected above.
      default: return _SignP7(h, hKey, pbDigest, ulDigestLen, ulDigestAlg, ulFlags, out);
    }
  });
  // The real signature may still be longer than the buffer even though it passed the earlier
  // estimate; that case is reported as too small and nothing is copied.
  if (ulRes == ORVA_OK && out.size() > *pulSignLen) ulRes = ORVA_E_BUFFER_TOO_SMALL;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Sign data failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  std::memcpy(pbSign, out.data(), out.size());
  *pulSignLen = static_cast<uint32_t>(out.size());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11DigestSign::_SignRaw(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n,
                                     std::vector<uint8_t>& sig) {
  return OrvaP11SignRsa(*m_pToken->Module(), h, hKey, pb, n, sig);
}

uint32_t CPKCS11DigestSign::_SignP1(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n,
                                    uint32_t ulDigestAlg, std::vector<uint8_t>& sig) {
  size_t ulPrefix = 0;
  // The prefix is the DER DigestInfo header for the hash. For SHA-256 it is 19 bytes, so a 32-byte
  // digest gives 51 bytes to sign.
  const uint8_t* prefix = orva::crypto::DigestInfoPrefix(ulDigestAlg, &ulPrefix);
  if (prefix == nullptr) {
    ORVA_LOG_ERROR("Hash alg is wrong! ulDigestAlg=0x%x", ulDigestAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  std::vector<uint8_t> tbs(prefix, prefix + ulPrefix);
  tbs.insert(tbs.end(), pb, pb + n);
  // CKM_RSA_PKCS in _SignRaw adds the PKCS#1 v1.5 padding around the DigestInfo.
  return _SignRaw(h, hKey, tbs.data(), static_cast<uint32_t>(tbs.size()), sig);
}

uint32_t CPKCS11DigestSign::_SignP7(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n,
                                    uint32_t ulDigestAlg, uint32_t ulFlags, std::vector<uint8_t>& out) {
  if (m_signCert.empty()) {
    ORVA_LOG_ERROR("m_hSignCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  const uint32_t ulCertLen = static_cast<uint32_t>(m_signCert.size());
  CSignedP7 p7;
  uint32_t ulRes = p7.create();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->create() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  // The signer entry is added from the certificate and digest algorithm before any signature
  // exists; add_signature fills it in later.
  if ((ulRes = p7.add_signer(m_signCert.data(), ulCertLen, ulDigestAlg)) != ORVA_OK) return ulRes;
  if ((ulFlags & ORVA_SIGN_INCLUDE_CERT) && (ulRes = p7.add_cert(m_signCert.data(), ulCertLen)) != ORVA_OK)
    return ulRes;
  std::vector<uint8_t> toSign(pb, pb + n);
  if (ulFlags & ORVA_SIGN_AUTH_ATTRS) {
    // The caller's digest goes to add_timestamp, and from there into the authenticated attributes.
    if ((ulRes = p7.add_timestamp(pb, n)) != ORVA_OK) {
      ORVA_LOG_ERROR("add_timestamp() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
    uint32_t ulAttrLen = 0;
    // Two calls: the first gets the DER length of the attributes, the second fills a buffer of
    // that size.
    ulRes = p7.get_auth_attr(nullptr, &ulAttrLen);
    std::vector<uint8_t> attrs(ulAttrLen);
    if (ulRes == ORVA_OK) ulRes = p7.get_auth_attr(attrs.data(), &ulAttrLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pSignedP7->get_auth_attr() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
    // With attributes, the token-computed hash of their DER replaces the caller's digest as what
    // is signed.
    ulRes = CPKCS11MsgHash::Digest(m_pToken, ulDigestAlg, attrs.data(), ulAttrLen, toSign);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Hash with authAttrs data failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
  }
  std::vector<uint8_t> sig;
  ulRes = _SignP1(h, hKey, toSign.data(), static_cast<uint32_t>(toSign.size()), ulDigestAlg, sig);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_SignP1() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  if ((ulRes = p7.add_signature(sig.data(), static_cast<uint32_t>(sig.size()))) != ORVA_OK) return ulRes;
  uint32_t ulLen = 0;
  // Encoding uses the same two-call pattern. The second resize trims to the length actually
  // written.
  ulRes = p7.encode(nullptr, &ulLen);
  if (ulRes == ORVA_OK) {
    out.resize(ulLen);
    ulRes = p7.encode(out.data(), &ulLen);
    out.resize(ulLen);
  }
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("signedP7->encode() failed! ulRes = 0x%x", ulRes);
  return ulRes;
}
