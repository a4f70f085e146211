#pragma once
// COrvaDeskModule: the server module of the orvadesk process. It reads the switches of the
// command line, registers and unregisters the program (the class entries under the
// settings store's classes key, the AppID entry, the type library's entries, the session
// bus's activation file and, for "Service", a systemd user unit), decides the run mode and
// runs it: local server (started by bus activation), tray application, or service under
// the user's service manager. It holds the server's reference count: every automation
// object takes one, and a local server that no tray keeps ends a few seconds after the last
// one went.
//
// Switches (after the program name; "-" or "/", any case, first match wins; the four
// registration switches are looked for before "Service"):
//   UnregServer, RegServer                machine-wide: machine settings, /usr/share/dbus-1/services
//                                         (/etc/systemd/user for the unit); needs root
//   UnregServerPerUser, RegServerPerUser  per-user: user settings, ~/.local/share/dbus-1/services
//                                         (~/.config/systemd/user)
//   Service                               RegServer plus the unit orvadesk.service (Type=notify);
//                                         later starts run as the service
//   Embedding                             no registration switch: the bus started the process
//                                         for a client (local-server mode)
// Every other argument is the tray's ("/AutoRun", "/AU").
//
// Where the system folders lie is $ORVADESK_SYSTEM_ROOT + the paths above, so that tests
// register into temporary roots.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/ORVAServerLock.h"
#include "foundation/SettingsStore.h"

// Fixed identities.
inline constexpr const char* kOrvaServiceName = "OrvaDesk";
inline constexpr const char* kOrvaAppId = "{D8F73B2F-90AA-4751-A4C1-46E0DAF64F69}";
inline constexpr const char* kOrvaAppExeName = "OrvaDesk.EXE";
inline constexpr const char* kOrvaBusName = "org.orva.OrvaDesk";
inline constexpr const char* kOrvaUnitName = "orvadesk.service";
inline constexpr const char* kOrvaEmbeddingSwitch = "-Embedding";

// Results of the registration steps (HRESULTs).
inline constexpr int32_t ORVA_S_OK = 0;
inline constexpr uint32_t ORVA_HR_E_FAIL = 0x80004005;
// A Windows error number as an HRESULT (0 stays 0).
uint32_t OrvaHResultFromWin32(uint32_t ulWinError);
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: run as a service, but not by the service manager.
inline constexpr int kOrvaNoServiceManager = 1063;

enum class OrvaSwitch { kNone, kUnregServer, kRegServer, kUnregServerPerUser, kRegServerPerUser, kService };

// The switch that decides the run, from the arguments after the program name.
OrvaSwitch OrvaFindSwitch(const std::vector<std::string>& args);
// Whether `word` follows a "-" or "/" somewhere in the arguments and ends at a blank, a tab
// or the end (case-insensitive).
bool OrvaHasSwitchWord(const std::vector<std::string>& args, const char* word);

// The process exit status for a run's result: 0 for 0, else its low byte, or 1 when that is 0
// (a failing HRESULT never exits as success).
int OrvaExitStatus(int32_t result);

// What the module runs on: the program's entry provides the Qt application, the automation
// door on the session bus, the tray application and the main loop.
class IORVAServerHost {
 public:
  virtual ~IORVAServerHost() = default;
  // Makes the application (with a display when `bWithFace` and one answers) and opens the
  // door suspended, owning the bus name; a second start's arguments go to `onCommandLine`
  // (on a thread of the door). Returns an ORVA_DOOR_* value.
  virtual int OpenDoor(bool bWithFace, std::function<void(const std::vector<std::string>&)> onCommandLine) = 0;
  virtual uint32_t HandOver(const std::vector<std::string>& args) = 0;
  // Starts the tray application with its command-line argument; true when its icon is on
  // the desktop (a tray that keeps the process).
  virtual bool StartTray(const std::string& strCmdLine) = 0;
  // Whether the loopback service listens.
  virtual bool IsServing() = 0;
  virtual void ResumeDoor() = 0;
  // Runs the main loop until PostQuit.
  virtual void RunLoop() = 0;
  virtual void PostQuit() = 0;  // any thread
  virtual void CloseDoor() = 0;
  // A second start handed its command line: on the main loop, the tray shows what such a
  // start shows (the certificate window, the update balloon).
  virtual void OnSecondStart(const std::string& strCmdLine) = 0;
};

inline constexpr int ORVA_DOOR_OPEN = 0, ORVA_DOOR_NO_BUS = 1, ORVA_DOOR_NAME_TAKEN = 2, ORVA_DOOR_FAILED = 3;

// Service states.
inline constexpr uint32_t ORVA_SERVICE_STOPPED = 1, ORVA_SERVICE_START_PENDING = 2, ORVA_SERVICE_STOP_PENDING = 3,
                          ORVA_SERVICE_RUNNING = 4;
// Service controls.
inline constexpr uint32_t ORVA_SERVICE_CONTROL_STOP = 1, ORVA_SERVICE_CONTROL_PAUSE = 2,
                          ORVA_SERVICE_CONTROL_CONTINUE = 3, ORVA_SERVICE_CONTROL_INTERROGATE = 4,
                          ORVA_SERVICE_CONTROL_SHUTDOWN = 5;

class COrvaDeskModule : public IORVAServerModule {
 public:
  COrvaDeskModule();
  ~COrvaDeskModule() override;
  COrvaDeskModule(const COrvaDeskModule&) = delete;
  COrvaDeskModule& operator=(const COrvaDeskModule&) = delete;

  // True when the process is to run; false when a registration switch was handled, with
  // its result in *pnRet.
  bool ParseCommandLine(const std::vector<std::string>& args, int32_t* pnRet);
  // The run: service mode when registered as one, else local server or tray. Returns the
  // exit code.
  int Start(IORVAServerHost& host, const std::vector<std::string>& args);

  int32_t RegisterAppId(bool bService);
  int32_t UnregisterAppId();
  int32_t RegisterServer(bool bRegTypeLib);
  int32_t UnregisterServer(bool bUnRegTypeLib);
  bool Install();
  bool Uninstall();

  // IORVAServerModule: every automation object's reference on the process.
  int32_t Lock() override;
  int32_t Unlock() override;
  int32_t GetLockCount() override;

  // A control of the service manager (signals stand for them, see OnSignal).
  void Handler(uint32_t ulControl);
  // A stop or other signal that reached the process.
  void OnSignal(int sig);
  // An event-log text: the system log under the service name, and standard output when not
  // running as a service.
  void LogEvent(const std::string& strText);

  bool IsService() const { return m_bService; }
  bool IsPerUser() const { return m_bPerUser; }
  void SetPerUser(bool bPerUser) { m_bPerUser = bPerUser; }
  uint32_t GetServiceState() const { return m_ulCurrentState.load(); }
  // Whether the lifetime rule ends the process (local server without a tray).
  bool IsDelayedShutdown() const { return m_bDelayShutdown.load(); }

  // Where registration writes, for the scope in force.
  std::string ActivationFilePath() const;
  std::string UnitFilePath() const;
  // The executable the entries name (this program unless set; tests).
  std::string ModulePath() const;
  void SetModulePath(std::string strPath) { m_strModulePath = std::move(strPath); }
  void SetShutdownTimeout(std::chrono::milliseconds timeout) { m_shutdownTimeout = timeout; }

  // The texts written, for the checks of tests and of systemd-analyze.
  std::string ActivationFileText() const;
  std::string UnitFileText() const;

 private:
  SettingsScope _Scope() const { return m_bPerUser ? SettingsScope::User : SettingsScope::Machine; }
  std::vector<SettingsEdit> _AppIdScript(bool bRegister) const;
  std::vector<SettingsEdit> _ClassScripts(bool bRegister, bool bTypeLib) const;
  bool _ReadLocalService(std::string& strName) const;
  bool _IsOurActivationFile(const std::string& strPath) const;
  void _ShowServiceError(const char* lpcsText) const;
  int _ServiceMain(IORVAServerHost& host, const std::vector<std::string>& args);
  int _Run(IORVAServerHost& host, const std::vector<std::string>& args);
  void _SecondStart(IORVAServerHost& host, const std::vector<std::string>& args);
  void _Notify(const std::string& strState);
  void MonitorShutdown();
  bool _StartMonitor();
  void _StopMonitor();
  void _RequestShutdown();

  bool m_bPerUser = false;
  bool m_bService = false;
  std::string m_strModulePath;
  std::string m_strNotifySocket;
  std::atomic<uint32_t> m_ulCurrentState{ORVA_SERVICE_STOPPED};
  std::atomic<int32_t> m_lLockCount{0};
  std::atomic<bool> m_bDelayShutdown{true};
  std::chrono::milliseconds m_shutdownTimeout{5000};
  IORVAServerHost* m_pHost = nullptr;

  // The shutdown monitor.
  std::mutex m_monitorLock;
  std::condition_variable m_monitorCv;
  std::thread m_monitor;
  bool m_bShutdownRequested = false;
  bool m_bActivity = false;
  bool m_bStopMonitor = false;
};
