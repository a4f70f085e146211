/*
 * Signs a digest with the key of one SKF container in four output forms: the token's raw
 * signature, an SM2 signature in DER, an RSA signature over a DigestInfo, or a PKCS#7 SignedData.
 * Sign checks its arguments, sizes the output through RequiredLength, and stores the algorithm,
 * plain-text stream and user ID in members. It then dispatches on the signature type. The private
 * helpers read those members rather than parameters, so they hold valid values only inside a Sign
 * call. Every token call goes through GM_CALL on the proxy, and the PKCS#7 path builds on the raw,
 * DER and PKCS#1 helpers and on CGMMsgHash for signed attributes.
 */
#include "devices/skf/GMDigestSign.h"

#include <cstring>

#include "certificates/X509Certificate.h"
#include "crypto/DigestInfo.h"
#include "crypto/OpenSSLASN1.h"
#include "crypto/SignedP7.h"
#include "devices/skf/GMMsgHash.h"
#include "devices/skf/GMSessionUtil.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Output reservations used by RequiredLength: raw, DER and PKCS#1 signatures reserve
// kPlainSignLen; a PKCS#7 reserves kP7SignLen, plus kP7CertLen with the certificate and the
// plain-text size when the message is attached.
constexpr uint32_t kPlainSignLen = 256;
constexpr uint32_t kP7SignLen = 4096;
constexpr uint32_t kP7CertLen = 4096;
// The smallest caller buffer _SignDer accepts before it asks the token to sign.
constexpr uint32_t kDerSignMax = 74;

}  // namespace

CGMDigestSign::CGMDigestSign(CGMDeviceProxy* pGMProxy, DEVHANDLE hDev, HCONTAINER hCon)
    : m_pGMProxy(pGMProxy), m_hDev(hDev), m_hCon(hCon) {}

// Computes the length Sign demands from the caller in 64 bits, so an attached plain text cannot
// wrap. Example: PKCS#7 with the certificate and 1000 bytes attached gives 4096 + 4096 + 1000 =
// 9192; the same with a plain text of 0xFFFFF000 bytes passes UINT32_MAX and fails with
// ORVA_E_DATA_TOO_LONG. The value is an upper bound, and the helpers write the real length back
// through pulSignLen.
uint32_t CGMDigestSign::RequiredLength(uint32_t ulSignType, uint32_t ulFlags, uint64_t ullPlainTextSize,
                                       uint32_t* pulLen) {
  uint64_t ullLen = kPlainSignLen;
  if (ulSignType == SIGN_TYPE_PKCS7) {
    ullLen = kP7SignLen;
    if (ulFlags & ORVA_SIGN_INCLUDE_CERT) ullLen += kP7CertLen;
    if (ulFlags & ORVA_SIGNATTACH_MSG) ullLen += ullPlainTextSize;
  }
  if (ullLen > UINT32_MAX) {
    ORVA_LOG_ERROR("The signature would be too large! Plain text size:0x%llx",
                   static_cast<unsigned long long>(ullPlainTextSize));
    return ORVA_E_DATA_TOO_LONG;
  }
  *pulLen = static_cast<uint32_t>(ullLen);
  return ORVA_OK;
}

// Checks run in a fixed order: handles, digest, output length, algorithm (only SGD_RSA or
// SGD_SM2_1), then buffer size, and only then the user ID. A length query therefore gets its
// answer before the user ID is looked at.
uint32_t CGMDigestSign::Sign(uint32_t ulSignAlg, const uint8_t* lpDigest, uint32_t ulDigestLen,
                             uint32_t ulDigestAlg, uint32_t ulSignType, uint32_t ulFlags,
                             IStream* pPlainTextStream, uint64_t ullPlainTextSize, const uint8_t* pbUserId,
                             uint32_t ulUserIdLen, uint8_t* pbSign, uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_hCon == nullptr) {
    ORVA_LOG_ERROR("m_hCon is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (lpDigest == nullptr || ulDigestLen == 0) {
    ORVA_LOG_ERROR("lpDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulSignLen == nullptr) {
    ORVA_LOG_ERROR("pulSignLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulSignAlg != SGD_RSA && ulSignAlg != SGD_SM2_1) {
    ORVA_LOG_ERROR("Sign alg is wrong! ulSignAlg=0x%x", ulSignAlg);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulNeed = 0;
  uint32_t ulRes = RequiredLength(ulSignType, ulFlags, ullPlainTextSize, &ulNeed);
  if (ulRes != ORVA_OK) return ulRes;
  // When OrvaCheckOut clears bWrite, its result is returned unchanged. Going by its two messages,
  // that covers a length query and a buffer smaller than ulNeed, and no token call is made.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbSign, pulSignLen, ulNeed,
                                              {"Return the requested length: 0x%x", "Buffer is too small! The requested length: 0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (pbUserId == nullptr && ulUserIdLen != 0) {
    ORVA_LOG_ERROR("pbUserId is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // State for the helpers: _SignRaw and _SignDer read m_ulSignAlg, _AddContentToP7 reads the
  // stream and its size, and _HashAuthAttrs reads m_userId. A null user ID with length zero leaves
  // m_userId empty.
  m_ulSignAlg = ulSignAlg;
  m_pPlainTextStream = pPlainTextStream;
  m_ullPlainTextSize = ullPlainTextSize;
  m_userId.assign(pbUserId, pbUserId + ulUserIdLen);

  switch (ulSignType) {
    case SIGN_TYPE_RAW: ulRes = _SignRaw(lpDigest, ulDigestLen, pbSign, pulSignLen); break;
    case SIGN_TYPE_DER: ulRes = _SignDer(lpDigest, ulDigestLen, pbSign, pulSignLen); break;
    case SIGN_TYPE_PKCS1: ulRes = _SignP1(lpDigest, ulDigestLen, ulDigestAlg, pbSign, pulSignLen); break;
    case SIGN_TYPE_PKCS7: ulRes = _SignP7(lpDigest, ulDigestLen, ulDigestAlg, ulFlags, pbSign, pulSignLen); break;
    default:
      ORVA_LOG_ERROR("Signature type is unknown! ulSignType = 0x%x", ulSignType);
      ulRes = ORVA_E_BAD_INPUT;
      break;
  }
  // The stream pointer is dropped on every path, success or failure, so it is not held past the
  // call; m_userId and m_ulSignAlg stay until the next Sign.
  m_pPlainTextStream = nullptr;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Sign data failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Asks the token for the bare signature. RSA signs pbDigest as given and accepts no reported
// length that is zero or beyond the caller's buffer. SM2 needs room for a whole ECCSIGNATUREBLOB
// and returns that structure byte for byte.
uint32_t CGMDigestSign::_SignRaw(const uint8_t* pbDigest, uint32_t ulDigestLen, uint8_t* pbSign,
                                 uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  if (m_ulSignAlg == SGD_RSA) {
    ULONG ulLen = *pulSignLen;
    uint32_t rv = GM_CALL(SKF_RSASignData, m_hCon, const_cast<BYTE*>(pbDigest), ulDigestLen, pbSign, &ulLen);
    if (rv != ORVA_OK) {
      return rv;
    }
    // ulLen is in/out: a library that reports nothing, or more than the buffer it was given, is
    // rejected before that length reaches the caller.
    if (ulLen == 0 || ulLen > *pulSignLen) {
      ORVA_LOG_ERROR("SKF_RSASignData() length is wrong! ulLen=0x%x", ulLen);
      return ORVA_E_BAD_INPUT;
    }
    *pulSignLen = ulLen;
    ORVA_LOG_END();
    return ORVA_OK;
  }
  if (*pulSignLen < sizeof(ECCSIGNATUREBLOB)) {
    ORVA_LOG_ERROR("Buffer is too small! The requested length: 0x%x", static_cast<uint32_t>(sizeof(ECCSIGNATUREBLOB)));
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  // The signature goes to a local blob first, so the library writes into the caller's buffer only
  // through the memcpy below.
  ECCSIGNATUREBLOB sig{};
  uint32_t rv = GM_CALL(SKF_ECCSignData, m_hCon, const_cast<BYTE*>(pbDigest), ulDigestLen, &sig);
  if (rv != ORVA_OK) {
    return rv;
  }
  std::memcpy(pbSign, &sig, sizeof sig);
  *pulSignLen = sizeof sig;
  ORVA_LOG_END();
  return ORVA_OK;
}

// For RSA, builds the DigestInfo and signs it raw: the prefix DigestInfoPrefix gives for
// ulDigestAlg, followed by the digest. When no prefix is known, the digest is signed alone. Any
// other algorithm is signed raw, so an SM2 PKCS#1 request yields the ECCSIGNATUREBLOB.
uint32_t CGMDigestSign::_SignP1(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                                uint8_t* pbSign, uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  if (m_ulSignAlg != SGD_RSA) return _SignRaw(pbDigest, ulDigestLen, pbSign, pulSignLen);
  size_t prefixLen = 0;
  const uint8_t* prefix = orva::crypto::DigestInfoPrefix(ulDigestAlg, &prefixLen);
  std::vector<uint8_t> info;
  info.reserve(prefixLen + ulDigestLen);
  if (prefix) info.assign(prefix, prefix + prefixLen);
  info.insert(info.end(), pbDigest, pbDigest + ulDigestLen);
  uint32_t ulRes = _SignRaw(info.data(), static_cast<uint32_t>(info.size()), pbSign, pulSignLen);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Encodes an SM2 signature as DER. The token's blob is split into its first 64 bytes as r and the
// next 64 as s, recorded as 256-bit values. i2d_SM2Signature then writes the encoding and its
// length through pulSignLen. RSA is refused.
uint32_t CGMDigestSign::_SignDer(const uint8_t* pbDigest, uint32_t ulDigestLen, uint8_t* pbSign,
                                 uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  if (m_ulSignAlg != SGD_SM2_1) {
    ORVA_LOG_ERROR("This function only supports SM2 signature! ulAsymmALg = 0x%x", m_ulSignAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (*pulSignLen < kDerSignMax) {
    ORVA_LOG_ERROR("Buffer is too small! The requested length: 0x%x", kDerSignMax);
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  // The raw signature is taken into a local blob, never into pbSign, because the caller receives
  // the DER encoding instead.
  uint8_t blob[sizeof(ECCSIGNATUREBLOB)];
  uint32_t ulBlobLen = sizeof blob;
  uint32_t ulRes = _SignRaw(pbDigest, ulDigestLen, blob, &ulBlobLen);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_SM2_SIGNATURE rec{};
  rec.ulBits = 256;
  std::memcpy(rec.r, blob, 64);
  std::memcpy(rec.s, blob + 64, 64);
  ulRes = COpenSSLASN1::i2d_SM2Signature(&rec, pbSign, pulSignLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("COpenSSLASN1::i2d_SM2Signature() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Exports the container's signing certificate into signCert and adds its signer to p7 with
// ulDigestAlg. The exported bytes are handed back so _AddCertToP7 can embed the same certificate.
uint32_t CGMDigestSign::_AddSignerToP7(CSignedP7& p7, uint32_t ulDigestAlg, std::vector<uint8_t>& signCert) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = orva::skf::ExportCertificate(m_pGMProxy, m_hCon, true, signCert);
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = p7.add_signer(signCert.data(), static_cast<uint32_t>(signCert.size()), ulDigestAlg);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->add_signer() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMDigestSign::_AddCertToP7(CSignedP7& p7, const std::vector<uint8_t>& signCert) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = p7.add_cert(signCert.data(), static_cast<uint32_t>(signCert.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->add_cert() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Reads the whole plain text into memory from its start, so a stream the caller has already read
// is rewound. A short read counts as a failure. The 32-bit limit matches the lengths that Read and
// add_content take.
uint32_t CGMDigestSign::_AddContentToP7(CSignedP7& p7) {
  ORVA_LOG_BEGIN();
  if (m_pPlainTextStream == nullptr) {
    ORVA_LOG_ERROR("m_pPlainTextStream is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_ullPlainTextSize > UINT32_MAX) {
    ORVA_LOG_ERROR("Plain text is too large! Size:0x%llx", static_cast<unsigned long long>(m_ullPlainTextSize));
    return ORVA_E_DATA_TOO_LONG;
  }
  std::vector<uint8_t> content(static_cast<size_t>(m_ullPlainTextSize));
  uint32_t ulRes = m_pPlainTextStream->Seek(0, STREAM_SEEK_SET, nullptr);
  uint32_t ulRead = 0;
  // An empty plain text skips Read and leaves ulRead at 0, which matches the empty buffer and
  // passes the check.
  if (ulRes == ORVA_OK && !content.empty())
    ulRes = m_pPlainTextStream->Read(content.data(), static_cast<uint32_t>(content.size()), &ulRead);
  if (ulRes != ORVA_OK || ulRead != content.size()) {
    ORVA_LOG_ERROR("Read plain text failed! ulRes=0x%x, ulRead=0x%x", ulRes, ulRead);
    return ORVA_E_STREAM_READ;
  }
  ulRes = p7.add_content(content.data(), static_cast<uint32_t>(content.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->add_content() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Hashes the signed attributes on the token through CGMMsgHash::Digest. For SM3, the signing
// certificate's key must be SM2, and its ECC blob and m_userId are passed so the hash covers the Z
// value. For other algorithms no key is passed.
uint32_t CGMDigestSign::_HashAuthAttrs(const std::vector<uint8_t>& attrs, uint32_t ulDigestAlg, uint8_t* pbHash,
                                       uint32_t* pulHashLen) {
  ORVA_LOG_BEGIN();
  ECCPUBLICKEYBLOB pub{};
  bool bZ = ulDigestAlg == HASH_SM3;
  if (bZ) {
    // SM3 over the attributes starts from the signer's Z value: the certificate's SM2 key.
    if (m_pSignCert == nullptr) {
      ORVA_LOG_ERROR("m_pSignCert is NULL!");
      return ORVA_E_BAD_INPUT;
    }
    ORVA_PUBLIC_KEY_RECORD key;
    uint32_t ulRes = orva::skf::CertPublicKey(m_pSignCert, key);
    if (ulRes != ORVA_OK || key.algorithm != PUBKEY_ALG_SM2) {
      ORVA_LOG_ERROR("m_pVerifyCert->get_PublicKey() failed! ulRes=0x%x, blobPubKey.alg = 0x%x", ulRes,
                     key.algorithm);
      return ORVA_E_BAD_INPUT;
    }
    orva::skf::EccBlobOf(key, pub);
  }
  uint32_t ulRes = CGMMsgHash::Digest(m_pGMProxy, m_hDev, ulDigestAlg, bZ ? &pub : nullptr, m_userId.data(),
                                      static_cast<uint32_t>(m_userId.size()), attrs.data(),
                                      static_cast<uint32_t>(attrs.size()), pbHash, pulHashLen);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Builds the SignedData in order: create, signer, optional certificate, optional content, then the
// value to sign, the signature, and the encoding into pbSign. Any failure returns at once and the
// partial p7 is discarded.
uint32_t CGMDigestSign::_SignP7(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                                uint32_t ulFlags, uint8_t* pbSign, uint32_t* pulSignLen) {
  ORVA_LOG_BEGIN();
  CSignedP7 p7;
  uint32_t ulRes = p7.create();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->create() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  std::vector<uint8_t> signCert;
  ulRes = _AddSignerToP7(p7, ulDigestAlg, signCert);
  if (ulRes != ORVA_OK) return ulRes;
  if (ulFlags & ORVA_SIGN_INCLUDE_CERT) {
    ulRes = _AddCertToP7(p7, signCert);
    if (ulRes != ORVA_OK) return ulRes;
  }
  if (ulFlags & ORVA_SIGNATTACH_MSG) {
    ulRes = _AddContentToP7(p7);
    if (ulRes != ORVA_OK) return ulRes;
  }

  // Without attributes the given digest is signed; with them, the token's hash of them.
  uint8_t value[CGMMsgHash::kMaxDigestLen];
  uint32_t ulValueLen = 0;
  // With signed attributes, the digest is given to add_timestamp first. The attribute bytes are
  // then fetched with a length query followed by the copy, and their hash replaces the caller's
  // digest as the value to sign.
  if (ulFlags & ORVA_SIGN_AUTH_ATTRS) {
    ulRes = p7.add_timestamp(pbDigest, ulDigestLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("add_timestamp() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
    uint32_t ulAttrLen = 0;
    ulRes = p7.get_auth_attr(nullptr, &ulAttrLen);
    std::vector<uint8_t> attrs(ulAttrLen);
    if (ulRes == ORVA_OK) ulRes = p7.get_auth_attr(attrs.data(), &ulAttrLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pSignedP7->get_auth_attr() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
    ulValueLen = sizeof value;
    ulRes = _HashAuthAttrs(attrs, ulDigestAlg, value, &ulValueLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("Hash with authAttrs data failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
  } else {
    // Without attributes the digest is copied into value, so a digest longer than
    // CGMMsgHash::kMaxDigestLen is refused.
    if (ulDigestLen > sizeof value) {
      ORVA_LOG_ERROR("Digested data length is wrong! ulDigestedLen=0x%x", ulDigestLen);
      return ORVA_E_BAD_INPUT_LENGTH;
    }
    std::memcpy(value, pbDigest, ulDigestLen);
    ulValueLen = ulDigestLen;
  }

  // The inner signature buffer. SM2 goes through _SignDer, so PKCS#7 carries the DER form; RSA
  // goes through _SignP1, so the DigestInfo is added.
  uint8_t sig[256];
  uint32_t ulSigLen = sizeof sig;
  if (m_ulSignAlg == SGD_SM2_1) {
    ulRes = _SignDer(value, ulValueLen, sig, &ulSigLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_SignDer() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
  } else {
    ulRes = _SignP1(value, ulValueLen, ulDigestAlg, sig, &ulSigLen);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_SignP1() failed! ulRes = 0x%x", ulRes);
      return ulRes;
    }
  }
  ulRes = p7.add_signature(sig, ulSigLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedP7->add_signature() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  // encode writes into the caller's buffer, sized earlier by RequiredLength, and sets the final
  // length through pulSignLen.
  ulRes = p7.encode(pbSign, pulSignLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("signedP7->encode() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
