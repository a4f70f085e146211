#pragma once
// ORVAEnvelopedData: one envelope for scripts, sealed on a token by the device object,
// sealed in software by its own Encrypt/EncryptEx, or loaded from Base64. Its bytes may live
// in a stream (the one a script gives, or a memory stream of its own).
#include <cstdint>
#include <memory>
#include <string>

#include "automation/ORVADispatch.h"
#include "foundation/Stream.h"

class CEnvelopedData;

class CORVAEnvelopedData : public CORVADispatchObject {
 public:
  CORVAEnvelopedData();
  ~CORVAEnvelopedData() override;
  static const CORVADispatchMap& Map();

  uint32_t ToString(std::u16string* pVal);
  uint32_t FromString(const std::u16string& bstrCrypted);
  uint32_t put_Stream(const ORVAUnknownPtr& pStream);
  uint32_t get_Stream(ORVAUnknownPtr* ppStream);
  uint32_t Encrypt(const CORVAVariant& vrPlainContent, uint32_t ulEncodingType, const ORVAUnknownPtr& pICertificate,
                   uint32_t ulEnvelopedType);
  uint32_t EncryptEx(const CORVAVariant& vrPlainContent, uint32_t ulCharset, const std::u16string& bstrCert,
                     uint32_t ulSymmAlg, uint32_t ulPadding, uint32_t ulEnveloped, uint32_t ulEncode);

  // The stream a sealing writes to: the container's, or a new memory stream given to it.
  // Null when the container is gone (a failed FromString).
  StreamPtr OutputStream();

 private:
  std::unique_ptr<CEnvelopedData> m_pEnvelopedObj;
};

// The symmetric algorithm a certificate's key class seals with (1 RSA: triple DES CBC, 2 SM2:
// SM4 ECB) and the certificate's Base64 text; 0x81000004 for another key class or no
// certificate object.
uint32_t OrvaEnvelopeCertOf(const ORVAUnknownPtr& pICertificate, uint32_t& ulSymmAlg, std::string& strCert);
