#pragma once
// ORVATimestamp: one RFC 3161 time-stamp response for scripts: loaded from Base64, read
// (generation time, message imprint and its algorithm, the authority's certificate and
// signature) and verified alone or against a digest, a message or a file. CTimestamp does
// the work; this object adds the text conversions. Creating time-stamps is not offered:
// the sign members always fail with 0x81000005.
//
// The file of verifyWithFile follows the file access rule of the web door for a caller
// with a web origin.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/ORVADispatch.h"

class CTimestamp;

class CORVATimestamp : public CORVADispatchObject {
 public:
  CORVATimestamp();
  ~CORVATimestamp() override;
  static const CORVADispatchMap& Map();

  uint32_t FromString(const std::u16string& bstrTimeStamp);
  uint32_t get_LocalTime(std::u16string* pVal);
  uint32_t get_messageImprint(std::u16string* pVal);
  uint32_t get_messageImprintAlg(uint32_t* pVal);
  uint32_t get_certificate(std::u16string* pVal);
  uint32_t get_signature(std::u16string* pVal);
  uint32_t Verify(const std::u16string& bstrSrvCert);
  uint32_t verifyWithDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg, const std::u16string& bstrSrvCert);
  uint32_t verifyWithMessage(const std::u16string& bstrMessage, uint32_t ulCharset, uint32_t ulDigestAlg,
                             const std::u16string& bstrSrvCert, const std::u16string& bstrUsrID,
                             const std::u16string& bstrUsrCert);
  uint32_t verifyWithFile(const std::u16string& bstrFilePath, uint32_t ulDigestAlg, const std::u16string& bstrSrvCert,
                          const std::u16string& bstrUsrID, const std::u16string& bstrUsrCert);
  uint32_t signWithDigest(const std::u16string& bstrService, const std::u16string& bstrDigest, uint32_t ulDigestAlg);
  uint32_t signWithMessage(const std::u16string& bstrService, const std::u16string& bstrMessage, uint32_t ulCharset,
                           uint32_t ulDigestAlg, const std::u16string& bstrUsrID, const std::u16string& bstrUsrCert);
  uint32_t signWithFile(const std::u16string& bstrService, const std::u16string& bstrFilePath, uint32_t ulDigestAlg,
                        const std::u16string& bstrUsrID, const std::u16string& bstrUsrCert);
  uint32_t ToString(std::u16string* pVal);

 private:
  // An optional Base64 argument: decoded when not empty.
  static uint32_t _DecodeOptional(const std::u16string& bstrB64, std::vector<uint8_t>& bytes);

  std::unique_ptr<CTimestamp> m_pTS;
};
