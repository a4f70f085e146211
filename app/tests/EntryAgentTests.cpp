// The orvadesk program's run modes as real processes: registered per user, it is started by
// a private session bus for a client's first call, ends a few seconds after the client's
// last object, and lets a second start hand over its command line and exit; registered as
// a service, its unit passes systemd-analyze and it reports readiness and its stop over a
// test notification socket, with its event texts in a test system log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/DatagramSink.h"
#include "testing/TestEnv.h"

using namespace orva::testing;
using namespace std::chrono_literals;

namespace {

std::string Agent() { return BinaryDir() + "/app/orvadesk"; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A process that exists and is not a zombie.
bool Alive(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool WaitGone(int pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return !Alive(pid);
}

// Machine-wide settings of the agent: its own port and a log.
int WriteAgentSettings(const std::string& dir) {
  int port = FreeLoopbackPort();
  Json::Value root(Json::objectValue);
  root["SOFTWARE\\ORVA\\OrvaDesk"]["ServicePort"] = port;
  root["SOFTWARE\\ORVA\\OrvaDesk"]["LogEnabled"] = 1;
  root["SOFTWARE\\ORVA\\OrvaDesk"]["LogFolder"] = dir + "/logs";
  EXPECT_TRUE(WriteFile(CSettingsStore::FilePath(SettingsScope::Machine), Json::writeString(Json::StreamWriterBuilder(), root)));
  return port;
}

const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

// A session bus that activates services from the standard per-user and system folders
// (XDG_DATA_HOME of the test, so the per-user registration is what it finds).
class ActivatingBus {
 public:
  bool Start(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    WriteFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
              "<auth>EXTERNAL</auth><standard_session_servicedirs/>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    m_out = dir + "/bus.out";
    std::vector<std::string> env = kNoDisplay;
    if (!m_daemon.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                        env, m_out))
      return false;
    for (int i = 0; i < 500; ++i) {
      std::string text = ReadFile(m_out);
      size_t nl = text.find('\n');
      if (nl != std::string::npos) {
        m_address = text.substr(0, nl);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~ActivatingBus() {
    if (m_daemon.Running()) m_daemon.KillGroup();
  }
  const std::string& Address() const { return m_address; }
  std::string Output() const { return ReadFile(m_out); }

  int Run(const std::vector<std::string>& argv, std::string& out, int timeoutMs = 20000) {
    std::vector<std::string> env = kNoDisplay;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address);
    return RunProgram(argv, out, timeoutMs, env);
  }

  // The process that owns the agent's name, or 0.
  int OwnerPid() {
    std::string out;
    if (Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.orva.OrvaDesk"},
            out) != 0)
      return 0;
    // "(uint32 1234,)"
    size_t sp = out.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  }

 private:
  ChildProcess m_daemon;
  std::string m_address, m_out;
};

// A Python client that creates an object (the call that activates the agent), writes
// "<version> <agent pid>" and holds the object until the file `release` appears.
class HoldingClient {
 public:
  bool Start(const ActivatingBus& bus, const std::string& dir) {
    m_dir = dir;
    const std::string script =
        "import os, sys, time, dbus, orvadesk\n"
        "v = orvadesk.create('OrvaDesk.ORVAVersion')\n"
        "ver = v.GetVersion()\n"
        "b = dbus.SessionBus()\n"
        "pid = b.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')"
        ".GetConnectionUnixProcessID('org.orva.OrvaDesk', dbus_interface='org.freedesktop.DBus')\n"
        "open(sys.argv[1] + '.tmp', 'w').write('%s %d\\n' % (ver, pid))\n"
        "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n"
        "v.release()\n"
        "print('released', flush=True)\n";
    std::vector<std::string> env = kNoDisplay;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
    env.push_back("PYTHONPATH=" + SourceDir() + "/automation/client");
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    return m_proc.Start({"/usr/bin/python3", "-c", script, dir + "/created", dir + "/release"}, env, dir + "/client.out");
  }
  // The agent's pid once the object exists; 0 on time-out.
  int WaitCreated(std::string& version) {
    for (int i = 0; i < 600; ++i) {
      std::string text = Trim(ReadFile(m_dir + "/created"));
      size_t sp = text.find(' ');
      if (sp != std::string::npos) {
        version = text.substr(0, sp);
        return std::atoi(text.c_str() + sp + 1);
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  bool Release() {
    WriteFile(m_dir + "/release", "");
    int code = -1;
    return m_proc.Wait(20000, &code) && code == 0;
  }
  std::string Output() const { return ReadFile(m_dir + "/client.out"); }

 private:
  ChildProcess m_proc;
  std::string m_dir;
};

TEST(EntryAgent, ActivatedByTheBusEndsAfterTheLastReleaseAndASecondStartHandsOver) {
  const std::string dir = MakeTempDir("activation");
  WriteAgentSettings(dir);
  std::string out;
  ASSERT_EQ(RunProgram({Agent(), "-RegServerPerUser"}, out, 20000, kNoDisplay), 0) << out;
  const std::string activation = orva::platform::XdgDataHome() + "/dbus-1/services/org.orva.OrvaDesk.service";
  ASSERT_NE(ReadFile(activation).find("Exec=" + Agent() + " -Embedding\n"), std::string::npos) << ReadFile(activation);

  ActivatingBus bus;
  ASSERT_TRUE(bus.Start(dir));
  ASSERT_EQ(bus.OwnerPid(), 0);  // nothing runs before the first call

  // The first call starts the agent; the held object keeps it past the quiet time-out.
  HoldingClient client;
  ASSERT_TRUE(client.Start(bus, MakeTempDir("client")));
  std::string version;
  int pid = client.WaitCreated(version);
  ASSERT_GT(pid, 0) << client.Output() << bus.Output();
  EXPECT_EQ(version, ORVA_VERSION_TEXT);

  // A second start as the bus would make it: it finds the name taken and exits 0 at once.
  ASSERT_EQ(bus.Run({Agent(), "-Embedding"}, out), 0) << out;
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(bus.OwnerPid(), pid);

  ASSERT_TRUE(client.Release()) << client.Output();
  EXPECT_TRUE(WaitGone(pid, 15s)) << "the local server did not end after the last release";
  EXPECT_EQ(bus.OwnerPid(), 0);

  // Activated again; this time the user starts the program meanwhile: the running agent
  // takes the start over and stays after its client has gone.
  HoldingClient again;
  ASSERT_TRUE(again.Start(bus, MakeTempDir("client")));
  int pid2 = again.WaitCreated(version);
  ASSERT_GT(pid2, 0) << again.Output() << bus.Output();
  EXPECT_NE(pid2, pid);
  ASSERT_EQ(bus.Run({Agent(), "/AutoRun"}, out), 0) << out;
  ASSERT_TRUE(again.Release()) << again.Output();
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(Alive(pid2));
  EXPECT_EQ(bus.OwnerPid(), pid2);
  ::kill(pid2, SIGTERM);
  EXPECT_TRUE(WaitGone(pid2, 15s));

  ASSERT_EQ(RunProgram({Agent(), "-UnregServerPerUser"}, out, 20000, kNoDisplay), 0) << out;
  struct stat st {};
  EXPECT_NE(::stat(activation.c_str(), &st), 0);
}

using orva::testing::DatagramSink;

TEST(EntryAgent, ServiceUnitVerifiesAndTheServiceReportsReadinessAndItsStop) {
  const std::string dir = MakeTempDir("service");
  int port = WriteAgentSettings(dir);
  std::string out;
  ASSERT_EQ(RunProgram({Agent(), "-Service"}, out, 20000, kNoDisplay), 0) << out;
  const std::string unit = orva::platform::SystemRoot() + "/etc/systemd/user/orvadesk.service";
  ASSERT_NE(ReadFile(unit).find("ExecStart=\"" + Agent() + "\"\n"), std::string::npos) << ReadFile(unit);

  // The unit as systemd reads it.
  int code = RunProgram({"systemd-analyze", "--user", "verify", unit}, out, 60000);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("orvadesk.service:"), std::string::npos) << out;

  // Started without the service manager, a service cannot run.
  EXPECT_EQ(RunProgram({Agent()}, out, 20000, kNoDisplay), 1063 & 0xFF) << out;
  EXPECT_NE(out.find("systemctl --user start orvadesk.service"), std::string::npos) << out;

  // As the service manager starts it: readiness once it listens and owns its bus name.
  ActivatingBus bus;
  ASSERT_TRUE(bus.Start(dir));
  DatagramSink notify(dir + "/notify"), syslog(dir + "/syslog");
  ChildProcess service;
  std::vector<std::string> env = kNoDisplay;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
  env.push_back("NOTIFY_SOCKET=" + dir + "/notify");
  env.push_back("ORVADESK_SYSLOG_SOCKET=" + dir + "/syslog");
  ASSERT_TRUE(service.Start({Agent()}, env, dir + "/service.out"));
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.All() << ReadFile(dir + "/service.out");
  EXPECT_TRUE(notify.WaitFor("STATUS=Serving and on the session bus as org.orva.OrvaDesk")) << notify.All();
  EXPECT_TRUE(WaitForPort(port, 1000));
  EXPECT_EQ(bus.OwnerPid(), service.Pid());
  const std::string tag = "<14>OrvaDesk[" + std::to_string(service.Pid()) + "]: ";
  EXPECT_TRUE(syslog.WaitFor(tag + "Service started/resumed")) << syslog.All();
  service.Signal(SIGUSR1);
  EXPECT_TRUE(syslog.WaitFor(tag + "Bad service request")) << syslog.All();
  service.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1")) << notify.All();
  int exitCode = -1;
  ASSERT_TRUE(service.Wait(20000, &exitCode));
  EXPECT_EQ(exitCode, 0) << ReadFile(dir + "/service.out");
  EXPECT_TRUE(syslog.WaitFor(tag + "Service stopped")) << syslog.All();

  ASSERT_EQ(RunProgram({Agent(), "-UnregServer"}, out, 20000, kNoDisplay), 0) << out;
  struct stat st {};
  EXPECT_NE(::stat(unit.c_str(), &st), 0);
  // Unregistered, the program runs as the user's agent again (and ends on a signal).
  ChildProcess plain;
  ASSERT_TRUE(plain.Start({Agent(), "/AutoRun"}, kNoDisplay, dir + "/plain.out"));
  EXPECT_TRUE(WaitForPort(port, 20000)) << ReadFile(dir + "/plain.out");
  plain.Signal(SIGTERM);
  ASSERT_TRUE(plain.Wait(20000, &exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
