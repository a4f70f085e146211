#pragma once
// The update configuration: loaded from a server or a file with its detached signature,
// compared with the installed version, and read as the list of files that make up the update.
//
// Document (UTF-8 XML):
//   <Updater><MainVersion>1.0.17.0</MainVersion><ForceUpdate>0</ForceUpdate>
//            <UpdateUrl>https://host/path/</UpdateUrl></Updater>
//   <UpdateFileList><UpdateFile Name="pkg.zip" Version="1.0.17.0" Size="120" InstallDir="2"
//            SHA256="<64 hex digits>" Bytes="122880"/>...</UpdateFileList>
// Size is in KiB and only drives progress; SHA256 and Bytes are checked on every downloaded
// file. A package's own configuration (inside the verified package) needs neither.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "updater/XMLParser.h"

// One file of an update, in document order.
struct UPDATE_FILE_INFO {
  std::string strURL;       // UpdateUrl + Name
  std::string strFileName;  // Name: a relative path of letters, digits and ._+~- parts
  std::string strVersion;
  int32_t lSize = 0;        // KiB, for progress
  int32_t lType = 0;        // InstallDir: 1 Windows folder, 2 zip package, 255 installer, else the program's folder
  std::string strSha256;    // lower-case hex; empty when the configuration names none
  uint64_t ullBytes = 0;    // exact size; meaningful only with a digest
};

// Install types.
inline constexpr int32_t ORVA_INSTALL_WINDOWS_FOLDER = 1;
inline constexpr int32_t ORVA_INSTALL_PACKAGE = 2;
inline constexpr int32_t ORVA_INSTALL_INSTALLER = 255;

// A version as four texts, compared the configuration's way (see IsOlderVersion).
struct ORVA_VERSION {
  std::u16string parts[4];
};

class CUpdateManager {
 public:
  // Largest configuration document and signature taken from a server.
  static constexpr uint32_t kMaxConfigBytes = 8192;
  // Most files one update may list, and the largest one file may be.
  static constexpr size_t kMaxFiles = 256;
  static constexpr uint64_t kMaxFileBytes = 4ull << 30;

  CUpdateManager();
  ~CUpdateManager();
  CUpdateManager(const CUpdateManager&) = delete;
  CUpdateManager& operator=(const CUpdateManager&) = delete;

  // Loads the configuration from an http:// or https:// URL (any letter case) or from a local
  // file, each with its signature (the same name + ".sig"), unless the machine-wide
  // "AllowUnsignedUpdates" is 1. Results: 0; 0x81000004 empty name; 0x81000019 download
  // failed or document over kMaxConfigBytes; 0x8100001A local file unreadable or not XML;
  // 0x8100001C document not XML, MainVersion or ForceUpdate missing, or MainVersion not a
  // version; 0x82000003 signature missing or not verified by a pinned key. A failure keeps
  // what an earlier load stored.
  uint32_t OpenUpdateConfig(const std::string& strConfigFile);
  // Loads a package's own configuration from the unpacked package: no signature (the package
  // was checked against its digest), and its files need no digests. Results as above.
  uint32_t OpenPackageConfig(const std::string& strConfigFile);

  // Whether the loaded configuration offers an update to strCurVersion, and whether it is
  // forced. A configuration older than the installed version or than the last one accepted
  // (per-user "UpdateAcceptedVersion", raised by every newer one) is refused with 0x8100000E.
  // 0x81000004 for an empty or malformed current version.
  uint32_t UpdateIsAvailable(const std::string& strCurVersion, uint32_t* pbUpdateIsAvailable,
                             uint32_t* pbIsForceUpdate);

  // Empties the list and fills it from the configuration. 0x8100000B nothing loaded;
  // 0x8100001C UpdateUrl or an attribute missing or malformed (the list keeps the entries
  // read before it), an unsafe name, too many files.
  uint32_t GetUpdateFilesInfo(std::vector<UPDATE_FILE_INFO>& fileList);

  const std::string& GetMainVersion() const { return m_szMainVersion; }
  uint32_t GetForceUpdate() const { return m_bForceUpdate; }

  // Loads document bytes whose origin the caller has already checked (the two loaders above
  // end here; also the fuzzing entry). ulLoadError is the result for bytes that are not XML.
  uint32_t LoadCheckedDocument(const std::string& document, bool bPackage, uint32_t ulLoadError);

  // Splits a version into its four components; false when a component is longer than its
  // slot (8 characters before a ".", 15 at the end).
  static bool ParseVersion(const std::string& strVersion, ORVA_VERSION& version);
  // Component by component: fewer characters is smaller, equal lengths compare by
  // character; all four equal is not older.
  static bool IsOlderVersion(const ORVA_VERSION& a, const ORVA_VERSION& b);
  // http:// or https://, any letter case.
  static bool IsUrl(const std::string& strName);
  // A relative path whose parts are non-empty, not "." or "..", and made of letters,
  // digits and "._+~-" only: safe both in a URL and under a folder.
  static bool IsSafeRelativeName(const std::string& strName);

 private:
  uint32_t _ReadSignedDocument(const std::string& strName, std::string& document);

  std::unique_ptr<CXMLParser> m_pConfigXMLParser;
  std::string m_szMainVersion = "0.0.0.0";
  uint32_t m_bForceUpdate = 0;
  bool m_bPackage = false;
};
