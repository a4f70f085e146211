// The agent as a tray program on a desktop: Xvfb, a private session bus, a test
// status-notifier watcher that is also the host, and a test notification server
// (app/tests/tray_peers.py). The item's icon, tip and menu are read over the bus, Exit is
// chosen through the item's menu, token insertion and removal come from the software
// token's control socket, and certificates that expire soon or have expired raise their
// notices; the certificate window opened from the tray is photographed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"

using namespace orva::testing;

namespace {

const std::string kKey = "SOFTWARE\\ORVA\\OrvaDesk";

bool WaitFor(const std::function<bool()>& pred, int ms = 15000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<Json::Value> ReadRecords(const std::string& path) {
  std::vector<Json::Value> out;
  std::string text = ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) break;  // a line still being written
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string line = text.substr(pos, e - pos);
    if (r->parse(line.data(), line.data() + line.size(), &v, &errs)) out.push_back(v);
    pos = e + 1;
  }
  return out;
}

// The desktop of one test: X display, bus, peers, the agent's folders.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir("desktop");
    ASSERT_TRUE(StartXvfb()) << ReadFile(dir + "/xvfb.log");
    busPath = dir + "/bus";
    ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + busPath}, {}, dir + "/bus.log"));
    ASSERT_TRUE(WaitFor([&] { return access(busPath.c_str(), F_OK) == 0; }, 10000));
    runtime = dir + "/run";
    WriteFile(runtime + "/.keep", "");
    chmod(runtime.c_str(), 0700);
    // The browser the agent starts for the online page: a recorder first on PATH.
    WriteFile(dir + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + dir + "/opened\"\n");
    chmod((dir + "/bin/xdg-open").c_str(), 0755);
    logDir = MakeTempDir("logs");
    port = FreeLoopbackPort();
  }
  void TearDown() override {
    for (auto* p : {&agent, &watcher, &notifier}) p->KillGroup();
    bus.KillGroup();
    xvfb.KillGroup();
  }

  bool StartXvfb() { return orva::testing::StartXvfb(xvfb, display, dir + "/xvfb.log"); }

  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath, "QT_QPA_PLATFORM=",
            "XDG_RUNTIME_DIR=" + runtime, "ORVADESK_UI_SCRIPT=", "SOFTSKF_STATE=" + dir + "/token.json",
            "SOFTSKF_CONTROL=" + dir + "/token.sock",
            "PATH=" + dir + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  }

  std::string Peers() const { return SourceDir() + "/app/tests/tray_peers.py"; }
  bool StartPeer(ChildProcess& p, const std::string& kind) {
    std::string record = dir + "/" + kind + ".rec";
    if (!p.Start({"/usr/bin/python3", Peers(), kind, record}, Env(), dir + "/" + kind + ".out")) return false;
    return WaitFor([&] { return ReadFile(record).find("\"ready\"") != std::string::npos; }, 30000);
  }
  std::string CallPeer(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", Peers(), "call", name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunProgram(argv, out, 20000, Env());
    return out;
  }
  std::vector<Json::Value> Records(const std::string& kind, const std::string& event) {
    std::vector<Json::Value> out;
    for (auto& v : ReadRecords(dir + "/" + kind + ".rec"))
      if (v["event"].asString() == event) out.push_back(v);
    return out;
  }
  std::vector<Json::Value> Notices() { return Records("notifications", "notify"); }
  const Json::Value* Notice(const std::vector<Json::Value>& all, const std::string& body) {
    for (const auto& n : all)
      if (n["body"].asString() == body) return &n;
    return nullptr;
  }

  void WriteSettings(const Json::Value& extra) {
    Json::Value root(Json::objectValue);
    root[kKey]["ServicePort"] = port;
    root[kKey]["LogEnabled"] = 1;
    root[kKey]["LogFolder"] = logDir;
    root[kKey]["OnlinePortal"] = "https://127.0.0.1:9/portal";
    for (const auto& name : extra.getMemberNames()) root[kKey][name] = extra[name];
    Json::Value kit(Json::objectValue);
    kit["SDKName"] = "Soft Kit";
    kit["Manufacturer"] = "OrvaDesk";
    kit["DefaultSdkType"] = 3;
    kit["CSPName"] = "Soft CSP";
    kit["SKFImage"] = BinaryDir() + "/tools/softskf/libsoftskf.so";
    root[kKey + "\\Soft"] = kit;
    ASSERT_TRUE(WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                          Json::writeString(Json::StreamWriterBuilder(), root)));
  }

  // Tokens absent at start, each with one signature certificate.
  void WriteTokens(const std::vector<std::pair<std::string, std::string>>& tokens) {
    Json::Value root(Json::objectValue);
    int n = 0;
    for (const auto& [label, certFile] : tokens) {
      Json::Value d(Json::objectValue);
      d["name"] = "Dev" + std::to_string(++n);
      d["present"] = false;
      d["label"] = label;
      d["serial"] = "SN000" + std::to_string(n);
      Json::Value app(Json::objectValue);
      app["name"] = "APP";
      app["adminPin"]["value"] = "admin1234";
      app["userPin"]["value"] = "demo1234";
      Json::Value con(Json::objectValue);
      con["name"] = "ORVA_ECC_CON";
      con["signKeyFile"] = TestPkiKeyPath("sm2-leaf");
      con["signCertFile"] = certFile;
      app["containers"].append(con);
      d["applications"].append(app);
      root["devices"].append(d);
    }
    ASSERT_TRUE(WriteFile(dir + "/token.json", Json::writeString(Json::StreamWriterBuilder(), root)));
  }

  // A certificate of the test PKI's leaf key that ends `days` from now.
  std::string CertEndingIn(int days, const std::string& cn) {
    std::string out = dir + "/" + cn + ".pem", log;
    int rc = RunProgram({"openssl", "req", "-x509", "-new", "-key", TestPkiKeyPath("sm2-leaf"), "-sm3", "-sigopt",
                         "distid:1234567812345678", "-subj", "/CN=" + cn, "-days", std::to_string(days), "-out", out},
                        log);
    EXPECT_EQ(rc, 0) << log;
    return out;
  }

  int Token(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinaryDir() + "/tools/softskf/softskfctl", "-s", dir + "/token.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return RunProgram(argv, out, 10000);
  }

  bool StartAgent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return agent.Start(argv, Env(), dir + "/agent.out") && WaitForPort(port, 45000);
  }

  // The windows titled "Kestova" on the display.
  std::string CertWindows() {
    std::string out;
    RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Kestova$"}, out, 5000, {"DISPLAY=" + display});
    return out;
  }

  std::string LogText() {
    std::string raw;
    RunProgram({"sh", "-c", "cat \"$0\"/*.log", logDir}, raw);
    std::u16string w;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) w += char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
    return CStringConvert::Utf16ToUtf8(w);
  }

  std::string dir, display, busPath, runtime, logDir;
  std::string exe = BinaryDir() + "/app/orvadesk";
  int port = 0;
  ChildProcess xvfb, bus, watcher, notifier, agent;
};

const std::string kExpired = "您的证书已过期。\n单击此消息可打开在线服务页面办理延期业务！";
const std::string kExpiring = "您的证书即将到期。\n单击此消息可打开在线服务页面办理延期业务！";

}  // namespace

TEST_F(Desktop, TrayItemNoticesExpiryWarningsAndExit) {
  // Exit ends every agent of this user that runs the same program: the agents of this test
  // run a copy of it, so agents of other tests running meanwhile are not ended. The copy's
  // folder is open to the other user of the test.
  const char* tmp = std::getenv("TMPDIR");
  std::string binTmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-tray-bin-XXXXXX";
  ASSERT_NE(mkdtemp(binTmpl.data()), nullptr);
  const std::string binDir = binTmpl;
  chmod(binDir.c_str(), 0755);
  exe = binDir + "/orvadesk";
  std::string copied;
  ASSERT_EQ(RunProgram({"cp", BinaryDir() + "/app/orvadesk", exe}, copied), 0) << copied;
  struct Cleanup {
    std::string d;
    ~Cleanup() { RemoveTree(d); }
  } cleanup{binDir};
  ASSERT_TRUE(StartPeer(notifier, "notifications"));
  ASSERT_TRUE(StartPeer(watcher, "watcher"));
  WriteSettings(Json::Value(Json::objectValue));
  WriteTokens({{"Soon Token", CertEndingIn(10, "Soon")},
               {"Later Token", CertEndingIn(25, "Later")},
               {"Old Token", TestPkiCertPath("sm2-expired", "pem")}});
  ASSERT_TRUE(StartAgent({"/AutoRun"})) << ReadFile(dir + "/agent.out");

  // The item: its tip, icon and menu 202, read by the host over the bus.
  ASSERT_TRUE(WaitFor([&] { return !Records("watcher", "item").empty(); })) << ReadFile(dir + "/watcher.out");
  Json::Value item = Records("watcher", "item").back();
  EXPECT_EQ(item["ToolTip"]["title"].asString(), "Kestova");
  ASSERT_GT(item["IconPixmap"].size(), 0u);
  EXPECT_GT(item["IconPixmap"][0][2].asInt(), 0);
  EXPECT_EQ(item["Status"].asString(), "Active");
  std::vector<std::string> menu;
  for (const auto& e : item["menu"]) menu.push_back(e["type"].asString() == "separator" ? "-" : e["label"].asString());
  EXPECT_EQ(menu, (std::vector<std::string>{"配      置", "在线升级", "-", "退      出"}));
  // "/AutoRun": no certificate window.
  EXPECT_EQ(CertWindows(), "");

  // Insertion of three tokens: a notice each, then the expiry warnings after their pause.
  for (const char* dev : {"Dev1", "Dev2", "Dev3"}) ASSERT_EQ(Token({"plug", dev}), 0);
  ASSERT_TRUE(WaitFor([&] { return Notice(Notices(), "介质 Old Token 已接入！") != nullptr; }))
      << ReadFile(dir + "/notifications.rec");
  std::vector<Json::Value> shown = Notices();
  for (const char* label : {"Soon Token", "Later Token", "Old Token"}) {
    const Json::Value* n = Notice(shown, std::string("介质 ") + label + " 已接入！");
    ASSERT_NE(n, nullptr) << label;
    EXPECT_EQ((*n)["actions"].size(), 0u) << "an insertion notice is not clickable";
  }
  ASSERT_TRUE(WaitFor([&] {
    auto all = Notices();
    int warnings = 0;
    for (const auto& n : all) warnings += n["summary"].asString() == "您的证书需要更新啦！";
    return warnings >= 3;
  }, 30000)) << ReadFile(dir + "/notifications.rec");
  std::vector<Json::Value> all = Notices();
  Json::Value clickable(Json::arrayValue);
  clickable.append("default");
  clickable.append("Kestova");
  int expiring = 0, expired = 0;
  for (const auto& n : all) {
    if (n["summary"].asString() != "您的证书需要更新啦！") continue;
    expiring += n["body"].asString() == kExpiring;  // 10 and 25 days, CheckDays 30 by default
    expired += n["body"].asString() == kExpired;
    EXPECT_EQ(n["actions"], clickable);
    EXPECT_EQ(n["icon"].asString(), "dialog-information");
  }
  EXPECT_EQ(expiring, 2);
  EXPECT_EQ(expired, 1);

  // A click on an insertion notice does nothing; on a warning it opens the online page.
  std::string insertedId = std::to_string((*Notice(all, "介质 Soon Token 已接入！"))["id"].asUInt());
  std::string warningId = std::to_string((*Notice(all, kExpired))["id"].asUInt());
  EXPECT_EQ(CallPeer("org.freedesktop.Notifications", {"Click", insertedId}), "ok\n");
  EXPECT_EQ(CallPeer("org.freedesktop.Notifications", {"Click", "999"}), "ok\n");
  EXPECT_EQ(CallPeer("org.freedesktop.Notifications", {"Click", warningId}), "ok\n");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir + "/opened").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFile(dir + "/opened"), "https://127.0.0.1:9/portal/\n");

  // Removal notices; then with CheckDays 20 only the expired token warns again.
  for (const char* dev : {"Dev1", "Dev2", "Dev3"}) ASSERT_EQ(Token({"unplug", dev}), 0);
  ASSERT_TRUE(WaitFor([&] { return Notice(Notices(), "介质 Old Token 已拔除！") != nullptr; }));
  EXPECT_NE(Notice(Notices(), "介质 Soon Token 已拔除！"), nullptr);
  Json::Value checkDays(Json::objectValue);
  checkDays["CheckDays"] = 20;
  WriteSettings(checkDays);
  size_t before = Notices().size();
  ASSERT_EQ(Token({"plug", "Dev2"}), 0);  // 25 days: no warning now
  ASSERT_EQ(Token({"plug", "Dev3"}), 0);
  ASSERT_TRUE(WaitFor([&] {
    auto now = Notices();
    return now.size() > before && Notice(std::vector<Json::Value>(now.begin() + long(before), now.end()), kExpired);
  }, 30000));
  all = Notices();
  std::vector<Json::Value> later(all.begin() + long(before), all.end());
  EXPECT_EQ(Notice(later, kExpiring), nullptr);

  // The certificate window opened from the tray (the item's activation), photographed.
  EXPECT_EQ(CallPeer("org.kde.StatusNotifierWatcher", {"Activate"}), "ok\n");
  ASSERT_TRUE(WaitFor([&] { return !CertWindows().empty(); })) << ReadFile(dir + "/agent.out");
  std::string win = CertWindows();
  win = win.substr(0, win.find('\n'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the status column fills
  std::string shots = BinaryDir() + "/app/tray-shots", out;
  RunProgram({"mkdir", "-p", shots}, out);
  std::string shot = shots + "/cert-window-from-tray.png";
  ASSERT_EQ(RunProgram({"import", "-window", win, shot}, out, 20000, {"DISPLAY=" + display}), 0) << out;
  ASSERT_EQ(RunProgram({"convert", shot, "-format", "%k", "info:"}, out), 0);
  EXPECT_GT(std::atoi(out.c_str()), 20) << "the window has no content";

  // Exit from the item's menu ends this agent and this user's other agent, not the agent
  // of another user.
  ChildProcess twin, stranger;
  std::string twinDir = MakeTempDir("twin");
  int twinPort = FreeLoopbackPort();
  WriteFile(twinDir + "/machine/settings.json",
            "{\"SOFTWARE\\\\ORVA\\\\OrvaDesk\":{\"ServicePort\":" + std::to_string(twinPort) + "}}");
  ASSERT_TRUE(twin.Start({exe, "/AutoRun"},
                         {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "ORVADESK_MACHINE_DIR=" + twinDir + "/machine"},
                         twinDir + "/out"));
  ASSERT_TRUE(WaitForPort(twinPort, 45000)) << ReadFile(twinDir + "/out");
  std::string strangerDir;
  int strangerPort = FreeLoopbackPort();
  if (getuid() == 0) {
    // Another user's agent: its folders belong to that user.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-stranger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    strangerDir = tmpl;
    WriteFile(strangerDir + "/machine/settings.json",
              "{\"SOFTWARE\\\\ORVA\\\\OrvaDesk\":{\"ServicePort\":" + std::to_string(strangerPort) + "}}");
    RunProgram({"chown", "-R", "4242:4242", strangerDir}, out);
    ASSERT_TRUE(stranger.Start({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", exe, "/AutoRun"},
                               {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "HOME=" + strangerDir,
                                "XDG_CONFIG_HOME=" + strangerDir + "/config", "XDG_CACHE_HOME=" + strangerDir + "/cache",
                                "XDG_DATA_HOME=" + strangerDir + "/data", "XDG_RUNTIME_DIR=" + strangerDir,
                                "ORVADESK_MACHINE_DIR=" + strangerDir + "/machine",
                                "ORVADESK_USER_DIR=" + strangerDir + "/user"},
                               dir + "/stranger.out"));
    ASSERT_TRUE(WaitForPort(strangerPort, 45000)) << ReadFile(dir + "/stranger.out");
  }
  EXPECT_EQ(CallPeer("org.kde.StatusNotifierWatcher", {"ClickMenu", "退      出"}), "ok\n");
  int code = -1;
  ASSERT_TRUE(agent.Wait(15000, &code)) << "Exit did not end the agent";
  EXPECT_EQ(code, 0) << ReadFile(dir + "/agent.out");
  ASSERT_TRUE(twin.Wait(15000, &code)) << "Exit did not end the user's other agent";
  EXPECT_EQ(code, 0);
  if (getuid() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kill(stranger.Pid(), 0), 0) << "the other user's agent was ended";
    EXPECT_FALSE(stranger.Wait(0, &code));
    stranger.Signal(SIGTERM);
    EXPECT_TRUE(stranger.Wait(15000, &code));
    RemoveTree(strangerDir);
  }
  // The item left the host when the agent ended.
  EXPECT_TRUE(WaitFor([&] { return !Records("watcher", "unregistered").empty(); }));
}

TEST_F(Desktop, WithoutATrayHostTheAgentServesAndTheIconComesWithTheHost) {
  ASSERT_TRUE(StartPeer(notifier, "notifications"));
  WriteSettings(Json::Value(Json::objectValue));
  WriteTokens({{"Only Token", TestPkiCertPath("sm2-sign", "pem")}});
  // No "/AutoRun": the certificate window opens at start.
  ASSERT_TRUE(StartAgent({})) << ReadFile(dir + "/agent.out");
  ASSERT_TRUE(WaitFor([&] { return !CertWindows().empty(); })) << ReadFile(dir + "/agent.out");
  std::string out;
  ASSERT_EQ(RunProgram({BinaryDir() + "/app/orvactl", R"({"msgType":"init"})"}, out, 10000), 0) << out;
  EXPECT_EQ(out, "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"init_resp\"}\n");
  // Said once in the log, however long the agent waits for a host.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  std::string log = LogText();
  size_t first = log.find("No tray host");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("No tray host", first + 1), std::string::npos);

  // The desktop's tray host starts: the icon appears; a restarted host gets it again.
  ASSERT_TRUE(StartPeer(watcher, "watcher"));
  ASSERT_TRUE(WaitFor([&] { return !Records("watcher", "item").empty(); })) << LogText();
  EXPECT_EQ(Records("watcher", "item").back()["ToolTip"]["title"].asString(), "Kestova");
  watcher.KillGroup();
  std::string record = dir + "/watcher.rec";
  RemoveTree(record);
  ASSERT_TRUE(StartPeer(watcher, "watcher"));
  ASSERT_TRUE(WaitFor([&] { return !Records("watcher", "item").empty(); })) << LogText();
  EXPECT_EQ(Records("watcher", "item").back()["menu"].size(), 4u);

  // Insertion still reaches the notification server.
  ASSERT_EQ(Token({"plug", "Dev1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Notice(Notices(), "介质 Only Token 已接入！") != nullptr; }));

  agent.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(agent.Wait(15000, &code));
  EXPECT_EQ(code, 0) << ReadFile(dir + "/agent.out");
}
