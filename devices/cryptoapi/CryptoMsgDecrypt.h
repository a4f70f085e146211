#pragma once
// CCryptoMsgDecrypt: an envelope opened with the provider container's exchange key.
//   format 1  the wrapped key of the program's envelope: 128 or 256 bytes (RSA cipher text,
//             least significant byte first, as the software sealer writes it) or 140 or 268
//             bytes (the same behind the platform's SIMPLEBLOB header, as format 1 of
//             CCryptoMsgEncrypt writes it, whose algorithm must be the symmetric argument's);
//             the session key is decrypted on the token (C_Decrypt), the cipher text fed by
//             Update is opened with it, PKCS#7 padding removed at the end
//   format 2  PKCS#7 enveloped data, fed whole by Update (at most 100 MiB) and opened by Final:
//             the recipient's session key decrypted on the token, the content with its cipher
//             (triple DES, AES, DES; the key-wrap identifier 1.2.840.113549.1.9.16.3.6 is read
//             as triple DES CBC)
// The plain text goes to the output stream of Init.
#include <cstdint>
#include <vector>

#include "devices/cryptoapi/CryptoProvider.h"
#include "foundation/CryptoMsg.h"
#include "platform/OpenSsl.h"

class CCryptoMsgDecrypt : public CCryptoMsg {
 public:
  static constexpr uint32_t kMaxPiece = 0x6400000;
  static constexpr uint64_t kMaxEnvelope = 0x6400000 + 0x10000;

  CCryptoMsgDecrypt(CryptoProviderPtr pProvider, uint32_t ulFlags, uint32_t ulDataFormat);
  ~CCryptoMsgDecrypt() override;

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

 private:
  uint32_t _InitDevelopP1(uint32_t ulSymmAlg, const uint8_t* pbWrapped, uint32_t ulWrappedLen);
  uint32_t _FinalDevelopP7();
  uint32_t _UnwrapSessionKey(const uint8_t* pbCipherBE, uint32_t ulLen, size_t ulKeyLen, std::vector<uint8_t>& key);

  CryptoProviderPtr m_pProvider;
  uint32_t m_ulFlags;
  uint32_t m_ulDataFormat;
  StreamPtr m_pOutStream;
  orva::ossl::EvpCipherCtxPtr m_pSymmKey;  // format 1
  std::vector<uint8_t> m_envelope;         // format 2
  bool m_bStarted = false;
};
