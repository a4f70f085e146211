// The local CA in the browsers' certificate databases, with certutil as the independent
// reader: one home folder per case with the databases of Chromium (the XDG folder, the
// legacy one), Firefox (profiles.ini, snap, flatpak, a profile never started) laid out
// by hand. Trust puts the CA exactly where the browsers read, twice changes nothing,
// Untrust leaves every database as it was, and the start-up step follows the record. (The
// service certificate's key usages, keyEncipherment for Firefox among them, are checked
// with the identity's other properties in the service's unit tests.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "webservice/server/ORVABrowserTrust.h"
#include "webservice/server/ORVATlsIdentity.h"

using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::RunProgram;
using orva::testing::WriteFile;

namespace {

using CaState = CORVABrowserTrust::CaState;

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

void NewDb(const std::string& dir) {
  std::string out;
  ASSERT_EQ(RunProgram({"mkdir", "-p", dir}, out), 0);
  ASSERT_EQ(RunProgram({"certutil", "-d", "sql:" + dir, "-N", "--empty-password"}, out), 0) << out;
}

std::string Listing(const std::string& dir) {
  std::string out;
  RunProgram({"certutil", "-d", "sql:" + dir, "-L"}, out);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A fresh home, settings folder and identity for one case.
class BrowserTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    home = MakeTempDir("home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("ORVADESK_USER_DIR", MakeTempDir("user").c_str(), 1);
    ASSERT_EQ(CORVATlsIdentity::Load(id), 0u);
  }
  std::string home;
  ORVA_SERVICE_IDENTITY id;
};

}  // namespace

TEST_F(BrowserTrust, TrustReachesEveryDatabaseOnceAndUntrustRestoresThem) {
  struct Row {
    const char* what;
    std::vector<std::string> dbs;  // made beforehand, below the home folder
    std::string profilesIni;       // of ~/.mozilla/firefox
    bool legacyMade;               // ~/.pki/nssdb made by Trust
  } rows[] = {
      {"nothing yet", {}, "", true},
      {"Chromium 146+: only the XDG folder", {".local/share/pki/nssdb"}, "", false},
      {"both Chromium folders", {".local/share/pki/nssdb", ".pki/nssdb"}, "", false},
      {"Firefox profiles: profiles.ini, a hand-made one, snap, flatpak",
       {".mozilla/firefox/abcd.default-esr", ".mozilla/firefox/byhand",
        "snap/firefox/common/.mozilla/firefox/snap1.default",
        ".var/app/org.mozilla.firefox/.mozilla/firefox/flat1.default"},
       "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n\n[Profile1]\nName=away\nIsRelative=1\n"
       "Path=../../outside\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    std::map<std::string, std::string> before;
    for (const auto& sub : row.dbs) {
      NewDb(home + "/" + sub);
      before[home + "/" + sub] = Listing(home + "/" + sub);
    }
    if (!row.profilesIni.empty()) WriteFile(home + "/.mozilla/firefox/profiles.ini", row.profilesIni);
    // A Firefox profile that never ran has no database: named, not touched.
    std::string made;
    ASSERT_EQ(RunProgram({"mkdir", "-p", home + "/.mozilla/firefox/fresh.default"}, made), 0);
    // A database outside the browsers' folders, named through "..": never touched.
    NewDb(home + "/outside");
    WriteFile(home + "/.mozilla/firefox/profiles.ini",
              row.profilesIni + "[Profile9]\nName=fresh\nIsRelative=1\nPath=fresh.default\n");

    std::string report;
    ASSERT_EQ(CORVABrowserTrust::Trust(id, report), 0u) << report;
    ASSERT_EQ(CORVABrowserTrust::Trust(id, report), 0u) << report;  // twice: nothing changes
    EXPECT_NE(report.find("fresh.default has no certificate database"), std::string::npos) << report;
    EXPECT_FALSE(Exists(home + "/.mozilla/firefox/fresh.default/cert9.db"));
    EXPECT_EQ(CORVABrowserTrust::Check(home + "/outside", id.strCaB64), CaState::Missing);
    EXPECT_EQ(Exists(home + "/.pki/nssdb/cert9.db"), row.legacyMade || before.count(home + "/.pki/nssdb"));
    std::vector<std::string> expected;
    for (const auto& [dir, listing] : before) expected.push_back(dir);
    if (row.legacyMade) expected.push_back(home + "/.pki/nssdb");
    EXPECT_EQ(CORVABrowserTrust::FindDatabases().size(), expected.size());
    for (const auto& dir : expected) {
      EXPECT_EQ(CORVABrowserTrust::Check(dir, id.strCaB64), CaState::Trusted) << dir;
      EXPECT_EQ(Count(Listing(dir), CORVABrowserTrust::kNickname), 1u) << dir;
      std::string out;
      ASSERT_EQ(RunProgram({"certutil", "-d", "sql:" + dir, "-L", "-n", CORVABrowserTrust::kNickname}, out), 0);
      EXPECT_NE(out.find("Trusted CA"), std::string::npos) << out;
    }

    ASSERT_EQ(CORVABrowserTrust::Untrust(report), 0u) << report;
    for (const auto& [dir, listing] : before) EXPECT_EQ(Listing(dir), listing) << dir;
    // The database made for the CA goes with it.
    if (row.legacyMade) {
      EXPECT_FALSE(Exists(home + "/.pki")) << report;
    }
  }
}

TEST_F(BrowserTrust, TheStartUpStepFollowsTheRecord) {
  const std::string legacy = home + "/.pki/nssdb";
  const std::string profile = home + "/.mozilla/firefox/later.default";
  // First start of a user: the CA goes in.
  CORVABrowserTrust::TrustAtStart(id);
  EXPECT_EQ(CORVABrowserTrust::Check(legacy, id.strCaB64), CaState::Trusted);
  // A profile made since gets it at the next start; the others are not touched again.
  NewDb(profile);
  CORVABrowserTrust::TrustAtStart(id);
  EXPECT_EQ(CORVABrowserTrust::Check(profile, id.strCaB64), CaState::Trusted);
  // A new CA (the old pair expired, say) replaces the old one everywhere.
  ORVA_SERVICE_IDENTITY fresh;
  ASSERT_EQ(CORVATlsIdentity::Create(CORVATlsIdentity::Dir(), fresh), 0u);
  EXPECT_EQ(CORVABrowserTrust::Check(profile, fresh.strCaB64), CaState::Stale);
  CORVABrowserTrust::TrustAtStart(fresh);
  for (const auto& dir : {legacy, profile}) {
    EXPECT_EQ(CORVABrowserTrust::Check(dir, fresh.strCaB64), CaState::Trusted) << dir;
    EXPECT_EQ(Count(Listing(dir), CORVABrowserTrust::kNickname), 1u) << dir;
  }
  // After --untrust-browsers the start adds nothing, until trust is asked for again.
  std::string report;
  ASSERT_EQ(CORVABrowserTrust::Untrust(report), 0u) << report;
  EXPECT_EQ(CORVABrowserTrust::Check(profile, fresh.strCaB64), CaState::Missing);
  CORVABrowserTrust::TrustAtStart(fresh);
  EXPECT_EQ(CORVABrowserTrust::Check(profile, fresh.strCaB64), CaState::Missing);
  ASSERT_EQ(CORVABrowserTrust::Trust(fresh, report), 0u) << report;
  EXPECT_EQ(CORVABrowserTrust::Check(profile, fresh.strCaB64), CaState::Trusted);
}
