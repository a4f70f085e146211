#pragma once
// CPKCS11DigestVerify: a signature over a digest checked on the token (C_VerifyInit, C_Verify
// with CKM_RSA_PKCS) with a session object made from the certificate's public key and
// destroyed afterwards.
//   128 or 256 bytes  PKCS#1: over the DigestInfo of the digest (MD5, SHA-1, SHA-256) and,
//                     when that fails, over the bare digest (a raw signature of SignDigest)
//   other lengths     PKCS#7: the message digest attribute must be the digest (0x8100009E);
//                     the attributes' DER is hashed on the token and the signature checked
//                     over that hash; without attributes over the digest
// A signature that does not verify is an error: 0x8100009E.
#include <cstdint>

#include "devices/pkcs11/P11Token.h"

class CX509Certificate;

class CPKCS11DigestVerify {
 public:
  CPKCS11DigestVerify(P11TokenPtr pToken, const CX509Certificate* pCert) : m_pToken(std::move(pToken)), m_pCert(pCert) {}

  uint32_t Verify(const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg, const uint8_t* pbSign,
                  uint32_t ulSignLen);

 private:
  uint32_t _ImportRsaPubKey(CK_SESSION_HANDLE h, class CP11SessionObject& key);
  uint32_t _VerifyP1(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbDigest, uint32_t ulDigestLen,
                     uint32_t ulDigestAlg, const uint8_t* pbSign, uint32_t ulSignLen);
  uint32_t _VerifyP7(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbDigest, uint32_t ulDigestLen,
                     uint32_t ulDigestAlg, const uint8_t* pbSign, uint32_t ulSignLen);
  uint32_t _VerifyOnce(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, const uint8_t* pbData, uint32_t ulLen,
                       const uint8_t* pbSign, uint32_t ulSignLen);

  P11TokenPtr m_pToken;
  const CX509Certificate* m_pCert;
};
