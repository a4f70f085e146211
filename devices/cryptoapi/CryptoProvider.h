#pragma once
// The provider bound to an RSA token, over that token's PKCS#11 module and slot.
//
// A provider container is the set of a token's objects that carry one container name (the
// attribute the token's maker uses for it, CKA_LABEL by default: CP11Token). In a container
// the signature pair (usage 1) and the exchange pair (usage 2) are told apart by their
// certificates' key usage, and a private key belongs to a certificate when its modulus equals
// the certificate's (CKA_ID is the library's own link and is not trusted alone). A pair
// without a certificate yet is taken by what it may do: CKA_SIGN for usage 1, CKA_DECRYPT for
// usage 2. Private keys are made on the token and never extractable; public-key work uses
// OpenSSL; signing and decryption call C_Sign and C_Decrypt with CKM_RSA_PKCS. Work with a
// private key logs the user in through the login the operation's caller provides when the
// token is not logged in (CP11Token::EnsureUserLogin).
//
// CCryptoProvider: one container of one token. CCryptoProviderEnum: the container names of a
// token, certificate placement and container deletion; its table of names is process-wide and
// used under a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/pkcs11/P11Token.h"
#include "foundation/DeviceTypes.h"

class CX509Certificate;

// Platform numbers kept in the provider's blobs and messages.
inline constexpr uint32_t ORVA_CALG_DES = 0x6601;
inline constexpr uint32_t ORVA_CALG_3DES = 0x6603;
inline constexpr uint32_t ORVA_CALG_AES_128 = 0x660E;
inline constexpr uint32_t ORVA_CALG_AES_192 = 0x660F;
inline constexpr uint32_t ORVA_CALG_AES_256 = 0x6610;
inline constexpr uint32_t ORVA_CALG_RSA_KEYX = 0xA400;
inline constexpr uint32_t ORVA_CALG_RSA_SIGN = 0x2400;
inline constexpr uint8_t ORVA_SIMPLEBLOB = 1;
inline constexpr uint8_t ORVA_PUBLICKEYBLOB = 6;
inline constexpr uint8_t ORVA_PRIVATEKEYBLOB = 7;
inline constexpr uint8_t ORVA_CUR_BLOB_VERSION = 2;
inline constexpr uint32_t ORVA_CRYPT_MODE_CBC = 1;
inline constexpr uint32_t ORVA_CRYPT_MODE_ECB = 2;
// Size of the platform's blob header (type, version, reserved, algorithm).
inline constexpr uint32_t ORVA_BLOBHEADER_LEN = 8;

// An RSA key's parts, big-endian without leading zeros (CRT parts may be empty for a public
// key).
struct ORVA_RSA_KEY_PARTS {
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
  ~ORVA_RSA_KEY_PARTS();
};

class CCryptoProvider {
 public:
  // Longest provider and container names kept.
  static constexpr size_t kMaxProviderName = 255;
  static constexpr size_t kMaxContainerName = 63;

  explicit CCryptoProvider(P11TokenPtr pToken);
  ~CCryptoProvider();
  CCryptoProvider(const CCryptoProvider&) = delete;
  CCryptoProvider& operator=(const CCryptoProvider&) = delete;

  // A new container named by a fresh GUID ("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X");
  // it exists on the token once a key or certificate carries its name.
  uint32_t CreateByName(const char* lpcsName);
  // An existing container: some certificate or key on the token carries its name; else
  // 0x81000015. An empty container name takes the token's first container.
  uint32_t OpenByName(const char* lpcsName, const char* lpcsContainer);
  // The container name with the length convention (terminator counted).
  uint32_t GetContainerName(char* lpsName, uint32_t* pulLen) const;
  const std::string& GetContainer() const { return m_csContainer; }
  const std::string& GetProviderName() const { return m_csProvider; }
  const P11TokenPtr& GetToken() const { return m_pToken; }

  // The signature key pair for a certificate request: a new pair of `ulBits` (1024 or 2048)
  // made on the token (never extractable) with the generate flag, else the container's
  // signature key; then the PKCS#10 request (version 1, subject CN = `lpcsSubName`, signed
  // sha1WithRSAEncryption by that key) in DER. A null buffer asks for the size (4096).
  uint32_t GenCertRequest(bool bGenKeyPair, uint32_t ulBits, const char* lpcsSubName, uint8_t* pbRequest,
                          uint32_t* pulLen);
  // An RSA key pair of a usage made in this container from its parts (private key never
  // extractable).
  uint32_t ImportKeyPair(uint32_t ulKeyUsage, const ORVA_RSA_KEY_PARTS& parts);
  // Every certificate with a private key in a PKCS#12 file, key and certificate, into this
  // container (usage from the certificate's key usage). An empty or absent password is tried
  // as "" and as none.
  uint32_t ImportPfx12(const uint8_t* pbPfx, uint32_t ulLen, const char* lpcsPassword);
  // Attaches a certificate to the container's key of that usage: the certificate's public key
  // must be the key pair's (0x8100000E otherwise). A certificate already there is replaced.
  uint32_t ImportCert(uint32_t ulKeyUsage, const uint8_t* pbData, uint32_t ulLen);
  // The RSA part of the public key record (from offset 6) of the key of that usage, in the
  // byte order preset in the record (2 big-endian, 3 big-endian right-aligned, else
  // little-endian with the order set to 1). RSA 1024 and 2048 only (0x8100004C).
  uint32_t ExportPublicKey(uint32_t ulKeyUsage, ORVA_PUBLIC_KEY_RECORD* pRecord);
  // The certificate of that usage, with its provider and container set; 0x81000016 when the
  // container has none.
  uint32_t ExportCertificate(uint32_t ulKeyUsage, std::unique_ptr<CX509Certificate>& pCert);

  // The private key of a usage (the user must be logged in: private keys are private objects).
  uint32_t GetUserKey(uint32_t ulKeyUsage, CK_OBJECT_HANDLE& hKey);
  // CKM_RSA_PKCS with the key of a usage, after the login: a signature over `pbData` (a
  // DigestInfo or a bare digest), big-endian; a decryption of one block, big-endian in.
  uint32_t SignWithKey(uint32_t ulKeyUsage, const uint8_t* pbData, uint32_t ulLen, std::vector<uint8_t>& sig);
  uint32_t DecryptWithKey(uint32_t ulKeyUsage, const uint8_t* pbCipher, uint32_t ulLen, std::vector<uint8_t>& plain);

  // The certificate DER of a usage in the container (0x81000016 when none).
  uint32_t _GetCertData(uint32_t ulKeyUsage, std::vector<uint8_t>& der, CK_OBJECT_HANDLE* phCert = nullptr);

 private:
  // The container's objects of one class.
  uint32_t _FindContainerObjects(CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass, std::vector<CK_OBJECT_HANDLE>& out);
  uint32_t _GetCertDataLocked(CK_SESSION_HANDLE h, uint32_t ulKeyUsage, std::vector<uint8_t>& der,
                              CK_OBJECT_HANDLE* phCert);
  uint32_t _GetUserKeyLocked(CK_SESSION_HANDLE h, uint32_t ulKeyUsage, CK_OBJECT_HANDLE& hKey);
  // After the login, runs `use` on the token's session with the private key of the usage.
  uint32_t _UseUserKey(const char* lpcsWhat, uint32_t ulKeyUsage,
                       const std::function<uint32_t(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>& use);
  uint32_t _CheckContext(const char* lpcsWhat) const;

  P11TokenPtr m_pToken;
  std::string m_csProvider;  // 256 bytes
  std::string m_csContainer;  // 64 bytes
  bool m_bOpen = false;
};

using CryptoProviderPtr = std::shared_ptr<CCryptoProvider>;

class CCryptoProviderEnum {
 public:
  // Most container names the table keeps.
  static constexpr size_t kMaxContainers = 16;

  // Enumerates the token's containers into the process-wide table.
  static uint32_t EnumProvider(const P11TokenPtr& pToken, const char* lpcsCSPName, uint32_t* pulCount);
  // A name of the table (length convention, terminator counted).
  static uint32_t GetProvider(uint32_t ulIndex, char* lpsName, uint32_t* pulLen);
  // The token's container names as one consistent copy (what EnumProvider plus GetProvider
  // give, without another thread's enumeration in between).
  static uint32_t EnumContainers(const P11TokenPtr& pToken, const char* lpcsCSPName, std::vector<std::string>& names);
  // Places a certificate into the first container whose key of that usage is the
  // certificate's key; its name goes to `strContainer`. 0x81000015 when the token has no
  // container or none takes it.
  static uint32_t ImportCert(const P11TokenPtr& pToken, const char* lpcsCSPName, uint32_t ulKeyUsage,
                             const uint8_t* pbCertData, uint32_t ulCertLen, std::string& strContainer);
  // Deletes every object of a container (the user must be logged in).
  static uint32_t DestoryProvider(const P11TokenPtr& pToken, const char* lpcsCSPName, const char* lpcsContainer);

 private:
  static std::mutex& TableLock();
};

// RSA key and modulus helpers shared by the provider's handlers.
namespace orva::csp {

// Reverses a byte string (the platform's little-endian blobs against PKCS#1's big-endian).
std::vector<uint8_t> Reversed(const uint8_t* pb, size_t n);

// The platform algorithm and mode of a symmetric algorithm bit; "ulAlg is wrong!" and
// 0x81000004 for values the provider does not offer (SM1, SM4).
uint32_t SymmAlgOf(uint32_t ulSymmAlg, uint32_t* pulCalg, uint32_t* pulMode);

// The RSA cipher text (big-endian) of a wrapped session key: 128 or 256 bytes bare (big-endian
// when `bBareBigEndian`, else least significant byte first), or 140 or 268 bytes as the
// platform's SIMPLEBLOB whose algorithm must be `ulCalg`. 0x8100000F for other lengths,
// 0x8100000E for a blob header that does not fit.
uint32_t SessionKeyCipher(const uint8_t* pbWrapped, uint32_t ulLen, uint32_t ulCalg, bool bBareBigEndian,
                          std::vector<uint8_t>& cipherBE);

}  // namespace orva::csp
