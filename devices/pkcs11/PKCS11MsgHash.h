#pragma once
// CPKCS11MsgHash: a digest computed on the token (C_DigestInit, C_DigestUpdate, C_DigestFinal)
// in a session of its own, so that its operation never meets another user's on the device
// session. MD5, SHA-1 and SHA-256; Final with a null buffer asks for the length.
#include <cstdint>
#include <memory>

#include "devices/pkcs11/P11Objects.h"
#include "devices/pkcs11/P11Token.h"
#include "foundation/CryptoMsg.h"

class CPKCS11MsgHash : public CCryptoMsg {
 public:
  explicit CPKCS11MsgHash(P11TokenPtr pToken);
  ~CPKCS11MsgHash() override;

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

  // A whole digest in one call.
  static uint32_t Digest(const P11TokenPtr& pToken, uint32_t ulAlg, const uint8_t* pb, uint32_t ulLen,
                         std::vector<uint8_t>& digest);
  // The mechanism of a digest value; "Hash alg is not supported!", 0x81000011 for others.
  static uint32_t MechanismOf(uint32_t ulAlg, CK_MECHANISM_TYPE* pMech);

 private:
  P11TokenPtr m_pToken;
  std::unique_ptr<CP11Session> m_pSession;
  bool m_bActive = false;
};
