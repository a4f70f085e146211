/*
 * Helpers with no state of their own, shared by the SKF classes. They map the program's hash and
 * symmetric values to the library's identifiers and turn a public key record into the token's ECC
 * and RSA blobs. They also read a container's certificate or SM2 public key through a proxy. The
 * two export functions clear their output before calling the library.
 */
#include "devices/skf/GMSessionUtil.h"

#include <algorithm>

#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace orva::skf {

// An unknown value leaves *pulAlgId untouched.
uint32_t HashAlgId(uint32_t ulHashAlg, ULONG* pulAlgId) {
  switch (ulHashAlg) {
    case HASH_SM3: *pulAlgId = SGD_SM3; return ORVA_OK;
    case HASH_SHA1: *pulAlgId = SGD_SHA1; return ORVA_OK;
    case HASH_MD5: *pulAlgId = SGD_MD5; return ORVA_OK;
    case HASH_SHA256: *pulAlgId = SGD_SHA256; return ORVA_OK;
    default:
      ORVA_LOG_ERROR("Hash alg is not supported! ulAlg=0x%x", ulHashAlg);
      return ORVA_E_ALG_NOT_SUPPORTED;
  }
}

// Bits are tested in a fixed order, so a value with both the SHA-1 and SM3 bits gives SHA-1.
uint32_t HashOfSignAlg(uint32_t ulAlg) {
  if (ulAlg & HASH_SHA1) return HASH_SHA1;
  if (ulAlg & HASH_SHA256) return HASH_SHA256;
  if (ulAlg & HASH_MD5) return HASH_MD5;
  if (ulAlg & HASH_SM3) return HASH_SM3;
  return 0;
}

// Matching is by whole value, not by bit, so a value combining two entries matches none. On a miss
// *pulAlgId is left untouched.
uint32_t SymmAlgId(uint32_t ulSymmAlg, ULONG* pulAlgId) {
  static constexpr struct {
    uint32_t ulSymm;
    ULONG ulSgd;
  } kTable[] = {
      {SYMM_SM1_ECB, SGD_SM1_ECB},       {SYMM_SM1_CBC, SGD_SM1_CBC},
      {SYMM_SM4_ECB, SGD_SM4_ECB},       {SYMM_SM4_CBC, SGD_SM4_CBC},
      {SYMM_AES128_CBC, SGD_AES128_CBC}, {SYMM_AES128_ECB, SGD_AES128_ECB},
      {SYMM_AES192_CBC, SGD_AES192_CBC}, {SYMM_AES192_ECB, SGD_AES192_ECB},
      {SYMM_AES256_CBC, SGD_AES256_CBC}, {SYMM_AES256_ECB, SGD_AES256_ECB},
  };
  for (const auto& e : kTable) {
    if (e.ulSymm == ulSymmAlg) {
      *pulAlgId = e.ulSgd;
      return ORVA_OK;
    }
  }
  ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulSymmAlg);
  return ORVA_E_INVALID_PARAM;
}

// The blob is cleared first and its bit length fixed at 256, the SM2 curve size. The coordinates
// are copied at the blob's field size.
void EccBlobOf(const ORVA_PUBLIC_KEY_RECORD& key, ECCPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate, key.u.sm2.x, sizeof blob.XCoordinate);
  std::memcpy(blob.YCoordinate, key.u.sm2.y, sizeof blob.YCoordinate);
}

// The exponent is written big-endian into PublicExponent[0..3], so 65537 becomes 00 01 00 01. This
// is the reverse of how CGMSession::ExportPublicKey reads it.
void RsaBlobOf(const ORVA_PUBLIC_KEY_RECORD& key, RSAPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  blob.AlgID = SGD_RSA;
  blob.BitLen = key.u.rsa.bits;
  std::memcpy(blob.Modulus, key.u.rsa.modulus, sizeof blob.Modulus);
  uint32_t e = key.u.rsa.exponent;
  blob.PublicExponent[0] = static_cast<BYTE>(e >> 24);
  blob.PublicExponent[1] = static_cast<BYTE>(e >> 16);
  blob.PublicExponent[2] = static_cast<BYTE>(e >> 8);
  blob.PublicExponent[3] = static_cast<BYTE>(e);
}

// The record is cleared and its order field set before get_PublicKey fills it, so fields the
// certificate leaves alone stay zero. pCert must not be null, as it is used without a check.
uint32_t CertPublicKey(const CX509Certificate* pCert, ORVA_PUBLIC_KEY_RECORD& key) {
  std::memset(&key, 0, sizeof key);
  key.order = PUBKEY_RSA_ORDER_BE_RIGHT;
  uint32_t ulRes = pCert->get_PublicKey(&key);
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("get_PublicKey() failed! ulRes=0x%x", ulRes);
  return ulRes;
}

// Asks for the size first, then the data. A reported size of 0 or over 65536 skips the data call
// and leaves der empty, which comes back as ORVA_E_NO_CERT. Any library failure clears der and
// returns that failure.
uint32_t ExportCertificate(CGMDeviceProxy* pProxy, HCONTAINER hCon, bool bSign, std::vector<uint8_t>& der) {
  der.clear();
  BOOL bFlag = bSign ? TRUE : FALSE;
  ULONG ulLen = 0;
  uint32_t rv = GM_CALL_WITH(pProxy, SKF_ExportCertificate, hCon, bFlag, static_cast<BYTE*>(nullptr), &ulLen);
  if (rv == ORVA_OK && ulLen > 0 && ulLen <= 65536) {
    der.assign(ulLen, 0);
    rv = GM_CALL_WITH(pProxy, SKF_ExportCertificate, hCon, bFlag, der.data(), &ulLen);
    // The vector is cut to the reported length but never grown past the size first given.
    if (rv == ORVA_OK) der.resize(std::min<size_t>(ulLen, der.size()));
  }
  if (rv != ORVA_OK) {
    der.clear();
    return rv;
  }
  if (der.empty()) {
    ORVA_LOG_ERROR("SKF_ExportCertificate() gave no certificate! ulLen=0x%x", ulLen);
    return ORVA_E_NO_CERT;
  }
  return ORVA_OK;
}

// One call, with the blob itself as the buffer. Only the exact structure size is accepted; any
// other length is ORVA_E_BAD_INPUT.
uint32_t ExportEccPublicKey(CGMDeviceProxy* pProxy, HCONTAINER hCon, bool bSign, ECCPUBLICKEYBLOB& blob) {
  std::memset(&blob, 0, sizeof blob);
  ULONG ulLen = sizeof blob;
  uint32_t rv = GM_CALL_WITH(pProxy, SKF_ExportPublicKey, hCon, static_cast<BOOL>(bSign ? TRUE : FALSE),
                          reinterpret_cast<BYTE*>(&blob), &ulLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  if (ulLen != sizeof blob) {
    ORVA_LOG_ERROR("The public key blob length is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

}  // namespace orva::skf
