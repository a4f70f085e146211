/*
 * Holds an enveloped message either as an owned byte copy or as a shared stream, and classifies a
 * wrapped-key header by its length and leading bytes. GetEnvelopedData prefers the byte copy set
 * by SetEnvelopedData, and reads the whole stream into the caller's buffer only when no copy is
 * held. GetEnvelopAlg and GetEnvelopType both run the same Classify routine, so a length accepted
 * by one gives the matching answer from the other. The one exception is a PKCS#7-sized header,
 * which yields a type but no algorithm.
 */
#include "crypto/EnvelopedData.h"

#include <cstring>

#include "crypto/OpenSSLASN1.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Longest wrapped key whose bytes are read (SM2 cipher blob of a 32-byte key).
constexpr uint32_t kMaxReadHeader = 196;

// Only exact lengths match here. A 128-byte header counts as RSA only if Classify has not already
// parsed it as an SM2 DER ciphertext, while 129 falls through to the SM2 ranges.
bool IsRsaLength(uint32_t L) {
  return L == 128 || L == 140 || L == 256 || L == 268 || L == 512 || L == 524;
}

// A whole GM/T 0009 SM2 ciphertext (SEQUENCE { x, y, hash(32), ciphertext }).
bool IsSm2DerCipher(const uint8_t* p, uint32_t L) {
  // The length cap comes before any byte is read, so at most kMaxReadHeader bytes reach the
  // decoder; 0x30 is the DER SEQUENCE tag.
  if (L > kMaxReadHeader || L < 8 || p[0] != 0x30) return false;
  uint32_t ulBlobLen = 0;
  // No output buffer is passed, so the outcome rests on the parse and its checks: one whole
  // structure, non-zero coordinates that fit, a hash of SM2_HASH_LEN bytes and a non-empty
  // ciphertext.
  return COpenSSLASN1::d2i_SM2Cipher(p, L, nullptr, &ulBlobLen) == ORVA_OK;
}

// Shared classification: alg 1/2 and type 1/2/3/4, or an error code.
uint32_t Classify(const uint8_t* lpHeader, uint32_t L, uint32_t* pulAlg, uint32_t* pulType) {
  if (L <= 3) {
    ORVA_LOG_ERROR("ulLen is wrong! ulLen = 0x%x", L);
    return ORVA_E_INVALID_PARAM;
  }
  // The order decides lengths that overlap: DER parse first, then the fixed RSA lengths, then the
  // SM2 ranges, then the PKCS#7 catch-all. For example, L = 256 that does not parse as DER becomes
  // RSA type 1 and never type 2, since the last branch needs L > 256. L = 300 becomes alg 0, type
  // 2, and L = 150 matches nothing and fails.
  if (IsSm2DerCipher(lpHeader, L)) {
    ORVA_LOG_INFO("Is a SM2 DER cipher!");
    *pulAlg = ALG_SM2;
    *pulType = 4;
    return ORVA_OK;
  }
  if (IsRsaLength(L)) {
    ORVA_LOG_INFO("Is a RSA P1 cipher!");
    *pulAlg = ALG_RSA;
    *pulType = 1;
    return ORVA_OK;
  }
  if (L >= 98 && L <= 130) {
    *pulAlg = ALG_SM2;
    // Inside 98..130 only the first byte separates the two SM2 forms: 0x04 gives type 1, and any
    // other byte gives type 4.
    if (lpHeader[0] == 0x04) {
      ORVA_LOG_INFO("Is a SM2 normal cipher!");
      *pulType = 1;
    } else {
      ORVA_LOG_INFO("Is a SM2 DER cipher!");
      *pulType = 4;
    }
    return ORVA_OK;
  }
  if (L >= 166 && L <= 196) {
    ORVA_LOG_INFO("Is a SM2 raw cipher!");
    *pulAlg = ALG_SM2;
    *pulType = 3;
    return ORVA_OK;
  }
  if (L > 256) {
    *pulAlg = 0;  // PKCS#7: the key algorithm is not in the header
    *pulType = 2;
    return ORVA_OK;
  }
  ORVA_LOG_ERROR("ulLen is wrong! ulLen = 0x%x", L);
  return ORVA_E_BAD_INPUT;
}

}  // namespace

CEnvelopedData::~CEnvelopedData() = default;

uint32_t CEnvelopedData::SetEnvelopedData(const uint8_t* lpEnvelopedData, uint32_t ulEnvelopedLen) {
  ORVA_LOG_BEGIN();
  if (lpEnvelopedData == nullptr || ulEnvelopedLen == 0) {
    ORVA_LOG_ERROR("lpEnvelopedData or ulEnvelopedLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The bytes are copied, so the caller may release its buffer after the call.
  m_pEnvelopedData.assign(lpEnvelopedData, lpEnvelopedData + ulEnvelopedLen);
  m_ulEnvelopedLen = ulEnvelopedLen;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CEnvelopedData::GetEnvelopedData(uint8_t* lpEnvelopedData, uint32_t* pulEnvelopedLen) const {
  ORVA_LOG_BEGIN();
  if (pulEnvelopedLen == nullptr) {
    ORVA_LOG_ERROR("pulEnvelopedLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A held byte copy wins: once SetEnvelopedData has succeeded, this method never reads a stream
  // set later.
  if (!m_pEnvelopedData.empty()) {
    const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpEnvelopedData, pulEnvelopedLen, m_ulEnvelopedLen,
                                                {"Return requsted length:0x%x", "Buffer is too small! Requested length:0x%x"});
    if (!sizeCheck.bWrite) return sizeCheck.ulRes;
    std::memcpy(lpEnvelopedData, m_pEnvelopedData.data(), m_ulEnvelopedLen);
    *pulEnvelopedLen = m_ulEnvelopedLen;
    ORVA_LOG_END();
    return ORVA_OK;
  }
  if (!m_pEnvelopedStream) {
    ORVA_LOG_ERROR("No any enveloped data!");
    return ORVA_E_INVALID_CALL;
  }
  uint64_t ullSize = 0;
  uint32_t ulRes = GetStreamSize(m_pEnvelopedStream.get(), &ullSize);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GetStreamSize() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // kMaxEnvelopedLen bounds the size before it is narrowed to 32 bits, so a longer stream is
  // refused rather than truncated.
  if (ullSize > kMaxEnvelopedLen) {
    ORVA_LOG_ERROR("Enveloped data length is large! Length:0x%llx", static_cast<unsigned long long>(ullSize));
    return ORVA_E_DATA_TOO_LONG;
  }
  uint32_t ulSize = static_cast<uint32_t>(ullSize);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpEnvelopedData, pulEnvelopedLen, ulSize,
                                              {"Return enveloped data length:0x%x", "Buffer is too small! Request length is:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // A read may return fewer bytes than asked: read in pieces until the size is reached.
  uint32_t ulDone = 0;
  while (ulDone < ulSize) {
    uint32_t ulRead = 0;
    ulRes = m_pEnvelopedStream->Read(lpEnvelopedData + ulDone, ulSize - ulDone, &ulRead);
    // A successful read of zero bytes counts as a failure, which stops the loop from spinning on a
    // stream that ends early.
    if (ulRes != ORVA_OK || ulRead == 0) {
      ORVA_LOG_ERROR("Read data from stream failed! ulRes=0x%x", ulRes);
      return ulRes != ORVA_OK ? ulRes : ORVA_E_STREAM_READ;
    }
    ulDone += ulRead;
  }
  *pulEnvelopedLen = ulSize;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CEnvelopedData::SetEnvelopedStream(StreamPtr pStream) {
  ORVA_LOG_BEGIN();
  if (!pStream) {
    ORVA_LOG_ERROR("pStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  m_pEnvelopedStream = std::move(pStream);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CEnvelopedData::GetEnvelopedStream(StreamPtr* ppStream) const {
  ORVA_LOG_BEGIN();
  if (ppStream == nullptr) {
    ORVA_LOG_ERROR("ppStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // With no stream held the call still succeeds and leaves *ppStream as the caller set it.
  if (m_pEnvelopedStream) *ppStream = m_pEnvelopedStream;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CEnvelopedData::GetEnvelopAlg(const uint8_t* lpHeader, uint32_t ulLen, uint32_t* pulAlg) {
  ORVA_LOG_BEGIN();
  if (lpHeader == nullptr || pulAlg == nullptr) {
    ORVA_LOG_ERROR("lpHeader is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulAlg = 0, ulType = 0;
  uint32_t ulRes = Classify(lpHeader, ulLen, &ulAlg, &ulType);
  if (ulRes != ORVA_OK) return ulRes;
  // Type 2 carries no key algorithm (alg 0), so a header long enough to be PKCS#7 is an error
  // here, although GetEnvelopType accepts it.
  if (ulType == 2) {
    ORVA_LOG_ERROR("ulLen is wrong! ulLen = 0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  *pulAlg = ulAlg;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CEnvelopedData::GetEnvelopType(const uint8_t* lpHeader, uint32_t ulLen, uint32_t* pulType) {
  ORVA_LOG_BEGIN();
  if (lpHeader == nullptr || pulType == nullptr) {
    ORVA_LOG_ERROR("lpHeader is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulAlg = 0, ulType = 0;
  uint32_t ulRes = Classify(lpHeader, ulLen, &ulAlg, &ulType);
  if (ulRes != ORVA_OK) return ulRes;
  *pulType = ulType;
  ORVA_LOG_END();
  return ORVA_OK;
}
