#pragma once
// Reaching the running agent from a local program (orvactl, orvadesk --doctor): where it
// is, and one command posted to it over TLS, trusting only the local CA and the service
// host name.
//
// The agent announces itself while it serves in ${XDG_CACHE_HOME:-~/.cache}/orvadesk/
// agent.json (its process id, port and settings folders), so that a client started
// without ORVADESK_USER_DIR and ORVADESK_MACHINE_DIR finds the agent that scripts/run
// started on the demo folders.
#include <sys/types.h>

#include <cstdint>
#include <string>

struct ORVA_AGENT_PRESENCE {
  pid_t pid = 0;
  uint16_t usPort = 0;
  std::string strUserDir;
  std::string strMachineDir;
};

class CORVAAgentClient {
 public:
  static std::string PresencePath();
  // Written by the agent once it listens; removed by it when it stops (only its own).
  static void Announce(uint16_t usPort);
  static void Withdraw();
  // The announcement of a live agent of this user, when there is one.
  static bool FindRunning(ORVA_AGENT_PRESENCE& out);

  // When neither folder variable is set, points both at the running agent's folders, or,
  // when no agent runs and the default folders hold no local CA, at the demo folders of a
  // build tree (build/demo/ beside build/app/). Call before anything reads the settings.
  // Returns what was chosen ("" when nothing changed).
  static std::string AdoptAgentFolders();

  // The port the agent serves on: the machine-wide ServicePort, else 6368.
  static uint16_t ServicePort();

  // Posts `body` to the agent. Returns the HTTP status with the reply body in `reply`, or
  // -1 with the reason in `error` (no CA, not listening, TLS failure, no reply).
  static int Post(const std::string& body, std::string& reply, std::string& error);
};
