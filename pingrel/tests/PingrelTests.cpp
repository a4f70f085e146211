// libpingrel.so as installers use it: a C program linked against the library sends each
// report, loopback servers record what they were asked. The endpoints come from the
// machine-wide settings of this test's isolated tree, which the program inherits.
#include <gtest/gtest.h>
#include <json/json.h>

#include <dirent.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "foundation/SettingsStore.h"
#include "testing/ChildProcess.h"
#include "testing/ExportedSymbols.h"
#include "testing/RecordingHttpServer.h"
#include "testing/TestEnv.h"

using orva::testing::RecordingHttpServer;
using Mode = orva::testing::RecordingHttpServer::Mode;

namespace {

const std::string kPath = "/productWeb/versionLog?";

std::string ReportProgram() { return orva::testing::BinaryDir() + "/pingrel/pingrel_report"; }

void SetMachineValue(const char* name, const std::string& text) {
  SettingValue v;
  v.type = ORVA_REG_SZ;
  v.text = text;
  ASSERT_EQ(CSettingsStore::Instance().WriteValue(SettingsScope::Machine, kOrvaSettingsKey, name, v), 0u);
}

void SetEndpoints(const std::string& productSite, const std::string& updateServer) {
  for (auto [name, value] : {std::pair{"ProductSite", productSite}, std::pair{"UpdateServer", updateServer}}) {
    if (value.empty())
      CSettingsStore::Instance().DeleteValue(SettingsScope::Machine, kOrvaSettingsKey, name);
    else
      SetMachineValue(name, value);
  }
}

// Runs one report; returns the printed result, or a text saying what went wrong.
std::string Report(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ReportProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int code = orva::testing::RunProgram(argv, out, 20000);
  if (code != 0) return "exit " + std::to_string(code) + ": " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Strings(std::initializer_list<std::string> items) { return items; }

class PingrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is switched on for the machine: the library must still write none.
    m_logDir = orva::testing::MakeTempDir("logs");
    SettingValue on;
    on.type = ORVA_REG_DWORD;
    on.dword = 1;
    CSettingsStore::Instance().WriteValue(SettingsScope::Machine, kOrvaSettingsKey, "LogEnabled", on);
    SetMachineValue("LogFolder", m_logDir);
  }
  void TearDown() override {
    SetEndpoints("", "");
    DIR* d = opendir(m_logDir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0) << "the library wrote a log";
  }
  std::string m_logDir;
};

TEST_F(PingrelTest, EachReportAsksForItsQuery) {
  RecordingHttpServer primary, secondary;
  ASSERT_TRUE(primary.Start());
  ASSERT_TRUE(secondary.Start());
  SetEndpoints(primary.Url(), secondary.Url());
  struct Row {
    std::vector<std::string> args;
    std::string query;
  } rows[] = {
      {{"update", "1.0.15.0", "1.0.16.0", "ORVA_kit"},
       "productCode=ORVA_kit&logType=2&oldVerNum=1.0.15.0&newVerNum=1.0.16.0"},
      {{"setup", "1.0.16.0", "ORVA_kit"}, "productCode=ORVA_kit&logType=1&verNum=1.0.16.0"},
      {{"uninstall", "1.0.16.0", "ORVA_kit"}, "productCode=ORVA_kit&logType=3&verNum=1.0.16.0"},
      {{"run", "1.0.16.0", "ORVA_kit"}, "productCode=ORVA_kit&logType=4&verNum=1.0.16.0"},
      // Blanks and separators in values neither break the request nor add fields to it.
      {{"setup", "1.0 beta&logType=9", "ORVA kit&x=1"},
       "productCode=ORVA%20kit%26x%3D1&logType=1&verNum=1.0%20beta%26logType%3D9"},
      {{"update", "1.0+1", "2.0#frag", "a?b/c%"},
       "productCode=a%3Fb%2Fc%25&logType=2&oldVerNum=1.0%2B1&newVerNum=2.0%23frag"},
      {{"run", "1.0", "证书\r\nX: y"}, "productCode=%E8%AF%81%E4%B9%A6%0D%0AX%3A%20y&logType=4&verNum=1.0"},
      {{"uninstall", "", "ORVA_kit"}, "productCode=ORVA_kit&logType=3&verNum="},
  };
  for (const Row& r : rows) {
    primary.ClearTargets();
    EXPECT_EQ(Report(r.args), "1") << r.query;
    EXPECT_EQ(primary.Targets(), Strings({kPath + r.query})) << r.query;
  }
  EXPECT_TRUE(secondary.Targets().empty()) << "the update server is asked only when the site is not reached";
}

// How each pair of endpoints ends, for the update report; "refused" is a port nobody
// listens on.
TEST_F(PingrelTest, PrimaryThenSecondary) {
  RecordingHttpServer up, up2, error, headersOnly, hangUp, hangUp2;
  ASSERT_TRUE(up.Start());
  ASSERT_TRUE(up2.Start());
  ASSERT_TRUE(error.Start(Mode::Answer, 500));
  ASSERT_TRUE(headersOnly.Start(Mode::HeadersOnly));
  ASSERT_TRUE(hangUp.Start(Mode::HangUp));
  ASSERT_TRUE(hangUp2.Start(Mode::HangUp));
  const std::string refused = "http://127.0.0.1:" + std::to_string(orva::testing::FreeLoopbackPort());
  const std::string query = kPath + "productCode=ORVA_kit&logType=2&oldVerNum=1.0.15.0&newVerNum=1.0.16.0";
  struct Row {
    const char* what;
    std::string primary, secondary;
    RecordingHttpServer *primaryServer, *secondaryServer;  // the servers that must have been asked
    const char* result;
  } rows[] = {
      {"both up", up.Url(), up2.Url(), &up, nullptr, "1"},
      {"an error status still counts as reached", error.Url(), up.Url(), &error, nullptr, "1"},
      {"the body is never waited for", headersOnly.Url(), up.Url(), &headersOnly, nullptr, "1"},
      {"site hangs up", hangUp.Url(), up.Url(), &hangUp, &up, "1"},
      {"site refuses", refused, up.Url(), nullptr, &up, "1"},
      {"site not configured", "", up.Url(), nullptr, &up, "1"},
      {"update server not configured", up.Url(), "", &up, nullptr, "1"},
      {"site with a trailing slash", up.Url("/"), "", &up, nullptr, "1"},
      {"site of another scheme", "ftp://127.0.0.1:21", up.Url(), nullptr, &up, "1"},
      {"both hang up", hangUp.Url(), hangUp2.Url(), &hangUp, &hangUp2, "0"},
      {"site hangs up, no update server", hangUp.Url(), "", &hangUp, nullptr, "0"},
      {"both refuse", refused, refused, nullptr, nullptr, "0"},
      {"nothing configured", "", "", nullptr, nullptr, "0"},
  };
  RecordingHttpServer* all[] = {&up, &up2, &error, &headersOnly, &hangUp, &hangUp2};
  for (const Row& r : rows) {
    for (auto* s : all) s->ClearTargets();
    SetEndpoints(r.primary, r.secondary);
    EXPECT_EQ(Report({"update", "1.0.15.0", "1.0.16.0", "ORVA_kit"}), r.result) << r.what;
    for (auto* s : all) {
      bool asked = s == r.primaryServer || s == r.secondaryServer;
      EXPECT_EQ(s->Targets(), asked ? Strings({query}) : Strings({})) << r.what << " (port " << s->Port() << ")";
    }
  }

  // Every report falls back the same way.
  SetEndpoints(hangUp.Url(), up.Url());
  for (const char* kind : {"setup", "run", "uninstall"}) {
    hangUp.ClearTargets();
    up.ClearTargets();
    EXPECT_EQ(Report({kind, "1.0", "ORVA_kit"}), "1") << kind;
    EXPECT_EQ(hangUp.Targets().size(), 1u) << kind;
    EXPECT_EQ(up.Targets().size(), 1u) << kind;
  }
}

// Servers that accept and never answer: each attempt ends at its own bound of 3 s. Both
// reports run at once, each with machine settings of its own, to keep the test short.
TEST_F(PingrelTest, SilentServersEndAtTheBound) {
  RecordingHttpServer silent, silent2, silent3, up;
  ASSERT_TRUE(silent.Start(Mode::Silent));
  ASSERT_TRUE(silent2.Start(Mode::Silent));
  ASSERT_TRUE(silent3.Start(Mode::Silent));
  ASSERT_TRUE(up.Start());
  const std::string dir = orva::testing::MakeTempDir("silent");
  auto settings = [&dir](const char* name, const std::string& primary, const std::string& secondary) {
    Json::Value root;
    root[kOrvaSettingsKey]["ProductSite"] = primary;
    root[kOrvaSettingsKey]["UpdateServer"] = secondary;
    EXPECT_TRUE(orva::testing::WriteFile(dir + "/" + name + "/settings.json",
                                         Json::writeString(Json::StreamWriterBuilder(), root)));
    return "ORVADESK_MACHINE_DIR=" + dir + "/" + name;
  };
  orva::testing::ChildProcess oneSilent, bothSilent;
  ASSERT_TRUE(oneSilent.Start({ReportProgram(), "run", "1.0", "ORVA_kit"}, {settings("one", silent.Url(), up.Url())},
                              dir + "/one.out"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bothSilent.Start({ReportProgram(), "run", "1.0", "ORVA_kit"},
                               {settings("both", silent2.Url(), silent3.Url())}, dir + "/both.out"));
  int code = -1;
  // A generous bound that still catches a wait without end (or libcurl's own minutes).
  ASSERT_TRUE(bothSilent.Wait(15000, &code));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(orva::testing::ReadFile(dir + "/both.out"), "0\n");
  EXPECT_LT(seconds, 10.0);
  ASSERT_TRUE(oneSilent.Wait(15000, &code));
  EXPECT_EQ(orva::testing::ReadFile(dir + "/one.out"), "1\n");
  for (auto* s : {&silent, &silent2, &silent3, &up}) EXPECT_EQ(s->Targets().size(), 1u) << s->Port();
}

// The whole address is at most 1,023 characters; a report that would be longer is not sent,
// not even cut.
TEST_F(PingrelTest, LongReportsAreNotSent) {
  RecordingHttpServer up;
  ASSERT_TRUE(up.Start());
  SetEndpoints(up.Url(), "");
  const size_t before = (up.Url() + kPath + "productCode=ORVA_kit&logType=1&verNum=").size();
  const size_t room = 1023 - before;
  struct Row {
    std::string version;
    size_t urlLength;  // 0: not sent
  } rows[] = {
      {std::string(room, 'a'), 1023},
      {std::string(room + 1, 'a'), 0},
      // Encoding makes a blank three characters.
      {std::string(room / 3, ' '), before + room / 3 * 3},
      {std::string(room / 3 + 1, ' '), 0},
      {std::string(100000, '&'), 0},
  };
  for (const Row& r : rows) {
    up.ClearTargets();
    EXPECT_EQ(Report({"setup", r.version, "ORVA_kit"}), r.urlLength ? "1" : "0") << r.version.size();
    auto targets = up.Targets();
    ASSERT_EQ(targets.size(), r.urlLength ? 1u : 0u) << r.version.size();
    if (r.urlLength) {
      EXPECT_EQ(up.Url().size() + targets[0].size(), r.urlLength);
    }
  }
}

TEST_F(PingrelTest, NullArgumentsSendNothing) {
  RecordingHttpServer up;
  ASSERT_TRUE(up.Start());
  SetEndpoints(up.Url(), up.Url());
  const std::vector<std::string> rows[] = {
      {"setup", "(null)", "ORVA_kit"},          {"setup", "1.0", "(null)"},
      {"run", "(null)", "(null)"},              {"uninstall", "(null)", "ORVA_kit"},
      {"update", "(null)", "1.0", "ORVA_kit"},  {"update", "1.0", "(null)", "ORVA_kit"},
      {"update", "1.0", "2.0", "(null)"},
  };
  for (const auto& args : rows) EXPECT_EQ(Report(args), "0") << args[0] << " " << args[1] << " " << args[2];
  EXPECT_TRUE(up.Targets().empty());
}

// Nothing but the four reports leaves the library: the static code inside it cannot take
// the place of the caller's own symbols.
TEST(PingrelLibrary, OnlyTheReportsAreExported) {
  EXPECT_EQ(orva::testing::ExportedSymbols(orva::testing::BinaryDir() + "/pingrel/libpingrel.so"),
            (std::set<std::string>{"SendRunMessage", "SendSetUpMessage", "SendUninstallMessage", "SendUpdateMessage"}));
}

}  // namespace
