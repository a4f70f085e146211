/*
 * Opens encrypted messages through the CCryptoMsg Init, Update, Final sequence, in the format
 * chosen at construction. For PKCS#1, Init unwraps the session key with the provider's exchange
 * key and keeps an OpenSSL decryption context. Each Update then writes its plain text to the
 * output stream, and Final writes the last block once the padding is removed. For PKCS#7, Init
 * only records the stream, Update collects the whole envelope, and Final parses it, unwraps the
 * first recipient key that opens and decrypts the content at once. m_bStarted, set by Init and
 * cleared by Final, enforces that order.
 */
#include "devices/cryptoapi/CryptoMsgDecrypt.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstring>

#include "crypto/SymmCipher.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"

namespace {

// 1.2.840.113549.1.9.16.3.6, the triple DES key-wrap identifier.
constexpr char kCms3DesWrapOid[] = "1.2.840.113549.1.9.16.3.6";

}  // namespace

CCryptoMsgDecrypt::CCryptoMsgDecrypt(CryptoProviderPtr pProvider, uint32_t ulFlags, uint32_t ulDataFormat)
    : m_pProvider(std::move(pProvider)), m_ulFlags(ulFlags), m_ulDataFormat(ulDataFormat) {}

CCryptoMsgDecrypt::~CCryptoMsgDecrypt() { OrvaSecureZero(m_envelope); }

uint32_t CCryptoMsgDecrypt::Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t,
                                 StreamPtr pOutStream) {
  ORVA_LOG_BEGIN();
  if (!m_pProvider) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (!pOutStream) {
    ORVA_LOG_ERROR("pOutputStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // m_bStarted stays set until Final, so a second Init is refused until then. It is set only after
  // the format's setup succeeds.
  if (m_bStarted) {
    ORVA_LOG_ERROR("m_hSymmKey is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  m_pOutStream = std::move(pOutStream);
  uint32_t ulRes = ORVA_OK;
  // PKCS#7 needs no setup here, because the envelope carries its own cipher and wrapped keys;
  // ulAlg and pbParam are not read for it.
  if (m_ulDataFormat == SIGN_TYPE_PKCS1) {
    ulRes = _InitDevelopP1(ulAlg, pbParam, ulParamLen);
  } else if (m_ulDataFormat != SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("Only support P1 and P7 data format! ulDataType = 0x%x", m_ulDataFormat);
    ulRes = ORVA_E_NOT_SUPPORTED;
  }
  if (ulRes != ORVA_OK) return ulRes;
  m_bStarted = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgDecrypt::_UnwrapSessionKey(const uint8_t* pbCipherBE, uint32_t ulLen, size_t ulKeyLen,
                                              std::vector<uint8_t>& key) {
  // The cipher text is decrypted with the container's exchange key. The result must be exactly the
  // cipher's key length, and a key of any other length is wiped before the error returns.
  uint32_t ulRes = m_pProvider->DecryptWithKey(KEY_USAGE_EXCH, pbCipherBE, ulLen, key);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pProvider->DecryptWithKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  if (key.size() != ulKeyLen) {
    ORVA_LOG_ERROR("The session key length is wrong! ulLen=0x%x", static_cast<uint32_t>(key.size()));
    OrvaSecureZero(key);
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

uint32_t CCryptoMsgDecrypt::_InitDevelopP1(uint32_t ulSymmAlg, const uint8_t* pbWrapped, uint32_t ulWrappedLen) {
  if (pbWrapped == nullptr || ulWrappedLen == 0) {
    ORVA_LOG_ERROR("lpWrappedKeyBlob is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulCalg = 0, ulMode = 0;
  // SymmAlgOf yields the algorithm code handed to SessionKeyCipher, which fills be with the cipher
  // text given to the provider. It also yields the mode, which later picks a zero vector (CBC) or
  // none.
  uint32_t ulRes = orva::csp::SymmAlgOf(ulSymmAlg, &ulCalg, &ulMode);
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<uint8_t> be;
  ulRes = orva::csp::SessionKeyCipher(pbWrapped, ulWrappedLen, ulCalg, false, be);
  if (ulRes != ORVA_OK) return ulRes;
  uint32_t ulKeyLen = 0;
  const EVP_CIPHER* cipher = orva::crypto::SymmCipherOf(ulSymmAlg, &ulKeyLen);
  if (cipher == nullptr) {
    ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulSymmAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  std::vector<uint8_t> key;
  ulRes = _UnwrapSessionKey(be.data(), static_cast<uint32_t>(be.size()), ulKeyLen, key);
  if (ulRes != ORVA_OK) return ulRes;
  const uint8_t iv[16] = {};
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The context keeps its own key schedule after init, so the unwrapped key is wiped at once,
  // whether init succeeded or not.
  bool bOk = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                       ulMode == ORVA_CRYPT_MODE_CBC ? iv : nullptr) == 1;
  OrvaSecureZero(key);
  if (!bOk) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_DecryptInit_ex");
    ORVA_LOG_ERROR("CryptSetKeyParam() with KP_MODE failed! ulRes=0x%x", ORVA_E_CALL_FAILED);
    return ORVA_E_CALL_FAILED;
  }
  m_pSymmKey = std::move(ctx);
  return ORVA_OK;
}

uint32_t CCryptoMsgDecrypt::Update(const uint8_t* pbData, uint32_t ulLen, bool) {
  if (!m_bStarted) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // kMaxPiece is 0x6400000, which is 100 MiB per call. A null pointer is allowed only with a zero
  // length, and that call then does nothing.
  if ((pbData == nullptr && ulLen != 0) || ulLen > kMaxPiece) {
    ORVA_LOG_ERROR("ulInLen is wrong! ulInLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  if (ulLen == 0) return ORVA_OK;
  if (m_ulDataFormat == SIGN_TYPE_PKCS7) {
    // The test is written as a subtraction so that size + ulLen cannot overflow. m_envelope never
    // grows past kMaxEnvelope, so the subtraction does not wrap. Example: with 0x6400000 bytes
    // held, only 0x10000 more are taken.
    if (ulLen > kMaxEnvelope - m_envelope.size()) {
      ORVA_LOG_ERROR("Enveloped data length is large! Length:0x%x", static_cast<uint32_t>(m_envelope.size() + ulLen));
      return ORVA_E_DATA_TOO_LONG;
    }
    m_envelope.insert(m_envelope.end(), pbData, pbData + ulLen);
    return ORVA_OK;
  }
  if (!m_pSymmKey) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // The decrypter may return a held-back block along with this piece, so the buffer has 32 bytes
  // beyond ulLen. n is what it actually wrote.
  std::vector<uint8_t> out(static_cast<size_t>(ulLen) + 32);
  int n = 0;
  if (EVP_DecryptUpdate(m_pSymmKey.get(), out.data(), &n, pbData, static_cast<int>(ulLen)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_DecryptUpdate");
    ORVA_LOG_ERROR("CryptDecrypt() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulRes = OrvaWriteAll(m_pOutStream.get(), out.data(), static_cast<uint32_t>(n));
  OrvaSecureZero(out);
  return ulRes;
}

uint32_t CCryptoMsgDecrypt::Final(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (!m_bStarted) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // m_bStarted is cleared first so that every exit, error or not, ends the session and a new Init
  // may follow.
  m_bStarted = false;
  uint32_t ulRes = ORVA_OK;
  if (m_ulDataFormat == SIGN_TYPE_PKCS7) {
    ulRes = _FinalDevelopP7();
    OrvaSecureZero(m_envelope);
  } else if (m_pSymmKey) {
    uint8_t out[64];
    int n = 0;
    // Only the last block and its padding check remain, and these fit in 64 bytes. The context is
    // released before the result is examined.
    int ok = EVP_DecryptFinal_ex(m_pSymmKey.get(), out, &n);
    m_pSymmKey.reset();
    if (ok != 1) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_DecryptFinal_ex");
      ORVA_LOG_ERROR("CryptDecrypt() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
      return ORVA_E_BAD_INPUT;
    }
    ulRes = OrvaWriteAll(m_pOutStream.get(), out, static_cast<uint32_t>(n));
    OrvaSecureZero(out, sizeof out);
  }
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgDecrypt::_FinalDevelopP7() {
  const unsigned char* p = m_envelope.data();
  orva::ossl::Ptr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(m_envelope.size())));
  if (!p7 || !PKCS7_type_is_enveloped(p7.get()) || p7->d.enveloped == nullptr ||
      p7->d.enveloped->enc_data == nullptr || p7->d.enveloped->enc_data->enc_data == nullptr ||
      p7->d.enveloped->enc_data->algorithm == nullptr) {
    ORVA_LOG_OPENSSL_FAILURE("d2i_PKCS7", "or not enveloped data, ulRes=0x%x", ORVA_E_PKCS7_DECODE);
    return ORVA_E_PKCS7_DECODE;
  }
  PKCS7_ENC_CONTENT* enc = p7->d.enveloped->enc_data;
  // The content cipher and its vector.
  const EVP_CIPHER* cipher = nullptr;
  char oid[80] = {};
  // The numeric dotted form (last argument 1) is compared with kCms3DesWrapOid and is also what
  // the error message prints.
  OBJ_obj2txt(oid, sizeof oid, enc->algorithm->algorithm, 1);
  if (std::strcmp(oid, kCms3DesWrapOid) == 0) {
    ORVA_LOG_INFO("The content cipher is the key-wrap identifier %s; read as triple DES CBC.", oid);
    cipher = EVP_des_ede3_cbc();
  } else {
    cipher = EVP_get_cipherbyobj(enc->algorithm->algorithm);
  }
  // The vector buffer is 16 bytes, so a cipher with a longer vector is refused here rather than
  // copied below.
  if (cipher == nullptr || EVP_CIPHER_get_iv_length(cipher) > 16) {
    ORVA_LOG_ERROR("The content cipher %s is not supported!", oid);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  uint8_t iv[16] = {};
  const ASN1_TYPE* param = enc->algorithm->parameter;
  const int ivLen = EVP_CIPHER_get_iv_length(cipher);
  if (ivLen > 0) {
    // The vector must be an OCTET STRING of exactly the cipher's length. For the key-wrap
    // identifier, a missing or odd parameter is tolerated and the zero vector is kept.
    if (param == nullptr || param->type != V_ASN1_OCTET_STRING || param->value.octet_string == nullptr ||
        ASN1_STRING_length(param->value.octet_string) != ivLen) {
      if (std::strcmp(oid, kCms3DesWrapOid) != 0) {
        ORVA_LOG_ERROR("The content cipher's vector is wrong!");
        return ORVA_E_BAD_INPUT;
      }
    } else {
      std::memcpy(iv, ASN1_STRING_get0_data(param->value.octet_string), static_cast<size_t>(ivLen));
    }
  }
  // The session key from the first recipient whose key this container opens.
  STACK_OF(PKCS7_RECIP_INFO)* ris = p7->d.enveloped->recipientinfo;
  std::vector<uint8_t> key;
  // This starts at ORVA_E_NO_CERT, so an envelope with no usable recipient reports that. After any
  // attempt it holds the last unwrap failure instead.
  uint32_t ulRes = ORVA_E_NO_CERT;
  for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(ris); ++i) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(ris, i);
    if (ri == nullptr || ri->enc_key == nullptr) continue;
    const int n = ASN1_STRING_length(ri->enc_key);
    // Empty keys and keys over 1024 bytes are skipped without asking the provider.
    if (n <= 0 || n > 1024) continue;
    ulRes = _UnwrapSessionKey(ASN1_STRING_get0_data(ri->enc_key), static_cast<uint32_t>(n),
                              static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)), key);
    if (ulRes == ORVA_OK) break;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptMsgControl() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  bool bOk = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), ivLen > 0 ? iv : nullptr) == 1;
  OrvaSecureZero(key);
  const ASN1_OCTET_STRING* data = enc->enc_data;
  // This leaves room for the whole content plus slack for Update and Final. Only n1 + n2 bytes go
  // to the stream.
  std::vector<uint8_t> out(static_cast<size_t>(ASN1_STRING_length(data)) + 32);
  int n1 = 0, n2 = 0;
  bOk = bOk &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &n1, ASN1_STRING_get0_data(data), ASN1_STRING_length(data)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  if (!bOk) {
    OrvaSecureZero(out);
    ORVA_LOG_OPENSSL_FAILURE("EVP_DecryptInit_ex/EVP_DecryptUpdate/EVP_DecryptFinal_ex");
    ORVA_LOG_ERROR("CryptMsgControl() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
    return ORVA_E_BAD_INPUT;
  }
  ulRes = OrvaWriteAll(m_pOutStream.get(), out.data(), static_cast<uint32_t>(n1 + n2));
  OrvaSecureZero(out);
  return ulRes;
}
