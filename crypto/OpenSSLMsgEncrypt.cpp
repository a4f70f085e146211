/*
 * Encrypts a message stream into a digital envelope. Init makes a random session key and sets up
 * an OpenSSL cipher context with it and m_iv. It then wraps the key with the public key of
 * m_pCryptoCert and writes a 4-byte little-endian length followed by the wrapped key to the output
 * stream. Update encrypts each piece and writes the ciphertext straight to that stream, and Final
 * writes the last block and drops the context. Calls must run Init, then Update any number of
 * times, then Final; a set m_pSymmCtx marks a started envelope, and m_scratch is reused across
 * Update calls.
 */
#include "crypto/OpenSSLMsgEncrypt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "crypto/OpenSSLASN1.h"
#include "crypto/PKeyUtil.h"
#include "crypto/SM2CipherConvert.h"
#include "crypto/SymmCipher.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"

// m_scratch holds copies of plaintext and ciphertext left by Update, so it is wiped before
// release.
COpenSSLMsgEncrypt::~COpenSSLMsgEncrypt() { OrvaSecureZero(m_scratch); }

// Fills pbKey with random bytes, as many as SymmKeyLenOf gives for ulAlg; an algorithm it does not
// know maps to 0 and is rejected. *pLen is set only after RAND_bytes succeeds.
uint32_t COpenSSLMsgEncrypt::_GenSymmKey(uint32_t ulAlg, uint8_t* pbKey, uint32_t* pLen) {
  ORVA_LOG_BEGIN();
  if (pLen == nullptr) {
    ORVA_LOG_ERROR("pLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulLen = orva::crypto::SymmKeyLenOf(ulAlg);
  if (ulLen == 0) {
    ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // When sizeCheck says not to write, its result code is returned unchanged; the two messages
  // cover a length query and a too-small buffer.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbKey, pLen, ulLen,
                                              {"Return the requested buffer length:0x%x", "Buffer is too small! The requested buffer length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  if (RAND_bytes(pbKey, static_cast<int>(ulLen)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("RAND_bytes");
    return ORVA_E_CALL_FAILED;
  }
  *pLen = ulLen;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Encrypts the session key with the certificate's RSA or SM2 public key, encodes the result in the
// form ulFormat asks for, and copies it into wrapped.
uint32_t COpenSSLMsgEncrypt::_WrapSymmKeyData(const CX509Certificate* cert, const uint8_t* key, uint32_t key_len,
                                              uint32_t ulFormat, uint8_t* wrapped, uint32_t* wrapped_len) {
  ORVA_LOG_BEGIN();
  if (cert == nullptr) {
    ORVA_LOG_ERROR("cert is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  if (key == nullptr || key_len == 0) {
    ORVA_LOG_ERROR("key is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  if (wrapped_len == nullptr) {
    ORVA_LOG_ERROR("wrapped_len is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  if (key_len > 128) {
    ORVA_LOG_ERROR("key_len is wrong! key_len = 0x%x", key_len);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, wrapped, wrapped_len, kWrappedKeyMax,
                                              {"Return the requested length: 0x%x！", "Buffer is to small! The requested length: 0x%x！"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  const X509* x = cert->get_CertInfo();
  EVP_PKEY* pkey = x ? X509_get0_pubkey(x) : nullptr;
  // PkeyKind gives 0 for a missing key or one that is neither RSA nor SM2, so only those two kinds
  // get past this point.
  uint32_t ulKind = orva::crypto::PkeyKind(pkey);
  if (ulKind == 0) {
    ORVA_LOG_OPENSSL_FAILURE("d2i_X509");
    return ORVA_E_CALL_FAILED;
  }
  std::vector<uint8_t> enc;
  if (!orva::crypto::PkeyEncrypt(pkey, key, key_len, enc)) {
    ORVA_LOG_ERROR("EVP_PKEY_encrypt() failed！");
    return ORVA_E_CALL_FAILED;
  }
  std::vector<uint8_t> out;
  // RSA ciphertext is stored with its bytes reversed, whatever ulFormat is; ulFormat only chooses
  // the SM2 encoding.
  if (ulKind == ALG_RSA) {
    out.assign(enc.rbegin(), enc.rend());
  } else if (ulFormat == kWrapDer) {
    out = enc;
  } else if (ulFormat == kWrapNormal || ulFormat == kWrapBlob) {
    uint32_t ulBlobLen = 0;
    // Two-call form: the first call, with a null output, only reports the blob length, and the
    // second decodes into a buffer of that size. Raw2Normal is used the same way below.
    uint32_t ulRes = COpenSSLASN1::d2i_SM2Cipher(enc.data(), static_cast<uint32_t>(enc.size()), nullptr, &ulBlobLen);
    std::vector<uint8_t> blob(ulBlobLen);
    if (ulRes == ORVA_OK)
      ulRes = COpenSSLASN1::d2i_SM2Cipher(enc.data(), static_cast<uint32_t>(enc.size()), blob.data(), &ulBlobLen);
    if (ulRes == ORVA_OK && ulFormat == kWrapNormal) {
      uint32_t ulNormalLen = 0;
      ulRes = CSM2CipherConvert::Raw2Normal(blob.data(), ulBlobLen, nullptr, &ulNormalLen);
      if (ulRes == ORVA_OK) {
        out.resize(ulNormalLen);
        ulRes = CSM2CipherConvert::Raw2Normal(blob.data(), ulBlobLen, out.data(), &ulNormalLen);
      }
    } else if (ulRes == ORVA_OK) {
      out = blob;
    }
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("SM2 cipher encode failed! ulRes = 0x%x", ulRes);
      return ORVA_E_CALL_FAILED;
    }
  } else {
    ORVA_LOG_ERROR("SM2 cipher encode type is wrong! type = 0x%x", ulFormat);
    return ORVA_E_CALL_FAILED;
  }
  // The output length is checked again here because the encoded size is known only now.
  if (out.size() > *wrapped_len) {
    ORVA_LOG_ERROR("Buffer is to small! The requested length: 0x%zx！", out.size());
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(wrapped, out.data(), out.size());
  *wrapped_len = static_cast<uint32_t>(out.size());
  ORVA_LOG_END();
  return ORVA_OK;
}

// A short write counts as a failure, and an empty write skips the stream call, as when
// EVP_EncryptFinal_ex produces no bytes.
uint32_t COpenSSLMsgEncrypt::_WriteAll(const uint8_t* pb, uint32_t cb) {
  if (cb == 0) return ORVA_OK;
  uint32_t ulWritten = 0;
  uint32_t ulRes = m_pOutputStream->Write(pb, cb, &ulWritten);
  if (ulRes != ORVA_OK || ulWritten != cb) {
    ORVA_LOG_ERROR("Write data to stream failed! ret=0x%x", ulRes);
    return ORVA_E_STREAM_WRITE;
  }
  return ORVA_OK;
}

// Every failure before m_pSymmCtx is set leaves it null, so a failed Init can be retried; the
// output stream is replaced before the later checks run.
uint32_t COpenSSLMsgEncrypt::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr pOutputStream) {
  ORVA_LOG_BEGIN();
  if (m_pCryptoCert == nullptr) {
    ORVA_LOG_ERROR("m_pCryptoCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_pSymmCtx) {
    ORVA_LOG_ERROR("m_pSymmCtx is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (m_ulEnvelopType == 2) {
    ORVA_LOG_ERROR("Envelop type is wrong, don't support PKCS7!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulAlg & SYMM_SM1_ECB) {
    ORVA_LOG_ERROR("Don't support SGD_SM1_ECB in this case!");
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  if (!pOutputStream) {
    ORVA_LOG_ERROR("pOutputStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  m_pOutputStream = std::move(pOutputStream);
  // Envelope types 0 and 3 wrap an SM2 key as a blob, type 4 as DER, and any other accepted type
  // in the normal form; type 2 was refused above.
  uint32_t ulFormat = (m_ulEnvelopType == 0 || m_ulEnvelopType == 3) ? kWrapBlob
                      : m_ulEnvelopType == 4                          ? kWrapDer
                                                                      : kWrapNormal;
  const EVP_CIPHER* cipher = orva::crypto::SymmCipherOf(ulAlg);
  if (cipher == nullptr) {
    ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // The key buffer holds at most 32 bytes, so _GenSymmKey refuses an algorithm whose key is
  // longer.
  uint8_t key[32];
  uint32_t ulKeyLen = sizeof key;
  uint32_t ulRes = _GenSymmKey(ulAlg, key, &ulKeyLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_GenSymmKey() failed! ret=0x%x", ulRes);
    return ulRes;
  }
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int ok = ctx ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, m_iv) : 0;
  // With m_ulPadding 0, OpenSSL padding is turned off and Update zero-fills the last piece
  // instead.
  if (ok == 1 && m_ulPadding == 0) ok = EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (ok != 1) {
    OrvaSecureZero(key, sizeof key);
    ORVA_LOG_OPENSSL_FAILURE("EVP_EncryptInit_ex");
    ORVA_LOG_ERROR("Init key data failed! ret=0x%x", static_cast<uint32_t>(ok));
    return ORVA_E_CALL_FAILED;
  }
  uint8_t header[4 + kWrappedKeyMax];
  uint32_t ulWrappedLen = kWrappedKeyMax;
  ulRes = _WrapSymmKeyData(m_pCryptoCert, key, ulKeyLen, ulFormat, header + 4, &ulWrappedLen);
  // The plain key is wiped as soon as it has been wrapped, before the result is checked, so no
  // return path leaves it on the stack.
  OrvaSecureZero(key, sizeof key);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Export session key failed! ret=0x%x", ulRes);
    return ulRes;
  }
  OrvaWriteLe32(header, ulWrappedLen);
  ulRes = _WriteAll(header, 4 + ulWrappedLen);
  if (ulRes != ORVA_OK) return ulRes;
  // The context is stored only after the header has reached the stream, so Update cannot run on an
  // envelope that lacks its key.
  m_pSymmCtx = std::move(ctx);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLMsgEncrypt::Update(const uint8_t* lpInData, uint32_t ulInLen, bool bLast) {
  ORVA_LOG_BEGIN();
  if (!m_pSymmCtx) {
    ORVA_LOG_ERROR("m_pSymmCtx is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (lpInData == nullptr || ulInLen == 0) {
    ORVA_LOG_ERROR("lpInData is NULL or ulInLen is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulInLen > kMaxPiece) {
    ORVA_LOG_ERROR("ulInLen is wrong! The max length in one times is :0x%x", kMaxPiece);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // Pieces before the last must be whole 16-byte blocks; only the last may be any length.
  if (!bLast && ulInLen % 16 != 0) {
    ORVA_LOG_ERROR("ulInLen is wrong! ulInLen=0x%x", ulInLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // Room for the output (one block more than the input), and for the zero-filled last piece,
  // which is built here rather than past the caller's buffer.
  uint32_t ulPadded = (bLast && m_ulPadding == 0 && ulInLen % 16 != 0) ? (ulInLen + 15) / 16 * 16 : ulInLen;
  // Example: a last piece of 20 bytes with padding off gives ulPadded 32 and need 32*2+32 = 96.
  // Ciphertext goes at offset 0 and the zero-filled copy at offset 64, so the two never overlap.
  size_t need = static_cast<size_t>(ulPadded) * (ulPadded != ulInLen ? 2 : 1) + 32;
  if (m_scratch.size() < need) m_scratch.resize(need);
  const uint8_t* in = lpInData;
  uint8_t* out = m_scratch.data();
  if (ulPadded != ulInLen) {
    uint8_t* padded = m_scratch.data() + ulPadded + 32;
    std::memcpy(padded, lpInData, ulInLen);
    std::memset(padded + ulInLen, 0, ulPadded - ulInLen);
    in = padded;
  }
  int n = 0;
  if (EVP_EncryptUpdate(m_pSymmCtx.get(), out, &n, in, static_cast<int>(ulPadded)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_EncryptUpdate");
    return ORVA_E_CALL_FAILED;
  }
  uint32_t ulRes = _WriteAll(out, static_cast<uint32_t>(n));
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// The pointer and length parameters are unused; the final block goes to the output stream.
uint32_t COpenSSLMsgEncrypt::Final(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (!m_pSymmCtx) {
    ORVA_LOG_ERROR("m_pSymmCtx is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (!m_pOutputStream) {
    ORVA_LOG_ERROR("m_pOutputStream is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Moving the context out frees it on every return below and allows a new Init afterwards.
  orva::ossl::EvpCipherCtxPtr ctx = std::move(m_pSymmCtx);
  uint8_t last[32];
  int n = 0;
  // With padding off and no partial block left, n is 0; with padding on, last holds the padding
  // block.
  int ok = EVP_EncryptFinal_ex(ctx.get(), last, &n);
  if (ok != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_EncryptFinal_ex");
    ORVA_LOG_ERROR("EVP_EncryptFinal() final failed! ret=0x%x", static_cast<uint32_t>(ok));
    return ORVA_E_CALL_FAILED;
  }
  uint32_t ulRes = _WriteAll(last, static_cast<uint32_t>(n));
  // Scratch is wiped whether the write worked or not.
  OrvaSecureZero(m_scratch);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}
