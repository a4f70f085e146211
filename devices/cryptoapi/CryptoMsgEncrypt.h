#pragma once
// CCryptoMsgEncrypt: an envelope for the holder of a certificate (public-key work in OpenSSL,
// no private key involved).
//   format 1  the program's envelope with the wrapped key as the platform's SIMPLEBLOB: a
//             32-bit little-endian length L (140 or 268), the blob (12-byte header: type 1,
//             version 2, the symmetric algorithm, CALG_RSA_KEYX; then the RSA-encrypted session
//             key least significant byte first), then the cipher text with PKCS#7 padding (CBC
//             with a zero vector, or ECB)
//   format 2  PKCS#7 enveloped data streamed as BER: one recipient (the certificate), the
//             content encrypted with triple DES CBC (1.2.840.113549.3.7) whatever the symmetric
//             argument (the key-wrap identifier 1.2.840.113549.1.9.16.3.6 that older clients
//             wrote as content cipher opens nowhere)
// Init writes the header; each Update encrypts one piece (at most 100 MiB) and writes what it
// gives; the last piece, or Final, finishes.
#include <cstdint>
#include <memory>

#include "devices/cryptoapi/CryptoProvider.h"
#include "foundation/CryptoMsg.h"
#include "platform/OpenSsl.h"

#include <openssl/pkcs7.h>

class CX509Certificate;

class CCryptoMsgEncrypt : public CCryptoMsg {
 public:
  static constexpr uint32_t kMaxPiece = 0x6400000;

  CCryptoMsgEncrypt(CryptoProviderPtr pProvider, const CX509Certificate* pCert, uint32_t ulFlags, uint32_t ulDataFormat);
  ~CCryptoMsgEncrypt() override;

  uint32_t Init(uint32_t ulAlg, const uint8_t* pbParam, uint32_t ulParamLen, uint64_t ullExtra,
                StreamPtr pOutStream) override;
  uint32_t Update(const uint8_t* pbData, uint32_t ulLen, bool bLast) override;
  uint32_t Final(const uint8_t* pbFinal, uint32_t ulFinalLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

 private:
  uint32_t _InitEnvelopP1(uint32_t ulSymmAlg);
  uint32_t _InitEnvelopP7();
  uint32_t _Finish();
  uint32_t _DrainP7Output();
  void _FreeP7Chain();

  CryptoProviderPtr m_pProvider;
  const CX509Certificate* m_pVerifyCert;
  uint32_t m_ulFlags;
  uint32_t m_ulDataFormat;
  StreamPtr m_pOutStream;
  orva::ossl::EvpCipherCtxPtr m_pSymmKey;  // format 1
  orva::ossl::Ptr<PKCS7, PKCS7_free> m_pP7;  // format 2
  BIO* m_pP7Out = nullptr;                   // the memory the BER goes to
  BIO* m_pP7Chain = nullptr;                 // the encoder on top of it
  bool m_bFinished = false;
};
