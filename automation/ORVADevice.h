#pragma once
// ORVADevice: a script's handle on one token, bound by the device enumerator. Every token
// operation is the web door's own (CORVADeviceHelper): the same PIN entry with its weak-PIN
// question, the same authorisation checks, signing, verification and envelopes; the PIN
// dialogs name the calling program. Results go into the caller's signed-data and
// enveloped-data objects, or come back as text.
//
// A token that has been removed is not touched again: the object answers 0x8100000B, as an
// unbound one does.
#include <cstdint>
#include <memory>
#include <string>

#include "automation/ORVADispatch.h"

class CDevice;

class CORVADevice : public CORVADispatchObject {
 public:
  CORVADevice();
  ~CORVADevice() override;
  static const CORVADispatchMap& Map();

  uint32_t SetObject(uint32_t ulHandle);
  uint32_t get_DevStatus(uint32_t* pVal);
  uint32_t get_IsDefaultPIN(ORVA_VARIANT_BOOL* bIsDefault);
  uint32_t get_SN(std::u16string* pVal);
  uint32_t get_Label(std::u16string* pVal);
  uint32_t put_Label(const std::u16string& bstrLabel);
  uint32_t get_Manufacturer(std::u16string* pVal);
  uint32_t Initiliaze(const std::u16string& bstrAuthCode, const std::u16string& bstrUserPIN,
                      const std::u16string& bstrLabel);
  uint32_t ChangePIN(uint32_t ulPINType, const std::u16string& bstrOldPIN, const std::u16string& bstrNewPIN,
                     uint32_t* plLeftTimes);
  uint32_t UnLockPIN(const std::u16string& bstrAuthCode, const std::u16string& bstrNewPIN);
  uint32_t GenCertRequest(uint32_t ulType, ORVA_VARIANT_BOOL bGenKeyPair, uint32_t ulBits,
                          const std::u16string& btrSubjectName, std::u16string* pVal);
  uint32_t ImportDualCertAndKeyPair(uint32_t ulType, const std::u16string& bstrSignCert,
                                    const std::u16string& bstrExchCert, const std::u16string& bstrKeyPair,
                                    const std::u16string& bstrAuthCode);
  uint32_t ImportDualCert(uint32_t ulType, const std::u16string& bstrSignCert, const std::u16string& bstrExchCert,
                          const std::u16string& bstrAuthCode);
  uint32_t ImportCert(uint32_t ulType, ORVA_VARIANT_BOOL vbIsSign, const std::u16string& bstrCert);
  uint32_t ImportPfxCert(uint32_t ulType, ORVA_VARIANT_BOOL vbIsSign, const std::u16string& bstrCert,
                         const std::u16string& bstrAuthCode);
  uint32_t ImportKeyPair(uint32_t ulType, const std::u16string& bstrEncyptedKeyPair, uint32_t ulSymmAlgId,
                         const std::u16string& bstrSymmKeyCipher, const std::u16string& bstrAuthCode);
  uint32_t ImportEncryptedLRA(const std::u16string& bstrLraCipher, const std::u16string& bstrAuthCode);
  uint32_t get_CertificateCount(uint32_t* pVal);
  uint32_t get_Certificate(uint32_t ulIndex, const ORVAUnknownPtr& pICertificate);
  uint32_t ImportUpgradedCertsAndKeyPair(uint32_t ulOldAlg, uint32_t ulNewAlg, const std::u16string& bstrSignCert,
                                         const std::u16string& bstrExchCert, const std::u16string& bstrEncyptedKeyPair,
                                         uint32_t ulSymmAlgId, const std::u16string& bstrSymmKeyCipher,
                                         const std::u16string& bstrAuthCode);
  uint32_t Encrypt(const CORVAVariant& plainContent, uint32_t ulEncodingType, const ORVAUnknownPtr& pICertificate,
                   uint32_t ulEnvelopedType, const ORVAUnknownPtr& pIEnveloedData);
  uint32_t Decrypt(uint32_t ulAlgs, const CORVAVariant& cipherContent, uint32_t ulEncodingType,
                   const CORVAVariant& varOutStream, std::u16string* pVal);
  uint32_t Sign(uint32_t ulType, const CORVAVariant& data, uint32_t ulEncodingType, const std::u16string& bstrDesc,
                uint32_t ulSignType, uint32_t ulSignFlags, const ORVAUnknownPtr& pISingedData);
  uint32_t Verify(const CORVAVariant& data, uint32_t ulEncodingType, const std::u16string& bstrSignature,
                  const std::u16string& bstrDesc, const ORVAUnknownPtr& pICertificate, ORVA_VARIANT_BOOL* bPassed);
  uint32_t GenAuthReqCode(uint32_t ulAuthType, std::u16string* pVal);
  uint32_t VerifyPIN(uint32_t ulPINType, const std::u16string& bstrPIN, uint32_t* pulLeftRetryTimes);
  uint32_t DeleteContainer(const std::u16string& bstrName, ORVA_VARIANT_BOOL vbDelEmptyContainer);
  uint32_t EncryptEx(const CORVAVariant& plainContent, uint32_t ulCharset, const std::u16string& bstrCert,
                     uint32_t ulSymmAlg, uint32_t ulPadding, uint32_t ulEnveloped, uint32_t ulEncode,
                     const ORVAUnknownPtr& pIEnvelopedData);
  uint32_t DecryptEx(uint32_t ulAlgs, const CORVAVariant& cipherContent, uint32_t ulCharset, uint32_t ulPadding,
                     uint32_t ulEnveloped, uint32_t ulEncode, const CORVAVariant& varOutStream, std::u16string* pVal);
  uint32_t SignDigest(uint32_t ulAlg, const std::u16string& bstrDigest, uint32_t ulDigestAlg, uint32_t ulSignType,
                      uint32_t ulSignFlags, const ORVAUnknownPtr& pISingedData);
  uint32_t VerifyDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg, const std::u16string& bstrSignature,
                        const ORVAUnknownPtr& pICertificate, ORVA_VARIANT_BOOL* bPassed);
  uint32_t Validation(uint32_t ulAsymmAlg, uint32_t ulUsage, const std::u16string& bstrContent);
  uint32_t GenCertRequestEx(uint32_t ulType, ORVA_VARIANT_BOOL bGenKeyPair, uint32_t ulBits,
                            const std::u16string& btrSubjectName, const std::u16string& btrPIN, std::u16string* pVal);

 private:
  // The bound device while its token is present; "m_pDevice is NULL!" and 0x8100000B when
  // the object is unbound or the token has gone.
  uint32_t _Device(std::shared_ptr<CDevice>& pDevice);
  // Who the PIN dialogs name: the calling program (or the page, for a web caller).
  std::string _Origin() const;
  // Binds the caller's signed-data object to a new signature (Base64).
  uint32_t _BindSignature(const ORVAUnknownPtr& pISingedData, const std::string& strSign);

  std::shared_ptr<CDevice> m_pDevice;
};
