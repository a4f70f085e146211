/*
 * Starts a private dbus-daemon for the tests and runs programs and Python scripts against it.
 * PrivateBus::Start launches the daemon with the test configuration and has it print its address
 * into a temporary file. It then polls that file until a full line appears, and Address() holds a
 * usable value only after Start has returned true. RunOnBus and RunPython hand that address to a
 * child through DBUS_SESSION_BUS_ADDRESS. OtherUser picks a uid and gid for running such a child
 * as another user when this process runs as root.
 */
#include "automation/tests/BusTestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/TestEnv.h"

namespace orva::testing::bus {

std::string TestBusConfig() { return SourceDir() + "/automation/tests/test-session-bus.conf"; }

PrivateBus::~PrivateBus() {
  // The daemon runs with --nofork, so killing its process group ends the bus together with the
  // test object.
  if (m_daemon.Running()) m_daemon.KillGroup();
}

bool PrivateBus::Start() {
  std::string out = MakeTempDir("bus") + "/address";
  if (!m_daemon.Start({"dbus-daemon", "--config-file=" + TestBusConfig(), "--nofork", "--nopidfile",
                       "--print-address=1"},
                      {}, out))
    return false;
  // Polls at most 500 times at 20 ms, about ten seconds in all. Only text ended by a newline
  // counts, so an address the daemon is still writing is never taken.
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadFile(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      m_address = text.substr(0, nl);
      return !m_address.empty();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int RunOnBus(const std::string& address, const std::vector<std::string>& argv, std::string& out, int timeoutMs) {
  return RunProgram(argv, out, timeoutMs, {"DBUS_SESSION_BUS_ADDRESS=" + address});
}

int RunPython(const std::string& address, const std::string& script, std::string& out,
              const std::vector<std::string>& prefix, int timeoutMs) {
  std::vector<std::string> argv = prefix;
  // Another user cannot read the test's folders: the module's folder and the script go
  // through the environment and the command line only.
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", script});
  return RunProgram(argv, out, timeoutMs,
                    {"DBUS_SESSION_BUS_ADDRESS=" + address, "PYTHONPATH=" + SourceDir() + "/automation/client",
                     "PYTHONDONTWRITEBYTECODE=1"});
}

bool OtherUser(int& uid, int& gid) {
  // Only root can switch the child to another user, so any other effective uid reports no such
  // user.
  if (::geteuid() != 0) return false;
  const passwd* pw = ::getpwnam("nobody");
  uid = pw ? static_cast<int>(pw->pw_uid) : 65534;
  gid = pw ? static_cast<int>(pw->pw_gid) : 65534;
  return true;
}

}  // namespace orva::testing::bus
