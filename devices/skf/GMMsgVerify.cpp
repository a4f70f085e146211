/*
 * Checks a signature over a message that arrives in pieces, using an SKF device and the signer's
 * certificate. Init derives the digest and signature algorithms from one algorithm bit set. It
 * then builds a CGMMsgHash, seeded with the certificate's SM2 key and the user ID when SM2 is
 * chosen, and keeps it in m_pHashMsg with a copy of the user ID. Update feeds data into that hash.
 * Final moves the hash out, finishes the digest and passes it, the signature and the user ID to
 * CGMDigestVerify, writing a four-byte verdict. Calls go Init, any number of Updates, then Final;
 * Init refuses while a hash is held, and Update and Final refuse without one.
 */
#include "devices/skf/GMMsgVerify.h"

#include <cstring>

#include "certificates/X509Certificate.h"
#include "devices/skf/GMDigestVerify.h"
#include "devices/skf/GMSessionUtil.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

// Only stores its arguments. The certificate is kept by pointer, so it has to outlive this object,
// and nothing is checked until Init.
CGMMsgVerify::CGMMsgVerify(CGMDeviceProxy* pGMProxy, DEVHANDLE hDev, HCONTAINER hCon, uint32_t ulSignType,
                           uint32_t ulFlags, const CX509Certificate* pVerifyCert)
    : m_pGMProxy(pGMProxy),
      m_hDev(hDev),
      m_hCon(hCon),
      m_ulSignType(ulSignType),
      m_ulFlags(ulFlags),
      m_pVerifyCert(pVerifyCert) {}

CGMMsgVerify::~CGMMsgVerify() = default;

// The last two arguments are ignored. Every member set here is written only after all checks and
// the hash's own Init have passed, so a failed Init leaves the object as it was.
uint32_t CGMMsgVerify::Init(uint32_t ulAlg, const uint8_t* pbUserId, uint32_t ulUserIdLen, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hCon == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_pVerifyCert == nullptr) {
    ORVA_LOG_ERROR("m_pVerifyCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // A held hash means an Init whose Final has not yet taken it; a second Init is refused instead
  // of replacing it.
  if (m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // HashOfSignAlg returns the first digest bit present in the order SHA-1, SHA-256, MD5, SM3, and
  // 0 when none is set.
  uint32_t ulDigestAlg = orva::skf::HashOfSignAlg(ulAlg);
  if (ulDigestAlg == 0) {
    ORVA_LOG_ERROR("Hash alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  uint32_t ulSignAlg = 0;
  // Bit 0x1 is tested before 0x2, so a value carrying both is treated as RSA.
  if (ulAlg & 0x1) {
    ORVA_LOG_INFO("Use RSA!");
    // RSA is accepted only when the handler was built for the PKCS#1 signature type.
    if (m_ulSignType != SIGN_TYPE_PKCS1) {
      ORVA_LOG_ERROR("Signature type is wrong! m_ulSignType=0x%x", m_ulSignType);
      return ORVA_E_NOT_SUPPORTED;
    }
    ulSignAlg = SGD_RSA;
  } else if (ulAlg & 0x2) {
    ORVA_LOG_INFO("Use SM2!");
    // Because HashOfSignAlg prefers SHA-1, SHA-256 and MD5 over SM3, an SM2 value that also
    // carries one of those bits is refused here.
    if (ulDigestAlg != HASH_SM3) {
      ORVA_LOG_ERROR("MUST use SM3 as hash alg when use SM2 signature! ulAlg=0x%x", ulAlg);
      return ORVA_E_ALG_NOT_SUPPORTED;
    }
    ulSignAlg = SGD_SM2_1;
  } else {
    ORVA_LOG_ERROR("Sign alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // A null ID is accepted only with length 0. For RSA that gives a hash with no ID, while SM2
  // refuses an empty ID just below.
  if (pbUserId == nullptr && ulUserIdLen != 0) {
    ORVA_LOG_ERROR("User ID is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Built locally and moved into m_pHashMsg only after its Init succeeds, so no early return
  // leaves a half-set hash behind.
  auto pHash = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
  if (ulSignAlg == SGD_SM2_1) {
    // The digest starts from the signer's Z value: the certificate's SM2 key and the user ID.
    if (pbUserId == nullptr || ulUserIdLen == 0) {
      ORVA_LOG_ERROR("User ID is NULL!");
      return ORVA_E_INVALID_PARAM;
    }
    ORVA_PUBLIC_KEY_RECORD key;
    uint32_t ulRes = orva::skf::CertPublicKey(m_pVerifyCert, key);
    if (ulRes != ORVA_OK || key.algorithm != PUBKEY_ALG_SM2) {
      ORVA_LOG_ERROR("m_pVerifyCert->get_PublicKey() failed! ulRes=0x%x, blobPubKey.alg = 0x%x", ulRes,
                     key.algorithm);
      // The lookup's own failure code is returned; a certificate whose key is not SM2 gives
      // ORVA_E_BAD_INPUT.
      return ulRes != ORVA_OK ? ulRes : ORVA_E_BAD_INPUT;
    }
    ECCPUBLICKEYBLOB pub;
    orva::skf::EccBlobOf(key, pub);
    pHash->set_PublicKey(pub);
  }
  uint32_t ulRes = pHash->Init(ulDigestAlg, pbUserId, ulUserIdLen, 0, nullptr);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Init() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  m_pHashMsg = std::move(pHash);
  m_ulSignAlg = ulSignAlg;
  m_ulDigestAlg = ulDigestAlg;
  // Final passes the ID again to the digest verifier; a null ID with length 0 gives an empty copy.
  m_userId.assign(pbUserId, pbUserId + ulUserIdLen);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The last argument is ignored, and the hash is always told this is not the final piece.
uint32_t CGMMsgVerify::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  ORVA_LOG_BEGIN();
  if (!m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = m_pHashMsg->Update(pbData, ulLen, false);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Update() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// pbFinal is the signature. pbOut gets a four-byte verdict: 0 on any failure after the hash is
// taken, 1 when verification succeeds.
uint32_t CGMMsgVerify::Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  ORVA_LOG_BEGIN();
  if (pbFinal == nullptr || ulFinalLen == 0) {
    ORVA_LOG_ERROR("lpFinalData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulResLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  constexpr uint32_t kVerdictLen = 4;
  // When the check says not to write (its messages cover a length query and a too-small buffer),
  // Final returns before the hash leaves m_pHashMsg. The caller can then call Final again with
  // room for 4 bytes.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulOutLen, kVerdictLen,
                                              {"Return requested length:0x%x!", "Buffer is too small! Requested length:0x%x!"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // From here the hash belongs to this call. Whatever the outcome, m_pHashMsg is empty afterwards
  // and another verification needs a new Init.
  std::unique_ptr<CGMMsgHash> pHash = std::move(m_pHashMsg);
  uint32_t ulVerdict = 0;
  // The verdict is set to 0 before any step that can fail, so each early return below leaves 0 in
  // pbOut.
  std::memcpy(pbOut, &ulVerdict, kVerdictLen);
  *pulOutLen = kVerdictLen;
  uint8_t digest[CGMMsgHash::kMaxDigestLen];
  uint32_t ulDigestLen = sizeof digest;
  uint32_t ulRes = pHash->Final(nullptr, 0, digest, &ulDigestLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Final() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  CGMDigestVerify verifier(m_pGMProxy, m_hDev, m_pVerifyCert);
  ulRes = verifier.Verify(digest, ulDigestLen, m_ulDigestAlg, pbFinal, ulFinalLen, m_userId.data(),
                          static_cast<uint32_t>(m_userId.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestVerify->Verify() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // Written in host byte order, the same way as the 0 above.
  ulVerdict = 1;
  std::memcpy(pbOut, &ulVerdict, kVerdictLen);
  ORVA_LOG_INFO("Verify successfully!");
  ORVA_LOG_END();
  return ORVA_OK;
}
