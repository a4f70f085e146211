/*
 * Manages the RSA key pairs and certificates of one named container on a PKCS#11 token; an object
 * belongs to a container when the token's container-name attribute holds that name.
 * CCryptoProvider is opened with CreateByName or OpenByName, which set m_csContainer and m_bOpen,
 * and _CheckContext refuses the key and certificate calls until then. Key lookups pair the
 * certificate of a usage with the private key of the same modulus, falling back to the operations
 * the key permits. Signing and decryption run through _UseUserKey, which logs in and works inside
 * one token session. CCryptoProviderEnum lists container names across token objects and keeps the
 * last listing in a process-wide table guarded by TableLock.
 */
#include "devices/cryptoapi/CryptoProvider.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "certificates/X509Certificate.h"
#include "crypto/DigestInfo.h"
#include "crypto/OpenSSLProvider.h"
#include "devices/pkcs11/P11Objects.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"

namespace {

// The certificate's RSA modulus, big-endian without leading zeros; empty for other keys.
std::vector<uint8_t> CertModulus(const CX509Certificate& cert) {
  ORVA_PUBLIC_KEY_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  // The modulus is asked for big-endian so the trimmed bytes compare directly with CKA_MODULUS
  // values read from the token.
  rec.order = PUBKEY_RSA_ORDER_BE;
  if (cert.get_PublicKey(&rec) != ORVA_OK || rec.algorithm != PUBKEY_ALG_RSA) return {};
  // The length is clamped to the record's array; for example, a 2048-bit key gives 256 bytes,
  // after which leading zero bytes are trimmed.
  size_t n = std::min<size_t>(rec.u.rsa.bits / 8, sizeof rec.u.rsa.modulus);
  return OrvaTrimModulus(rec.u.rsa.modulus, n);
}

// What key lookups need of a certificate. Signing reads the container's certificates on every
// call; parsing each anew cost more than the signature itself, so the facts of the last few
// certificates are kept by their exact bytes.
struct CertFacts {
  // Stays false when the DER did not parse, and every lookup skips such a certificate.
  bool bParsed = false;
  uint32_t ulType = 0;
  uint32_t ulUsage = 0;
  std::vector<uint8_t> modulus;
};

CertFacts CertFactsOf(const std::vector<uint8_t>& der) {
  // At most sixteen entries, newest first; the oldest is dropped when a seventeenth arrives.
  constexpr size_t kKept = 16;
  static std::mutex lock;
  static std::deque<std::pair<std::vector<uint8_t>, CertFacts>> kept;
  {
    std::lock_guard<std::mutex> l(lock);
    // Lookup compares whole DER byte strings, so a hit means the very same certificate.
    for (const auto& e : kept)
      if (e.first == der) return e.second;
  }
  // Parsing runs outside the lock so other threads are not held up. A failed parse is cached too,
  // with bParsed false.
  CertFacts facts;
  CX509Certificate cert;
  if (cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())) == ORVA_OK) {
    facts.bParsed = true;
    // A field that cannot be read becomes 0, which later fails every RSA type or usage comparison.
    if (cert.get_KeyType(&facts.ulType) != ORVA_OK) facts.ulType = 0;
    if (cert.get_KeyUsage(&facts.ulUsage) != ORVA_OK) facts.ulUsage = 0;
    if (facts.ulType == ALG_RSA) facts.modulus = CertModulus(cert);
  }
  std::lock_guard<std::mutex> l(lock);
  kept.emplace_front(der, facts);
  if (kept.size() > kKept) kept.pop_back();
  return facts;
}

struct SymmEntry {
  uint32_t ulSymm;
  uint32_t ulCalg;
  uint32_t ulMode;
};

// Maps each symmetric constant to a platform algorithm id and chaining mode; SymmAlgOf scans the
// table from the top.
constexpr SymmEntry kSymmTable[] = {
    {SYMM_DES_CBC, ORVA_CALG_DES, ORVA_CRYPT_MODE_CBC},       {SYMM_3DES_CBC, ORVA_CALG_3DES, ORVA_CRYPT_MODE_CBC},
    {SYMM_AES128_CBC, ORVA_CALG_AES_128, ORVA_CRYPT_MODE_CBC}, {SYMM_AES192_CBC, ORVA_CALG_AES_192, ORVA_CRYPT_MODE_CBC},
    {SYMM_AES256_CBC, ORVA_CALG_AES_256, ORVA_CRYPT_MODE_CBC}, {SYMM_DES_ECB, ORVA_CALG_DES, ORVA_CRYPT_MODE_ECB},
    {SYMM_3DES_ECB, ORVA_CALG_3DES, ORVA_CRYPT_MODE_ECB},      {SYMM_AES128_ECB, ORVA_CALG_AES_128, ORVA_CRYPT_MODE_ECB},
    {SYMM_AES192_ECB, ORVA_CALG_AES_192, ORVA_CRYPT_MODE_ECB}, {SYMM_AES256_ECB, ORVA_CALG_AES_256, ORVA_CRYPT_MODE_ECB},
};

// The process-wide container table: names of the last enumerated provider.
struct ContainerTable {
  std::string strProvider;
  std::vector<std::string> names;
};

// A function-local static built on first use; callers hold CCryptoProviderEnum::TableLock while
// reading or replacing it.
ContainerTable& Table() {
  static ContainerTable t;
  return t;
}

}  // namespace

namespace orva::csp {

// Flips between big-endian and the little-endian order used by key blobs and by public key records
// that ask for it.
std::vector<uint8_t> Reversed(const uint8_t* pb, size_t n) {
  std::vector<uint8_t> r(pb, pb + n);
  std::reverse(r.begin(), r.end());
  return r;
}

// Either out pointer may be null when only the other value is wanted; an unknown constant gives
// ORVA_E_INVALID_PARAM.
uint32_t SymmAlgOf(uint32_t ulSymmAlg, uint32_t* pulCalg, uint32_t* pulMode) {
  for (const auto& e : kSymmTable) {
    if (e.ulSymm == ulSymmAlg) {
      if (pulCalg) *pulCalg = e.ulCalg;
      if (pulMode) *pulMode = e.ulMode;
      return ORVA_OK;
    }
  }
  ORVA_LOG_ERROR("ulAlg is wrong! ulAlg=0x%x", ulSymmAlg);
  return ORVA_E_INVALID_PARAM;
}

// Extracts the RSA ciphertext of a wrapped session key as big-endian bytes, accepting either a
// bare ciphertext or a blob with a header.
uint32_t SessionKeyCipher(const uint8_t* pbWrapped, uint32_t ulLen, uint32_t ulCalg, bool bBareBigEndian,
                          std::vector<uint8_t>& cipherBE) {
  cipherBE.clear();
  if (pbWrapped == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  // A bare ciphertext of 128 or 256 bytes is copied as is when bBareBigEndian is set; otherwise it
  // is taken as little-endian and reversed.
  if (ulLen == 128 || ulLen == 256) {
    cipherBE = bBareBigEndian ? std::vector<uint8_t>(pbWrapped, pbWrapped + ulLen) : Reversed(pbWrapped, ulLen);
    return ORVA_OK;
  }
  // A blob is a 12-byte header followed by the ciphertext: 140 = 12 + 128 and 268 = 12 + 256.
  if (ulLen != 140 && ulLen != 268) {
    ORVA_LOG_ERROR("lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // The header must mark a simple blob of the current version that wraps ulCalg under RSA key
  // exchange. The two algorithm ids are read little-endian at offsets 4 and 8.
  if (pbWrapped[0] != ORVA_SIMPLEBLOB || pbWrapped[1] != ORVA_CUR_BLOB_VERSION || OrvaReadLe32(pbWrapped + 4) != ulCalg ||
      OrvaReadLe32(pbWrapped + 8) != ORVA_CALG_RSA_KEYX) {
    ORVA_LOG_ERROR("The key blob header is wrong! aiKeyAlg=0x%x, ulAlg=0x%x", OrvaReadLe32(pbWrapped + 4), ulCalg);
    return ORVA_E_BAD_INPUT;
  }
  // The bytes after the header are little-endian and are reversed into cipherBE.
  cipherBE = Reversed(pbWrapped + 12, ulLen - 12);
  return ORVA_OK;
}

}  // namespace orva::csp

ORVA_RSA_KEY_PARTS::~ORVA_RSA_KEY_PARTS() {
  // The private parts are wiped on destruction; n and e are public and left as they are.
  for (auto* v : {&d, &p, &q, &dp, &dq, &qinv}) OrvaSecureZero(*v);
}

// ---------------------------------------------------------------------------------------
// CCryptoProvider

CCryptoProvider::CCryptoProvider(P11TokenPtr pToken) : m_pToken(std::move(pToken)) {}

CCryptoProvider::~CCryptoProvider() = default;

// Operations need a token and an opened container; only CreateByName and OpenByName set m_bOpen.
uint32_t CCryptoProvider::_CheckContext(const char* lpcsWhat) const {
  if (!m_pToken || !m_bOpen) {
    ORVA_LOG_ERROR("m_hProv is NULL! (%s)", lpcsWhat);
    return ORVA_E_INVALID_CALL;
  }
  return ORVA_OK;
}

uint32_t CCryptoProvider::CreateByName(const char* lpcsName) {
  ORVA_LOG_BEGIN();
  if (lpcsName == nullptr || *lpcsName == '\0') {
    ORVA_LOG_ERROR("lpcsName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_pToken) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  ORVA_LOG_INFO("Try to create CSP by name:%s", lpcsName);
  // Sixteen random bytes, printed in the 8-4-4-4-12 hex grouping, name the new container. Nothing
  // is written to the token here, so the container exists only once objects carry the name.
  uint8_t g[16];
  if (RAND_bytes(g, sizeof g) != 1) {
    ORVA_LOG_ERROR("RAND_bytes() failed!");
    return ORVA_E_CALL_FAILED;
  }
  char name[40];
  std::snprintf(name, sizeof name, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  // The provider name is cut to kMaxProviderName characters.
  m_csProvider = std::string(lpcsName).substr(0, kMaxProviderName);
  m_csContainer = name;
  m_bOpen = true;
  ORVA_LOG_INFO("Create the new contianer:%s", m_csContainer.c_str());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProvider::OpenByName(const char* lpcsName, const char* lpcsContainer) {
  ORVA_LOG_BEGIN();
  if (lpcsName == nullptr || *lpcsName == '\0') {
    ORVA_LOG_ERROR("lpcsName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!m_pToken) {
    ORVA_LOG_ERROR("m_hProv is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  std::string container = lpcsContainer ? lpcsContainer : "";
  ORVA_LOG_INFO("Try to open CSP by name:%s and container:%s", lpcsName, container.c_str());
  // Cleared first, so a failed open leaves the provider closed even if it was open before.
  m_bOpen = false;
  if (container.empty()) {
    std::vector<std::string> names;
    uint32_t ulRes = CCryptoProviderEnum::EnumContainers(m_pToken, lpcsName, names);
    if (ulRes != ORVA_OK) return ulRes;
    if (names.empty()) {
      ORVA_LOG_ERROR("The provider has no container!");
      return ORVA_E_NO_CONTAINER;
    }
    // With no container given, the first name the enumeration found is opened.
    container = names.front();
  }
  if (container.size() > kMaxContainerName) {
    ORVA_LOG_ERROR("Container name is too long! %s", container.c_str());
    return ORVA_E_NO_CONTAINER;
  }
  m_csProvider = std::string(lpcsName).substr(0, kMaxProviderName);
  m_csContainer = container;
  // The container exists when something on the token carries its name.
  std::vector<CK_OBJECT_HANDLE> objs;
  // The search runs inside the token session through Use, and an object of any class counts.
  uint32_t ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) {
    CK_BBOOL bTrue = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &bTrue, sizeof bTrue},
                        {m_pToken->GetContainerNameCKA(), m_csContainer.data(), m_csContainer.size()}};
    return OrvaP11FindAll(m_pToken->Module(), h, t, 2, objs);
  });
  if (ulRes != ORVA_OK) return ulRes;
  if (objs.empty()) {
    ORVA_LOG_ERROR("Container %s is not found!", m_csContainer.c_str());
    return ORVA_E_NO_CONTAINER;
  }
  m_bOpen = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProvider::GetContainerName(char* lpsName, uint32_t* pulLen) const {
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The length includes the terminating NUL; a 36-character name needs 37 bytes.
  uint32_t ulNeed = static_cast<uint32_t>(m_csContainer.size() + 1);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpsName, pulLen, ulNeed,
                                              {"Return the requested length:0x%x", "Buffer is too small!The requested length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::memcpy(lpsName, m_csContainer.c_str(), ulNeed);
  *pulLen = ulNeed;
  return ORVA_OK;
}

uint32_t CCryptoProvider::_FindContainerObjects(CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass,
                                                std::vector<CK_OBJECT_HANDLE>& out) {
  CK_BBOOL bTrue = CK_TRUE;
  // Matches class, token object and the container name as exact bytes, with no terminating NUL.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &ulClass, sizeof ulClass},
                      {CKA_TOKEN, &bTrue, sizeof bTrue},
                      {m_pToken->GetContainerNameCKA(), m_csContainer.data(), m_csContainer.size()}};
  return OrvaP11FindAll(m_pToken->Module(), h, t, 3, out);
}

uint32_t CCryptoProvider::_GetCertDataLocked(CK_SESSION_HANDLE h, uint32_t ulKeyUsage, std::vector<uint8_t>& der,
                                             CK_OBJECT_HANDLE* phCert) {
  std::vector<CK_OBJECT_HANDLE> certs;
  uint32_t ulRes = _FindContainerObjects(h, CKO_CERTIFICATE, certs);
  if (ulRes != ORVA_OK) return ulRes;
  for (CK_OBJECT_HANDLE hCert : certs) {
    std::vector<uint8_t> value;
    bool bPresent = false;
    // Certificates whose value cannot be read are skipped instead of failing the search.
    if (OrvaP11GetAttribute(*m_pToken->Module(), h, hCert, CKA_VALUE, value, bPresent) != ORVA_OK || !bPresent) continue;
    const CertFacts facts = CertFactsOf(value);
    // The first RSA certificate whose key usage exactly equals ulKeyUsage is taken.
    if (!facts.bParsed || facts.ulType != ALG_RSA || facts.ulUsage != ulKeyUsage) continue;
    der = std::move(value);
    if (phCert) *phCert = hCert;
    return ORVA_OK;
  }
  return ORVA_E_NO_CERT;
}

uint32_t CCryptoProvider::_GetCertData(uint32_t ulKeyUsage, std::vector<uint8_t>& der, CK_OBJECT_HANDLE* phCert) {
  uint32_t ulRes = _CheckContext("_GetCertData");
  if (ulRes != ORVA_OK) return ulRes;
  return m_pToken->Use([&](CK_SESSION_HANDLE h) { return _GetCertDataLocked(h, ulKeyUsage, der, phCert); });
}

// The certificate of the usage names the key by its modulus; without one the key is taken by
// what it may do, leaving out a key that the other usage's certificate names.
uint32_t CCryptoProvider::_GetUserKeyLocked(CK_SESSION_HANDLE h, uint32_t ulKeyUsage, CK_OBJECT_HANDLE& hKey) {
  const CPKCS11Module& module = *m_pToken->Module();
  std::vector<uint8_t> want, avoid;
  std::vector<uint8_t> der;
  // want and avoid are never both set, because the other usage's certificate is looked up only
  // when this usage has none.
  if (_GetCertDataLocked(h, ulKeyUsage, der, nullptr) == ORVA_OK) {
    want = CertFactsOf(der).modulus;
  } else if (_GetCertDataLocked(h, ulKeyUsage == KEY_USAGE_SIGN ? KEY_USAGE_EXCH : KEY_USAGE_SIGN, der, nullptr) ==
             ORVA_OK) {
    avoid = CertFactsOf(der).modulus;
  }
  std::vector<CK_OBJECT_HANDLE> keys;
  uint32_t ulRes = _FindContainerObjects(h, CKO_PRIVATE_KEY, keys);
  if (ulRes != ORVA_OK) return ulRes;
  for (CK_OBJECT_HANDLE k : keys) {
    std::vector<uint8_t> mod;
    bool bPresent = false;
    if (OrvaP11GetAttribute(module, h, k, CKA_MODULUS, mod, bPresent) != ORVA_OK || !bPresent) continue;
    // Trimmed the same way as the certificate modulus, so leading zero bytes cannot spoil the
    // comparison.
    std::vector<uint8_t> m = OrvaTrimModulus(mod.data(), mod.size());
    if (!want.empty()) {
      if (m == want) {
        hKey = k;
        return ORVA_OK;
      }
      // With a wanted modulus the permitted-operation test is never reached, and no match ends in
      // ORVA_E_KEY_NOT_FOUND.
      continue;
    }
    if (!avoid.empty() && m == avoid) continue;
    bool bMay = false;
    if (ulKeyUsage == KEY_USAGE_SIGN) {
      // A failed attribute read leaves bMay false, so the key is passed over.
      OrvaP11GetBool(module, h, k, CKA_SIGN, bMay);
    } else {
      OrvaP11GetBool(module, h, k, CKA_DECRYPT, bMay);
      // An exchange key may be marked for unwrap instead of decrypt.
      if (!bMay) OrvaP11GetBool(module, h, k, CKA_UNWRAP, bMay);
    }
    if (bMay) {
      hKey = k;
      return ORVA_OK;
    }
  }
  ORVA_LOG_ERROR("The key of usage 0x%x is not found in container %s!", ulKeyUsage, m_csContainer.c_str());
  return ORVA_E_KEY_NOT_FOUND;
}

uint32_t CCryptoProvider::GetUserKey(uint32_t ulKeyUsage, CK_OBJECT_HANDLE& hKey) {
  uint32_t ulRes = _CheckContext("GetUserKey");
  if (ulRes != ORVA_OK) return ulRes;
  return m_pToken->Use([&](CK_SESSION_HANDLE h) { return _GetUserKeyLocked(h, ulKeyUsage, hKey); });
}

uint32_t CCryptoProvider::_UseUserKey(const char* lpcsWhat, uint32_t ulKeyUsage,
                                      const std::function<uint32_t(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>& use) {
  uint32_t ulRes = _CheckContext(lpcsWhat);
  if (ulRes != ORVA_OK) return ulRes;
  // Login comes before the session work, because the lookup has to see the container's private key
  // objects.
  ulRes = m_pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  return m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_OBJECT_HANDLE hKey = 0;
    uint32_t r = _GetUserKeyLocked(h, ulKeyUsage, hKey);
    // The key is found and used within one Use call, so its handle belongs to the session that
    // uses it.
    return r == ORVA_OK ? use(h, hKey) : r;
  });
}

uint32_t CCryptoProvider::SignWithKey(uint32_t ulKeyUsage, const uint8_t* pbData, uint32_t ulLen,
                                      std::vector<uint8_t>& sig) {
  return _UseUserKey("SignWithKey", ulKeyUsage, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey) {
    // pbData is signed as given; CCryptoMsgSign and GenCertRequest pass a complete DigestInfo.
    return OrvaP11SignRsa(*m_pToken->Module(), h, hKey, pbData, ulLen, sig);
  });
}

uint32_t CCryptoProvider::DecryptWithKey(uint32_t ulKeyUsage, const uint8_t* pbCipher, uint32_t ulLen,
                                         std::vector<uint8_t>& plain) {
  return _UseUserKey("DecryptWithKey", ulKeyUsage, [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey) {
    return OrvaP11DecryptRsa(*m_pToken->Module(), h, hKey, pbCipher, ulLen, plain);
  });
}

uint32_t CCryptoProvider::ExportPublicKey(uint32_t ulKeyUsage, ORVA_PUBLIC_KEY_RECORD* pRecord) {
  ORVA_LOG_BEGIN();
  if (ulKeyUsage != KEY_USAGE_SIGN && ulKeyUsage != KEY_USAGE_EXCH) {
    ORVA_LOG_ERROR("ulKeyUsage is incorrected! ulKeyUsage=0x%x", ulKeyUsage);
    return ORVA_E_INVALID_PARAM;
  }
  if (pRecord == nullptr) {
    ORVA_LOG_ERROR("pRSAPubKeyBlob is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckContext("ExportPublicKey");
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_INFO("Public key usage:0x%x", ulKeyUsage);
  ORVA_LOG_INFO("Order RSA modulus as 0x%x", pRecord->order);
  // The certificate of the usage carries the public key; a pair without one is read from
  // its public key object.
  std::vector<uint8_t> der;
  std::vector<uint8_t> modulus, exponent;
  // ORVA_E_NO_CERT selects the public-key-object path; any other error ends the export.
  ulRes = _GetCertData(ulKeyUsage, der);
  if (ulRes == ORVA_OK) {
    CX509Certificate cert;
    ulRes = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (ulRes != ORVA_OK) return ulRes;
    ORVA_PUBLIC_KEY_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.order = PUBKEY_RSA_ORDER_BE;
    ulRes = cert.get_PublicKey(&rec);
    if (ulRes != ORVA_OK) return ulRes;
    modulus = OrvaTrimModulus(rec.u.rsa.modulus, std::min<size_t>(rec.u.rsa.bits / 8, sizeof rec.u.rsa.modulus));
    uint32_t e = rec.u.rsa.exponent;
    // The exponent is spelled out as 4 big-endian bytes, for example 65537 becomes 00 01 00 01,
    // then trimmed below like an exponent read from the token.
    for (int i = 3; i >= 0; --i) exponent.push_back(static_cast<uint8_t>(e >> (8 * i)));
  } else if (ulRes == ORVA_E_NO_CERT) {
    ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
      std::vector<CK_OBJECT_HANDLE> pubs;
      uint32_t r = _FindContainerObjects(h, CKO_PUBLIC_KEY, pubs);
      if (r != ORVA_OK) return r;
      const CPKCS11Module& module = *m_pToken->Module();
      for (CK_OBJECT_HANDLE k : pubs) {
        bool bMay = false;
        // An exchange public key may be marked for wrap instead of encrypt. Keys with neither
        // mark, or without a readable modulus and exponent, are skipped.
        OrvaP11GetBool(module, h, k, ulKeyUsage == KEY_USAGE_SIGN ? CKA_VERIFY : CKA_ENCRYPT, bMay);
        if (!bMay && ulKeyUsage == KEY_USAGE_EXCH) OrvaP11GetBool(module, h, k, CKA_WRAP, bMay);
        if (!bMay) continue;
        bool b1 = false, b2 = false;
        std::vector<uint8_t> mod;
        if (OrvaP11GetAttribute(module, h, k, CKA_MODULUS, mod, b1) != ORVA_OK || !b1) continue;
        if (OrvaP11GetAttribute(module, h, k, CKA_PUBLIC_EXPONENT, exponent, b2) != ORVA_OK || !b2) continue;
        modulus = OrvaTrimModulus(mod.data(), mod.size());
        return ORVA_OK;
      }
      return ORVA_E_KEY_NOT_FOUND;
    });
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("CryptGetUserKey() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
  } else {
    return ulRes;
  }
  // The platform exports RSA 1024 and 2048 only (blobs of 148 and 276 bytes).
  std::vector<uint8_t> e = OrvaTrimModulus(exponent.data(), exponent.size());
  // Any modulus size other than 128 or 256 bytes, or an exponent that does not fit in 32 bits, is
  // refused.
  if ((modulus.size() != 128 && modulus.size() != 256) || e.size() > 4) {
    ORVA_LOG_ERROR("This is not RSA key!");
    return ORVA_E_KEY_INFO_NOT_FOUND;
  }
  uint32_t ulExp = 0;
  for (uint8_t b : e) ulExp = (ulExp << 8) | b;
  pRecord->u.rsa.bits = static_cast<uint32_t>(modulus.size() * 8);
  pRecord->u.rsa.exponent = ulExp;
  std::memset(pRecord->u.rsa.modulus, 0, sizeof pRecord->u.rsa.modulus);
  // The caller's order field picks the layout: big-endian from the start, or big-endian
  // right-aligned. Any other value gives little-endian, and order is then set to the little-endian
  // constant.
  if (pRecord->order == PUBKEY_RSA_ORDER_BE) {
    std::memcpy(pRecord->u.rsa.modulus, modulus.data(), modulus.size());
  } else if (pRecord->order == PUBKEY_RSA_ORDER_BE_RIGHT) {
    // Right-aligned: the modulus ends at the array's last byte, with zeros before it.
    std::memcpy(pRecord->u.rsa.modulus + sizeof pRecord->u.rsa.modulus - modulus.size(), modulus.data(),
                modulus.size());
  } else {
    std::vector<uint8_t> le = orva::csp::Reversed(modulus.data(), modulus.size());
    std::memcpy(pRecord->u.rsa.modulus, le.data(), le.size());
    pRecord->order = PUBKEY_RSA_ORDER_LE;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProvider::ExportCertificate(uint32_t ulKeyUsage, std::unique_ptr<CX509Certificate>& pCert) {
  ORVA_LOG_BEGIN();
  std::vector<uint8_t> der;
  uint32_t ulRes = _GetCertData(ulKeyUsage, der);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptGetKeyParam() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  auto cert = std::make_unique<CX509Certificate>();
  ulRes = cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("FromBuffer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // The names of this provider and container are set on the certificate before ownership passes to
  // the caller.
  cert->set_ProviderInfo(m_csProvider.c_str(), m_csContainer.c_str());
  pCert = std::move(cert);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProvider::ImportCert(uint32_t ulKeyUsage, const uint8_t* pbData, uint32_t ulLen) {
  ORVA_LOG_BEGIN();
  if (pbData == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("pbData or ulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulKeyUsage != KEY_USAGE_SIGN && ulKeyUsage != KEY_USAGE_EXCH) {
    ORVA_LOG_ERROR("ulKeyUsage is incorrected! ulKeyUsage=0x%x", ulKeyUsage);
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckContext("ImportCert");
  if (ulRes != ORVA_OK) return ulRes;
  CX509Certificate cert;
  ulRes = cert.FromBuffer(pbData, ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CertCreateCertificateContext() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // Only an RSA certificate with parsed info goes on, because its modulus is what ties it to a
  // private key.
  std::vector<uint8_t> modulus = CertModulus(cert);
  const X509* x = cert.get_CertInfo();
  if (modulus.empty() || x == nullptr) {
    ORVA_LOG_ERROR("CertComparePublicKeyInfo() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
    return ORVA_E_BAD_INPUT;
  }
  ulRes = m_pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  return m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    const P11ModulePtr& m = m_pToken->Module();
    // The key of the usage must be the certificate's.
    std::vector<CK_OBJECT_HANDLE> keys;
    // The certificate is stored only when the container holds a private key with the same modulus.
    uint32_t r = _FindContainerObjects(h, CKO_PRIVATE_KEY, keys);
    if (r != ORVA_OK) return r;
    CK_OBJECT_HANDLE hKey = 0;
    for (CK_OBJECT_HANDLE k : keys) {
      std::vector<uint8_t> mod;
      bool bPresent = false;
      if (OrvaP11GetAttribute(*m, h, k, CKA_MODULUS, mod, bPresent) == ORVA_OK && bPresent &&
          OrvaTrimModulus(mod.data(), mod.size()) == modulus) {
        hKey = k;
        break;
      }
    }
    if (hKey == 0) {
      ORVA_LOG_ERROR("CertComparePublicKeyInfo() failed! ulRes=0x%x", ORVA_E_BAD_INPUT);
      return ORVA_E_BAD_INPUT;
    }
    std::vector<uint8_t> id;
    bool bId = false;
    // The key's CKA_ID, when present, is copied to the new certificate so the two share an id.
    OrvaP11GetAttribute(*m, h, hKey, CKA_ID, id, bId);
    // A certificate of the same usage in the container is replaced.
    std::vector<uint8_t> old;
    CK_OBJECT_HANDLE hOld = 0;
    if (_GetCertDataLocked(h, ulKeyUsage, old, &hOld) == ORVA_OK) P11_CALL(m, C_DestroyObject, h, hOld);

    // Two-pass DER encoding: the first i2d call returns the length, and the second writes the
    // bytes and advances p. A non-positive length gives an empty vector.
    auto der = [](auto* obj, auto i2d) {
      std::vector<uint8_t> out;
      int n = i2d(obj, nullptr);
      if (n <= 0) return out;
      out.resize(static_cast<size_t>(n));
      unsigned char* p = out.data();
      i2d(obj, &p);
      return out;
    };
    std::vector<uint8_t> subject = der(X509_get_subject_name(x), i2d_X509_NAME);
    std::vector<uint8_t> issuer = der(X509_get_issuer_name(x), i2d_X509_NAME);
    std::vector<uint8_t> serial = der(X509_get_serialNumber(const_cast<X509*>(x)), i2d_ASN1_INTEGER);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
        {CKA_TOKEN, &bTrue, sizeof bTrue},
        {CKA_PRIVATE, &bFalse, sizeof bFalse},
        {CKA_VALUE, const_cast<uint8_t*>(pbData), ulLen},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
        {m_pToken->GetContainerNameCKA(), m_csContainer.data(), m_csContainer.size()},
    };
    // When the container name lives in another attribute, the label gets the name too; otherwise
    // the name is already in the template.
    if (m_pToken->GetContainerNameCKA() != CKA_LABEL) t.push_back({CKA_LABEL, m_csContainer.data(), m_csContainer.size()});
    if (bId && !id.empty()) t.push_back({CKA_ID, id.data(), id.size()});
    CK_OBJECT_HANDLE hNew = 0;
    r = P11_CALL(m, C_CreateObject, h, t.data(), static_cast<CK_ULONG>(t.size()), &hNew);
    if (r != ORVA_OK) {
      ORVA_LOG_ERROR("CryptSetKeyParam() failed! ulRes=0x%x", r);
      return r;
    }
    ORVA_LOG_END();
    return ORVA_OK;
  });
}

// ---------------------------------------------------------------------------------------
// Issuance: key pairs made or brought onto the token, and the certificate request.

namespace {

constexpr uint32_t kRequestMax = 4096;

// Builds an OpenSSL public key from big-endian modulus and exponent bytes. Any failing step gives
// a null pointer, after a log entry.
orva::ossl::EvpPkeyPtr RsaPublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  orva::ossl::BnPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  orva::ossl::BnPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (bld && bn && be && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) && (params = OSSL_PARAM_BLD_to_param(bld))) {
    orva::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
      pkey = nullptr;
  }
  // Both frees run on every path; OpenSSL accepts null for each of them.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (pkey == nullptr) ORVA_LOG_OPENSSL_FAILURE("EVP_PKEY_fromdata");
  return orva::ossl::EvpPkeyPtr(pkey);
}

// True when every character is in the PrintableString set of letters, digits, space and the listed
// punctuation; an empty string gives true.
bool IsPrintable(const std::string& s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::strchr(" '()+,-./:=?", c))) return false;
  return true;
}

// Reads one RSA parameter as big-endian bytes. An absent parameter gives an empty vector, and the
// BIGNUM is cleared before it is freed.
std::vector<uint8_t> BnBytes(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  std::vector<uint8_t> out;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) == 1 && bn) {
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
  }
  BN_clear_free(bn);
  return out;
}

}  // namespace

uint32_t CCryptoProvider::ImportKeyPair(uint32_t ulKeyUsage, const ORVA_RSA_KEY_PARTS& parts) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckContext("ImportKeyPair");
  if (ulRes != ORVA_OK) return ulRes;
  // n, e and d are the minimum; the CRT parts are optional.
  if (parts.n.empty() || parts.e.empty() || parts.d.empty()) {
    ORVA_LOG_ERROR("The RSA key is incomplete!");
    return ORVA_E_BAD_INPUT;
  }
  ulRes = m_pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  uint8_t id[16];
  // A fresh 16-byte CKA_ID ties the private and public objects of this pair together.
  RAND_bytes(id, sizeof id);
  // Any usage other than KEY_USAGE_SIGN is treated as exchange.
  const bool bSign = ulKeyUsage == KEY_USAGE_SIGN;
  return m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY, pubCls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL t = CK_TRUE, f = CK_FALSE;
    const CK_ATTRIBUTE_TYPE nameAttr = m_pToken->GetContainerNameCKA();
    auto bytes = [](const std::vector<uint8_t>& v) { return const_cast<uint8_t*>(v.data()); };
    // The private key may either sign, or decrypt and unwrap, according to its usage. It is
    // sensitive and not extractable once on the token.
    std::vector<CK_ATTRIBUTE> priv = {
        {CKA_CLASS, &privCls, sizeof privCls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &t, sizeof t},
        {CKA_PRIVATE, &t, sizeof t}, {CKA_SENSITIVE, &t, sizeof t}, {CKA_EXTRACTABLE, &f, sizeof f},
        {CKA_SIGN, bSign ? &t : &f, sizeof t}, {CKA_DECRYPT, bSign ? &f : &t, sizeof t},
        {CKA_UNWRAP, bSign ? &f : &t, sizeof t}, {CKA_ID, id, sizeof id},
        {nameAttr, m_csContainer.data(), m_csContainer.size()},
        {CKA_MODULUS, bytes(parts.n), parts.n.size()}, {CKA_PUBLIC_EXPONENT, bytes(parts.e), parts.e.size()},
        {CKA_PRIVATE_EXPONENT, bytes(parts.d), parts.d.size()}};
    // The CRT values are added only when all five are present.
    if (!parts.p.empty() && !parts.q.empty() && !parts.dp.empty() && !parts.dq.empty() && !parts.qinv.empty()) {
      priv.push_back({CKA_PRIME_1, bytes(parts.p), parts.p.size()});
      priv.push_back({CKA_PRIME_2, bytes(parts.q), parts.q.size()});
      priv.push_back({CKA_EXPONENT_1, bytes(parts.dp), parts.dp.size()});
      priv.push_back({CKA_EXPONENT_2, bytes(parts.dq), parts.dq.size()});
      priv.push_back({CKA_COEFFICIENT, bytes(parts.qinv), parts.qinv.size()});
    }
    std::vector<CK_ATTRIBUTE> pub = {
        {CKA_CLASS, &pubCls, sizeof pubCls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &t, sizeof t},
        {CKA_PRIVATE, &f, sizeof f}, {CKA_VERIFY, bSign ? &t : &f, sizeof t}, {CKA_ENCRYPT, bSign ? &f : &t, sizeof t},
        {CKA_WRAP, bSign ? &f : &t, sizeof t}, {CKA_ID, id, sizeof id},
        {nameAttr, m_csContainer.data(), m_csContainer.size()},
        {CKA_MODULUS, bytes(parts.n), parts.n.size()}, {CKA_PUBLIC_EXPONENT, bytes(parts.e), parts.e.size()}};
    if (nameAttr != CKA_LABEL) {
      priv.push_back({CKA_LABEL, m_csContainer.data(), m_csContainer.size()});
      pub.push_back({CKA_LABEL, m_csContainer.data(), m_csContainer.size()});
    }
    const P11ModulePtr& m = m_pToken->Module();
    CK_OBJECT_HANDLE hPriv = 0, hPub = 0;
    uint32_t r = P11_CALL(m, C_CreateObject, h, priv.data(), static_cast<CK_ULONG>(priv.size()), &hPriv);
    if (r != ORVA_OK) {
      ORVA_LOG_ERROR("CryptImportKey() failed! rv=0x%x", r);
      return r;
    }
    r = P11_CALL(m, C_CreateObject, h, pub.data(), static_cast<CK_ULONG>(pub.size()), &hPub);
    if (r != ORVA_OK) {
      // The private key just created is destroyed again when its public object cannot be created.
      P11_CALL(m, C_DestroyObject, h, hPriv);
      return r;
    }
    ORVA_LOG_END();
    return ORVA_OK;
  });
}

uint32_t CCryptoProvider::GenCertRequest(bool bGenKeyPair, uint32_t ulBits, const char* lpcsSubName, uint8_t* pbRequest,
                                         uint32_t* pulLen) {
  ORVA_LOG_BEGIN();
  // Only the key size of a new pair is checked; with an existing key, ulBits is ignored.
  if (bGenKeyPair && ulBits != 1024 && ulBits != 2048) {
    ORVA_LOG_ERROR("ulBits is incorrect! ulBits=0x%x", ulBits);
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsSubName == nullptr || *lpcsSubName == '\0' || pulLen == nullptr) {
    ORVA_LOG_ERROR("lpszSubName or pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A null buffer gets 4096 back as the size. The real request is written only when its DER fits
  // *pulLen.
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, pbRequest, pulLen, kRequestMax,
                                              {"Return reqested length:0x%x", "Buffer length is too small! *pulLen=0x%2$x, requested length:0x%1$x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  uint32_t ulRes = _CheckContext("GenCertRequest");
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = m_pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  const P11ModulePtr& m = m_pToken->Module();
  // The public key of the signature pair: made now, or read from the container's key.
  std::vector<uint8_t> n, e;
  ulRes = m_pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_OBJECT_HANDLE hPriv = 0;
    if (bGenKeyPair) {
      uint8_t id[16];
      RAND_bytes(id, sizeof id);
      CK_ULONG bits = ulBits;
      // Public exponent 65537, big-endian.
      CK_BYTE exp[] = {0x01, 0x00, 0x01};
      CK_BBOOL t = CK_TRUE, f = CK_FALSE;
      const CK_ATTRIBUTE_TYPE nameAttr = m_pToken->GetContainerNameCKA();
      // The signature key also unwraps: issuers deliver exchange keys wrapped to it.
      std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &t, sizeof t},       {CKA_PRIVATE, &f, sizeof f},
                                       {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exp, sizeof exp},
                                       {CKA_VERIFY, &t, sizeof t},      {CKA_ENCRYPT, &t, sizeof t},
                                       {CKA_ID, id, sizeof id},         {nameAttr, m_csContainer.data(), m_csContainer.size()}};
      std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &t, sizeof t},     {CKA_PRIVATE, &t, sizeof t},
                                        {CKA_SENSITIVE, &t, sizeof t}, {CKA_EXTRACTABLE, &f, sizeof f},
                                        {CKA_SIGN, &t, sizeof t},      {CKA_DECRYPT, &t, sizeof t},
                                        {CKA_ID, id, sizeof id},       {nameAttr, m_csContainer.data(), m_csContainer.size()}};
      if (nameAttr != CKA_LABEL) {
        pub.push_back({CKA_LABEL, m_csContainer.data(), m_csContainer.size()});
        priv.push_back({CKA_LABEL, m_csContainer.data(), m_csContainer.size()});
      }
      CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE hPub = 0;
      uint32_t r = P11_CALL(m, C_GenerateKeyPair, h, &mech, pub.data(), static_cast<CK_ULONG>(pub.size()), priv.data(),
                            static_cast<CK_ULONG>(priv.size()), &hPub, &hPriv);
      if (r != ORVA_OK) {
        ORVA_LOG_ERROR("CryptGenKey() failed! ulRes=0x%x", r);
        return r;
      }
    } else {
      // Without generation, the container's signature key supplies the public values.
      uint32_t r = _GetUserKeyLocked(h, KEY_USAGE_SIGN, hPriv);
      if (r != ORVA_OK) return r;
    }
    bool b1 = false, b2 = false;
    // Modulus and exponent are read from the private key object, and both must be present.
    uint32_t r = OrvaP11GetAttribute(*m, h, hPriv, CKA_MODULUS, n, b1);
    if (r == ORVA_OK) r = OrvaP11GetAttribute(*m, h, hPriv, CKA_PUBLIC_EXPONENT, e, b2);
    if (r == ORVA_OK && (!b1 || !b2)) r = ORVA_E_KEY_NOT_FOUND;
    if (r != ORVA_OK) ORVA_LOG_ERROR("CryptExportPublicKeyInfo() failed! ulRes=0x%x", r);
    return r;
  });
  if (ulRes != ORVA_OK) return ulRes;

  orva::ossl::EvpPkeyPtr pub = RsaPublicKey(n, e);
  orva::ossl::Ptr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  orva::ossl::X509NamePtr name(X509_NAME_new());
  const std::string subject(lpcsSubName);
  // PrintableString is used when the subject allows it, UTF-8 otherwise.
  const int type = IsPrintable(subject) ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8;
  X509_ALGOR* alg = X509_ALGOR_new();
  // The request is built in one chain, so any failing step leaves bOk false and the tbs encoding
  // is skipped. The declared algorithm, SHA-1 with RSA, matches the SHA-1 DigestInfo signed below.
  bool bOk = pub && req && name && alg && X509_REQ_set_version(req.get(), 0) == 1 &&
             X509_NAME_add_entry_by_NID(name.get(), NID_commonName, type,
                                        reinterpret_cast<const unsigned char*>(subject.data()),
                                        static_cast<int>(subject.size()), -1, 0) == 1 &&
             X509_REQ_set_subject_name(req.get(), name.get()) == 1 && X509_REQ_set_pubkey(req.get(), pub.get()) == 1 &&
             X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha1WithRSAEncryption), V_ASN1_NULL, nullptr) == 1 &&
             X509_REQ_set1_signature_algo(req.get(), alg) == 1;
  X509_ALGOR_free(alg);
  unsigned char* tbs = nullptr;
  // i2d_re_X509_REQ_tbs encodes the request info afresh; that encoding is the part the key signs.
  int tbsLen = bOk ? i2d_re_X509_REQ_tbs(req.get(), &tbs) : -1;
  if (tbsLen <= 0) {
    ORVA_LOG_OPENSSL_FAILURE("i2d_re_X509_REQ_tbs");
    ORVA_LOG_ERROR("CryptEncodeObject() failed! ulRes=0x%x", ORVA_E_CSR_FAILED);
    return ORVA_E_CSR_FAILED;
  }
  unsigned char digest[20];
  unsigned int dl = 0;
  EVP_Digest(tbs, static_cast<size_t>(tbsLen), digest, &dl, EVP_sha1(), nullptr);
  OPENSSL_free(tbs);
  // The SHA-1 DigestInfo header followed by the 20-byte digest is what the token signs.
  std::vector<uint8_t> toSign(std::begin(orva::crypto::kDigestInfoSha1), std::end(orva::crypto::kDigestInfoSha1));
  toSign.insert(toSign.end(), digest, digest + dl);
  std::vector<uint8_t> sig;
  // SignWithKey runs its own login and session call; the earlier Use call has already returned.
  ulRes = SignWithKey(KEY_USAGE_SIGN, toSign.data(), static_cast<uint32_t>(toSign.size()), sig);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CryptSignAndEncodeCertificate() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, sig.data(), static_cast<int>(sig.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return ORVA_E_CSR_FAILED;
  }
  // The low three flag bits hold the unused-bit count. Clearing them and setting
  // ASN1_STRING_FLAG_BITS_LEFT encodes the signature with zero unused bits.
  bits->flags &= ~0x07;
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // set0 hands ownership of bits to the request, so it is not freed here.
  X509_REQ_set0_signature(req.get(), bits);
  int derLen = i2d_X509_REQ(req.get(), nullptr);
  // The earlier check was against 4096; this one compares the real length with the caller's
  // buffer.
  if (derLen <= 0 || static_cast<uint32_t>(derLen) > *pulLen) {
    ORVA_LOG_ERROR("CryptSignAndEncodeCertificate() failed! ulRes=0x%x", ORVA_E_CSR_FAILED);
    return ORVA_E_CSR_FAILED;
  }
  unsigned char* out = pbRequest;
  i2d_X509_REQ(req.get(), &out);
  *pulLen = static_cast<uint32_t>(derLen);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProvider::ImportPfx12(const uint8_t* pbPfx, uint32_t ulLen, const char* lpcsPassword) {
  ORVA_LOG_BEGIN();
  if (pbPfx == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("lpbtCert or ulCertLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckContext("ImportPfx12");
  if (ulRes != ORVA_OK) return ulRes;
  OrvaLoadLegacyProvider();  // older files use RC2 and triple DES with SHA-1
  const unsigned char* p = pbPfx;
  orva::ossl::Ptr<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(ulLen)));
  if (!p12) {
    ORVA_LOG_OPENSSL_FAILURE("d2i_PKCS12");
    ORVA_LOG_ERROR("PFXImportCertStore() failed! ulRes = 0x%x", ORVA_E_BAD_INPUT);
    return ORVA_E_BAD_INPUT;
  }
  EVP_PKEY* key = nullptr;
  X509* x = nullptr;
  bool bParsed = false;
  // A given password is tried once; an empty or absent one as "" and as none.
  const bool bGiven = lpcsPassword != nullptr && *lpcsPassword != '\0';
  for (const char* pass : bGiven ? std::vector<const char*>{lpcsPassword} : std::vector<const char*>{"", nullptr}) {
    if (PKCS12_parse(p12.get(), pass, &key, &x, nullptr) == 1) {
      bParsed = true;
      break;
    }
  }
  // What PKCS12_parse returned is moved into smart pointers here, before any return, so it is
  // freed on every path.
  orva::ossl::EvpPkeyPtr pkey(key);
  orva::ossl::X509Ptr cert(x);
  if (bParsed) orva::ossl::DiscardErrors();  // the password tried first may have failed
  if (!bParsed) {
    ORVA_LOG_OPENSSL_FAILURE("PKCS12_parse");
    ORVA_LOG_ERROR("PFXImportCertStore() failed! ulRes = 0x%x", ORVA_E_PIN_INCORRECT);
    return ORVA_E_PIN_INCORRECT;
  }
  if (!pkey || !cert || !EVP_PKEY_is_a(pkey.get(), "RSA")) {
    ORVA_LOG_ERROR("The PKCS#12 file has no RSA key with a certificate!");
    return ORVA_E_KEY_NOT_FOUND;
  }
  ORVA_RSA_KEY_PARTS parts;
  parts.n = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  parts.e = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  parts.d = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  parts.p = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  parts.q = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  parts.dp = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  parts.dq = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  parts.qinv = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  int derLen = i2d_X509(cert.get(), nullptr);
  // Sized to the encoding length, or 0 when encoding fails, which then returns ORVA_E_BAD_INPUT.
  std::vector<uint8_t> der(static_cast<size_t>(std::max(derLen, 0)));
  unsigned char* q = der.data();
  if (derLen <= 0 || i2d_X509(cert.get(), &q) != derLen) return ORVA_E_BAD_INPUT;
  CX509Certificate c;
  // The pair is stored as an exchange pair unless the certificate's key usage is exactly the
  // signing usage.
  uint32_t ulUsage = KEY_USAGE_EXCH;
  if (c.FromBuffer(der.data(), static_cast<uint32_t>(der.size())) == ORVA_OK) {
    uint32_t u = 0;
    if (c.get_KeyUsage(&u) == ORVA_OK && u == KEY_USAGE_SIGN) ulUsage = KEY_USAGE_SIGN;
  }
  // The key pair goes in first, because ImportCert needs a private key with the certificate's
  // modulus.
  ulRes = ImportKeyPair(ulUsage, parts);
  if (ulRes == ORVA_OK) ulRes = ImportCert(ulUsage, der.data(), static_cast<uint32_t>(der.size()));
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_INFO("Exchange private key and certificate have imported!");
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// CCryptoProviderEnum

std::mutex& CCryptoProviderEnum::TableLock() {
  static std::mutex m;
  return m;
}

// Collects distinct container names from certificates, then private keys, then public keys, in
// token order. Names that cannot be read, are empty, or are longer than kMaxContainerName are
// skipped. lpcsCSPName must be non-empty but does not filter the objects.
uint32_t CCryptoProviderEnum::EnumContainers(const P11TokenPtr& pToken, const char* lpcsCSPName,
                                             std::vector<std::string>& names) {
  ORVA_LOG_BEGIN();
  names.clear();
  if (lpcsCSPName == nullptr || *lpcsCSPName == '\0' || !pToken) {
    ORVA_LOG_ERROR("lpcsCSPName or pulCount is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_INFO("Enumerate proviers for CSP:%s...", lpcsCSPName);
  uint32_t ulRes = pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    const P11ModulePtr& m = pToken->Module();
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      CK_BBOOL bTrue = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &bTrue, sizeof bTrue}};
      std::vector<CK_OBJECT_HANDLE> objs;
      uint32_t r = OrvaP11FindAll(m, h, t, 2, objs);
      if (r != ORVA_OK) return r;
      for (CK_OBJECT_HANDLE o : objs) {
        std::string name;
        if (OrvaP11GetText(*m, h, o, pToken->GetContainerNameCKA(), name, 256) != ORVA_OK) continue;
        if (name.empty() || name.size() > CCryptoProvider::kMaxContainerName) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // The scan stops at kMaxContainers names and still reports success.
        if (names.size() >= kMaxContainers) return ORVA_OK;
        ORVA_LOG_INFO("%d:%s", static_cast<int>(names.size()), name.c_str());
        names.push_back(name);
      }
    }
    return ORVA_OK;
  });
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCryptoProviderEnum::EnumProvider(const P11TokenPtr& pToken, const char* lpcsCSPName, uint32_t* pulCount) {
  if (pulCount == nullptr) {
    ORVA_LOG_ERROR("lpcsCSPName or pulCount is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<std::string> names;
  uint32_t ulRes = EnumContainers(pToken, lpcsCSPName, names);
  if (ulRes != ORVA_OK) return ulRes;
  // The table is replaced only after a successful enumeration, under the lock, so GetProvider
  // never sees a partial listing.
  std::lock_guard<std::mutex> g(TableLock());
  Table().strProvider = lpcsCSPName;
  Table().names = std::move(names);
  *pulCount = static_cast<uint32_t>(Table().names.size());
  return ORVA_OK;
}

// Indexes the last EnumProvider listing; the copy includes the name's terminating NUL.
uint32_t CCryptoProviderEnum::GetProvider(uint32_t ulIndex, char* lpsName, uint32_t* pulLen) {
  std::lock_guard<std::mutex> g(TableLock());
  if (pulLen == nullptr || ulIndex >= Table().names.size()) {
    ORVA_LOG_ERROR("ulIndex is incorrected or pulCount is NULL! ulIndex=0x%x", ulIndex);
    return ORVA_E_INVALID_PARAM;
  }
  const std::string& name = Table().names[ulIndex];
  return OrvaCopyOut(ORVA_CALL_SITE, name.c_str(), name.size() + 1, lpsName, pulLen);
}

uint32_t CCryptoProviderEnum::ImportCert(const P11TokenPtr& pToken, const char* lpcsCSPName, uint32_t ulKeyUsage,
                                         const uint8_t* pbCertData, uint32_t ulCertLen, std::string& strContainer) {
  ORVA_LOG_BEGIN();
  strContainer.clear();
  if (lpcsCSPName == nullptr || *lpcsCSPName == '\0') {
    ORVA_LOG_ERROR("lpcsCSPName or pulCount is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbCertData == nullptr || ulCertLen == 0) {
    ORVA_LOG_ERROR("lpbtCertData or ulCertLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The key pairs are private objects: log in first so that every container is seen.
  uint32_t ulRes = pToken ? pToken->EnsureUserLogin() : ORVA_E_INVALID_PARAM;
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<std::string> names;
  ulRes = EnumContainers(pToken, lpcsCSPName, names);
  if (ulRes != ORVA_OK || names.empty()) {
    ORVA_LOG_ERROR("EnumProvider() failed or container is not exist! rv = 0x%x", ulRes);
    return ulRes != ORVA_OK ? ulRes : ORVA_E_NO_CONTAINER;
  }
  // Containers are tried in order. The first whose ImportCert succeeds, because it holds a private
  // key with the certificate's modulus, takes the certificate, and its name is returned.
  for (const auto& name : names) {
    CCryptoProvider provider(pToken);
    ulRes = provider.OpenByName(lpcsCSPName, name.c_str());
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pProvider->OpenByName() whith container: %s failed! ulRes = 0x%x", name.c_str(), ulRes);
      continue;
    }
    if (provider.ImportCert(ulKeyUsage, pbCertData, ulCertLen) == ORVA_OK) {
      ORVA_LOG_INFO("New certificate has been imported to container:%s", name.c_str());
      strContainer = name;
      ORVA_LOG_END();
      return ORVA_OK;
    }
  }
  ORVA_LOG_ERROR("No container takes the certificate!");
  return ORVA_E_NO_CONTAINER;
}

// Destroys every token object that carries the container name; lpcsCSPName is only checked for
// being non-empty.
uint32_t CCryptoProviderEnum::DestoryProvider(const P11TokenPtr& pToken, const char* lpcsCSPName,
                                              const char* lpcsContainer) {
  ORVA_LOG_BEGIN();
  if (lpcsCSPName == nullptr || *lpcsCSPName == '\0') {
    ORVA_LOG_ERROR("lpcsCSPName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpcsContainer == nullptr || *lpcsContainer == '\0') {
    ORVA_LOG_ERROR("lpcsContainer is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!pToken) return ORVA_E_INVALID_CALL;
  ORVA_LOG_INFO("Try to delete CSP: name---%s, contianer---%s", lpcsCSPName, lpcsContainer);
  uint32_t ulRes = pToken->EnsureUserLogin();
  if (ulRes != ORVA_OK) return ulRes;
  std::string container(lpcsContainer);
  ulRes = pToken->Use([&](CK_SESSION_HANDLE h) -> uint32_t {
    CK_BBOOL bTrue = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &bTrue, sizeof bTrue},
                        {pToken->GetContainerNameCKA(), container.data(), container.size()}};
    std::vector<CK_OBJECT_HANDLE> objs;
    uint32_t r = OrvaP11FindAll(pToken->Module(), h, t, 2, objs);
    if (r != ORVA_OK) return r;
    // A name that no object carries is reported as ORVA_E_NO_CONTAINER.
    if (objs.empty()) return ORVA_E_NO_CONTAINER;
    for (CK_OBJECT_HANDLE o : objs) {
      // The loop stops at the first failed destroy, leaving the remaining objects on the token.
      r = P11_CALL(pToken->Module(), C_DestroyObject, h, o);
      if (r != ORVA_OK) return r;
    }
    return ORVA_OK;
  });
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_INFO("CSP container has deleted!");
  ORVA_LOG_END();
  return ORVA_OK;
}
