// The server module: the switch table, registration and unregistration per user and
// machine-wide into temporary roots (exactly what is written and removed), failures that
// stop the chain, the lifetime rule of a local server over a recording host, and service
// mode's readiness, controls and event texts over test sockets.
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/ORVADeskModule.h"
#include "automation/ORVAClassFactory.h"
#include "automation/ORVATypeLib.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/DatagramSink.h"
#include "testing/TestEnv.h"

using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::WriteFile;
using namespace std::chrono_literals;

namespace {

// ---- the switch table -------------------------------------------------------------------------

struct SwitchRow {
  std::vector<std::string> args;
  OrvaSwitch expected;
};

TEST(DeskSwitches, FirstMatchingTokenAfterDashOrSlashDecides) {
  const SwitchRow rows[] = {
      {{}, OrvaSwitch::kNone},
      {{"-Embedding"}, OrvaSwitch::kNone},  // the bus's start: runs as a local server
      {{"/AutoRun"}, OrvaSwitch::kNone},
      {{"/AU"}, OrvaSwitch::kNone},
      {{"/regserver"}, OrvaSwitch::kRegServer},
      {{"-regserver", "and", "more"}, OrvaSwitch::kRegServer},  // ends at a blank
      {{"-RegServer\tx"}, OrvaSwitch::kRegServer},               // or a tab
      {{"/RegServerX"}, OrvaSwitch::kNone},                      // a letter more matches nothing
      {{"RegServer"}, OrvaSwitch::kNone},                        // no "-" or "/"
      {{"--RegServer"}, OrvaSwitch::kRegServer},
      {{"-UNREGSERVER"}, OrvaSwitch::kUnregServer},
      {{"-RegServerPerUser"}, OrvaSwitch::kRegServerPerUser},
      {{"/unregserverperuser"}, OrvaSwitch::kUnregServerPerUser},
      {{"-UnregServer", "-RegServer"}, OrvaSwitch::kUnregServer},  // left to right
      {{"-RegServer", "-UnregServer"}, OrvaSwitch::kRegServer},
      {{"-Service"}, OrvaSwitch::kService},
      {{"/service", "-RegServerPerUser"}, OrvaSwitch::kRegServerPerUser},  // registration first
      {{"-Embedding", "-Service"}, OrvaSwitch::kService},
      {{"-ServiceX"}, OrvaSwitch::kNone},
  };
  // The bracketed line makes a failing row readable: {"-regserver", "and", "more"} prints
  // [-regserver][and][more], and an empty argument list prints nothing at all.
  for (const SwitchRow& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += "[" + a + "]";
    EXPECT_EQ(OrvaFindSwitch(r.args), r.expected) << line;
  }
  // OrvaHasSwitchWord checks every argument rather than deciding on the first switch, so
  // "/embedding" in second place still counts, in any case, while "-EmbeddingX" does not.
  EXPECT_TRUE(OrvaHasSwitchWord({"-Embedding"}, "Embedding"));
  EXPECT_TRUE(OrvaHasSwitchWord({"/AutoRun", "/embedding"}, "Embedding"));
  EXPECT_FALSE(OrvaHasSwitchWord({"-EmbeddingX"}, "Embedding"));
}

TEST(DeskSwitches, ExitStatusNeverTurnsAFailureIntoSuccess) {
  // Each pair is a module result and the process exit status expected for it. Only the zero result
  // expects 0. The row for 256 expects 1, not the 0 that its low byte alone would give.
  const std::pair<int32_t, int> rows[] = {
      {0, 0}, {static_cast<int32_t>(0x80070005), 5}, {static_cast<int32_t>(0x80004005), 5},
      {static_cast<int32_t>(0x81000100), 1}, {1063, 39}, {-1, 255}, {256, 1}};
  // std::hex prints a failing result in the same hex form as the table, so the row is easy to
  // find.
  for (auto [result, status] : rows) EXPECT_EQ(OrvaExitStatus(result), status) << std::hex << result;
}

// ---- registration -----------------------------------------------------------------------------

Json::Value LoadScope(SettingsScope scope) {
  // Starting from an empty object makes a missing or empty settings file compare as a scope with
  // no keys.
  Json::Value root(Json::objectValue);
  std::string text = ReadFile(CSettingsStore::FilePath(scope));
  if (!text.empty()) Json::Reader().parse(text, root);
  return root;
}

std::string Value(SettingsScope scope, const std::string& key, const std::string& name = "") {
  SettingValue v;
  if (CSettingsStore::Instance().ReadValue(scope, std::string(kOrvaClassesKey) + "\\" + key, name, v) != 0)
    return "<none>";
  return v.text;
}

// Existence alone matters for keys such as Programmable, which are checked for presence and never
// for a value.
bool HasKey(SettingsScope scope, const std::string& key) {
  return CSettingsStore::Instance().KeyExists(scope, std::string(kOrvaClassesKey) + "\\" + key);
}

class DeskRegistration : public ::testing::Test {
 protected:
  // setenv with overwrite set replaces the folders of an earlier test. DeskLifetime inherits this
  // SetUp, so its runs also write only below the temporary root.
  void SetUp() override {
    // Fresh settings, system root and data folders for each test.
    m_root = MakeTempDir("reg");
    setenv("ORVADESK_MACHINE_DIR", (m_root + "/machine").c_str(), 1);
    setenv("ORVADESK_USER_DIR", (m_root + "/user").c_str(), 1);
    setenv("ORVADESK_SYSTEM_ROOT", (m_root + "/system").c_str(), 1);
    // The per-user activation file lands below this data folder, in dbus-1/services. The per-user
    // test also checks that nothing appears in the config folder's systemd subfolder.
    setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
  }

  // Every entry a registration writes for the classes, the type library and the AppID.
  void ExpectRegistered(SettingsScope scope, const std::string& module) {
    // The default value of LocalServer32 is the module path in double quotes. ORVATimestamp's
    // ServerExecutable value holds the same path without quotes.
    const std::string quoted = "\"" + module + "\"";
    const std::string libid = "{D62C8A0A-25ED-44D9-B1E1-E76C05C779E4}";
    // Each class needs a versioned ProgID ending in ".1", a plain ProgID whose CurVer names the
    // versioned one, and a CLSID key with Programmable, LocalServer32 and TypeLib.
    for (const ORVA_CLASS_DESC& c : OrvaClasses()) {
      SCOPED_TRACE(c.name);
      const std::string clsid = OrvaGuidToString(c.clsid), text = std::string(c.name) + " Class";
      const std::string ver = "OrvaDesk." + std::string(c.name) + ".1", plain = "OrvaDesk." + std::string(c.name);
      EXPECT_EQ(Value(scope, ver), text);
      EXPECT_EQ(Value(scope, ver + "\\CLSID"), clsid);
      EXPECT_EQ(Value(scope, plain), text);
      EXPECT_EQ(Value(scope, plain + "\\CLSID"), clsid);
      EXPECT_EQ(Value(scope, plain + "\\CurVer"), ver);
      const std::string k = "CLSID\\" + clsid;
      EXPECT_EQ(Value(scope, k), text);
      EXPECT_TRUE(HasKey(scope, k + "\\Programmable"));
      EXPECT_EQ(Value(scope, k + "\\LocalServer32"), quoted);
      EXPECT_EQ(Value(scope, k + "\\TypeLib"), libid);
      // ORVATimestamp is the one class registered without either ProgID. Instead it carries a
      // ServerExecutable named value and a Version of "1.0".
      if (std::string(c.name) == "ORVATimestamp") {
        EXPECT_EQ(Value(scope, k + "\\ProgID"), "<none>");
        EXPECT_EQ(Value(scope, k + "\\VersionIndependentProgID"), "<none>");
        EXPECT_EQ(Value(scope, k + "\\LocalServer32", "ServerExecutable"), module);
        EXPECT_EQ(Value(scope, k + "\\Version"), "1.0");
      } else {
        EXPECT_EQ(Value(scope, k + "\\ProgID"), ver);
        EXPECT_EQ(Value(scope, k + "\\VersionIndependentProgID"), plain);
        EXPECT_FALSE(HasKey(scope, k + "\\Version"));
      }
    }
    // The type library, interface and AppID entries are written once per registration, not once
    // per class.
    EXPECT_EQ(Value(scope, "TypeLib\\" + libid + "\\1.0"), "OrvaDesk 1.0 Type Library");
    EXPECT_EQ(Value(scope, "TypeLib\\" + libid + "\\1.0\\FLAGS"), "0");
    EXPECT_EQ(Value(scope, "Interface\\{A7D21DB1-E7C0-48D1-A582-3EF5063775CF}"), "IORVADevice");
    EXPECT_EQ(Value(scope, "Interface\\{A7D21DB1-E7C0-48D1-A582-3EF5063775CF}\\TypeLib", "Version"), "1.0");
    EXPECT_EQ(Value(scope, "AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}"), "OrvaDesk");
    // The key named after the executable points back to the AppID through its named value "AppID".
    EXPECT_EQ(Value(scope, "AppID\\OrvaDesk.EXE", "AppID"), "{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}");
  }

  std::string m_root;
};

// Entries of another program and the program's own settings, which unregistration keeps.
Json::Value Bystanders() {
  // Keys are full paths below SOFTWARE, and "" is a key's default value. A
  // register-then-unregister cycle must leave each of these entries exactly as written.
  Json::Value root(Json::objectValue);
  root["SOFTWARE\\ORVA\\OrvaDesk"]["LogEnabled"] = 1;
  root["SOFTWARE\\Classes\\Other.Program"][""] = "Other";
  root["SOFTWARE\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}"][""] = "Other Class";
  root["SOFTWARE\\Classes\\AppID\\{11111111-2222-3333-4444-555555555555}"]["LocalService"] = "other";
  return root;
}

TEST_F(DeskRegistration, PerUserWritesUserEntriesAndActivationFileAndRemovesExactlyThem) {
  // The blank and the single quote test quoting in the activation file. Exec closes the quote,
  // writes \' and reopens it, as the expected text below spells out.
  const std::string module = "/opt/orva desk/bin/orva'desk";
  // The bystanders go in before registration, so the later comparison proves that unregistration
  // removed only the program's own entries.
  ASSERT_TRUE(WriteFile(CSettingsStore::FilePath(SettingsScope::User),
                        Json::writeString(Json::StreamWriterBuilder(), Bystanders())));
  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    // For registration switches, ParseCommandLine returns false and leaves the outcome in ret,
    // where 0 is success.
    EXPECT_FALSE(m.ParseCommandLine({"/regserverperuser"}, &ret));
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(m.IsPerUser());
  }
  ExpectRegistered(SettingsScope::User, module);
  // A per-user registration never marks the AppID as a LocalService.
  EXPECT_EQ(Value(SettingsScope::User, "AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService"), "<none>");
  const std::string activation = m_root + "/data/dbus-1/services/org.orva.OrvaDesk.service";
  EXPECT_EQ(ReadFile(activation),
            "[D-BUS Service]\nName=org.orva.OrvaDesk\nExec='/opt/orva desk/bin/orva'\\''desk' -Embedding\n");
  // Nothing machine-wide, no unit.
  struct stat st {};
  // A non-zero stat means the path does not exist: no machine settings file, no system root and no
  // systemd folder were created.
  EXPECT_NE(::stat(CSettingsStore::FilePath(SettingsScope::Machine).c_str(), &st), 0);
  EXPECT_NE(::stat((m_root + "/system").c_str(), &st), 0);
  EXPECT_NE(::stat((m_root + "/config/systemd").c_str(), &st), 0);

  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    EXPECT_FALSE(m.ParseCommandLine({"-UnregServerPerUser"}, &ret));
    EXPECT_EQ(ret, 0);
  }
  // What was there before, plus the two keys that are created when missing and never removed.
  Json::Value expected = Bystanders();
  // The store keeps each key path as its own member. The parents CLSID and AppID therefore appear
  // as members with no values of their own.
  expected["SOFTWARE\\Classes\\CLSID"] = Json::Value(Json::objectValue);
  expected["SOFTWARE\\Classes\\AppID"] = Json::Value(Json::objectValue);
  Json::Value after = LoadScope(SettingsScope::User);
  // On failure, the whole scope is printed as JSON so the leftover keys can be seen.
  EXPECT_EQ(after, expected) << Json::writeString(Json::StreamWriterBuilder(), after);
  EXPECT_NE(::stat(activation.c_str(), &st), 0);

  // Unregistering again finds nothing and succeeds.
  COrvaDeskModule m;
  int32_t ret = -1;
  EXPECT_FALSE(m.ParseCommandLine({"-UnregServerPerUser"}, &ret));
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(LoadScope(SettingsScope::User), expected);
}

TEST_F(DeskRegistration, MachineWideServiceWritesUnitAndLocalServiceAndUnregServerRemovesThem) {
  // A percent sign in the path stays single in the activation file but is doubled in the unit's
  // ExecStart.
  const std::string module = "/usr/lib/orva%desk/orvadesk";
  ASSERT_TRUE(WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                        Json::writeString(Json::StreamWriterBuilder(), Bystanders())));
  const std::string activation = m_root + "/system/usr/share/dbus-1/services/org.orva.OrvaDesk.service";
  const std::string unit = m_root + "/system/etc/systemd/user/orvadesk.service";
  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    // -RegServer writes the machine scope, with the activation file under the system root, but no
    // unit.
    EXPECT_FALSE(m.ParseCommandLine({"-RegServer"}, &ret));
    EXPECT_EQ(ret, 0);
    EXPECT_FALSE(m.IsPerUser());
  }
  ExpectRegistered(SettingsScope::Machine, module);
  EXPECT_EQ(ReadFile(activation), "[D-BUS Service]\nName=org.orva.OrvaDesk\nExec='" + module + "' -Embedding\n");
  struct stat st {};
  EXPECT_NE(::stat(unit.c_str(), &st), 0);
  EXPECT_NE(::stat(CSettingsStore::FilePath(SettingsScope::User).c_str(), &st), 0);

  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    // -Service repeats the class registration, adds LocalService to the AppID, writes the unit,
    // and adds a SystemdService line to the activation file.
    EXPECT_FALSE(m.ParseCommandLine({"-Service"}, &ret));
    EXPECT_EQ(ret, 0);
  }
  ExpectRegistered(SettingsScope::Machine, module);
  EXPECT_EQ(Value(SettingsScope::Machine, "AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService"),
            "OrvaDesk");
  // The unit waits for the session bus socket. Type=notify means readiness is reported over
  // NOTIFY_SOCKET, which the service-mode test below receives.
  EXPECT_EQ(ReadFile(unit),
            "[Unit]\nDescription=OrvaDesk certificate agent\nRequires=dbus.socket\nAfter=dbus.socket\n\n"
            "[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"/usr/lib/orva%%desk/orvadesk\"\n");
  EXPECT_EQ(ReadFile(activation), "[D-BUS Service]\nName=org.orva.OrvaDesk\nExec='" + module +
                                      "' -Embedding\nSystemdService=orvadesk.service\n");

  // Registered as a service, "RegServer" takes the service back.
  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    // Running -RegServer over an existing service registration removes the unit and the
    // LocalService value again.
    EXPECT_FALSE(m.ParseCommandLine({"-RegServer"}, &ret));
    EXPECT_EQ(ret, 0);
  }
  EXPECT_NE(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(Value(SettingsScope::Machine, "AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService"), "<none>");
  {
    COrvaDeskModule m;
    m.SetModulePath(module);
    int32_t ret = -1;
    EXPECT_FALSE(m.ParseCommandLine({"-Service"}, &ret));
    EXPECT_EQ(ret, 0);
    // One module object serves two command lines in turn: first the service registration, then its
    // full removal.
    EXPECT_FALSE(m.ParseCommandLine({"-UnregServer"}, &ret));
    EXPECT_EQ(ret, 0);
  }
  EXPECT_NE(::stat(unit.c_str(), &st), 0);
  EXPECT_NE(::stat(activation.c_str(), &st), 0);
  Json::Value expected = Bystanders();
  expected["SOFTWARE\\Classes\\CLSID"] = Json::Value(Json::objectValue);
  expected["SOFTWARE\\Classes\\AppID"] = Json::Value(Json::objectValue);
  // After unregistration, the machine scope again holds only the bystanders and the two parent
  // keys.
  EXPECT_EQ(LoadScope(SettingsScope::Machine), expected);
}

// The package ships the activation file and the user unit as files: they must be what
// registration writes for the installed program.
TEST_F(DeskRegistration, PackagedActivationFileAndUnitAreWhatRegistrationWrites) {
  // ActivationFileText and UnitFileText give the texts registration would write for this path, so
  // the packaged files are compared without writing anything.
  COrvaDeskModule m;
  m.SetModulePath("/usr/lib/orvadesk/orvadesk");
  const std::string dir = orva::testing::SourceDir() + "/packaging/";
  EXPECT_EQ(ReadFile(dir + "dbus-1/services/org.orva.OrvaDesk.service"), m.ActivationFileText());
  EXPECT_EQ(ReadFile(dir + "systemd/user/orvadesk.service"), m.UnitFileText());
}

TEST_F(DeskRegistration, UnitOfAnOddlyNamedProgramPassesSystemdAnalyze) {
  // A program folder with a blank, a percent sign and a dollar sign.
  const std::string module = m_root + "/opt dir/orva%desk$HOME";
  // A copy of /bin/true, made executable, gives systemd-analyze a real program at the unusual path
  // named in ExecStart.
  ASSERT_TRUE(WriteFile(module, ReadFile("/bin/true")));
  ASSERT_EQ(::chmod(module.c_str(), 0755), 0);
  COrvaDeskModule m;
  m.SetModulePath(module);
  int32_t ret = -1;
  EXPECT_FALSE(m.ParseCommandLine({"-Service"}, &ret));
  ASSERT_EQ(ret, 0);
  std::string out;
  // verify must exit with 0 and print nothing that names the unit, meaning it raised no complaint
  // about orvadesk.service.
  int code = orva::testing::RunProgram({"systemd-analyze", "--user", "verify", m.UnitFilePath()}, out, 60000);
  EXPECT_EQ(code, 0) << out << ReadFile(m.UnitFilePath());
  EXPECT_EQ(out.find("orvadesk.service"), std::string::npos) << out;

  // A quote or a backslash in the name is refused by the service manager: no unit is
  // written and the registration fails.
  COrvaDeskModule q;
  // A double quote in the path must make the -Service registration fail as a whole.
  q.SetModulePath(m_root + "/opt dir/orva\"desk");
  EXPECT_FALSE(q.ParseCommandLine({"-Service"}, &ret));
  EXPECT_EQ(static_cast<uint32_t>(ret), ORVA_HR_E_FAIL);
  struct stat st {};
  // Neither the unit nor the LocalService value is left behind by the refused registration.
  EXPECT_NE(::stat(q.UnitFilePath().c_str(), &st), 0);
  EXPECT_EQ(Value(SettingsScope::Machine, "AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService"), "<none>");
}

TEST_F(DeskRegistration, FailuresStopTheChainAndLeaveNothingHalfWritten) {
  // The system root is a file: no folder can be made below it.
  ASSERT_TRUE(WriteFile(m_root + "/system", "not a folder"));
  COrvaDeskModule m;
  m.SetModulePath("/usr/bin/orvadesk");
  int32_t ret = 0;
  EXPECT_FALSE(m.ParseCommandLine({"-RegServer"}, &ret));
  // Only the upper 16 bits of the result are compared, so any value in the lower half passes.
  EXPECT_EQ(static_cast<uint32_t>(ret) & 0xFFFF0000u, 0x80070000u) << std::hex << ret;
  // No class key exists, so the failing step came before any class was written.
  EXPECT_FALSE(HasKey(SettingsScope::Machine, "CLSID\\{1874D4D1-0400-46CE-B7B8-52BCB2893D6B}"));
  EXPECT_FALSE(HasKey(SettingsScope::Machine, "OrvaDesk.ORVAVersion"));
  // OrvaExitStatus must turn this failed result into a non-zero exit status.
  EXPECT_EQ(OrvaExitStatus(ret) != 0, true);

  // "Service" cannot write its unit: the AppID step fails and the classes are never written.
  COrvaDeskModule s;
  s.SetModulePath("/usr/bin/orvadesk");
  EXPECT_FALSE(s.ParseCommandLine({"-Service"}, &ret));
  EXPECT_EQ(static_cast<uint32_t>(ret), ORVA_HR_E_FAIL);
  EXPECT_FALSE(HasKey(SettingsScope::Machine, "OrvaDesk.ORVAVersion"));

  // A module path the files cannot carry is refused before anything is written.
  ::unlink((m_root + "/system").c_str());
  COrvaDeskModule n;
  n.SetModulePath("/usr/bin/orva\ndesk");
  EXPECT_FALSE(n.ParseCommandLine({"-RegServerPerUser"}, &ret));
  // A newline in the path is refused with this exact result, and no per-user class key exists
  // afterwards.
  EXPECT_EQ(static_cast<uint32_t>(ret), 0x800700A1u);
  EXPECT_FALSE(HasKey(SettingsScope::User, "OrvaDesk.ORVAVersion"));
}

// An activation file at the program's path whose Name is another service's must survive
// unregistration unchanged.
TEST_F(DeskRegistration, UnregistrationLeavesAnActivationFileOfAnotherName) {
  const std::string activation = m_root + "/data/dbus-1/services/org.orva.OrvaDesk.service";
  const std::string foreign = "[D-BUS Service]\nName=org.example.Other\nExec=/usr/bin/other\n";
  ASSERT_TRUE(WriteFile(activation, foreign));
  COrvaDeskModule m;
  int32_t ret = -1;
  EXPECT_FALSE(m.ParseCommandLine({"-UnregServerPerUser"}, &ret));
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(ReadFile(activation), foreign);
}

// ---- run modes over a recording host ----------------------------------------------------------

class RecordingHost : public IORVAServerHost {
 public:
  // door is what OpenDoor reports; tray is what StartTray returns, standing for whether a tray
  // icon came up.
  int door = ORVA_DOOR_OPEN;
  bool tray = false;
  // These are atomic because the module thread writes them while the test thread reads them.
  std::atomic<bool> bWithFace{true}, bTrayStarted{false}, bResumed{false};
  std::vector<std::string> handed;
  std::function<void(const std::vector<std::string>&)> onCommandLine;

  // Each call records whether a face was asked for, keeps the callback that later delivers second
  // starts, and counts the attempt in opens.
  int OpenDoor(bool withFace, std::function<void(const std::vector<std::string>&)> cb) override {
    bWithFace = withFace;
    onCommandLine = std::move(cb);
    ++opens;
    // The owner ends after `ownerEndsAfter` failed hand-overs: the name is free again.
    return door == ORVA_DOOR_NAME_TAKEN && ownerEndsAfter >= 0 && failedHandOvers >= ownerEndsAfter ? ORVA_DOOR_OPEN
                                                                                                     : door;
  }
  // With ownerEndsAfter below zero, every hand-over succeeds. Otherwise each one fails and is
  // counted, until OpenDoor finds the name free.
  uint32_t HandOver(const std::vector<std::string>& args) override {
    handed = args;
    if (ownerEndsAfter < 0) return 0;
    ++failedHandOvers;
    return 0x80004005;
  }
  // ownerEndsAfter of -1 means the owner never goes away. A value n means OpenDoor reports the
  // name free after n failed hand-overs.
  int opens = 0, failedHandOvers = 0, ownerEndsAfter = -1;
  bool StartTray(const std::string&) override {
    bTrayStarted = true;
    return tray;
  }
  bool IsServing() override { return true; }
  void ResumeDoor() override { bResumed = true; }
  // Setting bRunning and notifying lets WaitRunning return. The 30-second limit ends the loop even
  // if PostQuit never comes, so a failing test cannot hang forever.
  void RunLoop() override {
    std::unique_lock<std::mutex> g(m_lock);
    bRunning = true;
    m_cv.notify_all();
    m_cv.wait_for(g, 30s, [&] { return m_bQuit; });
    bRunning = false;
  }
  void PostQuit() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_bQuit = true;
    m_cv.notify_all();
  }
  void CloseDoor() override {}
  // Second starts are recorded under the lock, so the test can later compare them with the
  // expected command lines.
  void OnSecondStart(const std::string& cmd) override {
    std::lock_guard<std::mutex> g(m_lock);
    seconds.push_back(cmd);
  }
  // This returns false if RunLoop is not reached within 10 seconds, which fails the ASSERT in the
  // caller.
  bool WaitRunning() {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, 10s, [&] { return bRunning; });
  }

  std::vector<std::string> seconds;
  bool bRunning = false;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_bQuit = false;
};

// Runs the module on its own thread; Finished() says whether Start returned.
class ModuleRun {
 public:
  // The module and host are captured by reference and must outlive this object; args are copied
  // into the thread.
  ModuleRun(COrvaDeskModule& m, RecordingHost& host, std::vector<std::string> args) {
    m_thread = std::thread([&, args] {
      m_code = m.Start(host, args);
      m_done = true;
    });
  }
  // The destructor joins the thread. The run must therefore have ended, or quit must have been
  // posted, or the join waits out RunLoop's 30-second limit.
  ~ModuleRun() { m_thread.join(); }
  // This polls every 10 ms until Start has returned or the timeout passes, then reports whether it
  // returned.
  bool WaitDone(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return m_done;
  }
  bool Done() const { return m_done; }
  int Code() const { return m_code; }

 private:
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  // m_code stays -1 until Start returns, so a missing result is told apart from the success code
  // 0.
  std::atomic<int> m_code{-1};
};

// The object is created by its plain ProgID. While it lives, it holds one lock on the module, as
// GetLockCount shows in the lifetime test.
ORVADispatchPtr MakeObject() {
  ORVADispatchPtr p;
  EXPECT_EQ(OrvaCreateObject("OrvaDesk.ORVAVersion", {}, &p), 0u);
  return p;
}

// The lifetime tests reuse the registration fixture's SetUp only for its temporary folders.
class DeskLifetime : public DeskRegistration {};

TEST_F(DeskLifetime, LocalServerEndsAfterTheQuietTimeOutOnceTheLastObjectIsGone) {
  COrvaDeskModule m;
  m.SetShutdownTimeout(300ms);
  RecordingHost host;
  ModuleRun run(m, host, {"-Embedding"});
  ASSERT_TRUE(host.WaitRunning());
  EXPECT_TRUE(host.bResumed);
  // An -Embedding start without a tray icon is the case that may end by itself.
  EXPECT_TRUE(m.IsDelayedShutdown());
  ORVADispatchPtr a = MakeObject(), b = MakeObject();
  EXPECT_EQ(m.GetLockCount(), 2);
  a.reset();
  // The 800 ms wait is well past the 300 ms time-out, yet the run stays alive because b still
  // holds a lock.
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(run.Done());  // one object still held
  b.reset();
  EXPECT_EQ(m.GetLockCount(), 0);
  // An object made and let go within the time-out starts the wait over.
  std::this_thread::sleep_for(150ms);
  // This object is made 150 ms into the 300 ms wait. Releasing it must restart the wait, and the
  // run then ends within the 5-second limit.
  MakeObject().reset();
  EXPECT_TRUE(run.WaitDone(5s));
  EXPECT_EQ(run.Code(), 0);
}

TEST_F(DeskLifetime, ALocalServerThatNoClientUsesEndsToo) {
  COrvaDeskModule m;
  m.SetShutdownTimeout(200ms);
  RecordingHost host;
  // The switch is matched without regard to case. With no object ever made, the run still ends
  // once the 200 ms time-out has passed.
  ModuleRun run(m, host, {"/embedding"});
  EXPECT_TRUE(run.WaitDone(5s));
}

struct KeepRow {
  const char* what;
  std::vector<std::string> args;
  bool tray;
  int door;
};

TEST_F(DeskLifetime, ATrayAUserStartOrNoBusKeepsTheProcessUntilQuit) {
  // Each row is one way a process must stay alive with no objects: a tray icon, a user start with
  // or without /AutoRun, or an activation with no bus.
  const KeepRow rows[] = {
      {"activated, with a tray icon", {"-Embedding"}, true, ORVA_DOOR_OPEN},
      {"started by the user", {"/AutoRun"}, false, ORVA_DOOR_OPEN},
      {"started by the user, no arguments", {}, false, ORVA_DOOR_OPEN},
      {"activated but no bus", {"-Embedding"}, false, ORVA_DOOR_NO_BUS},
  };
  for (const KeepRow& r : rows) {
    SCOPED_TRACE(r.what);
    COrvaDeskModule m;
    m.SetShutdownTimeout(100ms);
    RecordingHost host;
    host.tray = r.tray;
    host.door = r.door;
    ModuleRun run(m, host, r.args);
    ASSERT_TRUE(host.WaitRunning());
    EXPECT_FALSE(m.IsDelayedShutdown());
    // One object is made and released so the lock count goes back to zero, which is what would
    // start a delayed shutdown.
    MakeObject().reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(run.Done());
    host.PostQuit();
    EXPECT_TRUE(run.WaitDone(5s));
  }
}

TEST_F(DeskLifetime, ASecondStartByTheUserKeepsAnActivatedServer) {
  COrvaDeskModule m;
  m.SetShutdownTimeout(200ms);
  RecordingHost host;
  ModuleRun run(m, host, {"-Embedding"});
  ASSERT_TRUE(host.WaitRunning());
  ORVADispatchPtr held = MakeObject();
  // onCommandLine delivers a second start's command line the way a hand-over would. An -Embedding
  // line leaves the delayed shutdown in place and is not recorded.
  host.onCommandLine({"-Embedding"});  // the bus's own start: nothing changes
  EXPECT_TRUE(m.IsDelayedShutdown());
  // A user start turns the delayed shutdown off and is passed to OnSecondStart, so the run
  // outlives the release of the last object.
  host.onCommandLine({"/AutoRun"});
  EXPECT_FALSE(m.IsDelayedShutdown());
  held.reset();
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(run.Done());
  EXPECT_EQ(host.seconds, std::vector<std::string>{"/AutoRun"});
  host.PostQuit();
  EXPECT_TRUE(run.WaitDone(5s));
}

TEST_F(DeskLifetime, ATakenNameHandsTheCommandLineOverAndEndsWithZero) {
  COrvaDeskModule m;
  RecordingHost host;
  host.door = ORVA_DOOR_NAME_TAKEN;
  // The hand-over succeeds, so Start returns 0 without serving or showing a tray icon.
  ModuleRun run(m, host, {"/AutoRun"});
  ASSERT_TRUE(run.WaitDone(5s));
  EXPECT_EQ(run.Code(), 0);
  EXPECT_EQ(host.handed, std::vector<std::string>{"/AutoRun"});
  EXPECT_FALSE(host.bTrayStarted);
}

TEST_F(DeskLifetime, AStartWhoseHandOverFindsTheOwnerGoneBecomesTheAgent) {
  COrvaDeskModule m;
  RecordingHost host;
  host.door = ORVA_DOOR_NAME_TAKEN;
  // The first OpenDoor finds the name taken, one hand-over fails, and the second OpenDoor finds it
  // free, so opens reaches 2.
  host.ownerEndsAfter = 1;
  ModuleRun run(m, host, {"/AutoRun"});
  ASSERT_TRUE(host.WaitRunning());
  EXPECT_EQ(host.opens, 2);
  EXPECT_TRUE(host.bTrayStarted);
  host.PostQuit();
  EXPECT_TRUE(run.WaitDone(5s));

  // An owner that never answers: a few tries, then this start ends with 0.
  COrvaDeskModule n;
  RecordingHost stuck;
  stuck.door = ORVA_DOOR_NAME_TAKEN;
  stuck.ownerEndsAfter = 1000;
  EXPECT_EQ(n.Start(stuck, {}), 0);
  // The owner never leaves, so Start gives up after exactly four failed hand-overs and still
  // returns 0.
  EXPECT_EQ(stuck.failedHandOvers, 4);
  EXPECT_FALSE(stuck.bTrayStarted);
}

// ---- service mode -----------------------------------------------------------------------------

using orva::testing::DatagramSink;

TEST_F(DeskLifetime, ServiceModeNeedsTheServiceManager) {
  // LocalService in the user scope alone puts the module in service mode, even though no switch is
  // given.
  CSettingsStore::Instance().ApplyEdits(
      SettingsScope::User,
      {SettingsEdit::Text("SOFTWARE\\Classes\\AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService", "OrvaDesk")});
  // Without NOTIFY_SOCKET there is no service manager to report to, so Start returns
  // kOrvaNoServiceManager before any tray is started.
  unsetenv("NOTIFY_SOCKET");
  COrvaDeskModule m;
  RecordingHost host;
  EXPECT_EQ(m.Start(host, {}), kOrvaNoServiceManager);
  EXPECT_TRUE(m.IsService());
  EXPECT_FALSE(host.bTrayStarted);
}

TEST_F(DeskLifetime, ServiceModeReportsReadinessControlsAndItsStop) {
  CSettingsStore::Instance().ApplyEdits(
      SettingsScope::Machine,
      {SettingsEdit::Text("SOFTWARE\\Classes\\AppID\\{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}", "LocalService", "OrvaDesk")});
  // These sockets collect the readiness datagrams and the log lines the service sends.
  DatagramSink notify(m_root + "/notify"), syslog(m_root + "/syslog");
  setenv("NOTIFY_SOCKET", (m_root + "/notify").c_str(), 1);
  setenv("ORVADESK_SYSLOG_SOCKET", (m_root + "/syslog").c_str(), 1);
  COrvaDeskModule m;
  m.SetShutdownTimeout(100ms);
  RecordingHost host;
  {
    ModuleRun run(m, host, {"-Embedding"});  // a service never ends with its last object
    ASSERT_TRUE(host.WaitRunning());
    // The module removes NOTIFY_SOCKET from its environment once it has read it, so processes it
    // starts cannot report as the service.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);  // children cannot speak for it
    // A service opens the door without a face.
    EXPECT_FALSE(host.bWithFace);
    EXPECT_TRUE(notify.WaitFor("STATUS=Starting"));
    EXPECT_TRUE(notify.WaitFor("READY=1\nSTATUS=Serving and on the session bus as org.orva.OrvaDesk"));
    EXPECT_TRUE(syslog.WaitFor("OrvaDesk[" + std::to_string(::getpid()) + "]: Service started/resumed"));
    EXPECT_EQ(m.GetServiceState(), ORVA_SERVICE_RUNNING);
    MakeObject().reset();
    // SIGUSR1 produces a "Bad service request" log line with priority 14, while the run keeps
    // going and the state stays RUNNING.
    m.OnSignal(SIGHUP);  // interrogate: ignored
    m.OnSignal(SIGUSR1);
    EXPECT_TRUE(syslog.WaitFor("<14>OrvaDesk[" + std::to_string(::getpid()) + "]: Bad service request"));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(run.Done());
    EXPECT_EQ(m.GetServiceState(), ORVA_SERVICE_RUNNING);
    // SIGTERM ends the run with exit code 0 even though the delayed shutdown never fired.
    m.OnSignal(SIGTERM);
    EXPECT_TRUE(run.WaitDone(5s));
    EXPECT_EQ(run.Code(), 0);
  }
  // The stop is checked after the ModuleRun has been destroyed, when the thread has joined and the
  // module has sent STOPPING=1 and logged the stop.
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  EXPECT_TRUE(syslog.WaitFor("Service stopped"));
  EXPECT_EQ(m.GetServiceState(), ORVA_SERVICE_STOPPED);
  // NOTIFY_SOCKET was already removed by the module, so only the syslog variable is left to clear.
  unsetenv("ORVADESK_SYSLOG_SOCKET");
}

}  // namespace
