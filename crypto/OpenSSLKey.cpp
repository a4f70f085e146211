/*
 * Holds one key as raw bytes with its algorithm and type, and runs symmetric or public-key
 * encryption and decryption with it through OpenSSL EVP. The key comes from importKey, stored as
 * given, or importKeyFromCert, stored as the certificate's public key in i2d_PublicKey form.
 * encrypt and decrypt dispatch on the type: symmetric keys go to _symm_enc_dec, and all others to
 * _asymm_enc_dec, which rebuilds an EVP_PKEY from the stored bytes on every call. generateSymmKey
 * only fills the caller's buffer and leaves the held key alone.
 */
#include "crypto/OpenSSLKey.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "certificates/ORVAParsedCache.h"
#include "crypto/PKeyUtil.h"
#include "crypto/SymmCipher.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"
#include "platform/OpenSsl.h"

namespace {

using orva::ossl::EvpPkeyPtr;

// Room the public-key encryption of `in_len` bytes asks for: the input plus 256, or what the
// key itself needs when that is more (RSA-4096 gives 512 bytes whatever the input).
uint64_t AsymmEncryptBound(EVP_PKEY* pkey, uint32_t in_len) {
  // For RSA-4096 with 100 input bytes, n starts at 356 and is raised to the key's 512. With 300
  // input bytes it stays at 556.
  uint64_t n = static_cast<uint64_t>(in_len) + 256;
  int keyBytes = EVP_PKEY_get_size(pkey);
  if (keyBytes > 0 && static_cast<uint64_t>(keyBytes) > n) n = static_cast<uint64_t>(keyBytes);
  return n;
}

}  // namespace

COpenSSLKey::~COpenSSLKey() { _ClearKey(); }

// Algorithm and type are left as they were until the next import sets them.
void COpenSSLKey::_ClearKey() {
  OrvaSecureZero(m_key);
  m_ulKeyLen = 0;
}

uint32_t COpenSSLKey::generateSymmKey(uint32_t alg, uint8_t* key, uint32_t* key_len) {
  ORVA_LOG_BEGIN();
  if (key_len == nullptr) {
    ORVA_LOG_ERROR("key_len is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // SymmKeyLenOf returns 0 for an algorithm it does not know, and that is refused before any
  // buffer check.
  uint32_t ulLen = orva::crypto::SymmKeyLenOf(alg);
  if (ulLen == 0) {
    ORVA_LOG_ERROR("alg is wrong! alg=0x%x", alg);
    return ORVA_E_INVALID_PARAM;
  }
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, key, key_len, ulLen,
                                              {"Return the requested buffer length:0x%x", "Buffer is too small! The requested buffer length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // Random bytes go straight into the caller's buffer; on failure those bytes are wiped so no
  // partial key remains.
  if (RAND_bytes(key, static_cast<int>(ulLen)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE("RAND_bytes");
    OrvaSecureZero(key, ulLen);
    return ORVA_E_CALL_FAILED;
  }
  *key_len = ulLen;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::importKey(uint32_t alg, uint32_t type, const uint8_t* key_data, uint32_t key_len) {
  ORVA_LOG_BEGIN();
  if (key_data == nullptr || key_len == 0) {
    ORVA_LOG_ERROR("key_data or key_len is 0!");
    return ORVA_E_INVALID_CALL;
  }
  // The previous key is wiped before being replaced. alg and type are stored unchecked, so bad
  // values only show up when encrypt or decrypt uses them.
  _ClearKey();
  m_key.assign(key_data, key_data + key_len);
  m_ulKeyLen = key_len;
  m_ulKeyAlg = alg;
  m_ulKeyType = type;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::importKeyFromCert(uint32_t type, const uint8_t* key_data, uint32_t key_len) {
  ORVA_LOG_BEGIN();
  if (type != ORVA_KEY_TYPE_PUBLIC) {
    ORVA_LOG_ERROR("type is wrong! type = 0x%x", type);
    return ORVA_E_INVALID_CALL;
  }
  if (key_data == nullptr || key_len == 0) {
    ORVA_LOG_ERROR("key_data or key_len is 0!");
    return ORVA_E_INVALID_CALL;
  }
  orva::cert::ParsedCertPtr x = orva::cert::CORVAParsedCache::Instance().Get(key_data, key_len);
  if (!x) {
    ORVA_LOG_ERROR("d2i_X509() failed!");
    return ORVA_E_CALL_FAILED;
  }
  EVP_PKEY* pkey = x->PublicKey();
  uint32_t ulAlg = orva::crypto::PkeyKind(pkey);
  if (ulAlg == 0) {
    orva::ossl::DiscardErrors();
    ORVA_LOG_ERROR("X509 certificate public key type is unknown!");
    return ORVA_E_CALL_FAILED;
  }
  unsigned char* der = nullptr;
  // i2d_PublicKey gives the form _asymm_enc_dec later parses: a PKCS#1 public key for RSA, read by
  // d2i_PublicKey, and the encoded point for SM2, read by o2i_ECPublicKey.
  int n = i2d_PublicKey(pkey, &der);
  orva::ossl::OpenSslBytesPtr owner(der);
  if (n <= 0) {
    ORVA_LOG_OPENSSL_FAILURE("i2d_PublicKey");
    return ORVA_E_CALL_FAILED;
  }
  // The old key is cleared only after the new one has been encoded, so a failed import keeps the
  // previous key.
  _ClearKey();
  m_key.assign(der, der + n);
  m_ulKeyLen = static_cast<uint32_t>(n);
  m_ulKeyAlg = ulAlg;
  m_ulKeyType = ORVA_KEY_TYPE_PUBLIC;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::encrypt(const uint8_t* data, uint32_t data_len, uint8_t* cipher, uint32_t* cipher_len) {
  ORVA_LOG_BEGIN();
  if (m_key.empty() || m_ulKeyLen == 0) {
    ORVA_LOG_ERROR("m_key or m_keyLen is 0!");
    return ORVA_E_INVALID_CALL;
  }
  if (data == nullptr || data_len == 0) {
    ORVA_LOG_ERROR("data or data_len is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (cipher_len == nullptr) {
    ORVA_LOG_ERROR("cipher_len is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Any type other than ORVA_KEY_TYPE_SYMM goes to the asymmetric path, which accepts only public
  // and private types.
  uint32_t ulRes = m_ulKeyType == ORVA_KEY_TYPE_SYMM ? _symm_enc_dec(true, data, data_len, cipher, cipher_len)
                                                     : _asymm_enc_dec(true, data, data_len, cipher, cipher_len);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_symm_enc_dec()/_asymm_enc_dec() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::decrypt(const uint8_t* cipher, uint32_t cipher_len, uint8_t* decrypted,
                              uint32_t* decrypted_len) {
  ORVA_LOG_BEGIN();
  if (m_key.empty() || m_ulKeyLen == 0) {
    ORVA_LOG_ERROR("m_key or m_keyLen is 0!");
    return ORVA_E_INVALID_CALL;
  }
  if (cipher == nullptr || cipher_len == 0) {
    ORVA_LOG_ERROR("cipher or cipher_len is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (decrypted_len == nullptr) {
    ORVA_LOG_ERROR("decrypted_len is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = m_ulKeyType == ORVA_KEY_TYPE_SYMM
                       ? _symm_enc_dec(false, cipher, cipher_len, decrypted, decrypted_len)
                       : _asymm_enc_dec(false, cipher, cipher_len, decrypted, decrypted_len);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_symm_enc_dec()/_asymm_enc_dec() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::_symm_enc_dec(bool bEncrypt, const uint8_t* in, uint32_t in_len, uint8_t* out,
                                    uint32_t* out_len) {
  ORVA_LOG_BEGIN();
  if (m_ulKeyType != ORVA_KEY_TYPE_SYMM) {
    ORVA_LOG_ERROR("m_keyType is wrong! m_keyType = 0x%x", m_ulKeyType);
    return ORVA_E_INVALID_CALL;
  }
  if (in == nullptr || in_len == 0) {
    ORVA_LOG_ERROR("in or in_len is 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (out_len == nullptr) {
    ORVA_LOG_ERROR("out_len is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint64_t ullNeed = in_len;
  // With padding on, encryption reserves the key length as extra room; a 30-byte input with a
  // 16-byte key needs 46 bytes. Decryption and unpadded encryption need only in_len.
  if (bEncrypt && m_ulPadding == 1) ullNeed += m_ulKeyLen;
  // EVP takes int lengths, so anything above INT32_MAX is refused before the cast in
  // EVP_CipherUpdate.
  if (ullNeed > INT32_MAX) {
    ORVA_LOG_ERROR("in_len is too large! in_len=0x%x", in_len);
    return ORVA_E_DATA_TOO_LONG;
  }
  uint32_t ulNeed = static_cast<uint32_t>(ullNeed);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, out, out_len, ulNeed,
                                              {"Returen the requested length: 0x%x", "Buffer is to small! The requested length: 0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  uint32_t ulKeyLen = 0;
  const EVP_CIPHER* c = orva::crypto::SymmCipherOf(m_ulKeyAlg, &ulKeyLen);
  if (c == nullptr) {
    ORVA_LOG_ERROR("alg is wrong! m_keyAlg=0x%x", m_ulKeyAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // A key of the wrong size would make OpenSSL read past the held bytes.
  if (ulKeyLen != m_ulKeyLen) {
    ORVA_LOG_ERROR("m_keyLen is wrong! m_keyLen=0x%x, the algorithm needs 0x%x", m_ulKeyLen, ulKeyLen);
    return ORVA_E_INVALID_PARAM;
  }
  orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // m_iv is the IV. With m_ulPadding other than 1 padding is turned off, so input that is not
  // whole blocks makes the final step fail.
  int ok = ctx ? EVP_CipherInit_ex(ctx.get(), c, nullptr, m_key.data(), m_iv, bEncrypt ? 1 : 0) : 0;
  if (ok == 1 && m_ulPadding != 1) ok = EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (ok != 1) {
    ORVA_LOG_OPENSSL_FAILURE("EVP_CipherInit_ex");
    ORVA_LOG_ERROR("Init key data failed! ret=0x%x", static_cast<uint32_t>(ok));
    return ORVA_E_CALL_FAILED;
  }
  // One update and one final write at most in_len (+ one block when padding on encryption),
  // which the size check above covers.
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n1, in, static_cast<int>(in_len)) != 1) {
    ORVA_LOG_OPENSSL_FAILURE(bEncrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate");
    return ORVA_E_CALL_FAILED;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    ORVA_LOG_OPENSSL_FAILURE(bEncrypt ? "EVP_EncryptFinal" : "EVP_DecryptFinal");
    // If the final step of a decrypt fails, for example on bad padding, the n1 plaintext bytes
    // already written are wiped.
    if (!bEncrypt) OrvaSecureZero(out, static_cast<size_t>(n1));
    return ORVA_E_CALL_FAILED;
  }
  *out_len = static_cast<uint32_t>(n1 + n2);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t COpenSSLKey::_asymm_enc_dec(bool bEncrypt, const uint8_t* in, uint32_t in_len, uint8_t* out,
                                     uint32_t* out_len) {
  ORVA_LOG_BEGIN();
  if (m_ulKeyAlg != ALG_RSA && m_ulKeyAlg != ALG_SM2) {
    ORVA_LOG_ERROR("m_keyAlg is wrong! m_keyAlg = 0x%x", m_ulKeyAlg);
    return ORVA_E_INVALID_CALL;
  }
  if (m_ulKeyType != ORVA_KEY_TYPE_PUBLIC && m_ulKeyType != ORVA_KEY_TYPE_PRIVATE) {
    ORVA_LOG_ERROR("m_keyType is wrong! m_keyType = 0x%x", m_ulKeyType);
    return ORVA_E_INVALID_CALL;
  }
  if (in == nullptr || in_len == 0 || out_len == nullptr) {
    ORVA_LOG_ERROR("in or out_len is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Build the key.
  EvpPkeyPtr pkey;
  // The stored bytes are parsed according to the type. For RSA that is DER public or private key;
  // for SM2, a point on the SM2 curve or a DER EC private key that must name that curve.
  const unsigned char* p = m_key.data();
  long n = static_cast<long>(m_key.size());
  bool bPublic = m_ulKeyType == ORVA_KEY_TYPE_PUBLIC;
  if (m_ulKeyAlg == ALG_RSA) {
    pkey.reset(bPublic ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n) : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
    if (!pkey) {
      ORVA_LOG_OPENSSL_FAILURE(bPublic ? "d2i_PublicKey" : "d2i_PrivateKey");
      return ORVA_E_CALL_FAILED;
    }
  } else {
    orva::ossl::Ptr<EC_KEY, EC_KEY_free> ec;
    if (bPublic) {
      ec.reset(EC_KEY_new_by_curve_name(NID_sm2));
      EC_KEY* e = ec.get();
      if (!ec || o2i_ECPublicKey(&e, &p, n) == nullptr) {
        ORVA_LOG_OPENSSL_FAILURE("o2i_ECPublicKey");
        return ORVA_E_CALL_FAILED;
      }
    } else {
      ec.reset(d2i_ECPrivateKey(nullptr, &p, n));
      const EC_GROUP* g = ec ? EC_KEY_get0_group(ec.get()) : nullptr;
      if (g == nullptr || EC_GROUP_get_curve_name(g) != NID_sm2) {
        ORVA_LOG_OPENSSL_FAILURE("d2i_ECPrivateKey");
        return ORVA_E_CALL_FAILED;
      }
    }
    // An EC key on the SM2 curve becomes an SM2 key when assigned.
    pkey.reset(EVP_PKEY_new());
    // EVP_PKEY_is_a confirms the result really is an SM2 key before it is used.
    if (!pkey || EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get()) != 1 || !EVP_PKEY_is_a(pkey.get(), "SM2")) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_set1_EC_KEY");
      return ORVA_E_CALL_FAILED;
    }
  }

  // Decryption asks for in_len bytes, for example 256 for an RSA-2048 ciphertext, although the
  // plaintext is shorter.
  uint64_t ullNeed = bEncrypt ? AsymmEncryptBound(pkey.get(), in_len) : in_len;
  if (ullNeed > UINT32_MAX) {
    ORVA_LOG_ERROR("in_len is too large! in_len=0x%x", in_len);
    return ORVA_E_DATA_TOO_LONG;
  }
  uint32_t ulNeed = static_cast<uint32_t>(ullNeed);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, out, out_len, ulNeed,
                                              {"Returen the requested length: 0x%x", "Buffer is to small! The requested length: 0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // OpenSSL sizes its own output (RSA decryption wants the modulus size); the result is copied
  // out, so nothing is written past the caller's buffer.
  std::vector<uint8_t> res;
  bool ok = bEncrypt ? orva::crypto::PkeyEncrypt(pkey.get(), in, in_len, res)
                     : orva::crypto::PkeyDecrypt(pkey.get(), in, in_len, res);
  // The actual result size is checked against *out_len once more before copying, and the temporary
  // copy is wiped on every path.
  if (!ok || res.size() > *out_len) {
    ORVA_LOG_ERROR(bEncrypt ? "EVP_PKEY_encrypt() failed！" : "EVP_PKEY_decrypt() failed！");
    OrvaSecureZero(res);
    return ORVA_E_CALL_FAILED;
  }
  std::memcpy(out, res.data(), res.size());
  *out_len = static_cast<uint32_t>(res.size());
  OrvaSecureZero(res);
  ORVA_LOG_END();
  return ORVA_OK;
}
