/*
 * Finds, checks and keeps the revocation lists for one certificate. Initialize takes the
 * certificate's distribution-point URI and derives a host, port and CN from it. For the base list,
 * then the delta list, it tries the cache file under CacheFolder(host), then an LDAP search of
 * that directory; for the base only, it also tries an HTTP address from machine settings. A list
 * is accepted only when its issuer name matches the certificate's issuer and one of m_issuers
 * verifies its signature. Decoded lists are shared through a process-wide cache keyed by file
 * path, and downloads are written back to it.
 */
#include "certificates/CertCRLHelper.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "certificates/CertUtil.h"
#include "certificates/ORVAFileCache.h"
#include "certificates/ORVALdapSession.h"
#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAHttpDownload.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace {

// Upper bound for URIs taken from a certificate and for addresses read from machine settings.
constexpr size_t kMaxUrlChars = 1023;
// Upper bound for a host or CN that becomes a cache folder or file name.
constexpr size_t kMaxNameChars = 127;
// Used when the URI has no ":port" part, which _GetServerNameFromLDAP reports as port 0.
constexpr uint32_t kDefaultLdapPort = 389;
constexpr const char* kCrlFilter = "(objectclass=cRLDistributionPoint)";

// Names that may become a folder or file name of the cache.
bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > kMaxNameChars || s[0] == '.') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Only bytes below 0x20 and 0x7f are refused; bytes of 0x80 and above pass, so UTF-8 text is kept.
bool PlainText(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// %XX escapes of an LDAP URL decoded; false on a broken escape or a control character.
bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must follow the '%': a trailing "%4" or a "%zz" fails, while "CN=a%2Cb"
    // decodes to "CN=a,b".
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    // Two hex digits give 0 to 255; "%00" yields a zero byte, which the PlainText check on the
    // whole result then refuses.
    out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return PlainText(out);
}

// Seconds since 1970 of an ASN.1 time, or false.
bool TimeOf(const ASN1_TIME* t, int64_t& secs) {
  struct tm tmv {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) {
    orva::ossl::DiscardErrors();
    return false;
  }
  // timegm reads the broken-down time as UTC, matching the UTC fields that ASN1_TIME_to_tm fills.
  secs = static_cast<int64_t>(timegm(&tmv));
  return true;
}

// Text from a certificate as it may go into a log line: valid UTF-8, no control characters.
std::string LogSafe(const std::string& s) {
  // Cut to 256 bytes before sanitizing, so a multi-byte sequence split by the cut is repaired by
  // SanitizeUtf8; control bytes become '?' so a value cannot break a log line.
  std::string out = CStringConvert::SanitizeUtf8(s.substr(0, 256));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Matches an attribute name such as "certificateRevocationList;binary" against the plain attribute
// name. Neither of the two list names contains the other, so base and delta values never match
// each other's search.
bool ContainsNoCase(const std::string& hay, const std::string& needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (strncasecmp(hay.c_str() + i, needle.c_str(), needle.size()) == 0) return true;
  return false;
}

std::string MachineString(const char* name) {
  std::string v;
  // An unreadable or over-long setting counts as absent; callers treat the empty string as "no
  // fallback configured".
  if (!CRegOptions::ReadString(SettingsScope::Machine, name, v, kMaxUrlChars)) v.clear();
  return v;
}

}  // namespace

struct CCertCRLHelper::ParsedCRL {
  // Shared through List by every holder, including the file cache, so the signature memo in checks
  // serves every later check of the same bytes.
  orva::ossl::X509CrlPtr crl;
  // The exact bytes as received; they are split for signature checks and written unchanged to the
  // cache file.
  std::vector<uint8_t> der;
  // Outcomes of checking the list's signature with issuer certificates.
  orva::cert::CSignatureMemo checks;
};

namespace {

// The lists of the cache folder, decoded once while their files are unchanged.
orva::cert::CFileValueCache<CCertCRLHelper::ParsedCRL>& CachedLists() {
  // A function-local static: created on first use and shared by every helper in the process.
  static orva::cert::CFileValueCache<CCertCRLHelper::ParsedCRL> cache;
  return cache;
}

}  // namespace

// Null until Initialize succeeds; the delta is also null when no delta list was found.
const X509_CRL* CCertCRLHelper::get_BaseCRL() const { return m_pBaseCRL ? m_pBaseCRL->crl.get() : nullptr; }
const X509_CRL* CCertCRLHelper::get_DeltaCRL() const { return m_pDeltaCRL ? m_pDeltaCRL->crl.get() : nullptr; }

std::string CCertCRLHelper::CacheFolder(const std::string& strHost) {
  return orva::platform::JoinPath(orva::platform::JoinPath(orva::platform::AgentCacheDir(), "CRLCache"), strHost) +
         "/";
}

uint32_t CCertCRLHelper::_GetServerNameFromLDAP(const std::string& strUrl, std::string& strHost, uint32_t& ulPort) {
  ORVA_LOG_BEGIN();
  size_t at = strUrl.find("ldap://");
  if (at == std::string::npos) at = strUrl.find("http://");
  if (at == std::string::npos) {
    ORVA_LOG_ERROR("_GetServerNameFromLDAP() failed!");
    return ORVA_E_CALL_FAILED;
  }
  size_t start = at + 7;
  size_t end = strUrl.find('/', start);
  std::string host = strUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
  uint32_t port = 0;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    std::string digits = host.substr(colon + 1);
    host.resize(colon);
    // At most five digits keeps stoul in range; the range check then rejects "0" and "70000".
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    port = ok ? static_cast<uint32_t>(std::stoul(digits)) : 0;
    if (!ok || port < 1 || port > 65535) {
      ORVA_LOG_ERROR("The port is wrong! port=%.16s", digits.c_str());
      ORVA_LOG_ERROR("_GetServerNameFromLDAP() failed!");
      return ORVA_E_CALL_FAILED;
    }
  }
  // The host names a cache folder, so it must pass SafeName; an IPv6 literal or a name with '%'
  // fails here.
  if (!SafeName(host)) {
    ORVA_LOG_ERROR("The server name is not a plain host name! host=%.64s", LogSafe(host).c_str());
    ORVA_LOG_ERROR("_GetServerNameFromLDAP() failed!");
    return ORVA_E_CALL_FAILED;
  }
  strHost = host;
  ulPort = port;
  ORVA_LOG_INFO("LDAP Server: %s, Port: %d", strHost.c_str(), static_cast<int>(ulPort));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCertCRLHelper::_GetCNNameFromLDAP(const std::string& strUrl, std::string& strName) {
  ORVA_LOG_BEGIN();
  size_t at = strUrl.find("CN=");
  std::string name;
  if (at != std::string::npos) {
    size_t start = at + 3;
    size_t end = strUrl.find_first_of(",?", start);
    name = strUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  if (!SafeName(name)) {
    ORVA_LOG_ERROR("The CRL name is empty or not a plain name! name=%s", LogSafe(name).c_str());
    ORVA_LOG_ERROR("_GetCNNameFromLDAP() failed!");
    return ORVA_E_CALL_FAILED;
  }
  strName = name;
  ORVA_LOG_INFO("LDAP CN: %s", strName.c_str());
  ORVA_LOG_END();
  return ORVA_OK;
}

// Takes the text from "CN=" up to '?' and percent-decodes it: "CN=bench,OU=x,C=CN" becomes the
// LDAP search base.
uint32_t CCertCRLHelper::_GetBaseNameFromLDAP(const std::string& strUrl, std::string& strBase) {
  ORVA_LOG_BEGIN();
  size_t at = strUrl.find("CN=");
  std::string base;
  if (at != std::string::npos) {
    size_t end = strUrl.find('?', at);
    std::string raw = strUrl.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!PercentDecode(raw, base)) base.clear();
  }
  // Three characters or fewer means nothing follows "CN="; a broken escape has already cleared
  // base, so it also fails here.
  if (base.size() <= 3) {
    ORVA_LOG_ERROR("_GetBaseNameFromLDAP() failed!");
    return ORVA_E_CALL_FAILED;
  }
  strBase = base;
  ORVA_LOG_INFO("LDAP BaseName: %s", LogSafe(strBase).c_str());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCertCRLHelper::_GetCRLDistPointLDAP(std::string& strUrl) const {
  ORVA_LOG_BEGIN();
  const X509* x = m_pCert->get_CertInfo();
  int crit = 0;
  // X509_get_ext_d2i returns null both when the extension is absent and when it cannot be read;
  // the loop then runs zero times and the call fails below.
  orva::ossl::CrlDistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(x, NID_crl_distribution_points, &crit, nullptr)));
  orva::ossl::DiscardErrors();  // absent or unreadable: no distribution point
  std::string found;
  for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // Type 0 is the fullName form; points given as a name relative to the issuer are skipped.
    if (dp == nullptr || dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    // The point's first address; the last point that has one wins.
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
      // If the point's first URI is empty, too long or holds control bytes, the point contributes
      // nothing and an earlier point's URI stays found; later URIs of the same point are not
      // tried.
      if (!text.empty() && text.size() <= kMaxUrlChars && PlainText(text)) found = text;
      break;
    }
  }
  if (found.empty()) {
    ORVA_LOG_ERROR("_GetCRLDistPointLDAP() failed!");
    return ORVA_E_CALL_FAILED;
  }
  strUrl = found;
  ORVA_LOG_INFO("LDAP URL: %s", LogSafe(strUrl).c_str());
  ORVA_LOG_END();
  return ORVA_OK;
}

CCertCRLHelper::List CCertCRLHelper::_ParseCRL(const uint8_t* pbDer, size_t ulLen) {
  // A decode failure returns null, and callers report it as a bad-tag error.
  orva::ossl::X509CrlPtr crl = orva::cert::DecodeWhole<X509_CRL, X509_CRL_free>(d2i_X509_CRL, pbDer, ulLen);
  if (!crl) {
    ORVA_LOG_OPENSSL_FAILURE("d2i_X509_CRL", "len=0x%zx", ulLen);
    return nullptr;
  }
  // OpenSSL sorts the revoked entries at the first look-up: done now, before threads share it.
  orva::ossl::Asn1IntegerPtr zero(ASN1_INTEGER_new());
  X509_REVOKED* entry = nullptr;
  // The look-up of serial zero is done only for its sorting side effect, and its result is
  // ignored. If allocation fails, the sort is simply left to the first real look-up.
  if (zero) X509_CRL_get0_by_serial(crl.get(), &entry, zero.get());
  orva::ossl::DiscardErrors();
  auto list = std::make_shared<ParsedCRL>();
  list->crl = std::move(crl);
  list->der.assign(pbDer, pbDer + ulLen);
  return list;
}

CCertCRLHelper::List CCertCRLHelper::_AcceptCRL(List list, const char* lpcsOrigin) const {
  // The issuer-name match alone is not enough: a signature from one of m_issuers must also verify
  // below.
  if (X509_NAME_cmp(X509_CRL_get_issuer(list->crl.get()), X509_get_issuer_name(m_pCert->get_CertInfo())) != 0) {
    ORVA_LOG_ERROR("The CRL is not issued by the certificate's issuer! (%s)", lpcsOrigin);
    return nullptr;
  }
  orva::cert::SignedParts parts;
  bool bSplit = false, verified = false;
  // Stops at the first issuer whose key verifies the list. Null issuers or issuers without parsed
  // data are skipped, so an empty m_issuers rejects every list.
  for (const CX509Certificate* issuer : m_issuers) {
    orva::cert::ParsedCertPtr parsed = issuer != nullptr ? issuer->get_Parsed() : nullptr;
    if (!parsed) continue;
    // A list's signature depends on its bytes and the issuer's key only: checked once per pair.
    int known = list->checks.CheckedBy(parsed->Digest());
    if (known < 0) {
      // The bytes are split at most once per call, and only when some issuer lacks a remembered
      // result. If splitting fails, no further issuer is tried and the list is rejected.
      if (!bSplit && !(bSplit = orva::cert::SplitSigned(list->der.data(), list->der.size(), parts))) break;
      known = orva::cert::VerifySignedParts(parts, parsed->PublicKey()) ? 1 : 0;
      list->checks.Note(parsed->Digest(), known == 1);
    }
    if (known == 1) {
      verified = true;
      break;
    }
  }
  orva::ossl::DiscardErrors();  // the issuers tried before the one that signed
  if (!verified) {
    ORVA_LOG_ERROR("The CRL has an invalid signature! (%s)", lpcsOrigin);
    return nullptr;
  }
  return list;
}

// lpcsOrigin only labels log lines, such as "http" or the LDAP attribute name.
CCertCRLHelper::List CCertCRLHelper::_DecodeCRL(const std::vector<uint8_t>& der, const char* lpcsOrigin) const {
  List list = _ParseCRL(der.data(), der.size());
  if (!list) {
    ORVA_LOG_ERROR("CertCreateCRLContext() failed! ulRes = 0x%x (%s)", ORVA_CRYPT_E_ASN1_BADTAG, lpcsOrigin);
    return nullptr;
  }
  return _AcceptCRL(std::move(list), lpcsOrigin);
}

CCertCRLHelper::List CCertCRLHelper::_LoadCRLFromCache(const std::string& strFile) const {
  ORVA_LOG_BEGIN();
  int err = 0;
  bool bEmpty = false;
  // Get reparses only when the file changed. err reports an open or read failure, bEmpty an empty
  // file, and a null list a failed parse. Every failure returns empty, so Initialize falls through
  // to a download.
  List list = CachedLists().Get(
      strFile, kMaxCrlBytes,
      [](const std::string& bytes) { return _ParseCRL(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); },
      &err, &bEmpty);
  if (err != 0) {
    ORVA_LOG_ERROR("CreateFile() failed! ulRes = 0x%x", ConvertErrno(err, strFile.c_str()));
    return {};
  }
  if (bEmpty) {
    ORVA_LOG_ERROR("GetFileSize() failed! ulFileSize = 0x%x, ulRes = 0x%x", 0u, 0u);
    return {};
  }
  if (!list) {
    ORVA_LOG_ERROR("CertCreateCRLContext() failed! ulRes = 0x%x (%s)", ORVA_CRYPT_E_ASN1_BADTAG, "cache");
    return {};
  }
  list = _AcceptCRL(std::move(list), "cache");
  if (!list) return {};
  // A list without a next-update time is never current.
  int64_t next = 0;
  // A nextUpdate time earlier than the current time marks the list as stale. It stays in
  // CachedLists but is not returned, so a fresh copy is downloaded and replaces the file.
  if (!TimeOf(X509_CRL_get0_nextUpdate(list->crl.get()), next) ||
      next < static_cast<int64_t>(std::time(nullptr))) {
    ORVA_LOG_INFO("The cache CRL need to update!");
    return {};
  }
  ORVA_LOG_END();
  return list;
}

CCertCRLHelper::List CCertCRLHelper::_DownloadCRLFromLDAP(const std::string& strUrl, const char* lpcsAttr) const {
  ORVA_LOG_BEGIN();
  std::string base, host;
  uint32_t port = 0;
  if (_GetBaseNameFromLDAP(strUrl, base) != ORVA_OK) return {};
  if (_GetServerNameFromLDAP(strUrl, host, port) != ORVA_OK) return {};
  // 389 is used only when the URI had no port; an explicit port is kept.
  if (port == 0) port = kDefaultLdapPort;

  // The flag lasts for one Initialize: if the base list's connection or search failed, the delta
  // list skips the directory instead of waiting on the same timeouts again.
  if (m_bDirectoryFailed) {
    ORVA_LOG_INFO("The directory server did not answer in this check, %s is not asked for!", lpcsAttr);
    return {};
  }
  // Until the search has answered, a return means the directory failed.
  m_bDirectoryFailed = true;
  CORVALdapSession session;
  if (session.Connect(host, port, kLdapConnectTimeoutSec, kLdapOperationTimeoutSec) != ORVA_OK) {
    ORVA_LOG_ERROR("_ConnectLdapServer() failed with %s!", host.c_str());
    // The fallback host from machine settings is tried with the same port as the URI.
    std::string fallback = MachineString("CrlFallbackLdap");
    if (fallback.empty()) {
      ORVA_LOG_ERROR("_ConnectLdapServer() failed with %s, return!", host.c_str());
      return {};
    }
    ORVA_LOG_INFO("Try to connect ldap server: %s ...", LogSafe(fallback).c_str());
    if (session.Connect(fallback, port, kLdapConnectTimeoutSec, kLdapOperationTimeoutSec) != ORVA_OK) {
      ORVA_LOG_ERROR("_ConnectLdapServer() failed with %s, return!", LogSafe(fallback).c_str());
      return {};
    }
  }
  if (session.BindAnonymous() != ORVA_OK) return {};
  std::vector<uint8_t> value;
  std::string attr;
  bool found = false;
  // Searches under base for the first value whose attribute name contains lpcsAttr, ignoring case,
  // with a size cap of kMaxCrlBytes.
  uint32_t ulRes = session.FindFirstValue(
      base, kCrlFilter, [lpcsAttr](const std::string& name) { return ContainsNoCase(name, lpcsAttr); }, kMaxCrlBytes,
      value, attr, &found);
  // Any answered search clears the failure flag, even one that found no such attribute, so a
  // missing base attribute does not stop the delta search.
  if (ulRes == ORVA_OK) m_bDirectoryFailed = false;
  if (ulRes != ORVA_OK || !found) {
    if (ulRes == ORVA_OK) ORVA_LOG_INFO("No %s in %s!", lpcsAttr, LogSafe(base).c_str());
    return {};
  }
  List list = _DecodeCRL(value, LogSafe(attr).c_str());
  if (list) ORVA_LOG_END();
  return list;
}

CCertCRLHelper::List CCertCRLHelper::_DownloadCRLFromHTTP(const std::string& strAddress) const {
  ORVA_LOG_BEGIN();
  // Empty means the CrlFallbackUrl setting is missing or unreadable.
  if (strAddress.empty()) {
    ORVA_LOG_ERROR("OpenURLToBuffer() failed with %s!", "(no fallback address)");
    return {};
  }
  std::vector<uint8_t> body;
  ORVA_HTTP_OPTIONS opts;
  opts.ullMaxBytes = kMaxCrlBytes;
  uint32_t ulRes = CORVAHttpDownload::Get(strAddress, body, opts);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("OpenURLToBuffer() failed with %s!", LogSafe(strAddress).c_str());
    return {};
  }
  if (body.empty()) {
    ORVA_LOG_ERROR("CRL data length is 0!");
    return {};
  }
  // An HTTP list must pass the same issuer and signature checks as one from the directory.
  List list = _DecodeCRL(body, "http");
  if (list) ORVA_LOG_END();
  return list;
}

uint32_t CCertCRLHelper::_SaveCRLToFile(const List& list, const std::string& strFile) const {
  ORVA_LOG_BEGIN();
  if (!list || list->der.empty()) {
    ORVA_LOG_ERROR("pCRLContext is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (strFile.empty()) {
    ORVA_LOG_ERROR("lpcsFileName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string bytes(list->der.begin(), list->der.end());
  // Written with mode 0600 through WriteFileAtomic, which replaces the file as a whole rather than
  // writing it in place.
  int err = orva::platform::WriteFileAtomic(strFile, bytes, 0600);
  if (err != 0) {
    uint32_t ulRes = ConvertErrno(err, strFile.c_str());
    ORVA_LOG_ERROR("WriteFile() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  // The next check finds the file as written and keeps the decoded list.
  CachedLists().Put(strFile, bytes, list);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCertCRLHelper::Initialize(const CX509Certificate* pCert) {
  ORVA_LOG_BEGIN();
  // Cleared first, so a failed call leaves no lists from an earlier certificate.
  m_pBaseCRL.reset();
  m_pDeltaCRL.reset();
  m_bDirectoryFailed = false;
  if (pCert == nullptr || pCert->get_CertInfo() == nullptr) {
    ORVA_LOG_ERROR("pCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Stored, not owned: the certificate must outlive this helper's use of it, and _AcceptCRL reads
  // its issuer name from it.
  m_pCert = pCert;
  std::string url, host, name;
  uint32_t port = 0;
  uint32_t ulRes = _GetCRLDistPointLDAP(url);
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = _GetServerNameFromLDAP(url, host, port);
  if (ulRes != ORVA_OK) return ulRes;
  std::string folder = CacheFolder(host);
  // Created with mode 0700; it is the folder later read by _LoadCRLFromCache and written by
  // _SaveCRLToFile.
  int err = orva::platform::MakeDirs(folder, 0700);
  if (err != 0) {
    ulRes = ConvertErrno(err, folder.c_str());
    ORVA_LOG_ERROR("MakeSureDirectoryPathExists() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  ulRes = _GetCNNameFromLDAP(url, name);
  if (ulRes != ORVA_OK) return ulRes;
  const std::string baseFile = folder + name + ".crl";
  const std::string deltaFile = folder + name + "_Delta.crl";

  List base = _LoadCRLFromCache(baseFile);
  if (!base) {
    base = _DownloadCRLFromLDAP(url, "certificateRevocationList");
    if (!base) {
      std::string fallback = MachineString("CrlFallbackUrl");
      ORVA_LOG_ERROR("_DownloadCRLFromLDAP() with certificateRevocationList failed! Try to down it from %s",
                     LogSafe(fallback).c_str());
      // Only the base list has an HTTP fallback; without a base list the whole call fails.
      base = _DownloadCRLFromHTTP(fallback);
      if (!base) {
        ORVA_LOG_ERROR("_DownloadCRLFromHTTP() failed with %s", LogSafe(fallback).c_str());
        return ORVA_E_CALL_FAILED;
      }
    }
    // The write result is ignored: a failed save only means the next check downloads the list
    // again.
    _SaveCRLToFile(base, baseFile);
  }
  // The delta list is optional: if it is absent from both the cache and the directory, Initialize
  // still succeeds with a null get_DeltaCRL.
  List delta = _LoadCRLFromCache(deltaFile);
  if (!delta) {
    delta = _DownloadCRLFromLDAP(url, "deltaRevocationList");
    if (delta) _SaveCRLToFile(delta, deltaFile);
  }
  m_pBaseCRL = std::move(base);
  m_pDeltaCRL = std::move(delta);
  ORVA_LOG_END();
  return ORVA_OK;
}
