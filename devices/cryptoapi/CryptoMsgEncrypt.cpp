/*
 * Seals data for the holder of an RSA certificate through Init, Update and Final, in the format
 * chosen at construction. For PKCS#1, Init draws a random session key, wraps it to the
 * certificate, writes a length and blob header, and keeps an encryption context. Each Update then
 * writes the cipher text it yields. For PKCS#7, Init builds an enveloped structure using triple
 * DES and puts a PKCS#7 BIO over a memory BIO, and every write is drained from that memory to the
 * output stream. _Finish runs once, from Update with bLast or from Final, guarded by m_bFinished.
 */
#include "devices/cryptoapi/CryptoMsgEncrypt.h"

#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/OpenSSLMsgEncrypt.h"
#include "crypto/SymmCipher.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"

namespace {

// Writes v least significant byte first: 0x10C becomes 0C 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CCryptoMsgEncrypt::CCryptoMsgEncrypt(CryptoProviderPtr pProvider, const CX509Certificate* pCert, uint32_t ulFlags,
                                     uint32_t ulDataFormat)
    : m_pProvider(std::move(pProvider)), m_pVerifyCert(pCert), m_ulFlags(ulFlags), m_ulDataFormat(ulDataFormat) {}

CCryptoMsgEncrypt::~CCryptoMsgEncrypt() { _FreeP7Chain(); }

void CCryptoMsgEncrypt::_FreeP7Chain() {
  // The encoder's BIOs are taken off one by one down to the output BIO.
  while (m_pP7Chain != nullptr && m_pP7Chain != m_pP7Out) {
    BIO* next = BIO_pop(m_pP7Chain);
    BIO_free(m_pP7Chain);
    m_pP7Chain = next;
  }
  m_pP7Chain = nullptr;
  if (m_pP7Out) BIO_free(m_pP7Out);
  m_pP7Out = nullptr;
}

uint32_t CCryptoMsgEncrypt::Init(uint32_t ulAlg, const uint8_t*, uint32_t, uint64_t, StreamPtr pOutStream) {
  ORVA_LOG_BEGIN();
  if (m_pVerifyCert == nullptr) {
    ORVA_LOG_ERROR("m_pVerifyCert is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (!pOutStream) {
    ORVA_LOG_ERROR("pOutputStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulKeyType = 0;
  // Only RSA certificates are accepted. The check comes before the stream is taken, so a refused
  // call leaves m_pOutStream unset.
  if (m_pVerifyCert->get_KeyType(&ulKeyType) != ORVA_OK || ulKeyType != ALG_RSA) {
    ORVA_LOG_ERROR("get_PublicKey() failed or certificate is incorrected! ulRes=0x%x, cert key alg:0x%x",
                   ORVA_E_NOT_SUPPORTED, ulKeyType);
    return ORVA_E_NOT_SUPPORTED;
  }
  m_pOutStream = std::move(pOutStream);
  uint32_t ulRes = ORVA_OK;
  if (m_ulDataFormat == SIGN_TYPE_PKCS1) {
    ulRes = _InitEnvelopP1(ulAlg);
  } else if (m_ulDataFormat == SIGN_TYPE_PKCS7) {
    uint32_t ulCalg = 0;
    // ulAlg must still name a known symmetric algorithm, even though the content cipher is always
    // triple DES.
    ulRes = orva::csp::SymmAlgOf(ulAlg, &ulCalg, nullptr);  // checked, then triple DES is used
    if (ulRes == ORVA_OK) ulRes = _InitEnvelopP7();
  } else {
    ORVA_LOG_ERROR("Only support P1 and P7 data format! ulDataType = 0x%x", m_ulDataFormat);
    ulRes = ORVA_E_NOT_SUPPORTED;
  }
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoMsgEncrypt::_InitEnvelopP1(uint32_t ulSymmAlg) {
  if (m_pSymmKey) {
    ORVA_LOG_ERROR("m_hSymmKey is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulCalg = 0, ulMode = 0;
  uint32_t ulRes = orva::csp::SymmAlgOf(ulSymmAlg, &ulCalg, &ulMode);
  if (ulRes != ORVA_OK) return ulRes;
  uint32_t ulKeyLen = 0;
  const EVP_CIPHER* cipher = orva::crypto::SymmCipherOf(ulSymmAlg, &ulKeyLen);
  if (cipher == nullptr || ulKeyLen == 0) {
    ORVA_LOG_ERROR("SymmCipherOf() failed! ulAlg=0x%x", ulSymmAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  uint8_t key[32];
  const uint8_t iv[16] = {};
  // Only the first ulKeyLen bytes of key are filled and used.
  if (RAND_bytes(key, static_cast<int>(ulKeyLen)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("RAND_bytes");
    return ORVA_E_CALL_FAILED;
  }
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  bool bOk = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, ulMode == ORVA_CRYPT_MODE_CBC ? iv : nullptr) == 1;
  // The session key wrapped to the recipient, least significant byte first, behind the header.
  uint8_t wrapped[COpenSSLMsgEncrypt::kWrappedKeyMax];
  uint32_t ulWrappedLen = sizeof wrapped;
  if (bOk)
    ulRes = COpenSSLMsgEncrypt::_WrapSymmKeyData(m_pVerifyCert, key, ulKeyLen, COpenSSLMsgEncrypt::kWrapNormal,
                                                 wrapped, &ulWrappedLen);
  // The key is wiped as soon as wrapping is done, before either result is checked.
  OrvaSecureZero(key, sizeof key);
  if (!bOk) {
    ORVA_LOG_ERROR("CryptSetKeyParam() with KP_MODE failed! ulRes=0x%x", ORVA_E_CALL_FAILED);
    return ORVA_E_CALL_FAILED;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptExportKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // Layout: a 4-byte length, then type and version bytes and two zero bytes. The algorithm sits at
  // offset 8, the exchange algorithm at 12, and the wrapped key from 16. The length counts
  // everything but itself, so a 256-byte wrapped key gives 268.
  std::vector<uint8_t> out(4 + ORVA_BLOBHEADER_LEN + 4 + ulWrappedLen);
  PutLe32(out.data(), static_cast<uint32_t>(out.size() - 4));
  out[4] = ORVA_SIMPLEBLOB;
  out[5] = ORVA_CUR_BLOB_VERSION;
  PutLe32(out.data() + 8, ulCalg);
  PutLe32(out.data() + 12, ORVA_CALG_RSA_KEYX);
  std::memcpy(out.data() + 16, wrapped, ulWrappedLen);
  ulRes = OrvaWriteAll(m_pOutStream.get(), out.data(), static_cast<uint32_t>(out.size()));
  if (ulRes != ORVA_OK) return ulRes;
  // The context is kept only after the header is written, so a failed write leaves Update nothing
  // to encrypt with.
  m_pSymmKey = std::move(ctx);
  return ORVA_OK;
}

uint32_t CCryptoMsgEncrypt::_InitEnvelopP7() {
  if (m_pP7) {
    ORVA_LOG_ERROR("m_hEncryptMsg is NOT NULL!");
    return ORVA_E_INVALID_CALL;
  }
  orva::ossl::Ptr<PKCS7, PKCS7_free> p7(PKCS7_new());
  X509* x = const_cast<X509*>(m_pVerifyCert->get_CertInfo());
  if (!p7 || x == nullptr || PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) != 1 ||
      PKCS7_set_cipher(p7.get(), EVP_des_ede3_cbc()) != 1 || PKCS7_add_recipient(p7.get(), x) == nullptr) {
    ORVA_LOG_OPENSSL_FAILURE("PKCS7_add_recipient", "ulRes=0x%x", ORVA_E_CALL_FAILED);
    return ORVA_E_CALL_FAILED;
  }
  m_pP7Out = BIO_new(BIO_s_mem());
  // BIO_new_PKCS7 puts the encoder on top of the memory BIO. On failure the memory BIO is freed,
  // and p7 is released when its holder leaves scope.
  m_pP7Chain = m_pP7Out ? BIO_new_PKCS7(m_pP7Out, p7.get()) : nullptr;
  if (m_pP7Chain == nullptr) {
    ORVA_LOG_OPENSSL_FAILURE("BIO_new_PKCS7", "ulRes=0x%x", ORVA_E_CALL_FAILED);
    _FreeP7Chain();
    return ORVA_E_CALL_FAILED;
  }
  // p7 must outlive the chain, so it moves into m_pP7. Draining now sends on any bytes the encoder
  // has already produced.
  m_pP7 = std::move(p7);
  return _DrainP7Output();
}

uint32_t CCryptoMsgEncrypt::_DrainP7Output() {
  char* p = nullptr;
  long n = BIO_get_mem_data(m_pP7Out, &p);
  if (n <= 0) return ORVA_OK;
  ORVA_LOG_INFO("Recieved length:0x%lx, written length:0x%lx", static_cast<unsigned long>(n), static_cast<unsigned long>(n));
  uint32_t ulRes = OrvaWriteAll(m_pOutStream.get(), p, static_cast<uint32_t>(n));
  (void)BIO_reset(m_pP7Out);
  return ulRes;
}

uint32_t CCryptoMsgEncrypt::Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) {
  if (m_bFinished || (!m_pSymmKey && !m_pP7)) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if ((pbData == nullptr && ulLen != 0) || ulLen > kMaxPiece) {
    ORVA_LOG_ERROR("ulInLen is wrong! ulInLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  uint32_t ulRes = ORVA_OK;
  if (ulLen > 0) {
    if (m_pSymmKey) {
      std::vector<uint8_t> out(static_cast<size_t>(ulLen) + 32);
      int n = 0;
      if (EVP_EncryptUpdate(m_pSymmKey.get(), out.data(), &n, pbData, static_cast<int>(ulLen)) != 1) {
        ORVA_LOG_OPENSSL_FAILURE("EVP_EncryptUpdate", "ulRes=0x%x", ORVA_E_CALL_FAILED);
        return ORVA_E_CALL_FAILED;
      }
      ulRes = OrvaWriteAll(m_pOutStream.get(), out.data(), static_cast<uint32_t>(n));
    } else {
      if (BIO_write(m_pP7Chain, pbData, static_cast<int>(ulLen)) != static_cast<int>(ulLen)) {
        ORVA_LOG_OPENSSL_FAILURE("BIO_write", "ulRes=0x%x", ORVA_E_CALL_FAILED);
        return ORVA_E_CALL_FAILED;
      }
      ulRes = _DrainP7Output();
    }
  }
  // The message finishes after the piece is handled, so a zero-length last call simply finishes.
  if (ulRes == ORVA_OK && bLast) ulRes = _Finish();
  return ulRes;
}

uint32_t CCryptoMsgEncrypt::_Finish() {
  if (m_bFinished) return ORVA_OK;
  // m_bFinished is set before any work, so a failed finish is not retried and later Update calls
  // are refused.
  m_bFinished = true;
  if (m_pSymmKey) {
    uint8_t out[64];
    int n = 0;
    int ok = EVP_EncryptFinal_ex(m_pSymmKey.get(), out, &n);
    m_pSymmKey.reset();
    if (ok != 1) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_EncryptFinal_ex", "ulRes=0x%x", ORVA_E_CALL_FAILED);
      return ORVA_E_CALL_FAILED;
    }
    return OrvaWriteAll(m_pOutStream.get(), out, static_cast<uint32_t>(n));
  }
  if (m_pP7Chain) {
    // Flushing makes the encoder emit its remaining output into the memory BIO, which is then
    // drained. The chain and the structure are released either way.
    int ok = BIO_flush(m_pP7Chain);
    uint32_t ulRes = ok == 1 ? _DrainP7Output() : ORVA_E_CALL_FAILED;
    if (ok != 1) ORVA_LOG_OPENSSL_FAILURE("BIO_flush", "ulRes=0x%x", ulRes);
    _FreeP7Chain();
    m_pP7.reset();
    return ulRes;
  }
  return ORVA_OK;
}

uint32_t CCryptoMsgEncrypt::Final(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ORVA_LOG_BEGIN();
  // A message already finished by Update's last piece passes this check, and _Finish then returns
  // ORVA_OK at once.
  if (!m_bFinished && !m_pSymmKey && !m_pP7) {
    ORVA_LOG_ERROR("m_hSymmKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = _Finish();
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}
