#pragma once
// CPKCS11DigestSign: a digest signed on the token with CKM_RSA_PKCS, in one of three encodings:
//   3 raw      over the digest as given
//   1 PKCS#1   over the DigestInfo of MD5, SHA-1 or SHA-256 (other digests: 0x81000011)
//   2 PKCS#7   signed data (CSignedP7) whose signer is the session certificate; flag 0x1 adds
//              it, 0x4 adds authenticated attributes hashed on the token (CPKCS11MsgHash) and
//              signed in place of the digest; no content (a digest carries none)
// The key is the private RSA signature key whose modulus is the signer certificate's; the user
// is logged in first when the token is not. Sizes: 256; PKCS#7 4096, plus 4096 with the
// certificate. A null buffer asks for the size; a shorter buffer gives 0x81000009.
#include <cstdint>
#include <vector>

#include "devices/pkcs11/P11Token.h"

class CPKCS11DigestSign {
 public:
  CPKCS11DigestSign(P11TokenPtr pToken, std::vector<uint8_t> signCert)
      : m_pToken(std::move(pToken)), m_signCert(std::move(signCert)) {}

  uint32_t Sign(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg, uint32_t ulSignType,
                uint32_t ulFlags, uint8_t* pbSign, uint32_t* pulSignLen);

 private:
  uint32_t _SignRaw(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n,
                    std::vector<uint8_t>& sig);
  uint32_t _SignP1(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n, uint32_t ulDigestAlg,
                   std::vector<uint8_t>& sig);
  uint32_t _SignP7(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pb, uint32_t n, uint32_t ulDigestAlg,
                   uint32_t ulFlags, std::vector<uint8_t>& out);

  P11TokenPtr m_pToken;
  std::vector<uint8_t> m_signCert;
};

// The private RSA signature key whose modulus is the certificate's (template: private key,
// token, private, sign, RSA); 0x8100000D when none matches.
uint32_t OrvaP11FindSignKey(const P11ModulePtr& pModule, CK_SESSION_HANDLE h, const std::vector<uint8_t>& certDer,
                            CK_OBJECT_HANDLE& hKey);
