#pragma once
// The local CA in the certificate databases (NSS) of the user's browsers, so that pages
// reach https://orvadesk.localhost without a warning:
//   - Chromium and Chrome: ${XDG_DATA_HOME:-~/.local/share}/pki/nssdb (read by Chromium 146
//     and later when it exists) and ~/.pki/nssdb (created when neither exists);
//   - Firefox: every profile with a certificate database under ~/.mozilla/firefox, the snap
//     build's ~/snap/firefox/common/.mozilla/firefox and the flatpak's
//     ~/.var/app/org.mozilla.firefox/.mozilla/firefox.
// The CA goes in under one nickname with trust "C,," through certutil (libnss3-tools).
// What was added (and which databases were created) is recorded in
// $ORVADESK_USER_DIR/tls/browsers.json, so that Untrust removes exactly that, and so that
// the agent's start adds the CA only where it is missing: on the first start of a user,
// after a new CA, and to profiles made since. After Untrust the start adds nothing until
// Trust is asked for again; the machine-wide number TrustBrowsersAtStart 0 turns the step at
// start off.
#include <cstdint>
#include <string>
#include <vector>

struct ORVA_SERVICE_IDENTITY;

struct ORVA_NSS_DATABASE {
  std::string strBrowser;  // "Chromium", "Firefox", "Firefox (snap)", "Firefox (flatpak)"
  std::string strDir;      // the database folder (a Firefox profile folder)
};

class CORVABrowserTrust {
 public:
  static constexpr const char* kNickname = "OrvaDesk local CA";

  enum class CaState { Trusted, Missing, Stale, NoDatabase, NoCertutil };

  // The databases the user's browsers read that exist now (a cert9.db in the folder).
  static std::vector<ORVA_NSS_DATABASE> FindDatabases();
  // The Firefox profile folders that have no database yet (never started).
  static std::vector<std::string> FindProfilesWithoutDatabase();

  // Whether `dir` holds exactly this CA under the nickname (Stale: another certificate).
  static CaState Check(const std::string& dir, const std::string& caB64);

  // Adds the CA to every database found (creating ~/.pki/nssdb when no Chromium database
  // exists), replacing an older CA under the nickname. Idempotent. `strReport` gets one
  // line per database. Result code: 0, or 0x81000006 when a database could not take it.
  static uint32_t Trust(const ORVA_SERVICE_IDENTITY& id, std::string& strReport);
  // Removes the nickname from the databases where Trust put it (and from any other found
  // database holding it); a database Trust created goes again when it is left empty.
  static uint32_t Untrust(std::string& strReport);
  // At the agent's start: adds the CA where the record says it is missing (see above);
  // quiet, logs what it did. Does nothing after Untrust.
  static void TrustAtStart(const ORVA_SERVICE_IDENTITY& id);

  // The record file.
  static std::string RecordPath();
};
