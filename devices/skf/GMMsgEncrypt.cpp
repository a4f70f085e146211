/*
 * Seals content for the holder of a certificate, with the token making and wrapping the session
 * key. Init reads the certificate's public key and picks the RSA or SM2 wrapping path by its
 * algorithm. It then writes the 4-byte length and the wrapped key to the stream and starts block
 * encryption. Update splits each piece into token chunks through _EncryptChunk, which appends to
 * m_pieceOut, and writes the gathered output once. Final flushes what the token holds. m_hSymmKey
 * is the shared state: Init refuses while it is set, Update and Final refuse while it is unset,
 * and a failed Init or any Final closes it.
 */
#include "devices/skf/GMMsgEncrypt.h"

#include <algorithm>
#include <cstring>

#include "certificates/X509Certificate.h"
#include "crypto/OpenSSLASN1.h"
#include "crypto/SM2CipherConvert.h"
#include "devices/skf/GMSessionUtil.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

using orva::skf::kTokenChunk;
using orva::skf::kTokenChunkOut;
using orva::skf::kWrappedKeyMax;

CGMMsgEncrypt::CGMMsgEncrypt(CGMDeviceProxy* pGMProxy, DEVHANDLE hDev, HCONTAINER hCon,
                             const CX509Certificate* pCryptoCert, uint32_t ulEnvelopType, uint32_t ulPaddingType)
    : m_pGMProxy(pGMProxy),
      m_hDev(hDev),
      m_hCon(hCon),
      m_hSymmKey(pGMProxy),
      m_ulEnvelopType(ulEnvelopType),
      m_pCryptoCert(pCryptoCert) {
  m_param.IVLen = 16;  // the IV itself stays all zero
  m_param.PaddingType = ulPaddingType;
  m_param.FeedBitLen = 0;
}

CGMMsgEncrypt::~CGMMsgEncrypt() { _CloseKey(); }

void CGMMsgEncrypt::_CloseKey() {
  m_hSymmKey.Close();
}

uint32_t CGMMsgEncrypt::_WrapRsa(ULONG ulAlgId, const ORVA_PUBLIC_KEY_RECORD& key, std::vector<uint8_t>& wrapped) {
  ORVA_LOG_BEGIN();
  // RSA wrapping only has format 1, so other formats are refused before the token creates any key.
  if (m_ulEnvelopType != 1) {
    ORVA_LOG_ERROR("Envelop type is wrong! m_ulEnvelopType=0x%x", m_ulEnvelopType);
    return ORVA_E_INVALID_PARAM;
  }
  RSAPUBLICKEYBLOB blob;
  orva::skf::RsaBlobOf(key, blob);
  // ulLen carries the buffer's capacity in and the written length out; the vector is trimmed to
  // that length afterwards.
  wrapped.assign(kWrappedKeyMax, 0);
  ULONG ulLen = kWrappedKeyMax;
  HANDLE hKey = nullptr;
  uint32_t rv = GM_CALL(SKF_RSAExportSessionKey, m_hCon, ulAlgId, &blob, wrapped.data(), &ulLen, &hKey);
  if (rv != ORVA_OK) {
    return rv;
  }
  // The handle is kept before the output is checked, so a bad result still has its key closed by
  // Init's failure path.
  m_hSymmKey.reset(hKey);
  // A length of zero or beyond the buffer that was handed over means the token's output cannot be
  // trusted as a wrapped key.
  if (hKey == nullptr || ulLen == 0 || ulLen > kWrappedKeyMax) {
    ORVA_LOG_ERROR("SKF_RSAExportSessionKey() output is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  wrapped.resize(ulLen);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMMsgEncrypt::_WrapSm2(ULONG ulAlgId, const ORVA_PUBLIC_KEY_RECORD& key, std::vector<uint8_t>& wrapped) {
  ORVA_LOG_BEGIN();
  // Formats 1, 3 and 4 are the only ones the switch below can produce.
  if (m_ulEnvelopType != 1 && m_ulEnvelopType != 3 && m_ulEnvelopType != 4) {
    ORVA_LOG_ERROR("Envelop type is wrong! m_ulEnvelopType=0x%x", m_ulEnvelopType);
    return ORVA_E_INVALID_PARAM;
  }
  ECCPUBLICKEYBLOB pub;
  orva::skf::EccBlobOf(key, pub);
  // The library writes the blob header and the wrapped key (164 + key length bytes).
  std::vector<uint8_t> blob(SKF_ECCCIPHERBLOB_HEADER + kWrappedKeyMax, 0);
  HANDLE hKey = nullptr;
  uint32_t rv = GM_CALL(SKF_ECCExportSessionKey, m_hCon, ulAlgId, &pub, reinterpret_cast<PECCCIPHERBLOB>(blob.data()),
                     &hKey);
  if (rv != ORVA_OK) {
    return rv;
  }
  m_hSymmKey.reset(hKey);
  // CipherLen comes from the header the library wrote, and it decides how much of the blob is
  // kept.
  uint32_t ulCipherLen = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data())->CipherLen;
  // The header plus the ciphertext must fit within kWrappedKeyMax; a zero length is refused as
  // well.
  if (hKey == nullptr || ulCipherLen == 0 || ulCipherLen > kWrappedKeyMax - SKF_ECCCIPHERBLOB_HEADER) {
    ORVA_LOG_ERROR("SKF_ECCExportSessionKey() output is wrong! CipherLen=0x%x", ulCipherLen);
    return ORVA_E_BAD_INPUT;
  }
  // For example, a CipherLen of 16 keeps 164 + 16 = 180 bytes of the blob.
  uint32_t ulBlobLen = SKF_ECCCIPHERBLOB_HEADER + ulCipherLen;
  blob.resize(ulBlobLen);
  uint32_t ulRes = ORVA_OK;
  uint32_t ulOutLen = 0;
  switch (m_ulEnvelopType) {
    case 1:
      // This is a two-call convention: a null output returns the needed length, then the vector is
      // sized and filled, and the final resize trims it if the second call reports less.
      ulRes = CSM2CipherConvert::Raw2Normal(blob.data(), ulBlobLen, nullptr, &ulOutLen);
      if (ulRes == ORVA_OK) {
        wrapped.assign(ulOutLen, 0);
        ulRes = CSM2CipherConvert::Raw2Normal(blob.data(), ulBlobLen, wrapped.data(), &ulOutLen);
      }
      if (ulRes != ORVA_OK) ORVA_LOG_ERROR("CSM2CipherConvert::Raw2Normal() failed! ulRes=0x%x", ulRes);
      break;
    case 3:
      // Format 3 sends the library's blob unchanged.
      wrapped = blob;
      ulOutLen = ulBlobLen;
      break;
    // Only format 4 reaches the default branch, because other formats were refused at the top.
    default:
      ulRes = COpenSSLASN1::i2d_SM2Cipher(blob.data(), ulBlobLen, nullptr, &ulOutLen);
      if (ulRes == ORVA_OK) {
        wrapped.assign(ulOutLen, 0);
        ulRes = COpenSSLASN1::i2d_SM2Cipher(blob.data(), ulBlobLen, wrapped.data(), &ulOutLen);
      }
      if (ulRes != ORVA_OK) ORVA_LOG_ERROR("COpenSSLASN1::i2d_SM2Cipher() failed! ulRes=0x%x", ulRes);
      break;
  }
  if (ulRes != ORVA_OK) return ulRes;
  wrapped.resize(ulOutLen);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The param, length and extra arguments are not used; the session key comes from the token, not
// from the caller.
uint32_t CGMMsgEncrypt::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr pOutputStream) {
  ORVA_LOG_BEGIN();
  if (m_pGMProxy == nullptr || m_hCon == nullptr) {
    ORVA_LOG_ERROR("m_pGMProxy or m_hCon is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_pCryptoCert == nullptr) {
    ORVA_LOG_ERROR("m_pCryptoCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // A second Init while a key is open is refused, so a live session key is never overwritten.
  if (m_hSymmKey) {
    ORVA_LOG_ERROR("m_hSymmKey is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (!pOutputStream) {
    ORVA_LOG_ERROR("pOutputStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ULONG ulAlgId = 0;
  uint32_t ulRes = orva::skf::SymmAlgId(ulAlg, &ulAlgId);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_PUBLIC_KEY_RECORD key;
  ulRes = orva::skf::CertPublicKey(m_pCryptoCert, key);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_INFO("The encrypt cerificate alg:0x%x", key.algorithm);

  std::vector<uint8_t> wrapped;
  if (key.algorithm == PUBKEY_ALG_RSA) {
    ulRes = _WrapRsa(ulAlgId, key, wrapped);
  } else if (key.algorithm == PUBKEY_ALG_SM2) {
    ulRes = _WrapSm2(ulAlgId, key, wrapped);
  } else {
    ORVA_LOG_ERROR("Certificate is not supported!");
    ulRes = ORVA_E_BAD_INPUT;
  }
  if (ulRes == ORVA_OK) {
    uint32_t ulLen = static_cast<uint32_t>(wrapped.size());
    // The length is written low byte first. For example, 180 becomes B4 00 00 00.
    const uint8_t header[4] = {static_cast<uint8_t>(ulLen), static_cast<uint8_t>(ulLen >> 8),
                               static_cast<uint8_t>(ulLen >> 16), static_cast<uint8_t>(ulLen >> 24)};
    ulRes = OrvaWriteAll(pOutputStream.get(), header, sizeof header);
    if (ulRes == ORVA_OK) ulRes = OrvaWriteAll(pOutputStream.get(), wrapped.data(), ulLen);
  }
  if (ulRes == ORVA_OK) {
    // Encryption starts only after the header and the wrapped key are on the stream, so a failure
    // here still leaves those bytes written.
    uint32_t rv = GM_CALL(SKF_EncryptInit, m_hSymmKey.get(), m_param);
    if (rv != ORVA_OK) {
      ulRes = rv;
    }
  }
  // On any failure the key is closed and the stream is not kept, so Update and Final return
  // ORVA_E_INVALID_CALL until Init succeeds.
  if (ulRes != ORVA_OK) {
    _CloseKey();
    return ulRes;
  }
  m_pOutputStream = std::move(pOutputStream);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMMsgEncrypt::_EncryptChunk(const uint8_t* pbData, uint32_t ulLen) {
  size_t pos = m_pieceOut.size();
  // Room for one chunk's output is added in advance and then shrunk to what the token reports, so
  // each chunk's output follows the last inside m_pieceOut.
  m_pieceOut.resize(pos + kTokenChunkOut);
  ULONG ulOutLen = kTokenChunkOut;
  uint32_t rv = GM_CALL(SKF_EncryptUpdate, m_hSymmKey.get(), const_cast<BYTE*>(pbData), ulLen, m_pieceOut.data() + pos,
                     &ulOutLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  // A length beyond the room given is refused before the vector is resized to it.
  if (ulOutLen > kTokenChunkOut) {
    ORVA_LOG_ERROR("SKF_EncryptUpdate() length is wrong! ulOutLen=0x%x", ulOutLen);
    return ORVA_E_BAD_INPUT;
  }
  m_pieceOut.resize(pos + ulOutLen);
  return ORVA_OK;
}

uint32_t CGMMsgEncrypt::Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) {
  ORVA_LOG_BEGIN();
  if (!m_hSymmKey || !m_pOutputStream) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbData == nullptr && ulLen != 0) {
    ORVA_LOG_ERROR("lpInData is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Only the last piece may end inside a block; every earlier piece must be whole 16-byte blocks.
  if (!bLast && ulLen % 16 != 0) {
    ORVA_LOG_ERROR("ulInLen is wrong! ulInLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // Output from the previous piece was already written, so the buffer starts empty, with room for
  // this piece plus one chunk.
  m_pieceOut.clear();
  m_pieceOut.reserve(static_cast<size_t>(ulLen) + kTokenChunkOut);
  for (uint32_t ulDone = 0; ulDone < ulLen;) {
    // For example, 2500 bytes go to the token as 1024, 1024 and 452.
    uint32_t ulChunk = std::min(ulLen - ulDone, kTokenChunk);
    uint32_t ulRes;
    // Only the final chunk of the last piece, with padding type 0 and a partial block, is copied
    // and rounded up. For example, 20 bytes become 32, with 12 zero bytes.
    if (bLast && m_param.PaddingType == 0 && ulDone + ulChunk == ulLen && ulChunk % 16 != 0) {
      // Without padding the token takes whole blocks: the end of the content is zero-filled.
      uint8_t padded[kTokenChunk] = {};
      std::memcpy(padded, pbData + ulDone, ulChunk);
      ulRes = _EncryptChunk(padded, (ulChunk + 15) / 16 * 16);
    } else {
      ulRes = _EncryptChunk(pbData + ulDone, ulChunk);
    }
    if (ulRes != ORVA_OK) return ulRes;
    ulDone += ulChunk;
  }
  // One write per piece, after every chunk succeeded; a chunk failure returns before anything of
  // the piece is written.
  uint32_t ulRes = OrvaWriteAll(m_pOutputStream.get(), m_pieceOut.data(),
                                       static_cast<uint32_t>(m_pieceOut.size()));
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CGMMsgEncrypt::Final(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (!m_hSymmKey || !m_pOutputStream) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Final's arguments are ignored; the tail goes to the stream instead.
  uint8_t out[kTokenChunkOut];
  ULONG ulOutLen = sizeof out;
  uint32_t rv = GM_CALL(SKF_EncryptFinal, m_hSymmKey.get(), out, &ulOutLen);
  // The key is closed before the result is checked, so even a failed Final ends the session, and a
  // later Update or Final is refused.
  _CloseKey();
  if (rv != ORVA_OK) {
    return rv;
  }
  if (ulOutLen > sizeof out) {
    ORVA_LOG_ERROR("SKF_EncryptFinal() length is wrong! ulOutLen=0x%x", ulOutLen);
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulRes = OrvaWriteAll(m_pOutputStream.get(), out, ulOutLen);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}
