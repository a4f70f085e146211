#pragma once
// Private buses and bus clients for the door's tests: a dbus-daemon of the test
// configuration (tests/test-session-bus.conf, which admits every user so that the door's own
// refusal of another user shows), and the Python client and the command-line tools run
// against it.
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace orva::testing::bus {

// The bus configuration of the tests.
std::string TestBusConfig();

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();
  // Starts the daemon and waits for its address; false when it does not come up.
  bool Start();
  const std::string& Address() const { return m_address; }

 private:
  ChildProcess m_daemon;
  std::string m_address;
};

// Runs a program with the bus's address in its environment (bounded).
int RunOnBus(const std::string& address, const std::vector<std::string>& argv, std::string& out,
             int timeoutMs = 20000);

// Runs a Python script (Debian's /usr/bin/python3) that can `import orvadesk`, with the
// bus's address; `prefix` goes before the interpreter (for example setpriv to change user).
int RunPython(const std::string& address, const std::string& script, std::string& out,
              const std::vector<std::string>& prefix = {}, int timeoutMs = 20000);

// A uid and gid other than this process's, for running a client as another user; false
// when this process cannot switch users.
bool OtherUser(int& uid, int& gid);

}  // namespace orva::testing::bus
