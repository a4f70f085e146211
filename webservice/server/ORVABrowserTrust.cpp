/*
 * Makes the NSS certificate databases of Chromium and Firefox trust the service's CA by running
 * certutil, and removes that trust again. FindDatabases looks for databases under the home folder:
 * two Chromium folders and the profiles under three Firefox roots. Trust and TrustAtStart hand the
 * databases to TrustIn, which writes the CA once as PEM and has AddTo put it under kNickname in
 * each one. A JSON record in the identity folder keeps the CA last trusted, each database touched
 * with whether it was made here, and an untrusted flag. Operations read the record at the start
 * and rewrite it afterwards. Untrust removes the nickname everywhere, deletes databases made here
 * once they are empty, and sets the flag so TrustAtStart does nothing.
 */
#include "webservice/server/ORVABrowserTrust.h"

#include <dirent.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "foundation/LogFile.h"
#include "foundation/ORVAJson.h"
#include "foundation/ResultCodes.h"
#include "foundation/RegOptions.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "webservice/server/ORVATlsIdentity.h"

namespace {

using namespace orva;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// cert9.db marks a database in the SQL format, which certutil is given as "sql:<dir>".
bool HasDatabase(const std::string& dir) { return Exists(platform::JoinPath(dir, "cert9.db")); }

std::string ChromiumXdgDir() { return platform::JoinPath(platform::XdgDataHome(), "pki/nssdb"); }
std::string ChromiumLegacyDir() { return platform::JoinPath(platform::HomeDir(), ".pki/nssdb"); }

struct FirefoxRoot {
  const char* browser;
  const char* sub;  // below the home folder
};
constexpr FirefoxRoot kFirefoxRoots[] = {
    {"Firefox", ".mozilla/firefox"},
    {"Firefox (snap)", "snap/firefox/common/.mozilla/firefox"},
    {"Firefox (flatpak)", ".var/app/org.mozilla.firefox/.mozilla/firefox"},
};

// Profile folders of one Firefox root: the Path entries of profiles.ini, and every
// sub-folder holding a database (profiles made by hand or by -CreateProfile).
std::vector<std::string> FirefoxProfiles(const std::string& root) {
  std::vector<std::string> out;
  std::string ini;
  // profiles.ini is read with a limit of 1u << 20 bytes. When it cannot be read, only the folder
  // scan below finds profiles.
  if (platform::ReadWholeFile(platform::JoinPath(root, "profiles.ini"), ini, 1u << 20) == 0) {
    std::istringstream in(ini);
    std::string line, path;
    bool relative = true;
    // Each section header ends the previous profile. A Path whose IsRelative is "0" is used as
    // written; any other Path is joined to root. Relative is reset to true for every section.
    auto flush = [&] {
      if (!path.empty()) out.push_back(relative ? platform::JoinPath(root, path) : path);
      path.clear();
      relative = true;
    };
    while (std::getline(in, line)) {
      // Drops the carriage return of files with CRLF line ends, so "IsRelative=0\r" still compares
      // as "0".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') flush();
      else if (line.rfind("Path=", 0) == 0) path = line.substr(5);
      else if (line.rfind("IsRelative=", 0) == 0) relative = line.substr(11) != "0";
    }
    flush();
  }
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips hidden entries, including "." and "..".
      if (e->d_name[0] == '.') continue;
      std::string dir = platform::JoinPath(root, e->d_name);
      if (HasDatabase(dir)) out.push_back(dir);
    }
    ::closedir(d);
  }
  // Profile paths never leave their folder through "..": a hostile profiles.ini names
  // nothing outside the home folder's browser folders.
  std::erase_if(out, [](const std::string& p) { return p.find("..") != std::string::npos || !IsDir(p); });
  // Sorting and removing duplicates are needed because a profile can appear both in profiles.ini
  // and in the folder scan.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Pem(const std::string& caB64) { return CORVATlsIdentity::CertPem(caB64); }

int Certutil(const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"certutil"};
  argv.insert(argv.end(), args.begin(), args.end());
  out.clear();
  return platform::RunProgramOutput(argv, out);
}

bool HaveCertutil() {
  std::string out;
  // A result of -1 is taken to mean certutil could not be run, the same reading Check uses. Any
  // other exit status, even a failing one, counts as certutil being present.
  return Certutil({"-H"}, out) != -1;
}

// The record: {"ca": Base64 of the CA, "databases": [{"dir":..., "created": bool}],
// "untrusted": bool}.
Json::Value ReadRecord() {
  std::string text;
  Json::Value v(Json::objectValue);
  // A record that is missing or unreadable yields an empty object, and so does one that does not
  // parse. Afterwards "databases" is always an array, so callers iterate it without checks.
  if (platform::ReadWholeFile(CORVABrowserTrust::RecordPath(), text, 1u << 20) != 0) return v;
  try {
    if (!OrvaJsonParse(text, v) || !v.isObject()) v = Json::Value(Json::objectValue);
  } catch (const std::exception&) {
    v = Json::Value(Json::objectValue);
  }
  if (!v["databases"].isArray()) v["databases"] = Json::Value(Json::arrayValue);
  return v;
}

void WriteRecord(const Json::Value& v) {
  platform::MakeDirs(CORVATlsIdentity::Dir(), 0700);
  if (int e = platform::WriteFileAtomic(CORVABrowserTrust::RecordPath(), OrvaJsonWriteFile(v, " "), 0600); e != 0)
    ORVA_LOG_ERROR("WriteFileAtomic() failed! errno = %d", e);
}

bool RecordCreated(const Json::Value& rec, const std::string& dir) {
  // The first entry for dir decides. A dir that is not recorded gives false, so a database that
  // was not made here is never deleted.
  for (const auto& d : rec["databases"])
    if (d["dir"].asString() == dir) return d["created"].asBool();
  return false;
}

// Adds the CA to one database (replacing what the nickname held). `created` when the
// database was made here.
bool AddTo(const std::string& dir, const std::string& pemPath, const std::string& caB64, bool& created,
           std::string& why) {
  std::string db = "sql:" + dir, out;
  created = false;
  // With no database in dir, a new one is made with an empty password. One example is the legacy
  // Chromium folder that Trust inserts when it does not exist.
  if (!HasDatabase(dir)) {
    platform::MakeDirs(dir, 0700);
    if (Certutil({"-d", db, "-N", "--empty-password"}, out) != 0) {
      why = "certutil -N failed: " + out;
      return false;
    }
    created = true;
  }
  // When the same PEM is already stored under the nickname, nothing is changed; created still
  // reports whether the database was just made.
  if (CORVABrowserTrust::Check(dir, caB64) == CORVABrowserTrust::CaState::Trusted) return true;
  // The condition does the work here. It deletes the nickname up to 8 times, because several
  // certificates can share a nickname, and it stops at the first failed delete, meaning none is
  // left.
  for (int i = 0; i < 8 && Certutil({"-d", db, "-D", "-n", CORVABrowserTrust::kNickname}, out) == 0; ++i) {
  }
  // The trust flags "C,," make the CA trusted for TLS servers only, with no trust for e-mail or
  // code signing.
  if (Certutil({"-d", db, "-A", "-n", CORVABrowserTrust::kNickname, "-t", "C,,", "-i", pemPath}, out) != 0) {
    why = "certutil -A failed: " + out;
    return false;
  }
  return true;
}

// Removes a database this program created, once nothing is left in it.
void RemoveIfEmpty(const std::string& dir) {
  std::string out;
  // When the database cannot be listed, it is left alone.
  if (Certutil({"-d", "sql:" + dir, "-L"}, out) != 0) return;
  // The listing is a header of three lines when the database holds no certificate.
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++lines;
  // More than two non-blank lines means a certificate is still listed, so the database stays.
  if (lines > 2) return;
  // Removes the files that certutil -N creates, then the folder. Its parent is removed only when
  // it is empty, because rmdir fails on a non-empty folder.
  for (const char* f : {"cert9.db", "key4.db", "pkcs11.txt"}) ::unlink(platform::JoinPath(dir, f).c_str());
  if (::rmdir(dir.c_str()) == 0) ::rmdir(platform::ParentPath(dir).c_str());  // .pki, when empty
}

std::string WritePem(const std::string& caB64, std::string& why) {
  std::string pemPath = platform::JoinPath(CORVATlsIdentity::Dir(), "ca.pem");
  platform::MakeDirs(CORVATlsIdentity::Dir(), 0700);
  if (int e = platform::WriteFileAtomic(pemPath, Pem(caB64), 0644); e != 0) {
    why = "cannot write " + pemPath + ": " + std::strerror(e);
    return {};
  }
  return pemPath;
}

// Trust for the given databases; each outcome goes into the record and the report.
uint32_t TrustIn(const std::vector<ORVA_NSS_DATABASE>& dbs, const ORVA_SERVICE_IDENTITY& id, Json::Value& rec,
                 std::string& report) {
  std::string why;
  // The PEM is written once for all databases. If writing it fails, the function returns before
  // any database is touched.
  std::string pemPath = WritePem(id.strCaB64, why);
  if (pemPath.empty()) {
    report += why + "\n";
    return ORVA_E_CALL_FAILED;
  }
  uint32_t res = ORVA_OK;
  Json::Value kept(Json::arrayValue);
  std::set<std::string> done;
  for (const auto& db : dbs) {
    bool created = false;
    why.clear();
    // A database that fails is reported and skipped here. If it was recorded before, the loop
    // below keeps its old entry.
    if (!AddTo(db.strDir, pemPath, id.strCaB64, created, why)) {
      report += db.strBrowser + ": " + db.strDir + ": " + why + "\n";
      ORVA_LOG_ERROR("Adding the CA to %s failed! %s", db.strDir.c_str(), why.c_str());
      res = ORVA_E_CALL_FAILED;
      continue;
    }
    Json::Value e(Json::objectValue);
    e["dir"] = db.strDir;
    // Once a database is recorded as made here, the flag stays true even when a later run finds
    // the database already existing. Untrust can therefore still delete it.
    e["created"] = created || RecordCreated(rec, db.strDir);
    kept.append(e);
    done.insert(db.strDir);
    report += db.strBrowser + ": \"" + CORVABrowserTrust::kNickname + "\" in sql:" + db.strDir +
              (created ? " (new database)" : "") + "\n";
  }
  // Databases of the record not touched now stay recorded (a profile may be away for now).
  for (const auto& d : rec["databases"])
    if (!done.count(d["dir"].asString())) kept.append(d);
  rec["databases"] = kept;
  // The CA is recorded even when some databases failed; the failure is carried only by res.
  rec["ca"] = id.strCaB64;
  // Clearing the flag lets TrustAtStart act again after an earlier Untrust.
  rec["untrusted"] = false;
  return res;
}

}  // namespace

std::string CORVABrowserTrust::RecordPath() { return platform::JoinPath(CORVATlsIdentity::Dir(), "browsers.json"); }

std::vector<ORVA_NSS_DATABASE> CORVABrowserTrust::FindDatabases() {
  std::vector<ORVA_NSS_DATABASE> out;
  // The XDG folder is listed before the legacy one, and both are included when both hold a
  // database.
  for (const std::string& dir : {ChromiumXdgDir(), ChromiumLegacyDir()})
    if (HasDatabase(dir)) out.push_back({"Chromium", dir});
  for (const auto& root : kFirefoxRoots)
    for (const auto& dir : FirefoxProfiles(platform::JoinPath(platform::HomeDir(), root.sub)))
      if (HasDatabase(dir)) out.push_back({root.browser, dir});
  return out;
}

std::vector<std::string> CORVABrowserTrust::FindProfilesWithoutDatabase() {
  std::vector<std::string> out;
  for (const auto& root : kFirefoxRoots)
    for (const auto& dir : FirefoxProfiles(platform::JoinPath(platform::HomeDir(), root.sub)))
      if (!HasDatabase(dir)) out.push_back(dir);
  return out;
}

CORVABrowserTrust::CaState CORVABrowserTrust::Check(const std::string& dir, const std::string& caB64) {
  if (!HasDatabase(dir)) return CaState::NoDatabase;
  std::string out;
  int rc = Certutil({"-d", "sql:" + dir, "-L", "-n", kNickname, "-a"}, out);
  if (rc == -1) return CaState::NoCertutil;
  if (rc != 0) return CaState::Missing;
  // Carriage returns are removed before the exact comparison with Pem. Any other content under the
  // nickname counts as Stale.
  std::erase(out, '\r');
  return out == Pem(caB64) ? CaState::Trusted : CaState::Stale;
}

uint32_t CORVABrowserTrust::Trust(const ORVA_SERVICE_IDENTITY& id, std::string& strReport) {
  ORVA_LOG_BEGIN();
  strReport.clear();
  // Without certutil, nothing is tried and the record is left unchanged.
  if (!HaveCertutil()) {
    strReport = "certutil is missing: install libnss3-tools\n";
    return ORVA_E_CALL_FAILED;
  }
  std::vector<ORVA_NSS_DATABASE> dbs = FindDatabases();
  bool chromium = std::any_of(dbs.begin(), dbs.end(), [](const auto& d) { return d.strBrowser == "Chromium"; });
  // Chromium before 146, and 146 and later without the newer folder, read ~/.pki/nssdb.
  if (!chromium) dbs.insert(dbs.begin(), ORVA_NSS_DATABASE{"Chromium", ChromiumLegacyDir()});
  Json::Value rec = ReadRecord();
  uint32_t res = TrustIn(dbs, id, rec, strReport);
  // The record is written even when some databases failed, so the ones that succeeded are
  // remembered.
  WriteRecord(rec);
  // These profiles cannot be trusted until Firefox creates their database.
  for (const auto& p : FindProfilesWithoutDatabase())
    strReport += "Firefox: " + p + " has no certificate database yet (start Firefox once, then run this again)\n";
  if (res == ORVA_OK) ORVA_LOG_END();
  return res;
}

uint32_t CORVABrowserTrust::Untrust(std::string& strReport) {
  ORVA_LOG_BEGIN();
  strReport.clear();
  Json::Value rec = ReadRecord();
  std::vector<std::string> dirs;
  // Both recorded and currently found databases are handled, with duplicates dropped below. A
  // profile that was absent at Trust time is therefore still cleaned if it exists now.
  for (const auto& d : rec["databases"]) dirs.push_back(d["dir"].asString());
  for (const auto& db : FindDatabases()) dirs.push_back(db.strDir);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  uint32_t res = ORVA_OK;
  for (const auto& dir : dirs) {
    if (!HasDatabase(dir)) continue;
    std::string out;
    bool removed = false;
    // removed becomes true when at least one delete succeeds.
    for (int i = 0; i < 8 && Certutil({"-d", "sql:" + dir, "-D", "-n", kNickname}, out) == 0; ++i) removed = true;
    // A listing that still succeeds means the nickname is present. The database is reported and is
    // not considered for deletion.
    if (Certutil({"-d", "sql:" + dir, "-L", "-n", kNickname}, out) == 0) {
      strReport += "sql:" + dir + ": cannot remove \"" + std::string(kNickname) + "\"\n";
      res = ORVA_E_CALL_FAILED;
      continue;
    }
    if (removed) strReport += "removed \"" + std::string(kNickname) + "\" from sql:" + dir + "\n";
    // Only databases recorded as made here are deleted, and only once they are empty.
    if (RecordCreated(rec, dir)) {
      RemoveIfEmpty(dir);
      if (!HasDatabase(dir)) strReport += "removed the database sql:" + dir + " made for it\n";
    }
  }
  if (strReport.empty()) strReport = "no browser database held \"" + std::string(kNickname) + "\"\n";
  // The record is replaced outright: the CA and all databases are dropped and untrusted is set,
  // even when some removals failed.
  Json::Value after(Json::objectValue);
  after["untrusted"] = true;
  after["databases"] = Json::Value(Json::arrayValue);
  WriteRecord(after);
  if (res == ORVA_OK) ORVA_LOG_END();
  return res;
}

void CORVABrowserTrust::TrustAtStart(const ORVA_SERVICE_IDENTITY& id) {
  ORVA_LOG_BEGIN();
  // An administrator who manages the browsers' trust turns this off machine-wide.
  uint32_t ulAtStart = 1;
  // A missing value keeps the default of 1; only an explicit 0 turns the start-up trust off.
  if (CRegOptions::ReadDword(SettingsScope::Machine, "TrustBrowsersAtStart", ulAtStart) && ulAtStart == 0) return;
  Json::Value rec = ReadRecord();
  // After Untrust, starting does nothing until Trust runs again and clears the flag.
  if (rec["untrusted"].asBool()) return;
  std::string report;
  if (rec["ca"].asString() != id.strCaB64) {
    // First start of this user, or a new CA: every database.
    if (!HaveCertutil()) {
      ORVA_LOG_ERROR("certutil is missing: the browsers do not trust the agent's CA.");
      return;
    }
    // Trust's result is not checked; its report is logged below.
    Trust(id, report);
  } else {
    // The same CA: only databases that appeared since (a new Firefox profile).
    std::set<std::string> known;
    for (const auto& d : rec["databases"]) known.insert(d["dir"].asString());
    std::vector<ORVA_NSS_DATABASE> fresh;
    // Only databases found now but absent from the record are trusted. One that failed before was
    // never recorded, so it is tried again at every start.
    for (auto& db : FindDatabases())
      if (!known.count(db.strDir)) fresh.push_back(std::move(db));
    if (fresh.empty()) return;
    // Unlike Trust, this path does not add the legacy Chromium folder.
    TrustIn(fresh, id, rec, report);
    WriteRecord(rec);
  }
  ORVA_LOG_INFO("Browsers: %s", report.c_str());
  ORVA_LOG_END();
}
