/*
 * Signs a message on the token. Init derives the digest and the signing algorithm from the bits of
 * ulAlg and opens a CGMMsgHash, using the container's signature key for SM3 with SM2. With the
 * PKCS7 attach flag, it also keeps the plain text in a memory stream. Update hashes each piece and
 * stores it while it fits within kMaxPlainText. Final sizes the output, finishes the digest, loads
 * the signing certificate for SM3, and passes everything to CGMDigestSign::Sign. m_pHashMsg marks
 * a running signature: Init refuses while it is set, and Update and Final refuse while it is
 * unset.
 */
#include "devices/skf/GMMsgSign.h"

#include "certificates/X509Certificate.h"
#include "devices/skf/GMDigestSign.h"
#include "devices/skf/GMSessionUtil.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

CGMMsgSign::CGMMsgSign(CGMDeviceProxy* pGMProxy, DEVHANDLE hDev, HCONTAINER hCon, uint32_t ulSignType,
                       uint32_t ulFlags)
    : m_pGMProxy(pGMProxy), m_hDev(hDev), m_hCon(hCon), m_ulSignType(ulSignType), m_ulFlags(ulFlags) {}

CGMMsgSign::~CGMMsgSign() = default;

// Only PKCS7 with ORVA_SIGNATTACH_MSG carries the content, so only then is the plain text kept.
bool CGMMsgSign::_AttachContent() const {
  return m_ulSignType == SIGN_TYPE_PKCS7 && (m_ulFlags & ORVA_SIGNATTACH_MSG) != 0;
}

uint32_t CGMMsgSign::Init(uint32_t ulAlg, const uint8_t* pbUserId, uint32_t ulUserIdLen, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hCon == nullptr || m_hDev == nullptr) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulDigestAlg = orva::skf::HashOfSignAlg(ulAlg);
  if (ulDigestAlg == 0) {
    ORVA_LOG_ERROR("Hash alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  uint32_t ulSignAlg = 0;
  // When both bits are set, bit 0x1 wins and RSA is used.
  if (ulAlg & 0x1) {
    ORVA_LOG_INFO("Use RSA!");
    ulSignAlg = SGD_RSA;
  } else if (ulAlg & 0x2) {
    ORVA_LOG_INFO("Use SM2!");
    ulSignAlg = SGD_SM2_1;
  } else {
    ORVA_LOG_ERROR("Sign alg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (pbUserId == nullptr && ulUserIdLen != 0) {
    ORVA_LOG_ERROR("User ID is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  auto pHash = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
  // SM3 over an SM2 key starts from the signer's Z value: the container's signature key.
  if (ulDigestAlg == HASH_SM3 && ulSignAlg == SGD_SM2_1) {
    // An SM2 signature over SM3 needs a non-empty user ID for Z, even though the hash handler
    // would accept an empty one.
    if (pbUserId == nullptr || ulUserIdLen == 0) {
      ORVA_LOG_ERROR("User ID is NULL!");
      return ORVA_E_INVALID_PARAM;
    }
    ECCPUBLICKEYBLOB pub;
    uint32_t ulRes = orva::skf::ExportEccPublicKey(m_pGMProxy, m_hCon, true, pub);
    if (ulRes != ORVA_OK) return ulRes;
    pHash->set_PublicKey(pub);
  }
  uint32_t ulRes = pHash->Init(ulDigestAlg, pbUserId, ulUserIdLen, 0, nullptr);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Init() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // State is committed only after the digest opened, so a failed Init leaves the handler
  // unchanged.
  m_pHashMsg = std::move(pHash);
  m_ulSignAlg = ulSignAlg;
  m_ulDigestAlg = ulDigestAlg;
  m_userId.assign(pbUserId, pbUserId + ulUserIdLen);
  m_ullPlainTextSize = 0;
  m_pPlainTextStream.reset();
  // Any stream from an earlier message is dropped; a new one is made only when content is
  // attached.
  if (_AttachContent()) m_pPlainTextStream = std::make_shared<CMemoryStream>();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMMsgSign::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  ORVA_LOG_BEGIN();
  if (!m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbData == nullptr && ulLen != 0) {
    ORVA_LOG_ERROR("lpInData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The limit is checked before hashing, so an oversized piece is neither hashed nor stored.
  if (m_pPlainTextStream && m_ullPlainTextSize + ulLen > kMaxPlainText) {
    ORVA_LOG_ERROR("Plain text is too large, with DATA_SIGNATTACH_MSG flag!");
    return ORVA_E_DATA_TOO_LONG;
  }
  uint32_t ulRes = m_pHashMsg->Update(pbData, ulLen, false);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Update() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  if (m_pPlainTextStream) {
    ulRes = OrvaWriteAll(m_pPlainTextStream.get(), pbData, ulLen);
    if (ulRes != ORVA_OK) return ulRes;
    m_ullPlainTextSize += ulLen;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMMsgSign::Final(const uint8_t*, uint32_t, uint8_t* pbOut, uint32_t* pulOutLen) {
  ORVA_LOG_BEGIN();
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulResLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_pHashMsg) {
    ORVA_LOG_ERROR("m_pHashMsg is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulNeed = 0;
  // The needed size grows with the kept plain text when content is attached.
  uint32_t ulRes = CGMDigestSign::RequiredLength(m_ulSignType, m_ulFlags, m_ullPlainTextSize, &ulNeed);
  if (ulRes != ORVA_OK) return ulRes;
  // Refused before the digest is finished, so the caller can ask again with a larger buffer.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulOutLen, ulNeed,
                                              {"Return requested length:0x%x!", "Buffer is too small! Requested length:0x%x!"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // From here the digest and the kept plain text go, whatever the outcome.
  std::unique_ptr<CGMMsgHash> pHash = std::move(m_pHashMsg);
  StreamPtr pPlainText = std::move(m_pPlainTextStream);
  uint8_t digest[CGMMsgHash::kMaxDigestLen];
  uint32_t ulDigestLen = sizeof digest;
  // The buffer has room for the largest digest CGMMsgHash accepts.
  ulRes = pHash->Final(nullptr, 0, digest, &ulDigestLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pHashMsg->Final() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  CX509Certificate signCert;
  CGMDigestSign signer(m_pGMProxy, m_hDev, m_hCon);
  // The signing certificate is read only for SM3, and the signer receives it; other digests sign
  // without it.
  if (m_ulDigestAlg == HASH_SM3) {
    std::vector<uint8_t> der;
    ulRes = orva::skf::ExportCertificate(m_pGMProxy, m_hCon, true, der);
    if (ulRes != ORVA_OK) return ulRes;
    ulRes = signCert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pSignCert->FromBuffer() failed! rv = 0x%x", ulRes);
      return ulRes;
    }
    signer.set_SignCert(&signCert);
  }
  ulRes = signer.Sign(m_ulSignAlg, digest, ulDigestLen, m_ulDigestAlg, m_ulSignType, m_ulFlags, pPlainText.get(),
                      m_ullPlainTextSize, m_userId.data(), static_cast<uint32_t>(m_userId.size()), pbOut,
                      pulOutLen);
  // The size is reset whatever the outcome, because the stream has already been released.
  m_ullPlainTextSize = 0;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestSign->Sign() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
