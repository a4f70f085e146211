/*
 * Keeps certificate stores as folders of DER files, each with an optional JSON file of
 * key-provider properties beside it. An instance holds one open store handle; methods that need
 * one open "My" read and write on first use. They read the folder again on every call, listing it,
 * reading each file and parsing as needed. Writers of a process serialise on one mutex and hold a
 * lock file in the folder while they list, delete and write. The static Snapshot instead keeps
 * per-folder state across calls and lists a folder again only when its stamp changes or cannot be
 * trusted.
 */
#include "certificates/CertificateStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "certificates/ORVAFileCache.h"
#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAJson.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/ErrnoMap.h"
#include "platform/OpenSsl.h"
#include "platform/Paths.h"

namespace {

// Cap passed to ReadWholeFile for each certificate file; a file it refuses is skipped by the
// listing code, not reported.
constexpr uint64_t kMaxCertFileBytes = 1u << 20;
constexpr uint64_t kMaxSidecarBytes = 64u << 10;

// Name the store gives a certificate file: the hex text of the SHA-1 of its DER, 20 bytes giving
// 40 hex digits.
std::string Sha1Hex(const std::vector<uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return CStringConvert::HexText(md, n, false);
}

// Store names are 1 to 32 letters, digits or '_', so no "/", "." or ".." can reach the path built
// by StoreFolder; a null name arrives as "" and is refused.
bool ValidStoreName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

// Drops the last four characters, so callers must pass a name ending in ".der": ".../ab12.der"
// becomes ".../ab12.json". Every path passed in comes from ListCertFiles or AddCertificate, which
// guarantee that suffix.
std::string SidecarPath(const std::string& derPath) {
  return derPath.substr(0, derPath.size() - 4) + ".json";
}

// Writes the same four keys ReadSidecar reads back.
std::string SidecarText(const ORVA_KEY_PROV_INFO& info) {
  Json::Value v(Json::objectValue);
  v["provider"] = info.strProvName;
  v["container"] = info.strContainerName;
  v["providerType"] = info.dwProvType;
  v["keySpec"] = info.dwKeySpec;
  return OrvaJsonWriteFile(v, "");
}

// Properties kept beside a certificate; anything malformed counts as none.
bool ReadSidecar(const std::string& path, ORVA_KEY_PROV_INFO& info) {
  std::string text;
  if (orva::platform::ReadWholeFile(path, text, kMaxSidecarBytes) != 0) return false;
  Json::Value v;
  if (!OrvaJsonParse(text, v) || !v.isObject()) return false;
  const Json::Value& prov = v["provider"];
  const Json::Value& cont = v["container"];
  if (!prov.isString() || !cont.isString()) return false;
  info.strProvName = prov.asString();
  info.strContainerName = cont.asString();
  // A missing or non-unsigned providerType or keySpec falls back to a default instead of rejecting
  // the file; only provider and container are required.
  info.dwProvType = v["providerType"].isUInt() ? v["providerType"].asUInt() : ORVA_PROV_TYPE_RSA_FULL;
  info.dwKeySpec = v["keySpec"].isUInt() ? v["keySpec"].asUInt() : ORVA_AT_KEYEXCHANGE;
  return true;
}

// Serialises writers of one process; the lock file serialises processes.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

struct CCertificateStore::StoreHandle {
  std::string name;
  std::string folder;
  bool bReadOnly = false;
};

struct CCertificateStore::Entry {
  std::string derPath;
  std::vector<uint8_t> der;
};

CCertificateStore::CCertificateStore() = default;
CCertificateStore::~CCertificateStore() { Close(); }

// Upper-cases ASCII letters only, so "My" and "my" both map to ".../certstore/MY".
std::string CCertificateStore::StoreFolder(const std::string& strStoreName) {
  std::string upper = strStoreName;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return orva::platform::JoinPath(orva::platform::JoinPath(orva::platform::UserSettingsDir(), "certstore"),
                                  upper);
}

uint32_t CCertificateStore::Open() {
  ORVA_LOG_BEGIN();
  // No browser sandbox exists here: the process is never in protected mode.
  uint32_t ulProtectMode = 0;
  ORVA_LOG_INFO("IE protect mode is: 0x%x, ulRes=0x%x", ulProtectMode, 0u);
  // ulProtectMode is fixed at 0, so this always opens "My" read and write.
  uint32_t ulRes = Open(ulProtectMode == 2 ? ORVA_CERT_STORE_READONLY : ORVA_CERT_STORE_READWRITE);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Open() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Name and type are checked before Close, so a bad call leaves the current store open.
uint32_t CCertificateStore::Open(uint32_t ulType, const char* pszStoreName) {
  ORVA_LOG_BEGIN();
  std::string name = pszStoreName ? pszStoreName : "";
  ORVA_LOG_INFO("Certificate store type is: 0x%x, pszStoreName=%s", ulType, name.c_str());
  if (!ValidStoreName(name)) {
    ORVA_LOG_ERROR("pszStoreName is wrong!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulType != ORVA_CERT_STORE_READONLY && ulType != ORVA_CERT_STORE_READWRITE &&
      ulType != ORVA_CERT_STORE_EXISTING) {
    ORVA_LOG_ERROR("Store type is wrong! ulType=0x%x", ulType);
    return ORVA_E_INVALID_PARAM;
  }
  // From here on the old store is closed, so any failure below returns with no store open. The new
  // handle is installed only at the end, after every check has passed.
  Close();
  auto h = std::make_unique<StoreHandle>();
  h->name = name;
  h->folder = StoreFolder(name);
  h->bReadOnly = ulType == ORVA_CERT_STORE_READONLY;
  struct stat st {};
  bool exists = stat(h->folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Only the EXISTING kind fails on a missing folder. READONLY accepts it, and the listing later
  // treats it as an empty store. READWRITE creates it with mode 0700.
  if (ulType == ORVA_CERT_STORE_EXISTING && !exists) {
    ORVA_LOG_ERROR("CertOpenStore() failed! ulRes=0x%x", orva::platform::kWinErrorFileNotFound);
    return orva::platform::kWinErrorFileNotFound;
  }
  if (ulType == ORVA_CERT_STORE_READWRITE && !exists) {
    int err = orva::platform::MakeDirs(h->folder, 0700);
    if (err != 0) {
      uint32_t ulRes = orva::platform::WinErrorFromErrno(err, h->folder);
      ORVA_LOG_ERROR("CertOpenStore() failed! ulRes=0x%x", ulRes);
      return ulRes;
    }
  }
  m_hStore = std::move(h);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCertificateStore::Close() {
  m_hStore.reset();
  return ORVA_OK;
}

// Lets instance methods work without an explicit Open, falling back to the parameterless Open,
// which always opens "My" read and write.
uint32_t CCertificateStore::_OpenIfNeeded() {
  if (m_hStore) return ORVA_OK;
  uint32_t ulRes = Open();
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("Open store failed! ulRes=0x%x", ulRes);
  return ulRes;
}

namespace {

// The certificate files of a store folder ("*.der", not hidden), sorted; an errno value.
int ListCertFiles(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return errno;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".der") == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return 0;
}

// What the last snapshot of a store folder saw.
struct FolderState {
  uint64_t generation = 0;
  orva::cert::FileStamp dirStamp;
  bool bDirTrusted = false;
  std::vector<std::string> names;
  std::shared_ptr<const CCertificateStore::CertList> snapshot;
};

}  // namespace

std::shared_ptr<const CCertificateStore::CertList> CCertificateStore::Snapshot(const char* pszStoreName) {
  // These statics live for the whole process and are shared by every caller. The map and its
  // states are used only under `lock`, while `files` supplies already-parsed certificates for
  // unchanged files.
  static const auto kEmpty = std::make_shared<const CertList>();
  static std::mutex lock;
  static std::unordered_map<std::string, FolderState> folders;
  static orva::cert::CFileValueCache<CX509Certificate> files;
  std::string name = pszStoreName ? pszStoreName : "";
  if (!ValidStoreName(name)) return kEmpty;
  const std::string folder = StoreFolder(name);
  const int64_t now = orva::cert::RealTimeNs();
  // The stamp is taken before the lock, so it is at least as old as the listing made with it. A
  // change made after this point still alters the stamp seen by the next call.
  orva::cert::FileStamp dirStamp = orva::cert::FileStamp::Of(folder);

  std::lock_guard<std::mutex> guard(lock);
  FolderState& state = folders[folder];
  // A new KeptFilesGeneration discards everything remembered about this folder, forcing a fresh
  // listing.
  if (state.generation != orva::cert::KeptFilesGeneration()) {
    state = FolderState();
    state.generation = orva::cert::KeptFilesGeneration();
  }
  if (!dirStamp.bDirectory) {
    state.bDirTrusted = false;
    state.names.clear();
    state.snapshot.reset();
    return kEmpty;
  }
  // Adding, removing or renaming a file changes the folder's own stamp.
  if (!state.bDirTrusted || state.dirStamp != dirStamp) {
    if (ListCertFiles(folder, state.names) != 0) {
      state.bDirTrusted = false;
      state.names.clear();
      state.snapshot.reset();
      return kEmpty;
    }
    state.dirStamp = dirStamp;
    // A stamp that is Racy against now is not trusted, so the next call lists the folder again
    // even when its stamp compares equal.
    state.bDirTrusted = !dirStamp.Racy(now);
  }
  CertList certs;
  certs.reserve(state.names.size());
  for (const std::string& n : state.names) {
    // A file whose bytes do not parse as a certificate yields null and is left out of the list.
    auto cert = files.Get(orva::platform::JoinPath(folder, n), kMaxCertFileBytes, [](const std::string& bytes) {
      auto c = std::make_shared<CX509Certificate>();
      if (c->FromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())) !=
          ORVA_OK)
        c.reset();
      return std::shared_ptr<const CX509Certificate>(std::move(c));
    });
    if (cert) certs.push_back(std::move(cert));
  }
  // The vector compares element pointers, so callers keep getting the same shared list while the
  // file cache returns the same objects.
  if (!state.snapshot || *state.snapshot != certs) state.snapshot = std::make_shared<const CertList>(std::move(certs));
  return state.snapshot;
}

// Entries come in file-name order. Anything that is not a regular file, or cannot be read within
// the size cap, is skipped. A missing folder gives an empty list, not an error.
uint32_t CCertificateStore::_ListEntries(std::vector<Entry>& entries) const {
  entries.clear();
  std::vector<std::string> names;
  if (int err = ListCertFiles(m_hStore->folder, names); err != 0) {
    if (err == ENOENT) return ORVA_OK;  // a read-only store that was never written
    return orva::platform::WinErrorFromErrno(err, m_hStore->folder);
  }
  for (const std::string& n : names) {
    Entry entry;
    entry.derPath = orva::platform::JoinPath(m_hStore->folder, n);
    struct stat st {};
    if (stat(entry.derPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string bytes;
    if (orva::platform::ReadWholeFile(entry.derPath, bytes, kMaxCertFileBytes) != 0) continue;
    entry.der.assign(bytes.begin(), bytes.end());
    entries.push_back(std::move(entry));
  }
  return ORVA_OK;
}

// The DER file goes first, so a failure on the properties file leaves at most an orphan JSON,
// which no listing picks up. Files already gone count as removed.
uint32_t CCertificateStore::_DeleteEntry(const Entry& entry) const {
  if (unlink(entry.derPath.c_str()) != 0 && errno != ENOENT)
    return orva::platform::WinErrorFromErrno(errno, entry.derPath);
  std::string side = SidecarPath(entry.derPath);
  if (unlink(side.c_str()) != 0 && errno != ENOENT)
    return orva::platform::WinErrorFromErrno(errno, side);
  return ORVA_OK;
}

namespace {

// The properties file is optional; a missing or malformed one leaves the certificate without
// key-provider information.
std::unique_ptr<CX509Certificate> LoadEntry(const std::string& derPath, const std::vector<uint8_t>& der) {
  auto cert = std::make_unique<CX509Certificate>();
  if (cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())) != ORVA_OK) return nullptr;
  ORVA_KEY_PROV_INFO info;
  if (ReadSidecar(SidecarPath(derPath), info)) cert->SetKeyProvInfo(info);
  return cert;
}

}  // namespace

uint32_t CCertificateStore::AddCertificate(const CX509Certificate* pCert) {
  ORVA_LOG_BEGIN();
  if (pCert == nullptr) {
    ORVA_LOG_ERROR("pCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> der;
  uint32_t ulRes = pCert->ToBuffer(der);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ToBuffer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ulRes = _OpenIfNeeded();
  if (ulRes != ORVA_OK) return ulRes;
  if (m_hStore->bReadOnly) {
    ORVA_LOG_ERROR("CertAddCertificateContextToStore() failed! ulRes=0x%x",
                   orva::platform::kWinErrorAccessDenied);
    return orva::platform::kWinErrorAccessDenied;
  }

  // Both locks are held across listing, deleting and writing, so another writer cannot see or
  // change a half-replaced store.
  std::lock_guard<std::mutex> guard(WriteMutex());
  orva::platform::FileLock lock(orva::platform::JoinPath(m_hStore->folder, ".lock"));
  std::string derPath = orva::platform::JoinPath(m_hStore->folder, Sha1Hex(der) + ".der");
  std::vector<Entry> entries;
  // If listing fails, `entries` stays empty and ulRes carries the error past the loop to the final
  // return.
  ulRes = _ListEntries(entries);
  // Copies of the same certificate under other names (dropped in by hand) are replaced too.
  for (const Entry& e : entries) {
    if (e.der == der && e.derPath != derPath && (ulRes = _DeleteEntry(e)) != ORVA_OK) break;
  }
  // The properties are written, or a stale file removed, before the DER appears, so a reader that
  // finds the certificate also finds its current properties.
  if (ulRes == ORVA_OK) {
    ORVA_KEY_PROV_INFO info;
    std::string side = SidecarPath(derPath);
    int err = 0;
    if (pCert->GetKeyProvInfo(info)) {
      err = orva::platform::WriteFileAtomic(side, SidecarText(info), 0600);
    } else if (unlink(side.c_str()) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err == 0)
      err = orva::platform::WriteFileAtomic(derPath, std::string(der.begin(), der.end()), 0600);
    if (err != 0) ulRes = orva::platform::WinErrorFromErrno(err, derPath);
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CertAddCertificateContextToStore() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CCertificateStore::RemoveCeriticate(const CX509Certificate* pCert) {
  ORVA_LOG_BEGIN();
  if (pCert == nullptr) {
    ORVA_LOG_ERROR("pCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> der, spki;
  uint32_t ulRes = pCert->ToBuffer(der);
  if (ulRes == ORVA_OK) ulRes = pCert->GetPublicKeyInfo(spki);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ToBuffer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ulRes = _OpenIfNeeded();
  if (ulRes != ORVA_OK) return ulRes;

  // A read-only store takes no lock file and is still searched. A match then fails with access
  // denied, while no match gives ORVA_E_NO_CERT.
  std::lock_guard<std::mutex> guard(WriteMutex());
  std::unique_ptr<orva::platform::FileLock> lock;
  if (!m_hStore->bReadOnly)
    lock = std::make_unique<orva::platform::FileLock>(orva::platform::JoinPath(m_hStore->folder, ".lock"));
  std::vector<Entry> entries;
  ulRes = _ListEntries(entries);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_ListEntries() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  // The exact certificate first; only when it is absent the first one with the same key
  // (a renewed certificate whose old copy is still registered).
  const Entry* found = nullptr;
  for (const Entry& e : entries) {
    if (e.der == der) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    for (const Entry& e : entries) {
      // Each stored file is parsed again just to compare its key; files that do not parse or yield
      // no key are passed over.
      CX509Certificate stored;
      std::vector<uint8_t> storedKey;
      if (stored.FromBuffer(e.der.data(), static_cast<uint32_t>(e.der.size())) == ORVA_OK &&
          stored.GetPublicKeyInfo(storedKey) == ORVA_OK && storedKey == spki) {
        found = &e;
        break;
      }
    }
  }
  if (found == nullptr) {
    ORVA_LOG_ERROR("Can't find this certificate in store!");
    return ORVA_E_NO_CERT;
  }
  ulRes = m_hStore->bReadOnly ? orva::platform::kWinErrorAccessDenied : _DeleteEntry(*found);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CertDeleteCertificateFromStore() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Loads every entry with its properties and returns the first, in file-name order, whose serial
// text matches ignoring case; each certificate examined is logged.
std::unique_ptr<CX509Certificate> CCertificateStore::FindCertificateBySN(const char* lpszSerialNumer) {
  ORVA_LOG_BEGIN();
  if (lpszSerialNumer == nullptr || *lpszSerialNumer == '\0') {
    ORVA_LOG_ERROR("lpszSerialNumer is NULL!");
    return nullptr;
  }
  if (_OpenIfNeeded() != ORVA_OK) return nullptr;
  std::vector<Entry> entries;
  if (_ListEntries(entries) != ORVA_OK) return nullptr;
  for (const Entry& e : entries) {
    std::unique_ptr<CX509Certificate> cert = LoadEntry(e.derPath, e.der);
    std::string sn;
    if (!cert || cert->get_SN(sn) != ORVA_OK) continue;
    ORVA_LOG_INFO("Found cert: %s", sn.c_str());
    if (CStringConvert::EqualsNoCase(sn, lpszSerialNumer)) {
      ORVA_LOG_END();
      return cert;
    }
  }
  ORVA_LOG_INFO("Can't find this certificate in store!");
  return nullptr;
}

// `certs` is cleared first, so it is empty on any failure. Files that do not parse are left out
// without an error.
uint32_t CCertificateStore::EnumCertificates(std::vector<std::unique_ptr<CX509Certificate>>& certs) {
  ORVA_LOG_BEGIN();
  certs.clear();
  uint32_t ulRes = _OpenIfNeeded();
  if (ulRes != ORVA_OK) return ulRes;
  std::vector<Entry> entries;
  ulRes = _ListEntries(entries);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_ListEntries() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  for (const Entry& e : entries) {
    if (std::unique_ptr<CX509Certificate> cert = LoadEntry(e.derPath, e.der))
      certs.push_back(std::move(cert));
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
