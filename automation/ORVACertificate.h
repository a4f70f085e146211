#pragma once
// ORVACertificate: one X.509 certificate for scripts. Bound to a token's certificate by a
// device object (SetCertObj with a handle), to a copy a signed-data object extracted, or
// loaded by the script from Base64 (FromString). Every member is a thin layer over
// CX509Certificate, its validation, the user's certificate store and the identity-number
// rules of CORVACertHelper.
#include <cstdint>
#include <memory>
#include <string>

#include "automation/ORVADispatch.h"

class CX509Certificate;

class CORVACertificate : public CORVADispatchObject {
 public:
  CORVACertificate();
  ~CORVACertificate() override;
  static const CORVADispatchMap& Map();

  uint32_t SetCertObj(uint32_t ulHandle);
  uint32_t GetCertObj(uint32_t* pVal);
  uint32_t get_SN(std::u16string* pVal);
  uint32_t get_KeyType(uint32_t* pVal);
  uint32_t get_KeyUsage(uint32_t* pVal);
  uint32_t get_Issuer(std::u16string* pVal);
  uint32_t get_ValidFrom(std::u16string* pVal);
  uint32_t get_ValidUntil(std::u16string* pVal);
  uint32_t get_Subject(std::u16string* pVal);
  uint32_t get_KeyIdentifier(std::u16string* pVal);
  uint32_t get_OrgCode(std::u16string* pVal);
  uint32_t get_Container(std::u16string* pVal);
  uint32_t get_IsRegisted(ORVA_VARIANT_BOOL* pvbIsRegisted);
  uint32_t RegistToIE();
  uint32_t UnregistFromIE();
  uint32_t get_ValidType(uint32_t* pVal);
  uint32_t FromString(const std::u16string& bstrCert);
  uint32_t ToString(std::u16string* pVal);
  uint32_t OpenViewDialog(uint32_t hwndParent);
  uint32_t get_CertType(uint32_t* pVal);
  uint32_t get_BrNo(std::u16string* pVal);
  uint32_t get_SSNo(std::u16string* pVal);
  uint32_t get_IDCardNo(std::u16string* pVal);
  uint32_t get_ExtensionByOid(const std::u16string& bstrID, CORVAVariant* pVal);
  uint32_t IsVaild(uint32_t ulVerifyFlags, uint32_t* pulStatus);
  uint32_t get_IssuerNode(const std::u16string& bstrNodeName, std::u16string* pVal);
  uint32_t get_UserNode(const std::u16string& bstrNodeName, std::u16string* pVal);
  uint32_t get_TaxCode(std::u16string* pVal);
  uint32_t get_DigestAlg(uint32_t* pVal);
  uint32_t get_USCCode(std::u16string* pVal);

  // The certificate held (shared with its owner when bound by handle), or null.
  std::shared_ptr<CX509Certificate> CertObject() const { return m_pCertObject; }

 private:
  // The status of get_ValidType with the flags; the output keeps 0x40 on failure.
  uint32_t _ValidType(uint32_t ulFlags, uint32_t* pulStatus);
  // A text property of the identity-number rules: no string when there is no value.
  uint32_t _HelperText(std::string (*get)(CX509Certificate*), std::u16string* pVal);

  std::shared_ptr<CX509Certificate> m_pCertObject;
};
