#pragma once
// The automation door on the user's session bus: scripts and local programs create the
// automation objects and call them through D-Bus.
//
//   bus name        org.orva.OrvaDesk
//   factory         /org/orva/OrvaDesk, org.orva.OrvaDesk.Factory:
//                     CreateObject(s classname) -> (o instance): a ProgID (plain or ".1")
//                     or a braced class identifier; an unknown class is the error
//                     org.orva.OrvaDesk.Error.ClassNotRegistered
//   each instance   /org/orva/OrvaDesk/obj/<n>, org.orva.OrvaDesk.Dispatch:
//                     GetIDsOfNames(as names) -> (ai dispids)      -1 for an unknown name
//                     Invoke(i dispid, u flags, av args) -> (u hresult, v result, av out)
//                     Release()
//                   and the default interface as org.orva.OrvaDesk.<IORVA...>, one method
//                   per member under its function-table name (GetVersion, get_SN,
//                   put_Label) taking the in parameters typed (s BSTR, u ULONG,
//                   b VARIANT_BOOL, v VARIANT, o object) and answering (u hresult, the out
//                   parameters, the return value). Introspection lists both, with each
//                   member's DISPID, kind and parameter names.
//
// Values on the bus: texts as s, numbers as u (any integer type is taken and converted as
// the platform converts), booleans as b, objects as object paths of this door ("/" for no
// object), "no value" (VT_EMPTY) as an empty av. Binary data travels as the Base64 texts
// the objects use. A member's HRESULT comes back as `hresult`, never as a D-Bus error;
// D-Bus errors are the door's own (unknown object or method, wrong signature, limits,
// access refused).
//
// Callers: each bus connection (unique name) is a client. The door asks the bus for the
// client's credentials on its first call, logs its pid and executable, and refuses every
// call of a client whose uid is not the agent's (org.freedesktop.DBus.Error.AccessDenied).
// A client reaches only the instances it created; every instance of a client is released
// when the client leaves the bus. Each client's calls run one at a time, in order, on a
// thread of that client, so a client waiting in a dialog stalls no other client.
//
// Events an object fires (device events of the enumerator) are signals of
// org.orva.OrvaDesk.Dispatch from the object's path, sent to its client only.
//
// The agent itself: /org/orva/OrvaDesk, org.orva.OrvaDesk.Instance:
//   CommandLine(as arguments)   a second start of the program hands its arguments to the
//                               running one ("/AutoRun", or none) and exits.
//
// A door may open suspended: it owns the name at once (so a second start finds it taken)
// while calls wait until Resume(), when the program behind it is ready.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/ORVADispatch.h"

struct ORVA_DOOR_OPTIONS {
  std::string strBusName = "org.orva.OrvaDesk";
  size_t ulMaxClients = 64;
  size_t ulMaxInstancesPerClient = 4096;
  bool bSuspended = false;
  // The arguments a second start hands over; called on a client's thread. None: refused.
  std::function<void(const std::vector<std::string>&)> onCommandLine;
};

// Why a door did not open.
enum class OrvaDoorStart { kOpen, kNoBus, kNameTaken, kFailed };

class CORVADBusDoor {
 public:
  // Opens the door on the session bus. A Qt core application must exist. Null (logged)
  // when there is no session bus or the name is taken.
  static std::unique_ptr<CORVADBusDoor> Start(const ORVA_DOOR_OPTIONS& options = {},
                                              OrvaDoorStart* pResult = nullptr);
  // Serves the calls that waited while the door was suspended, and every later one.
  void Resume();
  // Hands `args` to the process that owns the name (never starting one); 0, or 0x80004005
  // when no owner answered.
  static uint32_t HandOver(const std::string& strBusName, const std::vector<std::string>& args);
  // Gives the name back, releases every instance and stops the door's threads.
  ~CORVADBusDoor();
  CORVADBusDoor(const CORVADBusDoor&) = delete;
  CORVADBusDoor& operator=(const CORVADBusDoor&) = delete;

  size_t ClientCount() const;
  size_t InstanceCount() const;
  // The object an instance path names, whoever owns it (tests); null when none.
  ORVAUnknownPtr FindInstance(const std::string& strPath) const;

  struct Impl;

 private:
  friend std::unique_ptr<CORVADBusDoor> OrvaStartAutomationDoor(int& argc, char** argv,
                                                                const ORVA_DOOR_OPTIONS& options,
                                                                OrvaDoorStart* pResult);
  explicit CORVADBusDoor(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> m;
};

// The agent's start of the door: when a session bus is present (DBUS_SESSION_BUS_ADDRESS,
// or the user bus socket of XDG_RUNTIME_DIR), opens the door, first creating the Qt core
// application the bus needs when the program has none. Null when the door does not run
// (`pResult` says why).
std::unique_ptr<CORVADBusDoor> OrvaStartAutomationDoor(int& argc, char** argv, const ORVA_DOOR_OPTIONS& options = {},
                                                       OrvaDoorStart* pResult = nullptr);
// Whether a session bus can be reached (DBUS_SESSION_BUS_ADDRESS, or the user bus socket
// of XDG_RUNTIME_DIR, which then is put in DBUS_SESSION_BUS_ADDRESS).
bool OrvaFindSessionBus();
