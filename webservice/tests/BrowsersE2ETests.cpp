// The demo page (demo/page/index.html) in real browsers against the agent with the software
// SKF token, each browser in a home folder of its own that "orvadesk --trust-browsers" set
// up: Firefox ESR with a fresh profile lists the demo token, signs, verifies, seals and
// opens, and "--untrust-browsers" leaves the profile as it was; Chromium with only the XDG
// database trusts the agent; a page that Chromium counts as public is stopped by the Local
// Network Access check and says why, and with the administrator's policy granting its origin
// it signs and hears token events. Browsers run headless in their own process group, ended
// by its id.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestServers.h"
#include "webservice/server/ORVAHttpRequest.h"
#include "webservice/tests/AgentHarness.h"

using namespace orva::testing;
using namespace orva::testing::agent;

namespace {

const char* kPin = R"({"dialog":"pin","button":"ok","pin":"demo1234"})";

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

std::string Listing(const std::string& dir) {
  std::string out;
  RunProgram({"certutil", "-d", "sql:" + dir, "-L"}, out);
  return out;
}

// The values a page reported through GET /report?key=value, as a server's log shows them.
std::vector<std::string> Reports(const std::string& log, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line, needle = "GET /report?" + key + "=";
  while (std::getline(in, line)) {
    size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    size_t from = at + needle.size();
    out.push_back(OrvaUrlDecode(line.substr(from, line.find(' ', from) - from)));
  }
  return out;
}

std::string First(const std::string& log, const std::string& key) {
  auto v = Reports(log, key);
  return v.empty() ? std::string() : v.front();
}

std::string Last(const std::string& log, const std::string& key) {
  auto v = Reports(log, key);
  return v.empty() ? std::string() : v.back();
}

class Browsers : public AgentFixture {
 protected:
  static void SetUpTestSuite() {
    AgentFixture::SetUpTestSuite();
    s_pages = MakeTempDir("pages");
    WriteFile(s_pages + "/index.html", ReadFile(SourceDir() + "/demo/page/index.html"));
  }

  // A home folder for one browser; the agent's CA goes into its databases as a user's
  // "orvadesk --trust-browsers" puts it.
  static std::vector<std::string> HomeEnv(const std::string& home) {
    return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_CACHE_HOME=" + home + "/.cache"};
  }
  static int Orvadesk(const std::string& sw, const std::string& home, std::string& out) {
    // The settings folders stay the agent's: only the browsers' home differs.
    return RunProgram({BinaryDir() + "/app/orvadesk", sw}, out, 30000,
                      {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"});
  }
  static void NewDb(const std::string& dir) {
    std::string out;
    ASSERT_EQ(RunProgram({"mkdir", "-p", dir}, out), 0);
    ASSERT_EQ(RunProgram({"certutil", "-d", "sql:" + dir, "-N", "--empty-password"}, out), 0) << out;
  }
  // The plain page server on the allowed loopback origin.
  static bool ServePages(ChildProcess& server, const std::string& log) {
    return server.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(s_pagePort), "--bind", "127.0.0.1",
                         "--directory", s_pages},
                        {}, log) &&
           WaitForPort(s_pagePort, 10000);
  }
  static std::string PageUrl(const std::string& base, const std::string& extra = "") {
    return base + "/index.html?port=" + std::to_string(s_port) + "&report" + extra;
  }
  static std::vector<std::string> Chromium(const std::string& profile, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile,
        "--host-resolver-rules=MAP orvadesk.localhost 127.0.0.1,MAP * ~NOTFOUND,EXCLUDE 127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A public https page for the Local Network Access cases: its server's certificate
  // trusted next to the agent's CA in the browser's home, its origin made public.
  struct PublicPage {
    std::string home, origin, flag;
  };
  static void ServePublicPage(HttpsFileServer& pages, const std::string& dir, PublicPage& page) {
    page.home = dir + "/home";
    std::string out;
    ASSERT_EQ(Orvadesk("--trust-browsers", page.home, out), 0) << out;
    ASSERT_TRUE(pages.Start(s_pages));
    ASSERT_EQ(RunProgram({"certutil", "-d", "sql:" + page.home + "/.pki/nssdb", "-A", "-n", "page server", "-t", "C,,",
                          "-i", pages.CaFile()},
                         out),
              0)
        << out;
    page.origin = pages.Url("");
    page.flag = "--ip-address-space-overrides=127.0.0.1:" + std::to_string(pages.Port()) + "=public";
  }

  // Chromium reads managed policies only from /etc/chromium/policies/managed. The command
  // that runs it under `policies` without touching the machine's /etc: a private mount
  // namespace where a copy of /etc/chromium with the policy file is bound over the real one.
  // Empty (with `why` set) where that cannot be done.
  static std::vector<std::string> UnderPolicy(const std::string& dir, const std::string& policies, std::string& why) {
    if (geteuid() != 0) {
      why = "a private mount namespace needs root";
      return {};
    }
    if (!Exists("/etc/chromium")) {
      why = "/etc/chromium is missing: nothing to bind the policy folder over";
      return {};
    }
    const std::string etc = dir + "/etc-chromium";
    std::string out;
    if (RunProgram({"mkdir", "-p", etc}, out) != 0 || RunProgram({"cp", "-a", "/etc/chromium/.", etc + "/"}, out) != 0) {
      why = "cannot copy /etc/chromium: " + out;
      return {};
    }
    RunProgram({"rm", "-rf", etc + "/policies/managed"}, out);
    RunProgram({"mkdir", "-p", etc + "/policies/managed"}, out);
    WriteFile(etc + "/policies/managed/orvadesk-test.json", policies);
    const std::string bind = "mount --bind \"$0\" /etc/chromium";
    if (RunProgram({"unshare", "-m", "--propagation", "private", "sh", "-c", bind, etc}, out) != 0) {
      why = "no private mount namespace here: " + out;
      return {};
    }
    return {"unshare", "-m", "--propagation", "private", "sh", "-c",
            bind + " && exec \"$@\"", etc};
  }

  static inline std::string s_pages;
};

}  // namespace

TEST_F(Browsers, FirefoxWithAFreshProfileListsTheTokenAndSigns) {
  if (!Exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string dir = MakeTempDir("firefox");
  const std::string home = dir + "/home", profile = home + "/.mozilla/firefox/test.default-esr";
  NewDb(profile);
  WriteFile(home + "/.mozilla/firefox/profiles.ini",
            "[Profile0]\nName=default-esr\nIsRelative=1\nPath=test.default-esr\nDefault=1\n");
  WriteFile(profile + "/user.js",
            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
            "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
            "user_pref(\"app.update.disabledForTesting\", true);\n"
            "user_pref(\"network.proxy.type\", 0);\n");
  const std::string before = Listing(profile);

  std::string out;
  ASSERT_EQ(Orvadesk("--trust-browsers", home, out), 0) << out;
  EXPECT_NE(out.find("Firefox: \"OrvaDesk local CA\" in sql:" + profile), std::string::npos) << out;

  ChildProcess pages;
  ASSERT_TRUE(ServePages(pages, dir + "/pages.log"));
  Answer({kPin, kPin});  // signing, then opening the sealed text
  size_t mark = Mark();
  ChildProcess firefox;
  std::vector<std::string> env = HomeEnv(home);
  env.push_back("MOZ_CRASHREPORTER_DISABLE=1");
  ASSERT_TRUE(firefox.Start({"firefox-esr", "--headless", "-no-remote", "-profile", profile,
                             PageUrl("http://127.0.0.1:" + std::to_string(s_pagePort), "&auto")},
                            env, dir + "/firefox.log"));
  bool done = WaitFor([&] { return !First(ReadFile(dir + "/pages.log"), "done").empty(); }, 60000);
  firefox.KillGroup();
  pages.KillGroup();
  const std::string log = ReadFile(dir + "/pages.log");
  ASSERT_TRUE(done) << log << ReadFile(dir + "/firefox.log");

  EXPECT_EQ(First(log, "version"), ORVA_VERSION_TEXT);
  EXPECT_EQ(First(log, "tokens"), "OrvaDesk Demo|");  // the second test token has no label
  // Each certificate with its issuer and expiry.
  const std::string certs = First(log, "certs");
  EXPECT_NE(certs.find("0 "), std::string::npos) << certs;
  EXPECT_NE(certs.find(" / "), std::string::npos) << certs;
  EXPECT_NE(certs.find("CN="), std::string::npos) << certs;
  EXPECT_EQ(First(log, "sign").substr(0, 3), "OK ") << log;
  EXPECT_EQ(First(log, "verify"), "OK") << log;
  EXPECT_EQ(First(log, "seal").substr(0, 3), "OK ") << log;
  EXPECT_EQ(First(log, "open"), "OK A sealed message for the token's exchange key.") << log;
  EXPECT_EQ(Asked(mark), "pin=ok pin=ok");

  ASSERT_EQ(Orvadesk("--untrust-browsers", home, out), 0) << out;
  EXPECT_EQ(Listing(profile), before);
}

TEST_F(Browsers, ChromiumWithOnlyTheXdgDatabaseTrustsTheAgent) {
  const std::string dir = MakeTempDir("chromium-xdg");
  const std::string home = dir + "/home";
  NewDb(home + "/.local/share/pki/nssdb");
  std::string out;
  ASSERT_EQ(Orvadesk("--trust-browsers", home, out), 0) << out;
  EXPECT_FALSE(Exists(home + "/.pki")) << out;  // Chromium reads the XDG folder when it exists

  ChildProcess pages;
  ASSERT_TRUE(ServePages(pages, dir + "/pages.log"));
  ChildProcess browser;
  ASSERT_TRUE(browser.Start(Chromium(dir + "/profile", {PageUrl("http://127.0.0.1:" + std::to_string(s_pagePort))}),
                            HomeEnv(home), dir + "/chromium.log"));
  bool answered = WaitFor([&] { return !First(ReadFile(dir + "/pages.log"), "tokens").empty(); }, 30000);
  browser.KillGroup();
  pages.KillGroup();
  const std::string log = ReadFile(dir + "/pages.log");
  ASSERT_TRUE(answered) << log << ReadFile(dir + "/chromium.log");
  // No --ignore-certificate-errors: the page reached the agent because the CA is trusted.
  EXPECT_EQ(First(log, "version"), ORVA_VERSION_TEXT) << log;
  EXPECT_EQ(First(log, "tokens"), "OrvaDesk Demo|");
}

// A page Chromium counts as public (an https origin made public with
// --ip-address-space-overrides) meets the Local Network Access check before the agent: the
// request is blocked, nothing reaches the agent, and the page explains the permission.
TEST_F(Browsers, PublicPageWithoutTheGrantIsBlockedAndSaysWhy) {
  const std::string dir = MakeTempDir("chromium-lna");
  HttpsFileServer pages;
  PublicPage page;
  ASSERT_NO_FATAL_FAILURE(ServePublicPage(pages, dir, page));

  size_t mark = Mark();
  ChildProcess browser;
  ASSERT_TRUE(browser.Start(Chromium(dir + "/profile", {page.flag, PageUrl(page.origin)}), HomeEnv(page.home),
                            dir + "/chromium.log"));
  bool said = WaitFor([&] { return !First(pages.RequestLog(), "why").empty(); }, 30000);
  browser.KillGroup();
  const std::string log = pages.RequestLog();
  ASSERT_TRUE(said) << log << ReadFile(dir + "/chromium.log");
  EXPECT_EQ(First(log, "version").substr(0, 4), "ERR ") << log;
  const std::string why = First(log, "why");
  EXPECT_NE(why.find("local network access"), std::string::npos) << why;
  EXPECT_NE(why.find("LoopbackNetworkAllowedForUrls"), std::string::npos) << why;
  // Headless Chromium answers the permission prompt itself: denied.
  EXPECT_NE(why.find("(loopback-network: denied)"), std::string::npos) << why;
  EXPECT_EQ(Asked(mark), "");
}

// The same public page with its origin granted by the administrator's managed policies, as
// Chromium reads them: the permission reads "granted", the unknown origin meets the consent
// window first, then the page signs, verifies and opens through the agent and hears a token
// being pulled out over the WebSocket. A grant for another origin changes nothing.
TEST_F(Browsers, PublicPageGrantedByPolicySignsAndHearsEvents) {
  const std::string dir = MakeTempDir("chromium-lna-policy");
  HttpsFileServer pages;
  PublicPage page;
  ASSERT_NO_FATAL_FAILURE(ServePublicPage(pages, dir, page));
  std::string why;
  const auto other = UnderPolicy(dir + "/other",
                                 R"({"LocalNetworkAccessAllowedForUrls": ["https://elsewhere.example"],)"
                                 R"( "LoopbackNetworkAllowedForUrls": ["https://elsewhere.example"]})",
                                 why);
  if (other.empty()) GTEST_SKIP() << "no managed policy for Chromium: " << why;
  const auto granted = UnderPolicy(dir + "/granted",
                                   R"({"LocalNetworkAccessAllowedForUrls": [")" + page.origin + R"("],)"
                                   R"( "LoopbackNetworkAllowedForUrls": [")" + page.origin + R"("]})",
                                   why);
  ASSERT_FALSE(granted.empty()) << why;

  auto run = [&](std::vector<std::string> argv, const std::string& profile, const std::string& extra) {
    auto chromium = Chromium(dir + "/" + profile, {page.flag, PageUrl(page.origin, extra)});
    argv.insert(argv.end(), chromium.begin(), chromium.end());
    return argv;
  };

  // Another origin's grant: still blocked, and the agent never hears of the page.
  size_t mark = Mark();
  {
    ChildProcess browser;
    ASSERT_TRUE(browser.Start(run(other, "profile-other", ""), HomeEnv(page.home), dir + "/chromium-other.log"));
    bool said = WaitFor(
        [&] { return !First(pages.RequestLog(), "why").empty() && !First(pages.RequestLog(), "access").empty(); },
        30000);
    browser.KillGroup();
    ASSERT_TRUE(said) << pages.RequestLog() << ReadFile(dir + "/chromium-other.log");
    // "prompt" until headless Chromium has answered its own prompt, then "denied".
    EXPECT_NE(First(pages.RequestLog(), "access"), "loopback-network: granted") << pages.RequestLog();
    EXPECT_NE(First(pages.RequestLog(), "why").find("(loopback-network: denied)"), std::string::npos)
        << pages.RequestLog();
    EXPECT_EQ(Asked(mark), "");
  }

  Answer({R"({"dialog":"consent","button":"once"})", kPin, kPin});
  mark = Mark();
  ChildProcess browser;
  ASSERT_TRUE(browser.Start(run(granted, "profile-granted", "&auto"), HomeEnv(page.home),
                            dir + "/chromium-granted.log"));
  bool done = WaitFor(
      [&] {
        const std::string log = pages.RequestLog();
        return Reports(log, "done").size() == 1 && Reports(log, "access").size() == 2;
      },
      60000);
  ASSERT_TRUE(done) << pages.RequestLog() << ReadFile(dir + "/chromium-granted.log");
  ASSERT_TRUE(WaitFor([&] { return !First(pages.RequestLog(), "wsopen").empty(); }, 10000));
  std::string out;
  ASSERT_EQ(SoftSkfCtl({"unplug", "TokenB"}, out), 0) << out;
  bool heard = WaitFor([&] { return !First(pages.RequestLog(), "event").empty(); }, 15000);
  browser.KillGroup();
  const std::string log = pages.RequestLog();
  EXPECT_TRUE(heard) << log;
  EXPECT_EQ(Reports(log, "why").size(), 1u) << log;  // only the blocked run explained itself
  EXPECT_EQ(Last(log, "version"), ORVA_VERSION_TEXT) << log;
  EXPECT_EQ(Last(log, "access"), "loopback-network: granted") << log;
  EXPECT_EQ(First(log, "event"), "2 ") << log;  // removed; TokenB has no label
  EXPECT_EQ(First(log, "sign").substr(0, 3), "OK ") << log;
  EXPECT_EQ(First(log, "verify"), "OK") << log;
  EXPECT_EQ(First(log, "open"), "OK A sealed message for the token's exchange key.") << log;
  // (then the balloon of the token pulled out)
  EXPECT_EQ(Asked(mark).rfind("consent=once pin=ok pin=ok", 0), 0u) << Asked(mark);
}
