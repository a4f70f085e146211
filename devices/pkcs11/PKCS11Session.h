#pragma once
// CPKCS11Session: the session of the PKCS#11 view on the provider container that holds the
// key of the requested usage. Digest signatures and their checks run through PKCS#11
// (CPKCS11DigestSign, CPKCS11DigestVerify, CKM_RSA_PKCS); the public key, the certificate and
// the streaming handlers come from the provider container:
//   0x10xx CCryptoMsgSign, 0x20xx CCryptoMsgVerify, 0x30xx CCryptoMsgEncrypt,
//   0x40xx CCryptoMsgDecrypt, 0x50xx CCryptoMsgHash; data formats 1 (PKCS#1) and 2 (PKCS#7).
// RSA only. The session shares the device's token; CPKCS11Device::CloseSession ends its use.
#include <atomic>
#include <string>
#include <vector>

#include "devices/core/Session.h"
#include "devices/cryptoapi/CryptoProvider.h"
#include "devices/pkcs11/P11Token.h"

class CPKCS11Session : public CSession {
 public:
  CPKCS11Session(const std::string& csCspName, P11TokenPtr pToken, std::unique_ptr<CCryptoProvider> pProvider);
  ~CPKCS11Session() override;

  uint32_t Login(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) override;
  uint32_t ExportPublicKey(uint32_t ulAlg, bool bSignKey, ORVA_PUBLIC_KEY_RECORD* pPubKey) override;
  uint32_t ExportCert(uint32_t ulAlg, bool bSignCert, std::unique_ptr<CX509Certificate>& pCert) override;
  uint32_t CreateMsgHandler(uint32_t ulMsgID, uint32_t ulFlags, CX509Certificate* pCert, CryptoMsgPtr& pMsg) override;
  uint32_t SignDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                      uint32_t ulSignType, uint32_t ulSignFlags, std::unique_ptr<CSignedData>& pSignedData) override;
  uint32_t VerifyDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                        const uint8_t* pbSignature, uint32_t ulSignatureLen, uint32_t ulReserved,
                        CX509Certificate* pCert) override;

  const std::string& GetContainerName() const { return m_pCspProvider->GetContainer(); }
  // Set by CPKCS11Device::CloseSession: the session no longer reaches the token.
  void _ClearSession() { m_bClosed = true; }

 private:
  // The signing key: among the token's private RSA signature keys, the one whose modulus is
  // the session certificate's.
  uint32_t _FindPriKeyObj(CK_SESSION_HANDLE h, const std::vector<uint8_t>& signCert, CK_OBJECT_HANDLE& hKey);
  uint32_t _CheckOpen(const char* lpcsWhat) const;
  // The checks that signing and verifying a digest share: an open session, an RSA algorithm,
  // a digest no longer than SHA-256's.
  uint32_t _CheckDigestCall(const char* lpcsWhat, uint32_t ulSignAlg, const uint8_t* pbDigest,
                            uint32_t ulDigestLen) const;

  std::string m_csCspName;   // 128 bytes
  P11TokenPtr m_pToken;
  CryptoProviderPtr m_pCspProvider;
  std::atomic<bool> m_bClosed{false};
};
