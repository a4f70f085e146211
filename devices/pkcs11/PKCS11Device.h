#pragma once
// CPKCS11Device: the PKCS#11 view of one token (one slot). Device-level work goes through the
// PKCS#11 library: slot and token information, PINs, initialisation, random numbers, the
// certificate list with each certificate's provider container. Work with an RSA private key
// goes through the provider container that holds it (CCryptoProvider over the same token),
// which a certificate names by its container attribute.
//
// Texts of the token information are bounded by their fields and blank-trimmed (the serial
// number that pairs the token with its SKF view, the label, the manufacturer).
#include <cstdint>
#include <memory>
#include <string>

#include "devices/core/DeviceFake.h"
#include "devices/pkcs11/P11Token.h"

class CCryptoProvider;
class CPKCS11Proxy;

class CPKCS11Device : public CDeviceFake {
 public:
  CPKCS11Device(std::shared_ptr<CDeviceProxy> pProxy, CK_SLOT_ID ulSlotID);
  ~CPKCS11Device() override;

  uint32_t GetDevType() const override { return SDK_PKCS11; }
  uint32_t Connect() override;
  uint32_t Disconnect() override;
  uint32_t Logout() override;
  uint32_t GetDevStatus(uint32_t* pulStatus) override;
  uint32_t IsDefaultPIN(bool* pbDefault) override;
  uint32_t Initiliaze(const char* lpcsAppName, const char* lpcsDevAuthKey, const char* lpcsAdminPIN,
                      const char* lpcsUserPIN, uint32_t ulRetryTimes, const char* lpcsLabel) override;
  uint32_t GetSN(char* lpsSN, uint32_t* pulLen) override;
  uint32_t GetLabel(char* lpsLabel, uint32_t* pulLen) override;
  uint32_t SetLabel(const char* lpcsLabel) override;
  uint32_t GetManufacturer(char* lpsManufacturer, uint32_t* pulLen) override;
  uint32_t VerifyPIN(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) override;
  uint32_t ChangePIN(uint32_t ulPinType, const char* lpcsOldPIN, const char* lpcsNewPIN,
                     uint32_t* pulLeftTimes) override;
  uint32_t UnLockPIN(const char* lpcsAdminPIN, const char* lpcsNewPIN, uint32_t* pulLeftTimes) override;
  uint32_t OpenSession(uint32_t ulAlg, uint32_t ulKeyUsage, SessionPtr& pSession) override;
  uint32_t CloseSession(CSession* pSession) override;
  uint32_t GenRandom(uint8_t* pbData, uint32_t ulLen) override;
  uint32_t GenCertRequest(bool bGenKeyPair, uint32_t ulAlg, uint32_t ulBits, const char* lpcsSubName,
                          uint8_t* pbRequest, uint32_t* pulLen) override;
  uint32_t ImportKeyPair(uint32_t ulAlg, const uint8_t* pbData, uint32_t ulLen) override;
  uint32_t ImportCert(uint32_t ulAlg, bool bSignCert, const uint8_t* pbCert, uint32_t ulLen) override;
  uint32_t ImportPfx12(const uint8_t* pbPfx, uint32_t ulLen, const char* lpcsPassword) override;
  uint32_t DecryptLra(const uint8_t* pbPackage, uint32_t ulPackageLen, uint8_t* pbOut, uint32_t* pulLen) override;
  uint32_t GetCertCount(uint32_t* pulCount, bool bRefresh) override;
  uint32_t GetEnvelopType(uint32_t ulWrappedKeyLen, uint32_t* pulAsymmAlg, uint32_t* pulEnvelopType) override;
  uint32_t ImportDualCertAndKeyPair(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen,
                                    const uint8_t* pbEncCert, uint32_t ulEncCertLen, const uint8_t* pbKeyPair,
                                    uint32_t ulKeyPairLen, const char* lpcsPassword) override;
  uint32_t ImportDualCert(uint32_t ulAlg, const uint8_t* pbSignCert, uint32_t ulSignCertLen, const uint8_t* pbEncCert,
                          uint32_t ulEncCertLen) override;
  uint32_t DeleteContainer(const char* lpcsConName, bool bDeleteEmpty) override;

  const P11TokenPtr& GetToken() const { return m_pToken; }
  // A removal event's device: not connected, it carries the serial number the token had.
  void _SetRemovedSerial(const std::string& strSerial) { m_strSerial = strSerial.substr(0, 16); }

 private:
  // The provider container of the first RSA certificate of the usage; null when none.
  std::unique_ptr<CCryptoProvider> _FindBindCspProvider(const std::string& csCspName, uint32_t ulKeyUsage);
  // Containers of the RSA certificates of a usage (0: any).
  uint32_t _EnumBindCspProviders(uint32_t ulKeyUsage, std::vector<std::string>& containers);
  uint32_t _DeleteOldCspContainer(uint32_t ulKeyUsage, const std::string& csKeep);
  uint32_t _ReadTokenInfo();
  uint32_t _CheckProxy() const;

  CPKCS11Proxy* m_pPKCS11Proxy = nullptr;  // the binding of m_pProxy
  P11TokenPtr m_pToken;
  std::string m_strSlotDescription;  // 64 bytes
  std::string m_strLabel;            // 32 bytes
  std::string m_strManufacturer;     // 32 bytes
  std::string m_strSerial;           // 16 bytes
  CK_FLAGS m_tokenFlags = 0;
  std::unique_ptr<CCryptoProvider> m_pCertImportCSP;
  std::unique_ptr<CCryptoProvider> m_pExchCSP;
};
