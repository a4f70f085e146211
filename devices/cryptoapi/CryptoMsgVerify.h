#pragma once
// CCryptoMsgVerify: a signature checked against a certificate with OpenSSL (COpenSSLMsgVerify).
//   format 1  PKCS#1: the message is fed, Final gets the signature
//   format 2  PKCS#7: the first Update carries the whole encoded signature (the decoder reads
//             the message ahead of its detached content), later Updates the detached content;
//             a signature that carries its content needs nothing else. When no Update came,
//             the signature given to Final is read.
// Final writes the 32-bit verdict 1 and returns 0 for a good signature. A signature that does
// not verify is an error result (never verdict 0 with result 0): the verifier's code.
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/OpenSSLMsgVerify.h"
#include "devices/cryptoapi/CryptoProvider.h"
#include "foundation/CryptoMsg.h"

class CX509Certificate;

class CCryptoMsgVerify : public CCryptoMsg {
 public:
  // Largest encoded PKCS#7 signature taken (attached content included).
  static constexpr uint32_t kMaxSignature = 0x6400000 + 0x10000;

  CCryptoMsgVerify(CryptoProviderPtr pProvider, const CX509Certificate* pCert, uint32_t ulFlags, uint32_t ulDataFormat);
  ~CCryptoMsgVerify() override;

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

 private:
  // PKCS#7: reads the encoded message and starts the verifier with its digest.
  uint32_t _StartP7(const uint8_t* pbMessage, uint32_t ulLen);

  CryptoProviderPtr m_pProvider;
  const CX509Certificate* m_pVerifyCert;
  uint32_t m_ulFlags;
  uint32_t m_ulDataFormat;
  uint32_t m_ulAlg = 0;
  std::unique_ptr<COpenSSLMsgVerify> m_pVerifier;
  std::vector<uint8_t> m_message;     // PKCS#7: the encoded signature
  std::vector<uint8_t> m_content;     // PKCS#7: the content it carries
  bool m_bInit = false;
  bool m_bContentFed = false;
};
