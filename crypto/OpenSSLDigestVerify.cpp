/*
 * Checks a signature over a precomputed digest against the public key of a DER certificate,
 * accepting three signature shapes. verify picks the path by shape: raw RSA or SM2 bytes go to
 * _verifyRaw, a DER SM2 pair goes to _verifyDer, and anything else is decoded as PKCS#7 SignedData
 * by _verifyP7. _verifyP7 extracts the inner signature, works out the value it covers and routes
 * it back through the raw or DER path. Raw SM2 signatures are re-encoded to DER, so every SM2
 * check ends in _sm2_verify and every RSA check in _rsa_verify.
 */
#include "crypto/OpenSSLDigestVerify.h"

#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "certificates/ORVAParsedCache.h"
#include "crypto/DigestInfo.h"
#include "crypto/OpenSSLASN1.h"
#include "crypto/OpenSSLMsgHash.h"
#include "crypto/PKeyUtil.h"
#include "crypto/SignedP7.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"

namespace {

// Only these sizes reach _verifyRaw, which accepts 64 and 128 for SM2 keys, and _rsa_verify
// accepts 128 and 256.
bool IsRawLength(uint32_t n) { return n == 64 || n == 128 || n == 256; }

// X and Y of an SM2 public key (from its 65-byte point).
bool Sm2PointOf(EVP_PKEY* pkey, uint8_t* x, uint8_t* y) {
  unsigned char* pt = nullptr;
  // For an EC key i2d_PublicKey yields the encoded point. Only the 65-byte uncompressed form
  // (0x04, X, Y) is accepted, so a compressed point fails.
  int n = i2d_PublicKey(pkey, &pt);
  orva::ossl::OpenSslBytesPtr owner(pt);
  if (n != 65 || pt[0] != 0x04) {
    orva::ossl::DiscardErrors();
    return false;
  }
  std::memcpy(x, pt + 1, 32);
  std::memcpy(y, pt + 33, 32);
  return true;
}

}  // namespace

bool COpenSSLDigestVerify::IsSM2DerSignature(const uint8_t* sign, uint32_t sign_len) {
  // 64 is excluded so that raw r||s beginning with 0x30 is never taken as DER. Only pairs whose
  // values fit in 32 bytes (ulBits 256) pass.
  if (sign == nullptr || sign_len < 8 || sign_len > 74 || sign_len == 64 || sign[0] != 0x30) return false;
  ORVA_SM2_SIGNATURE rec;
  return COpenSSLASN1::d2i_SM2Signature(sign, sign_len, &rec) == ORVA_OK && rec.ulBits == 256;
}

uint32_t COpenSSLDigestVerify::verify(const uint8_t* digest, uint32_t digest_len, uint32_t digest_alg,
                                      const uint8_t* sign, uint32_t sign_len, const uint8_t* cert,
                                      uint32_t cert_len) {
  ORVA_LOG_BEGIN();
  if (digest == nullptr || digest_len == 0) {
    ORVA_LOG_ERROR("digest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (sign == nullptr || sign_len == 0) {
    ORVA_LOG_ERROR("sign is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (cert == nullptr || cert_len == 0) {
    ORVA_LOG_ERROR("cert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Held for the whole check: the cache may let it go meanwhile, the key stays valid.
  orva::cert::ParsedCertPtr x = orva::cert::CORVAParsedCache::Instance().Get(cert, cert_len);
  if (!x) {
    ORVA_LOG_ERROR("d2i_X509() failed!");
    return ORVA_E_X509_DECODE;
  }
  EVP_PKEY* pkey = x->PublicKey();
  if (pkey == nullptr) {
    ORVA_LOG_ERROR("X509_get_pubkey() failed!");
    return ORVA_E_X509_PUBKEY;
  }
  // A kind of 0 is treated as an unknown key type and refused before any signature parsing.
  if (orva::crypto::PkeyKind(pkey) == 0) {
    ORVA_LOG_ERROR("X509 certificate public key type is unknown! pkey->type=0x%x",
                   static_cast<uint32_t>(EVP_PKEY_get_base_id(pkey)));
    return ORVA_E_X509_PUBKEY_TYPE;
  }
  uint32_t ulRes;
  // The order matters. A 128-byte buffer that is not SignedData goes to the raw path, a 71-byte
  // DER pair goes to _verifyDer, and a 1500-byte blob falls through to _verifyP7.
  if (IsRawLength(sign_len) && !CSignedP7::IsSignedData(sign, sign_len))
    ulRes = _verifyRaw(digest, digest_len, digest_alg, sign, sign_len, pkey);
  else if (IsSM2DerSignature(sign, sign_len))
    ulRes = _verifyDer(digest, digest_len, sign, sign_len, pkey);
  else
    ulRes = _verifyP7(digest, digest_len, digest_alg, sign, sign_len, pkey);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Verify signature failed! res=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLDigestVerify::_verifyRaw(const uint8_t* digest, uint32_t digest_len, uint32_t digest_alg,
                                          const uint8_t* sign, uint32_t sign_len, EVP_PKEY* pkey) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes;
  // RSA keys take every raw length here; _rsa_verify itself then refuses 64.
  if (orva::crypto::PkeyKind(pkey) == ALG_RSA) {
    ulRes = _rsa_verify(digest, digest_len, digest_alg, sign, sign_len, pkey);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_rsa_verify() failed! res=0x%x", ulRes);
      return ulRes;
    }
    ORVA_LOG_END();
    return ORVA_OK;
  }
  ORVA_SM2_SIGNATURE rec{};
  rec.ulBits = 256;
  // A 64-byte SM2 signature is r followed by s. For a 128-byte one, bytes 32 and 96 start the
  // 32-byte r and s. Both are placed at offset 32 to fit the right-aligned 256-bit record.
  if (sign_len == 64) {
    std::memcpy(rec.r + 32, sign, 32);
    std::memcpy(rec.s + 32, sign + 32, 32);
  } else if (sign_len == 128) {
    std::memcpy(rec.r + 32, sign + 32, 32);
    std::memcpy(rec.s + 32, sign + 96, 32);
  } else {
    ORVA_LOG_ERROR("SM2 RAW signature length is wrong! sign_len=0x%x", sign_len);
    return ORVA_E_BAD_INPUT;
  }
  // Two 32-byte INTEGERs encode to at most 72 bytes of DER, which fits this 80-byte buffer.
  uint8_t der[80];
  uint32_t ulDerLen = sizeof der;
  ulRes = COpenSSLASN1::i2d_SM2Signature(&rec, der, &ulDerLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("i2d_SM2Signature() failed! res=0x%x", ulRes);
    return ORVA_E_SET_INTEGER;
  }
  ulRes = _verifyDer(digest, digest_len, der, ulDerLen, pkey);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_verifyDer() failed! res=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLDigestVerify::_verifyDer(const uint8_t* digest, uint32_t digest_len, const uint8_t* sign,
                                          uint32_t sign_len, EVP_PKEY* pkey) {
  ORVA_LOG_BEGIN();
  // A DER SM2 signature paired with any key kind other than SM2 is refused here, before OpenSSL
  // sees it.
  if (orva::crypto::PkeyKind(pkey) != ALG_SM2) {
    ORVA_LOG_ERROR("Certificate is RSA, but signature length is wrong! sign_len = 0x%x", sign_len);
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulRes = _sm2_verify(digest, digest_len, sign, sign_len, pkey);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_sm2_verify() failed! res=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLDigestVerify::_sm2_verify(const uint8_t* digest, uint32_t digest_len, const uint8_t* sign,
                                           uint32_t sign_len, EVP_PKEY* pkey) {
  ORVA_LOG_BEGIN();
  // Any well-formed DER pair: short r or s make signatures of 68 or 69 bytes.
  if (!IsSM2DerSignature(sign, sign_len)) {
    ORVA_LOG_ERROR("SM2 DER signature length is wrong! sign_len=0x%x", sign_len);
    return ORVA_E_INVALID_PARAM;
  }
  // A key read from a certificate on the SM2 curve already is an SM2 key in OpenSSL 3.
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_verify_init");
    return ORVA_E_CALL_FAILED;
  }
  // No hashing happens here: the digest bytes are the value verified. Only a return of 1 counts,
  // so 0 and negative results both fail.
  if (EVP_PKEY_verify(ctx.get(), sign, sign_len, digest, digest_len) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_verify");
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLDigestVerify::_rsa_verify(const uint8_t* digest, uint32_t digest_len, uint32_t digest_alg,
                                           const uint8_t* sign, uint32_t sign_len, EVP_PKEY* pkey) {
  ORVA_LOG_BEGIN();
  if (sign_len != 128 && sign_len != 256) {
    ORVA_LOG_ERROR("Signature length (ulSignLen=0x%x) is wrong! The RSA signature length should be 128 or 256.",
                   sign_len);
    return ORVA_E_INVALID_PARAM;
  }
  size_t prefixLen = 0;
  const uint8_t* prefix = orva::crypto::DigestInfoPrefix(digest_alg, &prefixLen);
  if (prefix == nullptr) {
    ORVA_LOG_ERROR("Digest alg is NOT support！ ulDigestAlg = 0x%x", digest_alg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  // The public-key operation with PKCS#1 type-1 padding removed (RSA_public_decrypt).
  orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  uint8_t block[512];
  size_t n = sizeof block;
  // block holds 512 bytes, more than the 256-byte signature limit above, so the recovered data
  // always fits.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), block, &n, sign, sign_len) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_verify_recover");
    ORVA_LOG_ERROR("RSA_public_decrypt() failed! ulRes=0x%x", ORVA_E_SIGNATURE_VERIFY);
    return ORVA_E_SIGNATURE_VERIFY;
  }
  // Two encodings are accepted: the bare digest, or the DigestInfo prefix for digest_alg followed
  // by the digest. With a 32-byte digest and a P-byte prefix, the recovered length must be exactly
  // 32 or P + 32.
  bool bBare = n == digest_len && std::memcmp(block, digest, n) == 0;
  bool bInfo = n == prefixLen + digest_len && std::memcmp(block, prefix, prefixLen) == 0 &&
               std::memcmp(block + prefixLen, digest, digest_len) == 0;
  if (!bBare && !bInfo) {
    ORVA_LOG_ERROR("RSA signature verify failed!");
    return ORVA_E_SIGNATURE_VERIFY;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLDigestVerify::_verifyP7(const uint8_t* digest, uint32_t digest_len, uint32_t digest_alg,
                                         const uint8_t* sign, uint32_t sign_len, EVP_PKEY* pkey) {
  ORVA_LOG_BEGIN();
  CSignedP7 p7;
  uint32_t ulRes = p7.decode(sign, sign_len);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->decode() failed! res=0x%x", ulRes);
    return ulRes;
  }
  uint8_t raw[256];
  uint32_t ulRawLen = sizeof raw;
  ulRes = p7.get_signature(raw, &ulRawLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->get_signature() failed! res=0x%x", ulRes);
    return ulRes;
  }
  uint8_t value[64];
  uint32_t ulValueLen = 0;
  uint32_t ulAttrLen = 0;
  // If the size query for authenticated attributes fails or returns zero, the signature is treated
  // as having none.
  if (p7.get_auth_attr(nullptr, &ulAttrLen) != ORVA_OK || ulAttrLen == 0) {
    // No authenticated attributes: the signature is over the content digest itself.
    if (digest_len > sizeof value) {
      ORVA_LOG_ERROR("digest_len is wrong! digest_len=0x%x", digest_len);
      return ORVA_E_BAD_INPUT_LENGTH;
    }
    std::memcpy(value, digest, digest_len);
    ulValueLen = digest_len;
  } else {
    uint8_t md[64];
    uint32_t ulMdLen = sizeof md;
    // The caller's digest must equal the digest held in the SignedData; the signature itself
    // covers the hash of the attribute bytes computed below.
    if (p7.get_digest(md, &ulMdLen) != ORVA_OK || ulMdLen != digest_len || std::memcmp(md, digest, digest_len) != 0)
      return ORVA_E_P11_SIGNATURE_INVALID;  // the signed attributes name another content
    std::vector<uint8_t> attrs(ulAttrLen);
    ulRes = p7.get_auth_attr(attrs.data(), &ulAttrLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pSignedP7->get_auth_attr() failed! res=0x%x", ulRes);
      return ulRes;
    }
    COpenSSLMsgHash hash;
    // For SM3 with an SM2 key the hasher also gets the signer's X and Y. Every other algorithm/key
    // pair calls Init with the same default ID but no public key.
    if (digest_alg == HASH_SM3 && orva::crypto::PkeyKind(pkey) == ALG_SM2) {
      uint8_t x[32], y[32];
      if (!Sm2PointOf(pkey, x, y)) {
        ORVA_LOG_ERROR("i2d_PublicKey() failed!");
        return ORVA_E_X509_PUBKEY;
      }
      hash.set_PublicKey(x, y);
    }
    ulValueLen = sizeof value;
    ulRes = hash.Init(digest_alg, reinterpret_cast<const uint8_t*>(ORVA_SM2_DEFAULT_ID), ORVA_SM2_DEFAULT_ID_LEN);
    if (ulRes == ORVA_OK) ulRes = hash.Update(attrs.data(), ulAttrLen);
    if (ulRes == ORVA_OK) ulRes = hash.Final(value, &ulValueLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Hash with authAttrs data failed! res = 0x%x", ulRes);
      return ulRes;
    }
  }
  // Unlike verify, this dispatch has no SignedData test and no PKCS#7 fallback. An inner signature
  // that is neither raw nor a DER SM2 pair is an error.
  if (IsRawLength(ulRawLen))
    ulRes = _verifyRaw(value, ulValueLen, digest_alg, raw, ulRawLen, pkey);
  else if (IsSM2DerSignature(raw, ulRawLen))
    ulRes = _verifyDer(value, ulValueLen, raw, ulRawLen, pkey);
  else {
    ORVA_LOG_ERROR("Signature length in P7 is wrong! raw_sign_len=0x%x", ulRawLen);
    return ORVA_E_BAD_INPUT;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_verifyRaw() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
