/*
 * Loads an update or package configuration, decides whether its MainVersion is an update for the
 * installed version, and lists the files it names. OpenUpdateConfig reads the document from a URL
 * or a file and checks its detached signature in _ReadSignedDocument. OpenPackageConfig reads only
 * a local file and has no signature step. Both then pass the text to LoadCheckedDocument, which
 * keeps the parser, MainVersion, ForceUpdate and the package flag as shared state.
 * UpdateIsAvailable and GetUpdateFilesInfo must run after a successful load, because they read
 * that state.
 */
#include "updater/UpdateManager.h"

#include <cctype>
#include <strings.h>

#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "updater/HttpUrlDown.h"
#include "updater/UpdateSignature.h"

namespace {

constexpr size_t kMaxVersionChars = 31;
constexpr size_t kMaxUrlPrefixChars = 255;
constexpr size_t kMaxNameChars = 127;
constexpr size_t kMaxUrlChars = 511;
constexpr size_t kSha256HexChars = 64;
constexpr const char* kAcceptedVersionValue = "UpdateAcceptedVersion";

const char* const kXPathMainVersion = "//Updater/MainVersion";
const char* const kXPathForceUpdate = "//Updater/ForceUpdate";
const char* const kXPathUpdateUrl = "//Updater/UpdateUrl";
const char* const kXPathUpdateFile = "//UpdateFileList/UpdateFile";

// Accepts exactly 64 hex digits in either case and lowercases them in place, so the stored digest
// is always lowercase. On failure the string may already be partly lowercased, but the caller then
// discards it.
bool IsLowerHexDigest(std::string& s) {
  if (s.size() != kSha256HexChars) return false;
  for (char& c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return true;
}

// Only plain decimal digits are accepted, so "+5", "-1" and "" fail. The 12-digit cap keeps the
// largest value, 999999999999, well inside 64 bits, so the accumulation cannot overflow.
bool ParseByteCount(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 12) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

CUpdateManager::CUpdateManager() = default;
CUpdateManager::~CUpdateManager() = default;

bool CUpdateManager::IsUrl(const std::string& strName) {
  return strncasecmp(strName.c_str(), "http://", 7) == 0 || strncasecmp(strName.c_str(), "https://", 8) == 0;
}

// Splits on '/' and requires every component to be non-empty, not "." or "..", and made only of
// letters, digits and ". _ + ~ -". For example, "bin/app.so" passes. A leading or trailing slash,
// "a//b", "../x" and backslashes all fail.
bool CUpdateManager::IsSafeRelativeName(const std::string& strName) {
  if (strName.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = strName.find('/', start);
    if (end == std::string::npos) end = strName.size();
    std::string part = strName.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '~' || c == '-'))
        return false;
    if (end == strName.size()) return true;
    start = end + 1;
  }
}

// Splits on dots into at most four UTF-16 parts. A part followed by a dot may have up to 8 units
// and the final part up to 15. Parts need not be digits and may be empty. Parts not reached keep
// their default value, and anything after a fourth dot is ignored. For example, "2.10" gives parts
// "2" and "10".
bool CUpdateManager::ParseVersion(const std::string& strVersion, ORVA_VERSION& version) {
  ORVA_VERSION v;
  std::u16string text = CStringConvert::Utf8ToUtf16(strVersion);
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find(u'.', pos);
    bool followed = dot != std::u16string::npos;
    std::u16string part = text.substr(pos, followed ? dot - pos : std::u16string::npos);
    if (part.size() > (followed ? 8u : 15u)) return false;
    v.parts[i] = std::move(part);
    if (!followed) break;
    pos = dot + 1;
  }
  version = std::move(v);
  return true;
}

// Compares part by part: a shorter part is smaller, and equal lengths compare as text. This orders
// digit strings without leading zeros numerically; for 2.9 against 2.10 the second parts have
// lengths 1 and 2, so 2.9 is older. Equal versions are not older.
bool CUpdateManager::IsOlderVersion(const ORVA_VERSION& a, const ORVA_VERSION& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.parts[i].size() != b.parts[i].size()) return a.parts[i].size() < b.parts[i].size();
    int c = a.parts[i].compare(b.parts[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

// A URL body is capped at kMaxConfigBytes. A file is capped at the parser's kMaxFileBytes and must
// not be empty. The signature is fetched the same way as the document, so a URL configuration
// needs a URL signature and a file configuration needs a file beside it.
uint32_t CUpdateManager::_ReadSignedDocument(const std::string& strName, std::string& document) {
  const bool bUrl = IsUrl(strName);
  if (bUrl) {
    CHttpUrlDown down;
    std::vector<uint8_t> body;
    if (!down.OpenURLToBuffer(strName, body, kMaxConfigBytes)) {
      ORVA_LOG_ERROR("OpenURLToBuffer() failed!");
      return ORVA_E_DOWNLOAD_MISSING;
    }
    document.assign(body.begin(), body.end());
  } else {
    int err = orva::platform::ReadWholeFile(strName, document, CXMLParser::kMaxFileBytes);
    if (err != 0 || document.empty()) {
      ORVA_LOG_ERROR("LoadFromFile() failed! ulRes=0x%x", ORVA_E_XML_LOAD);
      return ORVA_E_XML_LOAD;
    }
  }

  // With unsigned updates allowed, the document is returned without fetching any signature.
  if (CUpdateSignature::UnsignedUpdatesAllowed()) {
    ORVA_LOG_INFO("AllowUnsignedUpdates is 1: the configuration's signature is not checked!");
    return ORVA_OK;
  }
  // The signature sits beside the document under the same name plus ".sig", for example "cfg.xml"
  // and "cfg.xml.sig".
  std::string sigName = strName + ".sig";
  std::string sig;
  if (bUrl) {
    CHttpUrlDown down;
    std::vector<uint8_t> body;
    if (!down.OpenURLToBuffer(sigName, body, CUpdateSignature::kMaxSignatureFileBytes)) {
      ORVA_LOG_ERROR("OpenURLToBuffer() with the signature %s failed!", sigName.c_str());
      return ORVA_E_VERIFY_SIGNATURE;
    }
    sig.assign(body.begin(), body.end());
  } else {
    int err = orva::platform::ReadWholeFile(sigName, sig, CUpdateSignature::kMaxSignatureFileBytes);
    if (err != 0) {
      ORVA_LOG_ERROR("ReadWholeFile() with the signature %s failed! errno=%d", sigName.c_str(), err);
      return ORVA_E_VERIFY_SIGNATURE;
    }
  }
  // Any result other than ORVA_OK from Verify is returned as is, so the caller sees the signature
  // module's own error code.
  uint32_t ulRes = CUpdateSignature::Verify(document, sig, CUpdateSignature::SigningKeys());
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Verify() failed! The configuration is refused. ulRes=0x%x", ulRes);
    return ulRes;
  }
  return ORVA_OK;
}

uint32_t CUpdateManager::OpenUpdateConfig(const std::string& strConfigFile) {
  ORVA_LOG_BEGIN();
  if (strConfigFile.empty()) {
    ORVA_LOG_ERROR("lpcsConfigFile is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_INFO("Update config URL:%s", strConfigFile.c_str());
  std::string document;
  uint32_t ulRes = _ReadSignedDocument(strConfigFile, document);
  if (ulRes != ORVA_OK) return ulRes;
  // The parse failure code depends on the source: ORVA_E_XML_PARSE for a URL and ORVA_E_XML_LOAD
  // for a file.
  ulRes = LoadCheckedDocument(document, false, IsUrl(strConfigFile) ? ORVA_E_XML_PARSE : ORVA_E_XML_LOAD);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// The package flag set here relaxes the SHA256 and Bytes requirements in GetUpdateFilesInfo. It
// also keeps UpdateIsAvailable from recording the version as accepted.
uint32_t CUpdateManager::OpenPackageConfig(const std::string& strConfigFile) {
  ORVA_LOG_BEGIN();
  if (strConfigFile.empty()) {
    ORVA_LOG_ERROR("lpcsConfigFile is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_INFO("Package config file:%s", strConfigFile.c_str());
  std::string document;
  int err = orva::platform::ReadWholeFile(strConfigFile, document, CXMLParser::kMaxFileBytes);
  if (err != 0 || document.empty()) {
    ORVA_LOG_ERROR("LoadFromFile() failed! ulRes=0x%x", ORVA_E_XML_LOAD);
    return ORVA_E_XML_LOAD;
  }
  uint32_t ulRes = LoadCheckedDocument(document, true, ORVA_E_XML_LOAD);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Members are assigned only after MainVersion and ForceUpdate both read and MainVersion parses. A
// failed load therefore leaves the previous configuration in place.
uint32_t CUpdateManager::LoadCheckedDocument(const std::string& document, bool bPackage, uint32_t ulLoadError) {
  auto pParser = std::make_unique<CXMLParser>();
  if (!pParser->LoadFromBuffer(document.data(), document.size())) {
    ORVA_LOG_ERROR("LoadFromBuffer() failed! ulRes=0x%x", ulLoadError);
    return ulLoadError;
  }
  std::string mainVersion;
  ORVA_VERSION parsed;
  if (!pParser->GetElementValue(kXPathMainVersion, mainVersion, kMaxVersionChars)) {
    ORVA_LOG_ERROR("GetElementValue(_T(\"//Updater/MainVersion\") failed! ulRes=0x%x", ORVA_E_XML_PARSE);
    return ORVA_E_XML_PARSE;
  }
  if (!ParseVersion(mainVersion, parsed)) {
    ORVA_LOG_ERROR("MainVersion is not a version! MainVersion=%s", mainVersion.c_str());
    return ORVA_E_XML_PARSE;
  }
  int32_t lForce = 0;
  if (!pParser->GetElementValue(kXPathForceUpdate, lForce)) {
    ORVA_LOG_ERROR("GetElementValue(_T(\"//Updater/ForceUpdate\") failed! ulRes=0x%x", ORVA_E_XML_PARSE);
    return ORVA_E_XML_PARSE;
  }
  m_pConfigXMLParser = std::move(pParser);
  m_szMainVersion = mainVersion;
  // Any ForceUpdate value other than 1, including 2 or -1, counts as not forced.
  m_bForceUpdate = lForce == 1 ? 1 : 0;
  m_bPackage = bPackage;
  return ORVA_OK;
}

uint32_t CUpdateManager::UpdateIsAvailable(const std::string& strCurVersion, uint32_t* pbUpdateIsAvailable,
                                           uint32_t* pbIsForceUpdate) {
  ORVA_LOG_BEGIN();
  if (strCurVersion.empty()) {
    ORVA_LOG_ERROR("lpcsCurVersion is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbUpdateIsAvailable == nullptr || pbIsForceUpdate == nullptr) {
    ORVA_LOG_ERROR("pbUpdateIsAvailable or pbIsForceUpdate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The output flags are zeroed only after these argument checks, so on these early errors the
  // caller's values stay as they were.
  ORVA_VERSION cur, main;
  if (!ParseVersion(strCurVersion, cur)) {
    ORVA_LOG_ERROR("The current version is not a version! lpcsCurVersion=%s", strCurVersion.c_str());
    return ORVA_E_INVALID_PARAM;
  }
  // When no configuration is loaded the main version may be empty, but the check below returns
  // before main is used.
  ParseVersion(m_szMainVersion, main);  // checked when it was loaded
  ORVA_LOG_INFO("New version:%s, Current version:%s, ForceUpdate:%d", m_szMainVersion.c_str(), strCurVersion.c_str(),
                m_bForceUpdate);
  *pbUpdateIsAvailable = 0;
  *pbIsForceUpdate = 0;
  if (m_pConfigXMLParser == nullptr) {
    ORVA_LOG_INFO("No configuration is loaded: no update.");
    ORVA_LOG_END();
    return ORVA_OK;
  }

  // No rollback: neither below what is installed nor below what was accepted before.
  if (IsOlderVersion(main, cur)) {
    ORVA_LOG_ERROR("The offered version %s is older than the installed %s! The configuration is refused.",
                   m_szMainVersion.c_str(), strCurVersion.c_str());
    return ORVA_E_BAD_INPUT;
  }
  // A missing or unparsable stored value leaves no floor beyond the installed version.
  std::string accepted;
  ORVA_VERSION acceptedVersion;
  bool bHaveAccepted = CRegOptions::ReadString(SettingsScope::User, kAcceptedVersionValue, accepted, kMaxVersionChars) &&
                       ParseVersion(accepted, acceptedVersion);
  if (bHaveAccepted && IsOlderVersion(main, acceptedVersion)) {
    ORVA_LOG_ERROR("The offered version %s is older than the last accepted %s! The configuration is refused.",
                   m_szMainVersion.c_str(), accepted.c_str());
    return ORVA_E_BAD_INPUT;
  }
  // Only update configurations raise the stored floor, and only upward. A failure to store it is
  // logged and does not stop the check.
  if (!m_bPackage && (!bHaveAccepted || IsOlderVersion(acceptedVersion, main))) {
    uint32_t ulErr = CRegOptions::SetRegSetting(SettingsScope::User, kOrvaSettingsKey, kAcceptedVersionValue,
                                                ORVA_REG_SZ, m_szMainVersion.c_str(),
                                                static_cast<uint32_t>(m_szMainVersion.size()));
    if (ulErr != 0) ORVA_LOG_ERROR("SetRegSetting(UpdateAcceptedVersion) failed! ulError=0x%x", ulErr);
  }

  bool bOlder = IsOlderVersion(cur, main);
  bool bZeroFourth = cur.parts[3] == u"0" && main.parts[3] != u"0";
  if (bOlder && !bZeroFourth) {
    *pbUpdateIsAvailable = 1;
    *pbIsForceUpdate = m_bForceUpdate;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The list is filled entry by entry. When an error occurs part way, the entries read before it
// remain in the list.
uint32_t CUpdateManager::GetUpdateFilesInfo(std::vector<UPDATE_FILE_INFO>& fileList) {
  ORVA_LOG_BEGIN();
  fileList.clear();
  if (m_pConfigXMLParser == nullptr) {
    ORVA_LOG_ERROR("m_pConfigXMLParser is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  CXMLParser& xml = *m_pConfigXMLParser;
  std::string urlPrefix;
  if (!xml.GetElementValue(kXPathUpdateUrl, urlPrefix, kMaxUrlPrefixChars)) {
    ORVA_LOG_ERROR("GetElementValue(_T(\"//Updater/UpdateUrl\") failed! ulRes=0x%x", ORVA_E_XML_PARSE);
    return ORVA_E_XML_PARSE;
  }
  size_t ulCount = xml.CountNodes(kXPathUpdateFile);
  // A file count above kMaxFiles refuses the whole list before any entry is read.
  if (ulCount > kMaxFiles) {
    ORVA_LOG_ERROR("Too many update files! count=%zu", ulCount);
    return ORVA_E_XML_PARSE;
  }
  auto missing = [](const char* name) {
    ORVA_LOG_ERROR("GetElementsAttribute(_T(\"//UpdateFileList/UpdateFile\") with \"%s\" failed! ulRes=0x%x", name,
                   ORVA_E_XML_PARSE);
    return ORVA_E_XML_PARSE;
  };
  for (size_t i = 0; i < ulCount; ++i) {
    UPDATE_FILE_INFO info;
    if (!xml.GetElementsAttribute(kXPathUpdateFile, i, "Name", info.strFileName, kMaxNameChars)) return missing("Name");
    if (!IsSafeRelativeName(info.strFileName)) {
      ORVA_LOG_ERROR("The file name is not a plain relative name! Name=%s", info.strFileName.c_str());
      return ORVA_E_XML_PARSE;
    }
    if (!xml.GetElementsAttribute(kXPathUpdateFile, i, "Version", info.strVersion, kMaxVersionChars))
      return missing("Version");
    // A negative Size is refused along with a missing one.
    if (!xml.GetElementsAttribute(kXPathUpdateFile, i, "Size", info.lSize) || info.lSize < 0) return missing("Size");
    if (!xml.GetElementsAttribute(kXPathUpdateFile, i, "InstallDir", info.lType)) return missing("InstallDir");
    std::string digest, bytes;
    bool bHasDigest = xml.GetElementsAttribute(kXPathUpdateFile, i, "SHA256", digest, kSha256HexChars + 1);
    bool bHasBytes = xml.GetElementsAttribute(kXPathUpdateFile, i, "Bytes", bytes, 20);
    // An update configuration must give both SHA256 and Bytes for every file. A package
    // configuration may omit either, but a value it does give must still be valid: 64 hex digits,
    // and a byte count from 1 to kMaxFileBytes.
    if (bHasDigest || !m_bPackage) {
      if (!bHasDigest || !IsLowerHexDigest(digest)) return missing("SHA256");
      info.strSha256 = digest;
    }
    if (bHasBytes || !m_bPackage) {
      if (!bHasBytes || !ParseByteCount(bytes, info.ullBytes) || info.ullBytes == 0 || info.ullBytes > kMaxFileBytes)
        return missing("Bytes");
    }
    // The prefix and name are joined with no separator added, so "…/files/" plus "bin/app" gives
    // "…/files/bin/app". The length limit counts UTF-16 units, not bytes.
    info.strURL = urlPrefix + info.strFileName;
    if (CXMLParser::Utf16Length(info.strURL) > kMaxUrlChars) {
      ORVA_LOG_ERROR("The file's URL is too long! Name=%s", info.strFileName.c_str());
      return ORVA_E_XML_PARSE;
    }
    ORVA_LOG_INFO("URL:%s, FileName:%s Type:%d, Size:%d", info.strURL.c_str(), info.strFileName.c_str(), info.lType,
                  info.lSize);
    fileList.push_back(std::move(info));
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
