/*
 * Implements the certificate object: parsing it, re-encoding it, attaching key-provider data,
 * reading certificate fields into program values, and adding it to or removing it from the
 * certificate store, with small text and identifier helpers before the class. FromBuffer must
 * succeed first. It stores the shared parsed certificate from the process cache in a fresh
 * context, and every getter checks _HasCert, then reads through _X509(); without a certificate
 * they return ORVA_E_INVALID_CALL. Each char-buffer getter calls its std::string overload and
 * hands the text to OrvaCopyTextOut. set_ProviderInfo and get_PublicKey both reuse get_KeyUsage,
 * and get_KeyIdentifier falls back to GetPublicKeyBits.
 */
#include "certificates/X509Certificate.h"

#include <cstring>
#include <ctime>

#include "certificates/CertUtil.h"
#include "certificates/CertificateStore.h"
#include "certificates/ORVAAlgorithmIds.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace orva::cert {

// Returns the first extension whose type equals the dotted identifier, or null. Empty or
// over-127-character identifiers are rejected before OpenSSL sees them.
const X509_EXTENSION* FindExtension(const X509* x, const char* lpcsOid) {
  if (x == nullptr || lpcsOid == nullptr || *lpcsOid == '\0' || std::strlen(lpcsOid) > 127)
    return nullptr;
  // The second argument 1 makes OpenSSL accept only the numeric dotted form, so a short name such
  // as "keyUsage" does not match.
  orva::ossl::Asn1ObjectPtr obj(OBJ_txt2obj(lpcsOid, 1));
  if (!obj) {
    orva::ossl::DiscardErrors();  // not an identifier: no such extension
    return nullptr;
  }
  int idx = X509_get_ext_by_OBJ(x, obj.get(), -1);
  return idx < 0 ? nullptr : X509_get_ext(x, idx);
}

// Turns raw attribute bytes into valid UTF-8. Embedded zero bytes split the input, each piece is
// sanitized separately, and each zero is replaced by the fixed three-byte sequence. For example,
// "ab\0c" becomes "ab", the sequence, then "c".
std::string CleanText(const uint8_t* p, size_t n) {
  std::string raw(reinterpret_cast<const char*>(p), n);
  std::string out;
  out.reserve(n);
  size_t start = 0;
  // The loop runs one step past the end so the piece after the last zero is flushed. At i == size
  // no marker is added.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\0') {
      out += CStringConvert::SanitizeUtf8(std::string_view(raw).substr(start, i - start));
      if (i < raw.size()) out += "\xEF\xBF\xBD";
      start = i + 1;
    }
  }
  return out;
}

// Cuts to at most maxBytes without splitting a multi-byte character. For "a" followed by a
// two-byte character (3 bytes) and maxBytes 2, text[2] is a continuation byte, so n steps back to
// 1 and only "a" is returned.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t n = maxBytes;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Dotted text of an identifier, or "" for null or on failure. The 128-byte stack buffer covers the
// usual case.
std::string OidText(const ASN1_OBJECT* pObj) {
  if (pObj == nullptr) return {};
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, pObj, 1);
  if (n <= 0) return {};
  // OBJ_obj2txt returns the full length even when it truncated. A 150-character identifier returns
  // 150, which fails this test and takes the exact-size second call.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, pObj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace orva::cert

namespace {

// Local time fields of an instant.
ORVA_CERT_TIME ToCertTime(int64_t t) {
  // If localtime_r fails, llUtcSeconds is still set and every stLocal field stays 0. wMilliseconds
  // is always 0.
  ORVA_CERT_TIME out;
  out.llUtcSeconds = t;
  time_t tt = static_cast<time_t>(t);
  struct tm lt {};
  if (localtime_r(&tt, &lt) != nullptr) {
    out.stLocal.wYear = static_cast<uint16_t>(lt.tm_year + 1900);
    out.stLocal.wMonth = static_cast<uint16_t>(lt.tm_mon + 1);
    out.stLocal.wDayOfWeek = static_cast<uint16_t>(lt.tm_wday);
    out.stLocal.wDay = static_cast<uint16_t>(lt.tm_mday);
    out.stLocal.wHour = static_cast<uint16_t>(lt.tm_hour);
    out.stLocal.wMinute = static_cast<uint16_t>(lt.tm_min);
    out.stLocal.wSecond = static_cast<uint16_t>(lt.tm_sec);
  }
  return out;
}

// ASN1_TIME_to_tm yields UTC fields and timegm reads them as UTC, so the result has no local-zone
// offset. False for a null or unparsable time, leaving out unchanged.
bool Asn1TimeToSeconds(const ASN1_TIME* t, int64_t& out) {
  struct tm tmv {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) return false;
  out = static_cast<int64_t>(timegm(&tmv));
  return true;
}

// Content bytes of the serial number exactly as encoded (a leading zero byte stays).
bool SerialBytes(const X509* x, std::vector<uint8_t>& out) {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
  if (sn == nullptr) return false;
  // The INTEGER is re-encoded to DER and its tag and length header are then stripped, so the
  // content keeps the sign byte. A serial of 0x80 encodes as 02 02 00 80 and yields the bytes 00
  // 80.
  int n = i2d_ASN1_INTEGER(sn, nullptr);
  if (n <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_ASN1_INTEGER(sn, &p);
  const unsigned char* q = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object sets bit 0x80 on a malformed header. In that case out is left as it was.
  if (ASN1_get_object(&q, &len, &tag, &cls, n) & 0x80) return false;
  out.assign(q, q + len);
  return true;
}

// Reads the key-usage extension and maps it to one program usage. bPresent is true only when the
// extension exists and its value decodes as a BIT STRING.
uint32_t ComputeKeyUsage(const X509* x, bool& bPresent) {
  bPresent = false;
  const X509_EXTENSION* ext = orva::cert::FindExtension(x, "2.5.29.15");
  if (ext == nullptr) return 0;
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  auto bits = orva::cert::DecodeWhole<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(
      d2i_ASN1_BIT_STRING, ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
  if (!bits) return 0;
  bPresent = true;
  // OpenSSL keeps the unused-bits octet out of the string data, so byte 0 holds the first eight
  // named bits, with 0x80 as the first.
  uint8_t first = ASN1_STRING_length(bits.get()) > 0 ? ASN1_STRING_get0_data(bits.get())[0] : 0;
  // Encipherment is tested first, so a first byte of 0x90 (both bits set) yields KEY_USAGE_EXCH.
  if (first & 0x10) return KEY_USAGE_EXCH;  // dataEncipherment
  if (first & 0x80) return KEY_USAGE_SIGN;  // digitalSignature
  return 0;
}

}  // namespace

CX509Certificate::CX509Certificate() = default;
CX509Certificate::~CX509Certificate() = default;

// The held context is replaced only after parsing succeeds, so a failed call keeps the earlier
// certificate. The new context starts without key-provider information, while m_strProvider and
// m_strContainer keep their values.
uint32_t CX509Certificate::FromBuffer(const uint8_t* lpCert, uint32_t dwLen) {
  ORVA_LOG_BEGIN();
  if (lpCert == nullptr || dwLen == 0) {
    ORVA_LOG_ERROR("lpCert or dwLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  orva::cert::ParsedCertPtr parsed = orva::cert::CORVAParsedCache::Instance().Get(lpCert, dwLen);
  if (!parsed) {
    ORVA_LOG_ERROR("CertCreateCertificateContext() failed! ulRes=0x%x", ORVA_CRYPT_E_ASN1_BADTAG);
    return ORVA_CRYPT_E_ASN1_BADTAG;
  }
  auto ctx = std::make_unique<ORVA_CERT_CONTEXT>();
  ctx->parsed = std::move(parsed);
  m_hCertContext = std::move(ctx);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::ToBuffer(uint8_t* lpBuf, uint32_t* pulLen) const {
  ORVA_LOG_BEGIN();
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // OrvaCheckOut handles the null-buffer length query and the too-small buffer; bytes are copied
  // only when it reports bWrite.
  const std::vector<uint8_t>& der = m_hCertContext->parsed->Der();
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpBuf, pulLen, der.size(),
                                              {"Return requested length:0x%x", "Buffer is too small, request length is:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  std::memcpy(lpBuf, der.data(), der.size());
  *pulLen = static_cast<uint32_t>(der.size());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::ToBuffer(std::vector<uint8_t>& der) const {
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  der = m_hCertContext->parsed->Der();
  return ORVA_OK;
}

// A null container name is stored as empty. The provider name must be non-empty. Both names are
// sanitized before the cut, so the 127-byte limit applies to the sanitized text.
uint32_t CX509Certificate::set_ProviderInfo(const char* lpcsProv, const char* lpcsContainer) {
  ORVA_LOG_BEGIN();
  if (lpcsProv == nullptr || *lpcsProv == '\0') {
    ORVA_LOG_ERROR("lpcsProv is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  m_strProvider = orva::cert::CutUtf8(CStringConvert::SanitizeUtf8(lpcsProv), kMaxNameBytes);
  m_strContainer = orva::cert::CutUtf8(
      CStringConvert::SanitizeUtf8(lpcsContainer ? lpcsContainer : ""), kMaxNameBytes);

  // Stays 0 when the certificate has no key-usage extension, because get_KeyUsage then leaves it
  // unchanged.
  uint32_t ulUsage = 0;
  get_KeyUsage(&ulUsage);
  ORVA_KEY_PROV_INFO info;
  info.strContainerName = m_strContainer;
  info.strProvName = m_strProvider;
  info.dwProvType = ORVA_PROV_TYPE_RSA_FULL;
  // Only a pure signature usage gives AT_SIGNATURE; encryption, no usage and no extension all give
  // AT_KEYEXCHANGE.
  info.dwKeySpec = ulUsage == KEY_USAGE_SIGN ? ORVA_AT_SIGNATURE : ORVA_AT_KEYEXCHANGE;
  m_hCertContext->keyProvInfo = std::move(info);
  m_hCertContext->bHasKeyProvInfo = true;
  ORVA_LOG_END();
  return ORVA_OK;
}

bool CX509Certificate::GetKeyProvInfo(ORVA_KEY_PROV_INFO& info) const {
  if (!_HasCert() || !m_hCertContext->bHasKeyProvInfo) return false;
  info = m_hCertContext->keyProvInfo;
  return true;
}

// Replaces the attached information with sanitized, cut copies of the names. m_strContainer is not
// changed, so get_Container still prefers a name set earlier by set_ProviderInfo.
uint32_t CX509Certificate::SetKeyProvInfo(const ORVA_KEY_PROV_INFO& info) {
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  ORVA_KEY_PROV_INFO clean = info;
  clean.strContainerName = orva::cert::CutUtf8(CStringConvert::SanitizeUtf8(info.strContainerName), kMaxNameBytes);
  clean.strProvName = orva::cert::CutUtf8(CStringConvert::SanitizeUtf8(info.strProvName), kMaxNameBytes);
  m_hCertContext->keyProvInfo = std::move(clean);
  m_hCertContext->bHasKeyProvInfo = true;
  return ORVA_OK;
}

uint32_t CX509Certificate::get_Container(std::string& strContainer) const {
  ORVA_LOG_BEGIN();
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Order of preference: the name from set_ProviderInfo, then the attached key-provider
  // information, then an empty string. All three return ORVA_OK.
  if (!m_strContainer.empty()) {
    strContainer = m_strContainer;
    ORVA_LOG_INFO("Container was set, container is:%s", strContainer.c_str());
  } else if (m_hCertContext->bHasKeyProvInfo) {
    strContainer = m_hCertContext->keyProvInfo.strContainerName;
    ORVA_LOG_INFO("Container has get from certificate, container is:%s", strContainer.c_str());
  } else {
    strContainer.clear();
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_Container(char* lpContainer, uint32_t* pulLen) const {
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string text;
  uint32_t ulRes = get_Container(text);
  if (ulRes != ORVA_OK) return ulRes;
  // A non-OK copy result and a null-buffer length query both return ulCopy here. In the query case
  // that value is the success code with *pulLen set to the needed size.
  if (uint32_t ulCopy = OrvaCopyTextOut(ORVA_CALL_SITE, text, lpContainer, pulLen,
                                       {"Container length:0x%x", "lpOrgData buffer is too small! Request length is:0x%x"});
      ulCopy != ORVA_OK || lpContainer == nullptr)
    return ulCopy;
  return ORVA_OK;
}

uint32_t CX509Certificate::get_SN(std::string& strSN) const {
  ORVA_LOG_BEGIN();
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  std::vector<uint8_t> sn;
  if (!SerialBytes(_X509(), sn)) {
    ORVA_LOG_ERROR("The serial number can't be read!");
    return ORVA_E_X509_SERIAL;
  }
  // Caps the serial at 255 bytes so its 510 hex digits plus the terminator fit in 511. A 256-byte
  // serial needs 512 and is refused.
  if (sn.size() * 2 > 511) {
    ORVA_LOG_ERROR("The serial number is too long! length=0x%x", static_cast<uint32_t>(sn.size()));
    return ORVA_E_BAD_INPUT;
  }
  strSN = CStringConvert::HexText(sn.data(), sn.size());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_SN(char* lpSN, uint32_t* pulLen) const {
  if (pulLen == nullptr) {
    ORVA_LOG_ERROR("pulLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string text;
  uint32_t ulRes = get_SN(text);
  if (ulRes != ORVA_OK) return ulRes;
  if (uint32_t ulCopy = OrvaCopyTextOut(ORVA_CALL_SITE, text, lpSN, pulLen,
                                       {"SN length:0x%x", "lpOrgData buffer is too small! Request length is:0x%x"});
      ulCopy != ORVA_OK || lpSN == nullptr)
    return ulCopy;
  return ORVA_OK;
}

uint32_t CX509Certificate::get_KeyType(uint32_t* pulType) const {
  ORVA_LOG_BEGIN();
  if (pulType == nullptr) {
    ORVA_LOG_ERROR("pulType is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // alg stays null if the key has no algorithm; OidText then gives "", which maps to type 0.
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr,
                         X509_get_X509_PUBKEY(_X509()));
  std::string oid = orva::cert::OidText(alg);
  // Only the key algorithm identifier is compared, not the curve parameters, so every EC key is
  // reported as ALG_SM2. An unknown algorithm still returns ORVA_OK with type 0.
  if (oid == "1.2.840.113549.1.1.1")
    *pulType = ALG_RSA;
  else if (oid == "1.2.840.10045.2.1")
    *pulType = ALG_SM2;
  else
    *pulType = 0;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_KeyUsage(uint32_t* lpUsage) const {
  ORVA_LOG_BEGIN();
  if (lpUsage == nullptr) {
    ORVA_LOG_ERROR("lpUsage is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  bool bPresent = false;
  uint32_t ulUsage = ComputeKeyUsage(_X509(), bPresent);
  if (bPresent)
    *lpUsage = ulUsage;
  else
    ORVA_LOG_INFO("The certificate has no key usage!");
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_DigestAlg(uint32_t* lpAlg) const {
  ORVA_LOG_BEGIN();
  if (lpAlg == nullptr) {
    ORVA_LOG_ERROR("lpUsage is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  const ASN1_OBJECT* obj = nullptr;
  // Reads the signature algorithm inside the to-be-signed part, not the outer one. AlgorithmOfOid
  // returns 0 for any identifier outside the supported digest table.
  X509_ALGOR_get0(&obj, nullptr, nullptr, X509_get0_tbs_sigalg(_X509()));
  std::string oid = orva::cert::OidText(obj);
  if (uint32_t alg = orva::cert::AlgorithmOfOid(oid, orva::cert::AlgReader::kCertificateDigest)) {
    *lpAlg = alg;
    ORVA_LOG_END();
    return ORVA_OK;
  }
  ORVA_LOG_ERROR("The digest alg in certificate is not supported! alg:%s", oid.c_str());
  return ORVA_E_NOT_SUPPORTED;
}

uint32_t CX509Certificate::get_ValidDate(ORVA_CERT_TIME* pNotBefore, ORVA_CERT_TIME* pNotAfter) const {
  ORVA_LOG_BEGIN();
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Both boundaries are converted before either output is written, so a failure leaves both
  // outputs untouched.
  int64_t nb = 0, na = 0;
  if (!Asn1TimeToSeconds(X509_get0_notBefore(_X509()), nb) ||
      !Asn1TimeToSeconds(X509_get0_notAfter(_X509()), na)) {
    ORVA_LOG_ERROR("The validity of the certificate can't be read!");
    return ORVA_E_X509_DECODE;
  }
  if (pNotBefore) *pNotBefore = ToCertTime(nb);
  if (pNotAfter) *pNotAfter = ToCertTime(na);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_KeyIdentifier(std::string& strKeyId) const {
  ORVA_LOG_BEGIN();
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  const X509* x = _X509();
  if (const X509_EXTENSION* ext = orva::cert::FindExtension(x, "2.5.29.14")) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    // The extension value holds a DER OCTET STRING; the hex is taken from its decoded content, not
    // from the wrapper bytes.
    auto ski = orva::cert::DecodeWhole<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>(
        d2i_ASN1_OCTET_STRING, ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
    if (!ski) {
      ORVA_LOG_ERROR("CryptDecodeObject() failed! ulRes = 0x%x", ORVA_CRYPT_E_ASN1_BADTAG);
      return ORVA_CRYPT_E_ASN1_BADTAG;
    }
    strKeyId = CStringConvert::HexText(ASN1_STRING_get0_data(ski.get()),
                                    static_cast<size_t>(ASN1_STRING_length(ski.get())));
  } else {
    // No extension: the SHA-1 digest of the public key bits (RFC 5280 method 1).
    std::vector<uint8_t> bits;
    uint32_t ulRes = GetPublicKeyBits(bits);
    if (ulRes != ORVA_OK) return ulRes;
    // Every digest is at most EVP_MAX_MD_SIZE, so md cannot overflow; for SHA-1 mdLen ends at 20,
    // giving 40 hex digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(bits.data(), bits.size(), md, &mdLen, EVP_sha1(), nullptr) != 1) {
      ORVA_LOG_OPENSSL_FAILURE("EVP_Digest");
      return ORVA_E_CALL_FAILED;
    }
    strKeyId = CStringConvert::HexText(md, mdLen);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::get_KeyIdentifier(char* lpData, uint32_t* pulDataLen) const {
  if (pulDataLen == nullptr) {
    ORVA_LOG_ERROR("pulDataLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string text;
  uint32_t ulRes = get_KeyIdentifier(text);
  if (ulRes != ORVA_OK) return ulRes;
  if (uint32_t ulCopy = OrvaCopyTextOut(ORVA_CALL_SITE, text, lpData, pulDataLen,
                                       {"Return data length, ulDataLen=0x%x", "Buffer is too small, request length is:0x%x"});
      ulCopy != ORVA_OK || lpData == nullptr)
    return ulCopy;
  return ORVA_OK;
}

uint32_t CX509Certificate::GetPublicKeyBits(std::vector<uint8_t>& bits) const {
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  const ASN1_BIT_STRING* bs = X509_get0_pubkey_bitstr(_X509());
  if (bs == nullptr) {
    ORVA_LOG_ERROR("X509_get0_pubkey_bitstr() failed!");
    return ORVA_E_X509_PUBKEY;
  }
  // The BIT STRING data excludes the unused-bits octet; for an EC key it is the encoded point
  // tested in get_PublicKey.
  const uint8_t* p = ASN1_STRING_get0_data(bs);
  bits.assign(p, p + ASN1_STRING_length(bs));
  return ORVA_OK;
}

uint32_t CX509Certificate::GetPublicKeyInfo(std::vector<uint8_t>& spki) const {
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(_X509());
  // Two-pass encoding: first ask for the size, then write into the resized vector.
  int n = i2d_X509_PUBKEY(pk, nullptr);
  if (n <= 0) {
    ORVA_LOG_ERROR("i2d_X509_PUBKEY() failed!");
    return ORVA_E_X509_PUBKEY;
  }
  spki.resize(static_cast<size_t>(n));
  unsigned char* p = spki.data();
  i2d_X509_PUBKEY(pk, &p);
  return ORVA_OK;
}

uint32_t CX509Certificate::get_PublicKey(ORVA_PUBLIC_KEY_RECORD* lpPubKeyBlob) const {
  ORVA_LOG_BEGIN();
  if (lpPubKeyBlob == nullptr) {
    ORVA_LOG_ERROR("lpPubKeyBlob is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulType = 0, ulUsage = 0;
  uint32_t ulRes = get_KeyType(&ulType);
  if (ulRes != ORVA_OK) return ulRes;
  // Without a key-usage extension ulUsage stays 0 and the record's usage byte is 0.
  get_KeyUsage(&ulUsage);

  if (ulType == ALG_SM2) {
    ORVA_LOG_INFO("This is a ECC certificate!");
    std::vector<uint8_t> point;
    ulRes = GetPublicKeyBits(point);
    if (ulRes != ORVA_OK) return ulRes;
    // Only an uncompressed point is accepted: a 0x04 prefix, then 32 bytes of x and 32 of y.
    if (point.size() != 65 || point[0] != 0x04) {
      ORVA_LOG_ERROR("ECC public key data length is incorrect! length=0x%x",
                     static_cast<uint32_t>(point.size()));
      return ORVA_E_BAD_INPUT;
    }
    std::memset(&lpPubKeyBlob->u, 0, sizeof lpPubKeyBlob->u);
    lpPubKeyBlob->usage = static_cast<uint8_t>(ulUsage);
    lpPubKeyBlob->version = 1;
    lpPubKeyBlob->algorithm = PUBKEY_ALG_SM2;
    lpPubKeyBlob->order = 256;
    // The coordinates are written 32 bytes into each field. The bytes before them stay zero from
    // the memset.
    std::memcpy(lpPubKeyBlob->u.sm2.x + 32, point.data() + 1, 32);
    std::memcpy(lpPubKeyBlob->u.sm2.y + 32, point.data() + 33, 32);
    ORVA_LOG_END();
    return ORVA_OK;
  }
  if (ulType != ALG_RSA) {
    ORVA_LOG_ERROR("The public key of the certificate is not supported! type=0x%x", ulType);
    return ORVA_E_NOT_SUPPORTED;
  }

  ORVA_LOG_INFO("This is a RSA certificate!");
  EVP_PKEY* pkey = X509_get0_pubkey(_X509());
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, "n", &n) != 1 ||
      EVP_PKEY_get_bn_param(pkey, "e", &e) != 1) {
    // Frees whichever of n and e was already allocated when a later step failed.
    orva::ossl::BnPtr nFree(n), eFree(e);
    ORVA_LOG_OPENSSL_FAILURE("X509_get0_pubkey");
    return ORVA_E_X509_PUBKEY;
  }
  orva::ossl::BnPtr nOwn(n), eOwn(e);
  int modBytes = BN_num_bytes(n);
  // The record holds at most 256 modulus bytes and a 4-byte exponent. A 4096-bit key (512 bytes)
  // is refused.
  if (modBytes > 256 || BN_num_bytes(e) > 4) {
    ORVA_LOG_ERROR("RSA public key is too large for the record! modulus bytes=0x%x",
                   static_cast<uint32_t>(modBytes));
    return ORVA_E_BAD_INPUT;
  }
  // The caller's layout choice is saved before the record is rewritten.
  uint32_t order = lpPubKeyBlob->order;
  std::memset(&lpPubKeyBlob->u, 0, sizeof lpPubKeyBlob->u);
  lpPubKeyBlob->usage = static_cast<uint8_t>(ulUsage);
  lpPubKeyBlob->version = 1;
  lpPubKeyBlob->algorithm = PUBKEY_ALG_RSA;
  lpPubKeyBlob->u.rsa.bits = static_cast<uint32_t>(BN_num_bits(n));
  uint8_t exp[4] = {0, 0, 0, 0};
  // The exponent is padded little-endian to 4 bytes, then assembled. 65537 gives bytes 01 00 01
  // 00, which makes 0x00010001.
  BN_bn2lebinpad(e, exp, 4);
  lpPubKeyBlob->u.rsa.exponent = static_cast<uint32_t>(exp[0]) | (static_cast<uint32_t>(exp[1]) << 8) |
                                 (static_cast<uint32_t>(exp[2]) << 16) | (static_cast<uint32_t>(exp[3]) << 24);
  uint8_t* mod = lpPubKeyBlob->u.rsa.modulus;
  if (order == PUBKEY_RSA_ORDER_BE) {
    ORVA_LOG_INFO("The RSA public key data will be set in PKCS11 formated!");
    // Big-endian and left-aligned: only modBytes bytes are written from offset 0, with no padding.
    BN_bn2bin(n, mod);
  } else if (order == PUBKEY_RSA_ORDER_BE_RIGHT) {
    ORVA_LOG_INFO("The RSA public key data will be set in GM formated!");
    // Big-endian and right-aligned in 256 bytes. A 1024-bit modulus gets 128 leading zeros here
    // but none in the previous branch; for 2048 bits the two layouts are identical.
    BN_bn2binpad(n, mod, 256);
  } else {
    ORVA_LOG_INFO("The RSA public key data will be set in CSP formated!");
    // Little-endian with exactly modBytes bytes. The record then reports PUBKEY_RSA_ORDER_LE,
    // whatever value the caller passed.
    BN_bn2lebinpad(n, mod, modBytes);
    lpPubKeyBlob->order = PUBKEY_RSA_ORDER_LE;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::OpenViewDialog(uintptr_t hParentWnd) const {
  ORVA_LOG_BEGIN();
  // The view is a window of its own on this platform: the owner handle is not used. It
  // returns when the user closes it (at once without a display).
  (void)hParentWnd;
  std::vector<uint8_t> der;
  // With no certificate held, nothing is shown and ORVA_OK is still returned.
  if (ToBuffer(der) == ORVA_OK)
    GetOrvaUserInterface()->ShowCertificate(
        der, {}, CORVAResource::Instance().DialogText(IDD_CERT_VIEW, "caption"));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::RegistToIE() {
  ORVA_LOG_BEGIN();
  CCertificateStore store;
  uint32_t ulRes = store.Open();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CCertificateStore::Open() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ulRes = store.AddCertificate(this);
  // The store is closed before the add result is checked, so it is closed on both success and
  // failure.
  store.Close();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CCertificateStore::AddCertificate() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CX509Certificate::UnregistrFromIE() {
  ORVA_LOG_BEGIN();
  CCertificateStore store;
  uint32_t ulRes = store.Open();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CCertificateStore::Open() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ulRes = store.RemoveCeriticate(this);
  // As in RegistToIE, the store is closed whatever the removal returned.
  store.Close();
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CCertificateStore::RemoveCeriticate() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Null when nothing is held. Otherwise the pointer belongs to the shared parsed certificate, not
// to the caller.
const X509* CX509Certificate::get_CertInfo() const {
  if (!_HasCert()) {
    ORVA_LOG_ERROR("m_hCertContext is NULL!");
    return nullptr;
  }
  return _X509();
}
