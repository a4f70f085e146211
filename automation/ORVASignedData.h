#pragma once
// ORVASignedData: one signature for scripts, made on a token by the device object (which
// hands it over by SetObj) or loaded from Base64. Scripts read it back, read its content,
// signer certificate, time, key class and type, and verify it in software through the same
// verification operations the web door uses.
#include <cstdint>
#include <memory>
#include <string>

#include "automation/ORVADispatch.h"

class CSignedData;

class CORVASignedData : public CORVADispatchObject {
 public:
  CORVASignedData();
  ~CORVASignedData() override;
  static const CORVADispatchMap& Map();

  uint32_t SetObj(uint32_t ulHandle);
  uint32_t ToString(std::u16string* pVal);
  uint32_t FromString(const std::u16string& bstrSigned);
  uint32_t get_Content(uint32_t ulEncodingType, std::u16string* pVal);
  uint32_t get_Certificate(const ORVAUnknownPtr& pICertificate);
  uint32_t get_LocalTime(std::u16string* pVal);
  uint32_t get_AlgId(uint32_t* pVal);
  uint32_t get_type(uint32_t* pVal);
  uint32_t Verify(const CORVAVariant& orgData, uint32_t ulEncodingType, const ORVAUnknownPtr& pICertificate,
                  const std::u16string& bstrDesc, ORVA_VARIANT_BOOL* bPassed);
  uint32_t VerifyDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg, const ORVAUnknownPtr& pICertificate,
                        ORVA_VARIANT_BOOL* bPassed);

  // Binds a signature made in this process (the device object's Sign and SignDigest).
  void Attach(std::shared_ptr<CSignedData> pSigned) { m_pSignedObj = std::move(pSigned); }
  const std::shared_ptr<CSignedData>& SignedObject() const { return m_pSignedObj; }

 private:
  // The signature bytes in Base64.
  uint32_t _SignatureB64(std::string& strSign);

  std::shared_ptr<CSignedData> m_pSignedObj;
};

// The Base64 DER of the certificate a certificate object holds; "" when none is given or bound.
std::string OrvaCertB64Of(const ORVAUnknownPtr& pICertificate);
