/*
 * Checks an RSA signature over a digest against the public key of m_pCert, using the token's
 * verify functions. Verify opens a token session and turns the certificate's key into a session
 * public-key object with _ImportRsaPubKey. It then chooses a path by signature length and shape.
 * _VerifyP7 unpacks SignedData, recomputes what was signed, and passes the inner signature to
 * _VerifyP1. _VerifyP1 tries the DigestInfo form and then the bare digest, each through
 * _VerifyOnce. The key object belongs to the lambda's scope, so it is gone when the session is
 * released.
 */
#include "devices/pkcs11/PKCS11DigestVerify.h"

#include <cstring>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/DigestInfo.h"
#include "crypto/SignedP7.h"
#include "devices/pkcs11/P11Objects.h"
#include "devices/pkcs11/PKCS11MsgHash.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

// Builds a session public key (CKA_TOKEN false) with the certificate's modulus and exponent, so
// nothing persists on the token.
uint32_t CPKCS11DigestVerify::_ImportRsaPubKey(CK_SESSION_HANDLE h, CP11SessionObject& key) {
  ORVA_PUBLIC_KEY_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  rec.order = PUBKEY_RSA_ORDER_BE;
  uint32_t ulRes = m_pCert->get_PublicKey(&rec);
  if (ulRes != ORVA_OK || rec.algorithm != PUBKEY_ALG_RSA) {
    ORVA_LOG_ERROR("get_PublicKey() failed! ulRes=0x%x", ulRes != ORVA_OK ? ulRes : ORVA_E_ALG_NOT_SUPPORTED);
    return ulRes != ORVA_OK ? ulRes : ORVA_E_ALG_NOT_SUPPORTED;
  }
  std::vector<uint8_t> modulus =
      OrvaTrimModulus(rec.u.rsa.modulus, std::min<size_t>(rec.u.rsa.bits / 8, sizeof rec.u.rsa.modulus));
  uint8_t e[4];
  // Packs the 32-bit exponent big-endian into 4 bytes, e.g. 65537 gives 00 01 00 01. It then goes
  // through the same trim as the modulus.
  for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(rec.u.rsa.exponent >> (8 * (3 - i)));
  std::vector<uint8_t> exponent = OrvaTrimModulus(e, sizeof e);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &kt, sizeof kt},
                      {CKA_TOKEN, &bFalse, sizeof bFalse},
                      {CKA_VERIFY, &bTrue, sizeof bTrue},
                      {CKA_MODULUS, modulus.data(), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
  // The count 6 must match the size of the template array.
  ulRes = key.Create(t, 6);
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("_ImportRsaPubKey() failed!");
  return ulRes;
}

uint32_t CPKCS11DigestVerify::_VerifyOnce(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbData,
                                          uint32_t ulLen, const uint8_t* pbSign, uint32_t ulSignLen) {
  const P11ModulePtr& m = m_pToken->Module();
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  // C_VerifyInit and C_Verify are done as one pair in a single part; the verify operation does not
  // span calls.
  uint32_t ulRes = P11_CALL(m, C_VerifyInit, h, &mech, hKey);
  if (ulRes != ORVA_OK) return ulRes;
  // CKR_SIGNATURE_INVALID is passed as an expected result. It still maps to
  // ORVA_E_P11_SIGNATURE_INVALID, which _VerifyP1 tests for.
  return P11_CALL_HANDLED(m, CKR_SIGNATURE_INVALID, C_Verify, h, const_cast<CK_BYTE_PTR>(pbData),
                          static_cast<CK_ULONG>(ulLen), const_cast<CK_BYTE_PTR>(pbSign), static_cast<CK_ULONG>(ulSignLen));
}

uint32_t CPKCS11DigestVerify::_VerifyP1(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbDigest,
                                        uint32_t ulDigestLen, uint32_t ulDigestAlg, const uint8_t* pbSign,
                                        uint32_t ulSignLen) {
  size_t ulPrefix = 0;
  const uint8_t* prefix = orva::crypto::DigestInfoPrefix(ulDigestAlg, &ulPrefix);
  // Starting at signature-invalid means that an unknown digest algorithm (no prefix) goes straight
  // to the bare-digest attempt below.
  uint32_t ulRes = ORVA_E_P11_SIGNATURE_INVALID;
  if (prefix != nullptr) {
    std::vector<uint8_t> tbs(prefix, prefix + ulPrefix);
    tbs.insert(tbs.end(), pbDigest, pbDigest + ulDigestLen);
    ulRes = _VerifyOnce(h, hKey, tbs.data(), static_cast<uint32_t>(tbs.size()), pbSign, ulSignLen);
    if (ulRes == ORVA_OK) return ORVA_OK;
  }
  // A raw signature is made over the bare digest.
  if (ulRes == ORVA_E_P11_SIGNATURE_INVALID) ulRes = _VerifyOnce(h, hKey, pbDigest, ulDigestLen, pbSign, ulSignLen);
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("C_Verify() failed! rv = 0x%x", ulRes);
  return ulRes;
}

uint32_t CPKCS11DigestVerify::_VerifyP7(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbDigest,
                                        uint32_t ulDigestLen, uint32_t ulDigestAlg, const uint8_t* pbSign,
                                        uint32_t ulSignLen) {
  CSignedP7 p7;
  uint32_t ulRes = p7.decode(pbSign, ulSignLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->decode() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // The inner signature must fit 1024 bytes, which covers RSA keys up to 8192 bits.
  uint8_t sig[1024];
  uint32_t ulSig = sizeof sig;
  ulRes = p7.get_signature(sig, &ulSig);
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> hashed(pbDigest, pbDigest + ulDigestLen);
  uint32_t ulAttrLen = 0;
  // Attributes are present only when get_auth_attr reports a nonzero length; otherwise the
  // signature is checked over the digest directly.
  if (p7.get_auth_attr(nullptr, &ulAttrLen) == ORVA_OK && ulAttrLen > 0) {
    uint8_t md[64];
    uint32_t ulMd = sizeof md;
    // The message digest held in the attributes must equal the caller's digest byte for byte,
    // including its length (at most 64 bytes here). Otherwise the signature is not checked at all.
    if (p7.get_digest(md, &ulMd) != ORVA_OK || ulMd != ulDigestLen || std::memcmp(md, pbDigest, ulMd) != 0) {
      ORVA_LOG_ERROR("The message digest of the signature differs from the digest!");
      return ORVA_E_P11_SIGNATURE_INVALID;
    }
    std::vector<uint8_t> attrs(ulAttrLen);
    if ((ulRes = p7.get_auth_attr(attrs.data(), &ulAttrLen)) != ORVA_OK) return ulRes;
    // The token-computed hash of the attributes' DER replaces the digest, the same value _SignP7
    // signs.
    ulRes = CPKCS11MsgHash::Digest(m_pToken, ulDigestAlg, attrs.data(), ulAttrLen, hashed);
    if (ulRes != ORVA_OK) return ulRes;
  }
  return _VerifyP1(h, hKey, hashed.data(), static_cast<uint32_t>(hashed.size()), ulDigestAlg, sig, ulSig);
}

uint32_t CPKCS11DigestVerify::Verify(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                                     const uint8_t* pbSign, uint32_t ulSignLen) {
  ORVA_LOG_BEGIN();
  if (!m_pToken || !m_pToken->Module() || m_pCert == nullptr) {
    ORVA_LOG_ERROR("m_pP11Proxy or m_pVerifyCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CP11SessionObject key(m_pToken->Module(), h);
    uint32_t r = _ImportRsaPubKey(h, key);
    if (r != ORVA_OK) return r;
    // 128 and 256 bytes are RSA-1024 and RSA-2048 signature lengths. A SignedData blob of those
    // lengths still takes the PKCS#7 path.
    bool bP1 = (ulSignLen == 128 || ulSignLen == 256) && !CSignedP7::IsSignedData(pbSign, ulSignLen);
    return bP1 ? _VerifyP1(h, key.get(), pbDigest, ulDigestLen, ulDigestAlg, pbSign, ulSignLen)
               : _VerifyP7(h, key.get(), pbDigest, ulDigestLen, ulDigestAlg, pbSign, ulSignLen);
  });
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Verify signature failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
