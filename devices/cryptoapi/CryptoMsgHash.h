#pragma once
// CCryptoMsgHash: a digest (SHA-1, else SHA-256, else MD5 by the bits of Init) computed in
// software for the provider's callers. Final with a null buffer asks for the digest length.
#include <cstdint>
#include <memory>

#include "crypto/OpenSSLMsgHash.h"
#include "devices/cryptoapi/CryptoProvider.h"
#include "foundation/CryptoMsg.h"

class CCryptoMsgHash : public CCryptoMsg {
 public:
  explicit CCryptoMsgHash(CryptoProviderPtr pProvider) : m_pProvider(std::move(pProvider)) {}

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

 private:
  CryptoProviderPtr m_pProvider;
  std::unique_ptr<COpenSSLMsgHash> m_pHash;
};
