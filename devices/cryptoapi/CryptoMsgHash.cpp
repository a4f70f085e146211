/*
 * Computes a digest through the CCryptoMsg calls by handing the data to a COpenSSLMsgHash. Init
 * maps the algorithm with CCryptoMsgSign::DigestOf and creates the hash, Update feeds it, and
 * Final reads the result.
 */
#include "devices/cryptoapi/CryptoMsgHash.h"

#include "devices/cryptoapi/CryptoMsgSign.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

uint32_t CCryptoMsgHash::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr) {
  ORVA_LOG_BEGIN();
  // A hash in progress blocks a new Init until Final has released it.
  if (m_pHash) {
    ORVA_LOG_ERROR("m_hHash is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulDigest = CCryptoMsgSign::DigestOf(ulAlg);
  if (ulDigest == 0) {
    ORVA_LOG_ERROR("Hash alg is not supported!");
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  auto hash = std::make_unique<COpenSSLMsgHash>();
  uint32_t ulRes = hash->Init(ulDigest, nullptr, 0);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("hash->Init() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  m_pHash = std::move(hash);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgHash::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  if (!m_pHash) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbData == nullptr && ulLen != 0) return ORVA_E_INVALID_PARAM;
  uint32_t ulRes = ulLen ? m_pHash->Update(pbData, ulLen) : ORVA_OK;
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("m_pHash->Update() failed! ulRes=0x%x", ulRes);
  return ulRes;
}

uint32_t CCryptoMsgHash::Final(const uint8_t*, uint32_t, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (!m_pHash) {
    ORVA_LOG_ERROR("m_hHash is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pulOutLen == nullptr) {
    ORVA_LOG_ERROR("pulResLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = m_pHash->Final(pbOut, pulOutLen);
  // A null pbOut only asks for the length, so the hash is kept for the real call. It is released
  // only after a successful read into a buffer.
  if (pbOut == nullptr && ulRes == ORVA_OK) {
    ORVA_LOG_INFO("Return HASH length:0x%x", *pulOutLen);
    return ORVA_OK;
  }
  if (ulRes == ORVA_OK) m_pHash.reset();
  return ulRes;
}
