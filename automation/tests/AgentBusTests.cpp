// The orvadesk program under dbus-run-session: it owns org.orva.OrvaDesk on that bus, and
// gdbus, busctl and the Python client call it as scripts and administrators would.
#include <gtest/gtest.h>

#include <signal.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "automation/tests/BusTestSupport.h"
#include "automation/tests/ObjectTestSupport.h"
#include "foundation/SettingsStore.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"

using namespace orva::testing;
using namespace orva::testing::automation;

namespace {

// Strips only trailing newlines and spaces, which is enough to drop the newline `echo` puts after
// the bus address.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Every test of the suite shares one agent under one private bus: it is started once in
// SetUpTestSuite and signalled in TearDownTestSuite, and `s_dir` and `s_address` carry its folder
// and bus address to the tests.
class AgentOnBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = MakeTempDir("agentbus");
    TrustTestPki();
    // Starts from the machine settings TrustTestPki wrote, so the keys added below leave its trust
    // settings in place.
    std::string settings = ReadFile(CSettingsStore::FilePath(SettingsScope::Machine));
    // The settings of TrustTestPki plus the agent's port and log.
    Json::Value root;
    Json::Reader().parse(settings, root);
    Json::Value& main = root["SOFTWARE\\ORVA\\OrvaDesk"];
    main["ServicePort"] = FreeLoopbackPort();
    main["LogEnabled"] = 1;
    // LogText reads the `.log` files of this folder.
    main["LogFolder"] = s_dir + "/logs";
    Json::StreamWriterBuilder w;
    ASSERT_TRUE(WriteFile(CSettingsStore::FilePath(SettingsScope::Machine), Json::writeString(w, root)));

    s_agent = std::make_unique<ChildProcess>();
    // The shell writes the address to a `.tmp` file and renames it, so the loop below never reads
    // half an address. It records its own pid and then `exec`s the agent, so that pid is the
    // agent's, which TearDownTestSuite signals. The emptied display variables keep the agent off
    // any screen. The fixed TZ makes the printed local times comparable to fixed texts.
    ASSERT_TRUE(s_agent->Start({"dbus-run-session", "--config-file=" + bus::TestBusConfig(), "--", "sh", "-c",
                                "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && "
                                "echo $$ > \"$1\" && exec \"$2\"",
                                s_dir + "/address", s_dir + "/pid", BinaryDir() + "/app/orvadesk"},
                               {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "TZ=Asia/Shanghai"},
                               s_dir + "/agent.out"));
    // Waits at most 500 × 20 ms, about 10 seconds, for the address file.
    for (int i = 0; i < 500 && s_address.empty(); ++i) {
      s_address = Trim(ReadFile(s_dir + "/address"));
      if (s_address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(s_address.empty()) << ReadFile(s_dir + "/agent.out");
    // The name appears once the agent has started its door.
    bool owned = false;
    // The address exists before the agent has opened its door, so this polls NameHasOwner up to
    // 250 × 40 ms; gdbus prints "(true,)\n" once the name is owned.
    for (int i = 0; i < 250 && !owned; ++i) {
      std::string out;
      bus::RunOnBus(s_address, {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                "org.orva.OrvaDesk"},
                    out);
      owned = out == "(true,)\n";
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(owned) << ReadFile(s_dir + "/agent.out");
  }

  static void TearDownTestSuite() {
    if (!s_agent) return;
    // The pid file holds the agent's pid. SIGTERM must lead to a clean exit, code 0, within 15
    // seconds.
    int pid = std::atoi(ReadFile(s_dir + "/pid").c_str());
    if (pid > 0) ::kill(pid, SIGTERM);
    int code = -1;
    EXPECT_TRUE(s_agent->Wait(15000, &code));
    EXPECT_EQ(code, 0) << ReadFile(s_dir + "/agent.out");
    s_agent.reset();
  }

  // A nonzero exit fails the current test but the output is still returned, so the caller's own
  // check shows it too.
  static std::string Run(const std::vector<std::string>& argv) {
    std::string out;
    int code = bus::RunOnBus(s_address, argv, out);
    EXPECT_EQ(code, 0) << out;
    return out;
  }

  static std::string LogText() {
    std::string out;
    // The agent writes its logs in UTF-16LE; iconv turns them into UTF-8 so `find` can match plain
    // texts.
    RunProgram({"sh", "-c", "cat \"$0\"/*.log | iconv -f UTF-16LE -t UTF-8", s_dir + "/logs"}, out);
    return out;
  }

  static inline std::string s_dir, s_address;
  static inline std::unique_ptr<ChildProcess> s_agent;
};

}  // namespace

TEST_F(AgentOnBus, CommandLineToolsCreateAndCall) {
  // gdbus: an instance (gone again when gdbus leaves the bus), and the version class.
  std::string out = Run({"gdbus", "call", "--session", "--dest", "org.orva.OrvaDesk", "--object-path",
                         "/org/orva/OrvaDesk", "--method", "org.orva.OrvaDesk.Factory.CreateObject",
                         "OrvaDesk.ORVAVersion"});
  // `rfind(prefix, 0) == 0` is a starts-with test, since the instance number differs from run to
  // run.
  EXPECT_EQ(out.rfind("(objectpath '/org/orva/OrvaDesk/obj/", 0), 0u) << out;
  // The class path answers without a CreateObject; DISPID 1 with flags 1 returns the version text
  // in the variant.
  out = Run({"gdbus", "call", "--session", "--dest", "org.orva.OrvaDesk", "--object-path",
             "/org/orva/OrvaDesk/class/ORVAVersion", "--method", "org.orva.OrvaDesk.Dispatch.Invoke", "1", "1",
             "@av []"});
  EXPECT_EQ(out, "(uint32 0, <'" ORVA_VERSION_TEXT "'>, @av [])\n");
  out = Run({"gdbus", "call", "--session", "--dest", "org.orva.OrvaDesk", "--object-path",
             "/org/orva/OrvaDesk/class/ORVAVersion", "--method", "org.orva.OrvaDesk.IORVAVersion.GetUserOption", "4"});
  // A member's failure arrives in the `hresult` field, here 0x81000006 printed as the decimal
  // 2164260870, with the call itself succeeding.
  EXPECT_EQ(out, "(uint32 2164260870, uint32 0)\n");  // 0x81000006: no option 4

  // busctl: the typed interface and Invoke.
  out = Run({"busctl", "--user", "call", "org.orva.OrvaDesk", "/org/orva/OrvaDesk/class/ORVAVersion",
             "org.orva.OrvaDesk.IORVAVersion", "GetVersion"});
  EXPECT_EQ(out, "us 0 \"" ORVA_VERSION_TEXT "\"\n");
  out = Run({"busctl", "--user", "call", "org.orva.OrvaDesk", "/org/orva/OrvaDesk/class/ORVAVersion",
             "org.orva.OrvaDesk.IORVAVersion", "SetUserOption", "uu", "2", "1"});
  EXPECT_EQ(out, "u 0\n");
  // Invoke of DISPID 2 with one argument, `u 2`, reads option 2 back. It answers 1 only because
  // SetUserOption above stored it, so these two calls must stay in this order.
  out = Run({"busctl", "--user", "call", "org.orva.OrvaDesk", "/org/orva/OrvaDesk/class/ORVAVersion",
             "org.orva.OrvaDesk.Dispatch", "Invoke", "iuav", "2", "1", "1", "u", "2"});
  EXPECT_EQ(out, "uvav 0 u 1 0\n");
  out = Run({"busctl", "--user", "introspect", "org.orva.OrvaDesk", "/org/orva/OrvaDesk/class/ORVAVersion",
             "org.orva.OrvaDesk.IORVAVersion"});
  EXPECT_NE(out.find(".GetUserOption"), std::string::npos) << out;
  EXPECT_NE(out.find("uu"), std::string::npos) << out;
  // An unknown class is a D-Bus error of the door.
  std::string err;
  // CreateObject of an unknown class is the door's D-Bus error, so busctl exits nonzero and prints
  // the error's message.
  EXPECT_NE(bus::RunOnBus(s_address,
                          {"busctl", "--user", "call", "org.orva.OrvaDesk", "/org/orva/OrvaDesk",
                           "org.orva.OrvaDesk.Factory", "CreateObject", "s", "OrvaDesk.Nothing"},
                          err),
            0);
  EXPECT_NE(err.find("No class of that name is served"), std::string::npos) << err;
}

TEST_F(AgentOnBus, PythonReadsACertificateAndVerifiesATimeStamp) {
  // Both values are handed to the objects as Base64 texts, as they expect binary data.
  const std::string tsr = Base64Of("cat '" + TestPkiDir() + "/ts/rsa-sha256.tsr'");
  const std::string digest = Base64Of("openssl dgst -sha256 -binary '" + TestPkiDir() + "/ts/msg.txt'");
  std::string out;
  ASSERT_EQ(bus::RunPython(s_address,
                           "import orvadesk\n"
                           "c = orvadesk.create('OrvaDesk.ORVACertificate')\n"
                           "c.FromString('" + CertB64("rsa-sign") + "')\n"
                           "print(c.SN, c.KeyType, c.get_UserNode('CN'), c.get_IssuerNode('CN'), c.ValidUntil)\n"
                           "t = orvadesk.create('OrvaDesk.ORVATimestamp')\n"
                           "t.FromString('" + tsr + "')\n"
                           "t.Verify('')\n"
                           "t.verifyWithDigest('" + digest + "', 0x800, '')\n"
                           "print(t.LocalTime, t.messageImprint == '" + digest + "')\n"
                           "try:\n"
                           "    t.verifyWithMessage('another message', 0, 0x800, '', '', '')\n"
                           "except orvadesk.AutomationError as e:\n"
                           "    print(hex(e.hresult))\n",
                           out),
            0)
      << out;
  // Only the start of the first printed line is compared, so the ValidUntil text at its end is not
  // checked.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1).rfind("3001 1 Li Si OrvaDesk Test RSA CA ", 0), 0u) << out;
  // Checking another message against the time-stamp raises AutomationError, whose hresult is
  // 0x82000001.
  EXPECT_NE(out.find("\n2026-06-01 20:00:00 True\n0x82000001\n"), std::string::npos) << out;
  // The script left: what it made is released, and the agent logged who it was.
  std::string log;
  // Instances are released after the Python client leaves the bus, not when it exits, so the log
  // is polled for up to 100 × 50 ms.
  for (int i = 0; i < 100; ++i) {
    log = LogText();
    if (log.find("left: 2 instances released.") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find("left: 2 instances released."), std::string::npos);
  EXPECT_NE(log.find("/usr/bin/python3"), std::string::npos);
}

TEST_F(AgentOnBus, AnotherUserIsRefused) {
  int uid = 0, gid = 0;
  // Running as another uid needs root, so the test is skipped otherwise.
  if (!bus::OtherUser(uid, gid)) GTEST_SKIP() << "switching users needs root";
  std::string out;
  bus::RunOnBus(s_address,
                {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                 "busctl", "--user", "call", "org.orva.OrvaDesk", "/org/orva/OrvaDesk/class/ORVAVersion",
                 "org.orva.OrvaDesk.IORVAVersion", "GetVersion"},
                out);
  EXPECT_EQ(out, "Call failed: Access denied\n");  // busctl's words for AccessDenied
  // The door logs the refused client's uid.
  EXPECT_NE(LogText().find("of uid " + std::to_string(uid)), std::string::npos);
}
