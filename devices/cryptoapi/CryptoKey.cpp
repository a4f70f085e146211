/*
 * Holds one decryption key in one of two forms and decrypts a whole buffer with it. FromSessionKey
 * checks a symmetric key against its algorithm's key length and stores it, leaving the provider
 * empty. The public constructor keeps a provider, a key usage and a modulus size instead. Decrypt
 * picks its branch by whether a provider is set: provider keys are decrypted block by block on the
 * provider, and session keys in one OpenSSL pass. The output is checked once against an estimate
 * before decrypting and again against the real length after.
 */
#include "devices/cryptoapi/CryptoKey.h"

#include <cstring>

#include "crypto/SymmCipher.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"
#include "platform/OpenSsl.h"

uint32_t CCryptoKey::FromSessionKey(uint32_t ulSymmAlg, const std::vector<uint8_t>& key,
                                    std::unique_ptr<CCryptoKey>& pKey) {
  uint32_t ulKeyLen = 0;
  // An unknown algorithm (no cipher returned) and a key of any other length are both refused. For
  // example, a 16-byte key for an algorithm whose key length is 24 fails here.
  if (orva::crypto::SymmCipherOf(ulSymmAlg, &ulKeyLen) == nullptr || key.size() != ulKeyLen) {
    ORVA_LOG_ERROR("The session key does not fit its algorithm! ulAlg=0x%x", ulSymmAlg);
    return ORVA_E_BAD_INPUT;
  }
  // The private constructor leaves m_pProvider empty, and that is what sends Decrypt down the
  // symmetric branch.
  std::unique_ptr<CCryptoKey> k(new CCryptoKey());
  k->m_ulSymmAlg = ulSymmAlg;
  k->m_key = key;
  pKey = std::move(k);
  return ORVA_OK;
}

CCryptoKey::CCryptoKey(CryptoProviderPtr pProvider, uint32_t ulKeyUsage, uint32_t ulModulusBytes)
    : m_pProvider(std::move(pProvider)), m_ulKeyUsage(ulKeyUsage), m_ulModulusBytes(ulModulusBytes) {}

CCryptoKey::~CCryptoKey() { OrvaSecureZero(m_key); }

uint32_t CCryptoKey::Decrypt(const uint8_t* pbCipher, uint32_t ulCipherLen, uint8_t* pbOut, uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  if (m_key.empty() && !m_pProvider) {
    ORVA_LOG_ERROR("m_hKey is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbCipher == nullptr || ulCipherLen == 0 || pulLen == nullptr) {
    ORVA_LOG_ERROR("lpCipher, ulCipherLen or pulDecryptedLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  const uint32_t k = m_ulModulusBytes;
  uint64_t ullEstimate = ulCipherLen;
  if (m_pProvider) {
    // A modulus of 11 bytes or less would make k - 11 zero or wrap the unsigned value, so it is
    // refused along with uneven lengths. Example: k = 256 and 512 cipher bytes give an estimate of
    // 2 x 245 = 490.
    if (k <= 11 || ulCipherLen % k != 0) {
      ORVA_LOG_ERROR("The cipher length is not a multiple of the modulus size! ulCipherLen=0x%x", ulCipherLen);
      return ORVA_E_BAD_INPUT;
    }
    ullEstimate = static_cast<uint64_t>(ulCipherLen / k) * (k - 11);
  }
  ORVA_LOG_INFO("Estimated decrypted length:0x%x", static_cast<uint32_t>(ullEstimate));
  // Decryption goes on only when the check reports bWrite. Otherwise its result is returned
  // unchanged, before any cipher text is touched.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbOut, pulLen, ullEstimate,
                                              {nullptr, "Buffer is too small! Requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::vector<uint8_t> plain;
  if (m_pProvider) {
    for (uint32_t off = 0; off < ulCipherLen; off += k) {
      std::vector<uint8_t> be = orva::csp::Reversed(pbCipher + off, k), block;
      uint32_t ulRes = m_pProvider->DecryptWithKey(m_ulKeyUsage, be.data(), k, block);
      if (ulRes != ORVA_OK) {
        OrvaSecureZero(plain);
        ORVA_LOG_ERROR("CryptDecrypt() failed! ulRes=0x%x", ulRes);
        return ulRes;
      }
      plain.insert(plain.end(), block.begin(), block.end());
      OrvaSecureZero(block);
    }
  } else {
    const uint8_t iv[16] = {};
    const EVP_CIPHER* cipher = orva::crypto::SymmCipherOf(m_ulSymmAlg);
    orva::ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // This leaves room for everything Update and Final may write. The vector is cut down to n1 +
    // n2 afterwards.
    plain.resize(static_cast<size_t>(ulCipherLen) + 32);
    int n1 = 0, n2 = 0;
    bool bOk = ctx && cipher &&
               EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, m_key.data(),
                                  EVP_CIPHER_get_iv_length(cipher) > 0 ? iv : nullptr) == 1 &&
               EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, pbCipher, static_cast<int>(ulCipherLen)) == 1 &&
               EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) == 1;
    if (!bOk) {
      OrvaSecureZero(plain);
      ORVA_LOG_OPENSSL_FAILURE("EVP_DecryptInit_ex/EVP_DecryptUpdate/EVP_DecryptFinal_ex");
      ORVA_LOG_ERROR("CryptDecrypt() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
      return ORVA_E_BAD_INPUT;
    }
    plain.resize(static_cast<size_t>(n1 + n2));
  }
  if (plain.size() > *pulLen) {
    OrvaSecureZero(plain);
    return ORVA_E_BUFFER_TOO_SMALL;
  }
  if (!plain.empty()) std::memcpy(pbOut, plain.data(), plain.size());
  *pulLen = static_cast<uint32_t>(plain.size());
  OrvaSecureZero(plain);
  ORVA_LOG_END();
  return ORVA_OK;
}
