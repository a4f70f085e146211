#pragma once
// CCryptoKey: a key that decrypts: a session key (symmetric, held in memory and wiped when it
// goes) or the RSA key of a provider container's usage.
//
// Decrypt follows the length convention with an estimate of the plain text: for RSA keys the
// cipher length must be a multiple of the modulus size k (0x8100000E otherwise) and the
// estimate is (length / k) x (k - 11), each block taken least significant byte first as the
// platform's cipher blocks are; for session keys the cipher length, the padding removed at
// the end.
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/cryptoapi/CryptoProvider.h"

class CCryptoKey {
 public:
  // A session key of a symmetric algorithm bit (CBC with a zero vector, or ECB).
  static uint32_t FromSessionKey(uint32_t ulSymmAlg, const std::vector<uint8_t>& key, std::unique_ptr<CCryptoKey>& pKey);
  // The RSA key of a container's usage, whose modulus has `ulModulusBytes` bytes.
  CCryptoKey(CryptoProviderPtr pProvider, uint32_t ulKeyUsage, uint32_t ulModulusBytes);
  ~CCryptoKey();
  CCryptoKey(const CCryptoKey&) = delete;
  CCryptoKey& operator=(const CCryptoKey&) = delete;

  uint32_t Decrypt(const uint8_t* pbCipher, uint32_t ulCipherLen, uint8_t* pbOut, uint32_t* pulLen);

 private:
  CCryptoKey() = default;

  uint32_t m_ulSymmAlg = 0;
  std::vector<uint8_t> m_key;
  CryptoProviderPtr m_pProvider;
  uint32_t m_ulKeyUsage = 0;
  uint32_t m_ulModulusBytes = 0;
};
