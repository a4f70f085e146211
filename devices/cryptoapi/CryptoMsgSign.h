#pragma once
// CCryptoMsgSign: a message signed with the provider container's signature key.
//   format 1  PKCS#1: the message hashed here with the digest of Init (SHA-1, else SHA-256,
//             else MD5), the DigestInfo signed on the token; the signature big-endian
//   format 2  PKCS#7 signed data (CSignedP7): signer = the container's signature certificate,
//             digest SHA-1 whatever Init chose; flag 0x1 adds the certificate, 0x2 attaches the
//             content (kept in memory, at most 100 MiB), 0x4 adds authenticated attributes
//             (content type, signing time, message digest), which are then what is signed
// Final with a null buffer asks for the size (256, or for PKCS#7 4096 plus 4096 with the
// certificate plus the content) and leaves the handler running; a shorter buffer gives
// 0x81000009. The token is asked to sign only at Final.
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/OpenSSLMsgHash.h"
#include "devices/cryptoapi/CryptoProvider.h"
#include "foundation/CryptoMsg.h"

class CCryptoMsgSign : public CCryptoMsg {
 public:
  // Most content attached to a PKCS#7 signature.
  static constexpr uint64_t kMaxAttachedContent = 0x6400000;

  CCryptoMsgSign(CryptoProviderPtr pProvider, std::vector<uint8_t> signCert, uint32_t ulFlags, uint32_t ulDataFormat);
  ~CCryptoMsgSign() override;

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

  // The digest of a signing-algorithm bit set: SHA-1, else SHA-256, else MD5; 0 for none.
  static uint32_t DigestOf(uint32_t ulAlg);

 private:
  uint32_t _FinalSignP1(uint8_t* pbOut, uint32_t* pulOutLen);
  uint32_t _FinalSignP7(uint8_t* pbOut, uint32_t* pulOutLen);

  CryptoProviderPtr m_pProvider;
  std::vector<uint8_t> m_signCert;
  uint32_t m_ulFlags;
  uint32_t m_ulDataFormat;
  uint32_t m_ulDigestAlg = 0;
  std::unique_ptr<COpenSSLMsgHash> m_pHash;
  std::vector<uint8_t> m_content;
  bool m_bStarted = false;
};
