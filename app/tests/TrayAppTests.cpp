// The tray application without a display: the expiry rule, the update due rule, the
// trusted-site list over https, the online-page and update-address probes, and the start,
// device events, balloons, menu commands and teardown with a recording face over the
// device layer's test tokens.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <set>
#include <thread>

#include "app/ORVAApplication.h"
#include "app/ORVATrustedSites.h"
#include "devices/core/tests/TestDevices.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAScriptedUI.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "platform/EventQueue.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestServers.h"
#include "webservice/server/ORVAAccessPolicy.h"

using devtest::TestLibrary;
using orva::platform::CMessageLoop;
using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::WriteFile;

namespace {

// Settings key under which every helper below nests its values; the kit entry is written as a
// subkey of it, joined by a backslash.
const std::string kKey = kOrvaSettingsKey;

// Replaces the whole settings file of one scope with the serialized JSON, so values from an
// earlier write in that scope do not survive; the ASSERT only ends this helper, not the calling
// test.
void WriteScope(SettingsScope scope, const Json::Value& root) {
  ASSERT_TRUE(WriteFile(CSettingsStore::FilePath(scope), Json::writeString(Json::StreamWriterBuilder(), root)));
}

// Machine-wide values of the settings key (plus a token kit when `kit`).
void WriteMachine(const Json::Value& values, bool kit = false) {
  // The kit subkey carries an SKF image path that must match the path the TrayApp fixture
  // registers with TestLibrary::Add, so the device layer loads the test tokens.
  Json::Value root(Json::objectValue);
  root[kKey] = values;
  if (kit) {
    Json::Value k(Json::objectValue);
    k["SDKName"] = "Tray Kit";
    k["Manufacturer"] = "Test Maker";
    k["DefaultSdkType"] = SDK_SKF;
    k["CSPName"] = "Test CSP";
    k["SKFImage"] = "/test/tray-skf.so";
    root[kKey + "\\Kit"] = k;
  }
  WriteScope(SettingsScope::Machine, root);
}

// Writes only the user scope; as with WriteMachine, the previous user file is replaced, not
// merged.
void WriteUser(const Json::Value& values) {
  Json::Value root(Json::objectValue);
  root[kKey] = values;
  WriteScope(SettingsScope::User, root);
}

// Deletes both settings files so the next test starts with no stored values in either scope; the
// return value of std::remove is ignored, so a missing file is not an error.
void ClearSettings() {
  std::remove(CSettingsStore::FilePath(SettingsScope::Machine).c_str());
  std::remove(CSettingsStore::FilePath(SettingsScope::User).c_str());
}

// Formats a local time without zero padding, year/month/day hour:minute:second, the shape
// OrvaParseCheckTime accepts below; for example 2024-01-02 03:04:05 local becomes "2024/1/2
// 3:4:5".
std::string LocalTime(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d:%d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                lt.tm_min, lt.tm_sec);
  return buf;
}

// What the application showed.
struct Balloon {
  // Serial identifies the balloon to the application later, through BalloonClickTag and
  // OnBalloonClicked.
  uint32_t serial, flags;
  std::string title, text;
  bool clickable;
};

// Test face that records what the application asks of the tray instead of showing anything: most
// calls go into `calls` by name, balloons into `balloons`, refreshes into a counter and the online
// address into `onlineUrl`.
class RecordingFace : public CORVATrayFace {
 public:
  void AddIcon(const std::string& strTip) override { calls.push_back("AddIcon:" + strTip); }
  void RemoveIcon() override { calls.push_back("RemoveIcon"); }
  void ShowBalloon(uint32_t ulSerial, uint32_t ulInfoFlags, const std::string& strTitle, const std::string& strText,
                   bool bClickable) override {
    balloons.push_back({ulSerial, ulInfoFlags, strTitle, strText, bClickable});
  }
  void ShowCertWindow() override { calls.push_back("ShowCertWindow"); }
  void HideCertWindow() override { calls.push_back("HideCertWindow"); }
  void CloseCertWindow() override { calls.push_back("CloseCertWindow"); }
  void RefreshCertWindow() override { ++refreshes; }
  void ShowSettingsDlg() override { calls.push_back("ShowSettingsDlg"); }
  void CancelDialogs() override { calls.push_back("CancelDialogs"); }
  void SetOnlineServiceUrl(const std::string& strUrl) override { onlineUrl = strUrl; }

  // Counts exact matches, so AddIcon must be looked up with its tip text appended.
  size_t Count(const std::string& call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }
  // Returns the first balloon whose text matches; the pointer is into `balloons` and becomes
  // invalid once that vector grows or is cleared.
  const Balloon* Find(const std::string& text) const {
    for (const auto& b : balloons)
      if (b.text == text) return &b;
    return nullptr;
  }

  std::vector<std::string> calls;
  std::vector<Balloon> balloons;
  std::string onlineUrl;
  int refreshes = 0;
};

// Runs the main message loop until the predicate holds or the time runs out; with a predicate that
// is always false it just pumps events for the given time.
bool Drain(const std::function<bool()>& pred, int ms = 10000) {
  return CMessageLoop::Main()->RunUntil(pred, std::chrono::milliseconds(ms));
}

// The expected text of a resource string, formatted with the same arguments the application uses,
// so comparisons follow whichever strings are loaded.
std::string Text(uint32_t id, const std::vector<OrvaTextArg>& args = {}) {
  return CORVAResource::Instance().FormatString(id, args);
}

// Every line the log folder's files hold, as UTF-8.
std::string LogText(const std::string& folder) {
  // Returns an empty string when the folder cannot be opened.
  std::string out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  // Each file is decoded as little-endian UTF-16, two bytes per code unit; a trailing odd byte is
  // dropped.
  while (dirent* e = readdir(d)) {
    std::string raw = ReadFile(folder + "/" + e->d_name);
    std::u16string w;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      w += static_cast<char16_t>(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
    out += CStringConvert::Utf16ToUtf8(w);
  }
  closedir(d);
  return out;
}

}  // namespace

// ---- rules --------------------------------------------------------------------------------

TEST(TrayRules, ExpiryMessageOfTheFirstCertificateThatYieldsOne) {
  // checkDays is signed: a stored 0xFFFFFFFF arrives as -1, so no remaining day count is below it
  // and only already-expired certificates produce a message.
  struct Row {
    std::vector<int> days;
    int32_t checkDays;
    uint32_t expected;
  } rows[] = {
      {{100, -1}, 30, IDS_CERT_EXPIRED},    // the second has expired
      {{10, -5}, 30, IDS_CERT_EXPIRING},    // the first decides; the second is not looked at
      {{0}, 30, IDS_CERT_EXPIRING},         // ends today: expiring, not expired
      {{29}, 30, IDS_CERT_EXPIRING},
      {{30}, 30, 0u},
      {{0}, 0, 0u},                         // CheckDays 0: no expiring notice...
      {{-1}, 0, IDS_CERT_EXPIRED},          // ...expired ones still reported
      {{0}, -1, 0u},                        // 0xFFFFFFFF compares as -1
      {{40, 5}, 10, IDS_CERT_EXPIRING},     // a certificate without a message does not end the scan
      {{}, 30, 0u},
  };
  // The label lists the day counts so a failing row can be told apart in the output.
  for (const auto& r : rows) {
    std::string label;
    for (int d : r.days) label += std::to_string(d) + " ";
    EXPECT_EQ(OrvaExpiryMessageId(r.days, r.checkDays), r.expected) << label << "/" << r.checkDays;
  }
}

// TZ is saved and restored because the rows change it process-wide; tzset is needed after each
// setenv so the local-time functions see the new zone.
TEST(TrayRules, DaysCountTheUtcEndDateFromTheLocalDate) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  // Days are counted from the local calendar date of `now` to the UTC date of the end; for example
  // in Shanghai (UTC+8) now 03-10 17:00 UTC is 03-11 locally, one day past the end date 03-10,
  // giving -1.
  struct Row {
    const char* tz;
    const char* end;  // UTC
    const char* now;  // UTC
    int days;
  } rows[] = {
      {"UTC", "2024-03-10 23:00:00", "2024-03-10 01:00:00", 0},
      {"UTC", "2024-03-11 00:00:00", "2024-03-10 23:59:59", 1},
      {"UTC", "2024-03-09 23:59:59", "2024-03-10 00:00:00", -1},
      // Shanghai: now is already 03-11 locally while the end date (UTC) is 03-10.
      {"Asia/Shanghai", "2024-03-10 23:00:00", "2024-03-10 17:00:00", -1},
      // New York: now is still 03-09 locally.
      {"America/New_York", "2024-03-10 01:00:00", "2024-03-10 03:00:00", 1},
      {"UTC", "2025-03-01 00:00:00", "2024-02-28 12:00:00", 367},  // across a leap day
  };
  // Parses a UTC text with timegm, so both times in a row are independent of the TZ under test.
  auto parse = [](const char* t) {
    struct tm tm {};
    strptime(t, "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
  };
  for (const auto& r : rows) {
    setenv("TZ", r.tz, 1);
    tzset();
    EXPECT_EQ(OrvaDaysUntil(parse(r.end), parse(r.now)), r.days) << r.tz << " " << r.end << " " << r.now;
  }
  // Restores the caller's TZ, or removes it when there was none, then rereads it with tzset.
  if (saved)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The expected value comes from mktime with tm_isdst -1, letting the library decide daylight
// saving, because check times are stored as local times.
TEST(TrayRules, CheckTimesParseOrCountAsTheEpoch) {
  struct tm t {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  time_t expected = mktime(&t);
  struct Row {
    const char* text;
    bool parses;
  } rows[] = {
      {"2024/1/2 3:4:5", true},   {"2024/01/02 03:04:05", true}, {"", false},
      {"2024/1/2", false},        {"2024/13/2 3:4:5", false},   {"2024/1/2 24:0:0", false},
      {"1969/12/31 23:0:0", false}, {"2024/1/2 3:4:5 x", false}, {"yesterday", false},
  };
  // A text that does not parse fully (missing time, out-of-range month or hour, a pre-1970 date,
  // trailing characters) yields 0, the epoch, rather than an error.
  for (const auto& r : rows) EXPECT_EQ(OrvaParseCheckTime(r.text), r.parses ? expected : 0) << r.text;
}

// Domains need at least two labels of letters, digits and inner hyphens, each label at most 63
// characters and the whole at most 99; addresses must be single IPv4 or IPv6 literals, never
// ranges or wildcards.
TEST(TrayRules, TrustedSiteEntriesAreHostNamesOrAddresses) {
  struct Row {
    std::string text;
    bool domain, address;
  } rows[] = {
      {"www.example.gov.cn", true, false},
      {"a-b.example", true, false},
      {"xn--fiqs8s.example", true, false},
      {"localhost", false, false},          // one label
      {"-bad.example", false, false},
      {"bad-.example", false, false},
      {"a..example", false, false},
      {"example.", false, false},
      {"*.example.org", false, false},
      {"http://a.example", false, false},
      {"a.example/path", false, false},
      {"a example.org", false, false},
      {"a.example;b.example", false, false},
      {"1.2.3.4", false, true},             // an address, not a name
      {"10.0.0.1", false, true},
      {"::1", false, true},
      {"2001:db8::7", false, true},
      {"300.1.1.1", false, false},
      {"10.0.0.1-10.0.0.9", false, false},  // ranges are refused
      {"10.0.0.*", false, false},
      {std::string(63, 'a') + ".example", true, false},
      {std::string(64, 'a') + ".example", false, false},
      {std::string(48, 'a') + "." + std::string(47, 'b') + ".cn", true, false},  // 99 characters
      {std::string(48, 'a') + "." + std::string(48, 'b') + ".cn", false, false}, // 100
      {"", false, false},
  };
  // Each text is checked by both predicates, so no row is accepted as both a name and an address.
  for (const auto& r : rows) {
    EXPECT_EQ(OrvaIsTrustedSiteDomain(r.text), r.domain) << r.text;
    EXPECT_EQ(OrvaIsTrustedSiteAddress(r.text), r.address) << r.text;
  }
  // A list longer than the cap: the first entries are taken, in order.
  std::string doc = "<DN><TrustedsiteListURL>";
  // 300 names against the cap: the assertions below expect exactly kOrvaMaxTrustedSiteEntries
  // kept, ending at h255, so the kept entries are the first ones in document order.
  for (int i = 0; i < 300; ++i) doc += "<URL>h" + std::to_string(i) + ".example</URL>";
  doc += "</TrustedsiteListURL><TrustedsiteListIP><IP>10.0.0.1</IP></TrustedsiteListIP></DN>";
  std::vector<std::string> domains, addresses;
  ASSERT_EQ(OrvaParseTrustedSiteList(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), domains, addresses),
            ORVA_OK);
  ASSERT_EQ(domains.size(), kOrvaMaxTrustedSiteEntries);
  EXPECT_EQ(domains.front(), "h0.example");
  EXPECT_EQ(domains.back(), "h255.example");
  EXPECT_EQ(addresses, std::vector<std::string>{"10.0.0.1"});
}

// Rows set AutoCheckUpdate and UpdateCheckTime per scope; a check is due only when the option is
// on and the later of the two parsed check times is more than seven days old, or neither parses.
TEST(TrayRules, UpdateCheckIsDueAfterSevenDaysSinceTheLaterCheck) {
  time_t now = time(nullptr);
  const int64_t day = 86400;
  struct Row {
    const char* name;
    Json::Value autoUser, autoMachine;  // null: absent
    const char* userTime;
    const char* machineTime;
    // Text "" with age -1 writes nothing; a null text with age >= 0 writes the local time that
    // many seconds ago; any other text is written as given.
    int64_t userAgo, machineAgo;  // used when the text is null and the age is >= 0
    bool due;
  } rows[] = {
      {"option absent", Json::Value(), Json::Value(), "", "", -1, -1, false},
      {"option 0", 0, Json::Value(), "", "", -1, -1, false},
      {"per-user 0 wins", 0, 1, "", "", -1, -1, false},
      {"no check yet", 1, Json::Value(), "", "", -1, -1, true},
      {"3 and 10 days ago: the later counts", 1, Json::Value(), nullptr, nullptr, 3 * day, 10 * day, false},
      {"10 and 3 days ago", Json::Value(), 1, nullptr, nullptr, 10 * day, 3 * day, false},
      {"both 8 days ago", 1, Json::Value(), nullptr, nullptr, 8 * day, 8 * day, true},
      {"exactly 7 days", 1, Json::Value(), nullptr, "", 7 * day + 1, -1, true},
      {"unparsable per-user, 2 days machine-wide", 1, Json::Value(), "garbage", nullptr, -1, 2 * day, false},
      {"unparsable both", 1, Json::Value(), "garbage", "2024/99/1 0:0:0", -1, -1, true},
  };
  // Each row rewrites both scope files and builds a fresh application, so nothing carries over
  // between rows.
  for (const auto& r : rows) {
    Json::Value user(Json::objectValue), machine(Json::objectValue);
    if (!r.autoUser.isNull()) user["AutoCheckUpdate"] = r.autoUser;
    if (!r.autoMachine.isNull()) machine["AutoCheckUpdate"] = r.autoMachine;
    // "exactly 7 days" passes 7 days plus one second, so the age is just over the limit when
    // NeedToCheckUpdate runs a moment later.
    auto put = [&](Json::Value& v, const char* text, int64_t ago) {
      if (text && *text)
        v["UpdateCheckTime"] = text;
      else if (!text && ago >= 0)
        v["UpdateCheckTime"] = LocalTime(now - ago);
    };
    put(user, r.userTime, r.userAgo);
    put(machine, r.machineTime, r.machineAgo);
    WriteUser(user);
    WriteMachine(machine);
    CORVAApplication app;
    EXPECT_EQ(app.NeedToCheckUpdate(), r.due) << r.name;
  }
  // Recording a check writes now to both scopes; a check is then not due.
  WriteUser(Json::Value(Json::objectValue));
  WriteMachine([] {
    Json::Value v(Json::objectValue);
    v["AutoCheckUpdate"] = 1;
    return v;
  }());
  CORVAApplication app;
  EXPECT_TRUE(app.NeedToCheckUpdate());
  app.UpdateCheckTime();
  // Both scopes must hold a time that parses back to within two seconds of now.
  for (SettingsScope scope : {SettingsScope::User, SettingsScope::Machine}) {
    std::string text;
    ASSERT_TRUE(CRegOptions::ReadString(scope, "UpdateCheckTime", text, 63));
    EXPECT_LE(std::llabs(int64_t(OrvaParseCheckTime(text)) - int64_t(time(nullptr))), 2) << text;
  }
  EXPECT_FALSE(app.NeedToCheckUpdate());
  ClearSettings();
}

// ---- worker jobs over the network ------------------------------------------------------

class TrayJobs : public ::testing::Test {
 protected:
  // The access policy is a process-wide singleton, so its trusted origins are emptied after each
  // test, along with both settings files.
  void TearDown() override {
    CORVAAccessPolicy::Instance().SetTrustedSiteOrigins({});
    ClearSettings();
  }
  // Subkey paths are joined with a backslash, the same form as the kit subkey in WriteMachine.
  static std::string ZoneDomain(const std::string& d) { return std::string(kOrvaZoneDomainsKey) + "\\" + d; }
  // Address entries are stored as numbered Range subkeys; the test expects numbering to start at
  // Range100.
  static std::string ZoneRange(int n) { return std::string(kOrvaZoneRangesKey) + "\\Range" + std::to_string(n); }
  // False when the value is missing as well as when it differs.
  static bool HasDword(const std::string& key, const char* name, uint32_t value) {
    uint32_t v = 0;
    return CRegOptions::ReadDwordEx(SettingsScope::User, key, name, v) && v == value;
  }
  // Returns an empty string when the value is absent; at most 255 characters are read.
  static std::string String(const std::string& key, const char* name) {
    std::string v;
    CRegOptions::ReadStringEx(SettingsScope::User, key, name, v, 255);
    return v;
  }
  // The domain names stored as subkeys of the zone domains key in the user scope.
  static std::vector<std::string> Domains() {
    std::vector<std::string> names;
    CSettingsStore::Instance().EnumSubKeys(SettingsScope::User, kOrvaZoneDomainsKey, names);
    return names;
  }
};

// The list holds two acceptable names, one padded with spaces that the assertions expect trimmed,
// and three refused entries; of the four addresses the range is refused, leaving three.
TEST_F(TrayJobs, TrustedSiteListOverHttpsWritesZonesAndTrustsItsSites) {
  std::string site = MakeTempDir("site");
  std::string listPath = site + kOrvaTrustedSiteListPath;
  WriteFile(listPath,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DN>\n"
            "<TrustedsiteListURL><URL>www.ca.example</URL><URL> portal.ca.example </URL>"
            "<URL>evil.example/x</URL><URL>*.wild.example</URL><URL>javascript:alert(1)</URL></TrustedsiteListURL>\n"
            "<TrustedsiteListIP><IP>10.1.2.3</IP><IP>10.0.0.1-10.0.0.9</IP><IP>2001:db8::5</IP>"
            "<IP>192.168.1.1</IP></TrustedsiteListIP>\n</DN>\n");
  orva::testing::HttpsFileServer https;
  ASSERT_TRUE(https.Start(site));
  orva::testing::HttpFileServer http;
  ASSERT_TRUE(http.Start(site));
  std::string httpsBase = https.Url("");

  // productSite is the first endpoint and updateServer the second; the list is written only when
  // an https endpoint answers with a certificate the configured CA file trusts.
  struct Row {
    const char* name;
    std::string productSite, updateServer;
    bool trustCa;
    bool written;
  } rows[] = {
      {"plain http is never used, the second endpoint is", http.Url(""), httpsBase, true, true},
      {"first endpoint answers", httpsBase, "", true, true},
      {"first endpoint 404s", httpsBase + "/missing", httpsBase, true, true},
      {"certificate not trusted", httpsBase, "", false, false},
      {"http only", http.Url(""), http.Url(""), true, false},
      {"no endpoints", "", "", true, false},
  };
  // Settings and trusted origins are reset per row so each row's outcome comes only from its own
  // endpoints.
  for (const auto& r : rows) {
    ClearSettings();
    CORVAAccessPolicy::Instance().SetTrustedSiteOrigins({});
    Json::Value m(Json::objectValue);
    if (!r.productSite.empty()) m["ProductSite"] = r.productSite;
    if (!r.updateServer.empty()) m["UpdateServer"] = r.updateServer;
    if (r.trustCa) m["HttpsCAFile"] = https.CaFile();
    WriteMachine(m);
    CORVAApplication app;
    uint32_t res = app.OnSetTrustedsite();
    // The result is printed in hex on failure to show which error code stopped the download.
    EXPECT_EQ(res == ORVA_OK, r.written) << r.name << " 0x" << std::hex << res;
    // When nothing is written, no zone domains exist and a listed site is still not trusted.
    if (!r.written) {
      EXPECT_TRUE(Domains().empty()) << r.name;
      EXPECT_FALSE(CORVAAccessPolicy::Instance().IsOriginAllowed("https://www.ca.example")) << r.name;
      continue;
    }
    std::vector<std::string> domains = Domains();
    EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()),
              (std::set<std::string>{"www.ca.example", "portal.ca.example"}))
        << r.name;
    EXPECT_TRUE(HasDword(ZoneDomain("www.ca.example"), "*", 2)) << r.name;
    EXPECT_TRUE(HasDword(ZoneDomain("portal.ca.example"), "*", 2)) << r.name;
    // Addresses in list order from Range100; the range entry is refused.
    EXPECT_EQ(String(ZoneRange(100), ":Range"), "10.1.2.3") << r.name;
    EXPECT_EQ(String(ZoneRange(101), ":Range"), "2001:db8::5") << r.name;
    EXPECT_EQ(String(ZoneRange(102), ":Range"), "192.168.1.1") << r.name;
    EXPECT_TRUE(HasDword(ZoneRange(102), "*", 2)) << r.name;
    EXPECT_EQ(String(ZoneRange(103), ":Range"), "") << r.name;
    // The list's sites are served without the consent question; nothing else is.
    auto& policy = CORVAAccessPolicy::Instance();
    // Matching is by host case-insensitively and requires https; addresses from the list are
    // written to the zones but not trusted as origins.
    EXPECT_TRUE(policy.IsOriginAllowed("https://www.ca.example")) << r.name;
    EXPECT_TRUE(policy.IsOriginAllowed("https://PORTAL.ca.example")) << r.name;
    EXPECT_FALSE(policy.IsOriginAllowed("http://www.ca.example")) << r.name;
    EXPECT_FALSE(policy.IsOriginAllowed("https://evil.example")) << r.name;
    EXPECT_FALSE(policy.IsOriginAllowed("https://10.1.2.3")) << r.name;
  }

  // A shorter list on a later run rewrites from Range100 and leaves the higher keys.
  ClearSettings();
  Json::Value m(Json::objectValue);
  m["ProductSite"] = httpsBase;
  m["HttpsCAFile"] = https.CaFile();
  WriteMachine(m);
  {
    CORVAApplication app;
    ASSERT_EQ(app.OnSetTrustedsite(), ORVA_OK);
  }
  WriteFile(listPath, "<DN><TrustedsiteListURL/><TrustedsiteListIP><IP>172.16.0.9</IP></TrustedsiteListIP></DN>");
  {
    CORVAApplication app;
    ASSERT_EQ(app.OnSetTrustedsite(), ORVA_OK);
  }
  EXPECT_EQ(String(ZoneRange(100), ":Range"), "172.16.0.9");
  EXPECT_EQ(String(ZoneRange(101), ":Range"), "2001:db8::5");
  EXPECT_EQ(String(ZoneRange(102), ":Range"), "192.168.1.1");
  EXPECT_FALSE(CORVAAccessPolicy::Instance().IsOriginAllowed("https://www.ca.example"));

  // A document that is not XML: nothing is written.
  ClearSettings();
  WriteMachine(m);
  // The document is cut off before its closing tags, so parsing fails with ORVA_E_XML_PARSE; an
  // empty address and an http address are refused with ORVA_E_INVALID_PARAM before any download.
  WriteFile(listPath, "<DN><TrustedsiteListURL><URL>a.example</URL>");
  CORVAApplication app;
  std::vector<std::string> domains, addresses;
  EXPECT_EQ(app.OpenDNList(https.Url(kOrvaTrustedSiteListPath), domains, addresses), ORVA_E_XML_PARSE);
  EXPECT_EQ(app.OpenDNList("", domains, addresses), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(app.OpenDNList(http.Url(kOrvaTrustedSiteListPath), domains, addresses), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(app.OnSetTrustedsite(), ORVA_E_INVALID_PARAM);  // the second endpoint is not configured
  EXPECT_TRUE(Domains().empty());
}

// Two endpoints are probed in order; the first that opens without an error status becomes the
// online page, and when neither opens the first is kept.
TEST_F(TrayJobs, OnlinePageAndUpdateAddressFromTheFirstEndpointThatOpens) {
  std::string site = MakeTempDir("portal");
  WriteFile(site + "/index.html", "portal");
  WriteFile(site + "/home", "registration");
  WriteFile(site + kOrvaUpdateConfigPath, "<UpdateConfig/>");
  orva::testing::HttpFileServer server;
  ASSERT_TRUE(server.Start(site));
  // `dead` uses a free loopback port with no listener, so connections to it fail at once.
  std::string live = server.Url(""), dead = "http://127.0.0.1:" + std::to_string(orva::testing::FreeLoopbackPort());

  struct Row {
    const char* name;
    std::string first, second;
    std::string online;  // the chosen page
  } rows[] = {
      {"first opens", live, dead, live + "/"},
      {"second opens", dead, live, live + "/home"},
      {"first answers with an error page", live + "/gone", live, live + "/home"},
      {"neither: the first stays", dead, dead, dead + "/"},
      {"none configured", "", "", ""},
  };
  // Before OnGetOnlineUrl runs, the online address is the configured first endpoint with a slash
  // appended, or empty when none is configured.
  for (const auto& r : rows) {
    Json::Value m(Json::objectValue);
    if (!r.first.empty()) m["OnlinePortal"] = r.first;
    if (!r.second.empty()) m["RegistrationSite"] = r.second + "/";  // a trailing slash is dropped
    WriteMachine(m);
    CORVAApplication app;
    EXPECT_EQ(app.GetOnlineServiceUrl(), r.first.empty() ? "" : r.first + "/") << r.name;
    EXPECT_EQ(app.OnGetOnlineUrl(), ORVA_OK);
    EXPECT_EQ(app.GetOnlineServiceUrl(), r.online) << r.name;
  }

  // The update address: the endpoint that answers, remembered when none answers later.
  Json::Value m(Json::objectValue);
  m["ProductSite"] = dead;
  m["UpdateServer"] = live;
  WriteMachine(m);
  CORVAApplication app;
  EXPECT_EQ(app.GetUpdateConfigUrl(), dead + kOrvaUpdateConfigPath);
  EXPECT_EQ(app.GetAvailableUpdateURL(), live + kOrvaUpdateConfigPath);
  server.Stop();
  EXPECT_EQ(app.GetAvailableUpdateURL(), live + kOrvaUpdateConfigPath);
  CORVAApplication fresh;
  EXPECT_EQ(fresh.GetAvailableUpdateURL(), "");
}

// ---- the application over test tokens ----------------------------------------------------

class TrayApp : public ::testing::Test {
 protected:
  // Registers the test token factories and a test library at the same path as the kit's SKF image,
  // installs a scripted UI that records shell requests, and writes machine settings with logging
  // into a temporary folder and a free service port.
  void SetUp() override {
    TestLibrary::RegisterFactories();
    lib = TestLibrary::Add("/test/tray-skf.so", SDK_SKF, {});
    ui = std::make_shared<CORVAScriptedUI>();
    SetOrvaUserInterface(ui);
    CORVAResource::Instance().ReleaseResourceModule();
    logDir = MakeTempDir("log");
    machine = Json::Value(Json::objectValue);
    machine["ServicePort"] = orva::testing::FreeLoopbackPort();
    machine["LogEnabled"] = 1;
    machine["LogFolder"] = logDir;
    machine["OnlinePortal"] = "https://127.0.0.1:9/portal";
    WriteMachine(machine, true);
    face = std::make_shared<RecordingFace>();
  }
  // Removes the UI and the test libraries and deletes both settings files so later tests see none
  // of them.
  void TearDown() override {
    SetOrvaUserInterface(nullptr);
    TestLibrary::ClearAll();
    ClearSettings();
  }

  // A started application; the worker's first jobs have run.
  std::unique_ptr<CORVAApplication> Start(const std::string& cmdLine) {
    // The certificate notice delay is set to zero so expiry balloons arrive within the test's
    // waits; Initliaze returns 1 on success.
    auto app = std::make_unique<CORVAApplication>();
    app->SetFace(face);
    app->SetCertNoticeDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(app->Initliaze(cmdLine), 1u);
    // After the worker's first jobs end, pending main-loop tasks are run so the face calls they
    // posted have reached the recording face before the test looks.
    EXPECT_TRUE(app->WaitWorkerIdle(10000));
    CMessageLoop::Main()->RunPending();
    return app;
  }

  std::shared_ptr<TestLibrary> lib;
  std::shared_ptr<CORVAScriptedUI> ui;
  std::shared_ptr<RecordingFace> face;
  Json::Value machine;
  std::string logDir;
};

TEST_F(TrayApp, StartShowsTheWindowUnlessAutoRunAndTearsDownInReverse) {
  // Only an exact "/AutoRun" hides the window; "/AU" also hides it and shows the update-done
  // balloon; any other text, including a lowercase form or extra words, shows the window.
  struct Row {
    const char* cmdLine;
    bool window;
    bool updateBalloon;
  } rows[] = {
      {"", true, false},
      {"/AutoRun", false, false},
      {"/autorun", true, false},  // compared case-sensitively
      {"/AU", false, true},
      {"/AutoRun x", true, false},
  };
  // A fresh face per row so calls and balloons are counted for that start only.
  for (const auto& r : rows) {
    face = std::make_shared<RecordingFace>();
    auto app = Start(r.cmdLine);
    EXPECT_EQ(face->Count("AddIcon:" + Text(IDS_PRODUCT_NAME)), 1u) << r.cmdLine;
    EXPECT_EQ(face->Count("ShowCertWindow"), r.window ? 1u : 0u) << r.cmdLine;
    const Balloon* b = face->Find(Text(IDS_UPDATE_DONE));
    ASSERT_EQ(b != nullptr, r.updateBalloon) << r.cmdLine;
    if (b) {
      EXPECT_EQ(b->title, Text(IDS_CAPTION_PROMPT));
      EXPECT_EQ(b->flags, ORVA_BALLOON_INFO);
      EXPECT_FALSE(b->clickable);
    }
    EXPECT_TRUE(app->IsWorkerRunning());
    EXPECT_NE(app->GetDeviceManager(), nullptr);
    // The online address reaches the face with a trailing slash added to the configured portal.
    EXPECT_EQ(face->onlineUrl, "https://127.0.0.1:9/portal/");
    face->calls.clear();
    EXPECT_EQ(app->Uninitliaze(), 1u);
    // Teardown order: the icon goes first, then open dialogs are cancelled, then the window is
    // closed; a second Uninitliaze only closes the window again and still returns 1.
    EXPECT_EQ(face->calls, (std::vector<std::string>{"RemoveIcon", "CancelDialogs", "CloseCertWindow"})) << r.cmdLine;
    EXPECT_FALSE(app->IsWorkerRunning());
    EXPECT_EQ(app->GetDeviceManager(), nullptr);
    face->calls.clear();
    EXPECT_EQ(app->Uninitliaze(), 1u);  // again: nothing left to do
    EXPECT_EQ(face->calls, (std::vector<std::string>{"CloseCertWindow"}));
  }

  // Without a token kit the agent still starts (software commands need none).
  WriteMachine(machine, false);
  face = std::make_shared<RecordingFace>();
  auto app = Start("/AutoRun");
  EXPECT_TRUE(app->IsWorkerRunning());
  EXPECT_NE(LogText(logDir).find("No token kit is configured"), std::string::npos);
}

// Each row plugs a new token with its own certificates and CheckDays, checks the insertion balloon
// and at most one expiry notice, then unplugs it and checks that removal shows only its own
// notice.
TEST_F(TrayApp, TokenEventsShowNoticesAndExpiryWarnings) {
  machine["CheckDays"] = 30;
  WriteMachine(machine, true);
  auto app = Start("/AutoRun");
  CDeviceManager* m = app->GetDeviceManager();
  ASSERT_TRUE(m->WaitForLoad(10000));
  const std::string expired = Text(IDS_CERT_EXPIRED), expiring = Text(IDS_CERT_EXPIRING);

  struct Row {
    const char* name;
    std::vector<std::string> certs;
    Json::Value checkDays;  // null: absent (30)
    std::string notice;     // "" for none
  } rows[] = {
      {"valid till 2049, then expired", {"sm2-sign", "sm2-expired"}, Json::Value(), expired},
      {"expired only", {"sm2-expired"}, 0, expired},            // CheckDays 0 still reports expiry
      {"valid only", {"sm2-sign"}, Json::Value(), ""},
      {"within CheckDays", {"sm2-sign"}, 100000, expiring},     // ends in ~8000 days
      {"expiring first: the expired one is not looked at", {"sm2-sign", "sm2-expired"}, 100000, expiring},
      {"CheckDays 0: no expiring notice", {"sm2-sign"}, 0, ""},
      {"not yet valid counts by its end", {"sm2-notyet"}, Json::Value(), ""},
      {"no certificate", {}, 100000, ""},
  };
  // n makes each token's id, serial and label unique across rows, so balloons from one row cannot
  // match another.
  int n = 0;
  for (const auto& r : rows) {
    Json::Value values = machine;
    if (r.checkDays.isNull())
      values.removeMember("CheckDays");
    else
      values["CheckDays"] = r.checkDays;
    WriteMachine(values, true);
    std::string label = "Token " + std::to_string(++n);
    // Balloons are cleared before plugging so the counts below cover this token only.
    face->balloons.clear();
    lib->Plug({"T" + std::to_string(n), 0, "SN" + std::to_string(n), label, true, true, r.certs});
    ASSERT_TRUE(lib->WaitIdle());
    const std::string inserted = Text(IDS_DEVICE_INSERTED, {label});
    ASSERT_TRUE(Drain([&] { return face->Find(inserted) != nullptr; })) << r.name;
    const Balloon b = *face->Find(inserted);  // a copy: later balloons move the list
    EXPECT_EQ(b.flags, ORVA_BALLOON_NONE);
    EXPECT_EQ(b.title, "");
    EXPECT_FALSE(b.clickable);
    ASSERT_TRUE(app->WaitWorkerIdle(10000));
    // Pumps the loop for 50 ms with no stop condition so a late expiry balloon would still be
    // counted before the size check.
    Drain([&] { return false; }, 50);
    // With no notice expected, the insertion balloon must be the only one.
    if (r.notice.empty()) {
      EXPECT_EQ(face->balloons.size(), 1u) << r.name;
    } else {
      const Balloon* e = face->Find(r.notice);
      ASSERT_NE(e, nullptr) << r.name;
      EXPECT_EQ(e->title, Text(IDS_CERT_RENEW_TITLE));
      EXPECT_EQ(e->flags, ORVA_BALLOON_INFO);
      EXPECT_TRUE(e->clickable);
      // Only the expiry notice is tagged to open the online page on click; the insertion balloon
      // has no click action.
      EXPECT_EQ(app->BalloonClickTag(e->serial), ORVA_BALLOON_CLICK_ONLINE);
      EXPECT_EQ(app->BalloonClickTag(b.serial), ORVA_BALLOON_CLICK_NONE);
    }
    // Removal: its notice with the label, no check.
    face->balloons.clear();
    lib->Unplug("T" + std::to_string(n));
    ASSERT_TRUE(lib->WaitIdle());
    const std::string removed = Text(IDS_DEVICE_REMOVED, {label});
    ASSERT_TRUE(Drain([&] { return face->Find(removed) != nullptr; })) << r.name;
    ASSERT_TRUE(app->WaitWorkerIdle(10000));
    Drain([&] { return false; }, 50);
    EXPECT_EQ(face->balloons.size(), 1u) << r.name;
  }
  // A list rebuild (type 3) refreshes the window and shows no balloon.
  face->balloons.clear();
  int refreshes = face->refreshes;
  ASSERT_EQ(m->EnumDevices(kOrvaSettingsKey, 1), ORVA_OK);
  ASSERT_TRUE(Drain([&] { return face->refreshes > refreshes; }));
  EXPECT_TRUE(face->balloons.empty());
  // A null key handle is refused with ORVA_E_INVALID_PARAM.
  EXPECT_EQ(app->HandleKeyEvent(nullptr, m), ORVA_E_INVALID_PARAM);
}

// A CheckDays far above the certificate's remaining days makes the inserted token produce an
// expiring notice.
TEST_F(TrayApp, OnlyTheExpiryNoticeOpensTheOnlinePageWhenClicked) {
  machine["CheckDays"] = 100000;
  WriteMachine(machine, true);
  auto app = Start("/AutoRun");
  ASSERT_TRUE(app->GetDeviceManager()->WaitForLoad(10000));
  lib->Plug({"C1", 0, "SNC1", "Click Token", true, true, {"sm2-sign"}});
  ASSERT_TRUE(lib->WaitIdle());
  ASSERT_TRUE(Drain([&] { return face->Find(Text(IDS_CERT_EXPIRING)) != nullptr; }));
  // Copies are taken because Find returns pointers into a vector that later balloons may
  // reallocate.
  const Balloon inserted = *face->Find(Text(IDS_DEVICE_INSERTED, {"Click Token"}));
  const Balloon notice = *face->Find(Text(IDS_CERT_EXPIRING));
  ui->ClearRequests();
  // Clicks on the insertion balloon and on an unknown serial must produce no shell request; only
  // the expiry notice's click opens the portal address.
  app->OnBalloonClicked(inserted.serial);
  app->OnBalloonClicked(9999);  // not one of ours
  EXPECT_TRUE(ui->Requests().empty());
  app->OnBalloonClicked(notice.serial);
  auto reqs = ui->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].strDialog, "open_url");
  EXPECT_EQ(reqs[0].strPath, "https://127.0.0.1:9/portal/");

  // "插KEY自动导航": with AutoShowOnline 1 an insertion opens the page as well.
  ui->ClearRequests();
  // AutoShowOnline is read from the user scope; the token has no certificates, so the single
  // open_url request can only come from the insertion itself.
  WriteUser([] {
    Json::Value v(Json::objectValue);
    v["AutoShowOnline"] = 1;
    return v;
  }());
  lib->Plug({"C2", 0, "SNC2", "Show Token", true, true, {}});
  ASSERT_TRUE(lib->WaitIdle());
  ASSERT_TRUE(Drain([&] { return face->Find(Text(IDS_DEVICE_INSERTED, {"Show Token"})) != nullptr; }));
  reqs = ui->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].strDialog, "open_url");
}

// The update configuration names a higher version with an empty file list and allows unsigned
// updates, with no delay before the check.
TEST_F(TrayApp, AFoundUpdateRunsAndItsEndComesBackThroughTheWorker) {
  // A newer version with nothing to download: the check starts a run, the run ends in an
  // error, and its completion reaches the worker through the main loop, which stops the run.
  std::string site = MakeTempDir("updates");
  orva::testing::HttpFileServer server;
  ASSERT_TRUE(server.Start(site));
  WriteFile(site + kOrvaUpdateConfigPath, "<Update><Updater><MainVersion>9.9.99.0</MainVersion><ForceUpdate>0"
                                          "</ForceUpdate><UpdateUrl>" + server.Url("/pkg/") +
                                          "</UpdateUrl></Updater><UpdateFileList/></Update>");
  machine["AllowUnsignedUpdates"] = 1;
  machine["AutoCheckUpdate"] = 1;
  machine["UpdateCheckDelay"] = 0;
  machine["ProductSite"] = server.Url("");
  WriteMachine(machine, true);
  auto app = Start("/AutoRun");
  // Waits for the completion message in the log, which shows the run's end travelled back through
  // the main loop to the update flow.
  ASSERT_TRUE(Drain([&] {
    return LogText(logDir).find("CORVAUpdateFlow::OnUpdateCompleted()") != std::string::npos;
  })) << LogText(logDir);
  ASSERT_TRUE(app->WaitWorkerIdle(10000));
  const std::string log = LogText(logDir);
  EXPECT_NE(log.find("The update run has ended."), std::string::npos);
  // No files: the check does not count as done, the next start checks again.
  std::string text;
  // A run that ended without files leaves no UpdateCheckTime in the user scope, so the next start
  // checks again.
  EXPECT_FALSE(CRegOptions::ReadString(SettingsScope::User, "UpdateCheckTime", text, 63));
  app->Uninitliaze();
}

// The configuration reports the running version, so the check finds no update, records the time at
// once and leaves no timer armed.
TEST_F(TrayApp, MenuCommandsAndTheUpdateCheck) {
  // The automatic check is due and comes at once; it records the check time when the
  // configuration answers "no update" (the running version; signatures are the updater's tests).
  std::string site = MakeTempDir("updates");
  WriteFile(site + kOrvaUpdateConfigPath, "<Update><Updater><MainVersion>" ORVA_VERSION_TEXT
                                          "</MainVersion><ForceUpdate>0</ForceUpdate></Updater></Update>");
  orva::testing::HttpFileServer server;
  ASSERT_TRUE(server.Start(site));
  machine["AllowUnsignedUpdates"] = 1;
  machine["AutoCheckUpdate"] = 1;
  machine["UpdateCheckDelay"] = 0;
  machine["ProductSite"] = server.Url("");
  WriteMachine(machine, true);
  auto app = Start("/AutoRun");
  ASSERT_TRUE(app->WaitWorkerIdle(10000));
  EXPECT_FALSE(app->IsUpdateCheckArmed());
  std::string text;
  ASSERT_TRUE(CRegOptions::ReadString(SettingsScope::User, "UpdateCheckTime", text, 63)) << LogText(logDir);
  // The recorded time must parse back to within five seconds of now.
  EXPECT_LE(std::llabs(int64_t(OrvaParseCheckTime(text)) - int64_t(time(nullptr))), 5);
  app->Uninitliaze();

  // Not due: no timer.
  auto again = Start("/AutoRun");
  EXPECT_FALSE(again->IsUpdateCheckArmed());
  // Due but with a delay: armed until the stop.
  again->Uninitliaze();
  // Clearing the user scope and the machine-wide check time makes the check due again; with a
  // one-hour delay the timer stays armed.
  WriteUser(Json::Value(Json::objectValue));
  machine["UpdateCheckDelay"] = 3600;
  machine.removeMember("UpdateCheckTime");
  WriteMachine(machine, true);
  again = Start("/AutoRun");
  EXPECT_TRUE(again->IsUpdateCheckArmed());

  // Settings: the dialog. Upgrade: the updater program with its one argument string, and
  // the window hidden.
  face->calls.clear();
  // The settings command only opens the settings dialog through the face.
  again->OnCommand(ID_TRAY_SETTINGS);
  EXPECT_EQ(face->calls, (std::vector<std::string>{"ShowSettingsDlg"}));
  std::string dir = MakeTempDir("updater");
  std::string updater = dir + "/OrvaUpdater";
  WriteFile(updater, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n");
  chmod(updater.c_str(), 0755);
  machine["UpdaterPath"] = updater;
  WriteMachine(machine, true);
  face->calls.clear();
  again->OnCommand(ID_TRAY_UPGRADE);
  EXPECT_EQ(face->calls, (std::vector<std::string>{"HideCertWindow"}));
  // The updater is started without waiting for it, so the file is polled for up to 100 times 50
  // ms.
  for (int i = 0; i < 100 && ReadFile(updater + ".args").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One argument is passed: fields joined by '|', the second empty here, ending with the
  // executable folder and the running version.
  EXPECT_EQ(ReadFile(updater + ".args"),
            "1\napp_tray_tests||" + orva::platform::ExecutableDir() + "|" + ORVA_VERSION_TEXT + "\n");
}

// The silent server accepts connections but never answers, so the online probe is still in
// progress when the stop begins.
TEST_F(TrayApp, AStuckJobDoesNotHoldTheStop) {
  // The online probe hangs on a server that never answers; the stop cancels it.
  orva::testing::SilentServer silent;
  ASSERT_TRUE(silent.Start());
  machine["OnlinePortal"] = "http://127.0.0.1:" + std::to_string(silent.Port());
  WriteMachine(machine, true);
  auto app = std::make_unique<CORVAApplication>();
  app->SetFace(face);
  ASSERT_EQ(app->Initliaze("/AutoRun"), 1u);
  // Gives the worker time to start the probe before Uninitliaze runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app->Uninitliaze();
  EXPECT_FALSE(app->IsWorkerRunning());
  std::string log = LogText(logDir);
  // The log must show the probe ended and never report the worker as left running, so the stop
  // cancelled the job instead of abandoning it.
  EXPECT_NE(log.find("The first online URL"), std::string::npos) << "the probe had not ended";
  EXPECT_EQ(log.find("did not end"), std::string::npos) << "the worker was abandoned";
}
