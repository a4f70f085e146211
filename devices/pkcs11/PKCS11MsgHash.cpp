/*
 * Computes a hash on the token with C_DigestInit, C_DigestUpdate and C_DigestFinal, in a
 * CP11Session opened on the token's slot for each digest. Init maps the algorithm to a mechanism
 * and opens that session. m_bActive then gates Update and Final. A failed update, or a Final that
 * ends the digest, drops the session and clears the flag. Digest runs Init, one Update and two
 * Final calls over a whole buffer.
 */
#include "devices/pkcs11/PKCS11MsgHash.h"

#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

CPKCS11MsgHash::CPKCS11MsgHash(P11TokenPtr pToken) : m_pToken(std::move(pToken)) {}

CPKCS11MsgHash::~CPKCS11MsgHash() {
  // An unfinished digest ends with its session.
  m_pSession.reset();
}

uint32_t CPKCS11MsgHash::MechanismOf(uint32_t ulAlg, CK_MECHANISM_TYPE* pMech) {
  switch (ulAlg) {
    case HASH_MD5: *pMech = CKM_MD5; return ORVA_OK;
    case HASH_SHA1: *pMech = CKM_SHA_1; return ORVA_OK;
    case HASH_SHA256: *pMech = CKM_SHA256; return ORVA_OK;
    default:
      ORVA_LOG_ERROR("Hash alg is not supported!");
      return ORVA_E_ALG_NOT_SUPPORTED;
  }
}

// The parameter, extra value and stream are ignored. The new session stays in a local until
// C_DigestInit succeeds, so an early return closes it and leaves m_pSession and m_bActive as they
// were.
uint32_t CPKCS11MsgHash::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  if (!m_pToken || !m_pToken->Module()) {
    ORVA_LOG_ERROR("m_pPkcs11Proxy or m_hSession is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  CK_MECHANISM_TYPE mechType = 0;
  uint32_t ulRes = MechanismOf(ulAlg, &mechType);
  if (ulRes != ORVA_OK) return ulRes;
  auto session = std::make_unique<CP11Session>(m_pToken->Module());
  ulRes = session->Open(m_pToken->Slot());
  if (ulRes != ORVA_OK) return ulRes;
  CK_MECHANISM mech = {mechType, nullptr, 0};
  ulRes = P11_CALL(m_pToken->Module(), C_DigestInit, session->get(), &mech);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("C_DigestInit() failed! rv = 0x%x", ulRes);
    return ulRes;
  }
  m_pSession = std::move(session);
  m_bActive = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

// A zero length succeeds before the pointer is checked, so (nullptr, 0) is accepted. bLast is
// ignored: only Final ends the digest.
uint32_t CPKCS11MsgHash::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  if (!m_bActive) {
    ORVA_LOG_ERROR("m_pPkcs11Proxy or m_hSession is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulLen == 0) return ORVA_OK;
  if (pbData == nullptr) return ORVA_E_INVALID_PARAM;
  uint32_t ulRes = P11_CALL(m_pToken->Module(), C_DigestUpdate, m_pSession->get(), const_cast<CK_BYTE_PTR>(pbData),
                            static_cast<CK_ULONG>(ulLen));
  // The session is dropped after a failed update, so later Update or Final calls answer
  // ORVA_E_INVALID_CALL until Init runs again.
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("C_DigestUpdate() failed! ulRes=0x%x", ulRes);
    m_bActive = false;
    m_pSession.reset();
  }
  return ulRes;
}

// With a null pbOut, n starts at 0 and C_DigestFinal only reports the length. CKR_BUFFER_TOO_SMALL
// is passed as handled, so a short buffer is not logged as a failure.
uint32_t CPKCS11MsgHash::Final(const uint8_t*, uint32_t, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulResLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_bActive) {
    ORVA_LOG_ERROR("m_pPkcs11Proxy or m_hSession is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  CK_ULONG n = pbOut ? *pulOutLen : 0;
  uint32_t ulRes = P11_CALL_HANDLED(m_pToken->Module(), CKR_BUFFER_TOO_SMALL, C_DigestFinal, m_pSession->get(), pbOut, &n);
  // A size query and a short buffer leave the digest running.
  if (pbOut == nullptr || ulRes == ORVA_E_BUFFER_TOO_SMALL) {
    if (pbOut == nullptr && ulRes == ORVA_OK) *pulOutLen = static_cast<uint32_t>(n);
    return ulRes;
  }
  // Any other outcome, success or failure, closes the session.
  m_bActive = false;
  m_pSession.reset();
  if (ulRes != ORVA_OK) return ulRes;
  *pulOutLen = static_cast<uint32_t>(n);
  return ORVA_OK;
}

// The length is asked for first, and a size of 0 or above 64 is refused before allocating. For
// example, SHA-256 reports 32, digest is sized to 32, and the second Final fills it and ends the
// digest.
uint32_t CPKCS11MsgHash::Digest(const P11TokenPtr& pToken, uint32_t ulAlg, const uint8_t* pb, uint32_t ulLen,
                                std::vector<uint8_t>& digest) {
  CPKCS11MsgHash h(pToken);
  uint32_t ulRes = h.Init(ulAlg, nullptr, 0, 0, nullptr);
  if (ulRes == ORVA_OK) ulRes = h.Update(pb, ulLen, true);
  uint32_t ulOut = 0;
  if (ulRes == ORVA_OK) ulRes = h.Final(nullptr, 0, nullptr, &ulOut);
  if (ulRes != ORVA_OK) return ulRes;
  if (ulOut == 0 || ulOut > 64) return ORVA_E_CALL_FAILED;
  digest.resize(ulOut);
  ulRes = h.Final(nullptr, 0, digest.data(), &ulOut);
  if (ulRes == ORVA_OK) digest.resize(ulOut);
  return ulRes;
}
