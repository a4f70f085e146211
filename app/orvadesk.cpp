// orvadesk: the agent. One executable that is a tray application, the host of the loopback
// service, the local server of the automation objects on the session bus and, when
// registered so, a service of the user's service manager. One agent runs per user: a
// second start hands its command line to the running one and exits.
//   orvadesk [/AutoRun | /AU]          run (without the certificate window at start, or with
//                                      the balloon of an automatic update)
//   orvadesk -Embedding                started by the bus for a client: without a tray icon
//                                      it ends a few seconds after its last object
//   orvadesk -RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser | -Service
//                                      register or unregister and exit (app/ORVADeskModule.h)
//   orvadesk --trust-browsers          add the local CA to the user's browsers' databases and exit
//   orvadesk --untrust-browsers        remove it again
//   orvadesk --doctor                  report what keeps pages from reaching the agent
//   orvadesk --version | --help        print the version or this summary and exit
// Stops cleanly on SIGTERM, SIGINT or SIGHUP, or the tray's Exit.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>

#include "app/ORVAApplication.h"
#include "app/ORVABrowserCommands.h"
#include "app/ORVADeskModule.h"
#include "devices/pkcs11/PKCS11Proxy.h"
#include "devices/skf/GMDeviceProxy.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAOriginConsent.h"
#include "foundation/ORVAResource.h"
#include "foundation/RegOptions.h"
#include "foundation/SettingsStore.h"
#include "platform/EventQueue.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVATlsIdentity.h"
#ifdef ORVA_HAVE_GUI
#include "app/ORVAGuiStart.h"
#include "app/ORVATrayIcon.h"
#endif
#ifdef ORVA_HAVE_AUTOMATION_DOOR
#include "automation/door/ORVADBusDoor.h"
#endif

namespace {

// The access policy's question about an unknown web origin, asked through the user
// interface in force (the Qt dialog, or the headless answers).
CORVAAccessPolicy::Decision AskConsent(const std::string& origin) {
  switch (OrvaAskOriginConsent(origin)) {
    case OrvaConsent::AlwaysAllow:
      return CORVAAccessPolicy::kAllowAlways;
    case OrvaConsent::AllowOnce:
      return CORVAAccessPolicy::kAllowOnce;
    default:
      return CORVAAccessPolicy::kRefuse;
  }
}

// The signals that end the run (or, in service mode, stand for the service manager's
// controls), taken by one thread with sigwait; every thread started later inherits the mask.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// What the server module runs on: Qt (with a display, or the core application the bus
// needs), the automation door, the tray application and the main loop.
class CAgentHost : public IORVAServerHost {
 public:
  CAgentHost(CORVAApplication& app, COrvaDeskModule& module, int& argc, char** argv)
      : m_app(app), m_argc(argc), m_argv(argv) {
    m_signals = StopSignals();
    m_waiter = std::thread([this, &module] {
      for (;;) {
        int got = 0;
        if (sigwait(&m_signals, &got) != 0) continue;
        if (m_bStopping) return;
        module.OnSignal(got);
      }
    });
  }

  ~CAgentHost() override {
    m_bStopping = true;
    pthread_kill(m_waiter.native_handle(), SIGTERM);
    m_waiter.join();
#ifdef ORVA_HAVE_AUTOMATION_DOOR
    m_door.reset();
#endif
    OrvaAgentStopping();
    m_app.Uninitliaze();
    m_app.SetFace(nullptr);  // the Qt face goes before the QApplication
#ifdef ORVA_HAVE_GUI
    orva::platform::CMessageLoop::Main()->SetWakeup(nullptr);
    m_tray.reset();
    m_gui.reset();
    m_core.reset();
#endif
  }

  int OpenDoor(bool bWithFace, std::function<void(const std::vector<std::string>&)> onCommandLine) override {
#ifdef ORVA_HAVE_GUI
    // With a display the dialogs, the icon and the certificate window are Qt's.
    if (bWithFace && !m_gui && !m_core) m_gui = OrvaStartGui(m_argc, m_argv);
    if (!OrvaFindSessionBus()) return ORVA_DOOR_NO_BUS;
    if (!QCoreApplication::instance()) m_core = std::make_unique<QCoreApplication>(m_argc, m_argv);
    ORVA_DOOR_OPTIONS options;
    options.strBusName = kOrvaBusName;
    options.bSuspended = true;  // calls wait until the tray application has started
    options.onCommandLine = std::move(onCommandLine);
    OrvaDoorStart result = OrvaDoorStart::kFailed;
    m_door = CORVADBusDoor::Start(options, &result);
    switch (result) {
      case OrvaDoorStart::kOpen:
        return ORVA_DOOR_OPEN;
      case OrvaDoorStart::kNoBus:
        return ORVA_DOOR_NO_BUS;
      case OrvaDoorStart::kNameTaken:
        return ORVA_DOOR_NAME_TAKEN;
      default:
        return ORVA_DOOR_FAILED;
    }
#else
    (void)bWithFace;
    (void)onCommandLine;
    return ORVA_DOOR_NO_BUS;
#endif
  }

  uint32_t HandOver(const std::vector<std::string>& args) override {
#ifdef ORVA_HAVE_AUTOMATION_DOOR
    return CORVADBusDoor::HandOver(kOrvaBusName, args);
#else
    (void)args;
    return ORVA_HR_E_FAIL;
#endif
  }

  bool StartTray(const std::string& strCmdLine) override {
    CORVAAccessPolicy::Instance().SetConsentProvider(AskConsent);
    // The token kits of the machine-wide settings load on threads of their own (which
    // inherit the blocked signals).
    OrvaRegisterSkfBinding();
    OrvaRegisterP11Binding();
    bool bFace = false;
#ifdef ORVA_HAVE_GUI
    if (m_gui) {
      // The main thread runs Qt's loop, which drains the main loop whenever work lands in it.
      QApplication* qapp = &m_gui->App();
      auto drain = [qapp] {
        QMetaObject::invokeMethod(qapp, [] { orva::platform::CMessageLoop::Main()->RunPending(); },
                                  Qt::QueuedConnection);
      };
      orva::platform::CMessageLoop::Main()->SetWakeup(drain);
      drain();
      m_tray = std::make_shared<CORVATrayIcon>(m_app);
      m_app.SetFace(m_tray);
      m_app.SetQuitHandler([](int code) { QCoreApplication::exit(code); });
      bFace = true;
    }
#endif
    if (!bFace)
      m_app.SetQuitHandler([this](int c) {
        m_exitCode = c;
        orva::platform::CMessageLoop::Main()->Quit();
      });
    m_app.Initliaze(strCmdLine);
    if (IsServing()) {
      std::printf("orvadesk: serving https://%s:%u/ on 127.0.0.1\n", ORVA_SERVICE_HOST, CORVAHttpServer::GetPort());
      std::fflush(stdout);
      OrvaAgentServing(CORVAHttpServer::GetPort(), bFace);
    } else
      std::fprintf(stderr, "orvadesk: the service cannot listen on 127.0.0.1; the agent runs without it\n");
    std::fflush(stdout);
    return bFace;
  }

  bool IsServing() override { return CORVAHttpServer::GetPort() != 0; }

  void ResumeDoor() override {
#ifdef ORVA_HAVE_AUTOMATION_DOOR
    if (m_door) m_door->Resume();
#endif
  }

  void RunLoop() override {
#ifdef ORVA_HAVE_GUI
    if (m_gui) {
      m_exitCode = m_gui->App().exec();
      return;
    }
#endif
    orva::platform::CMessageLoop::Main()->Run();
  }

  void PostQuit() override {
#ifdef ORVA_HAVE_GUI
    if (m_gui) {
      QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      return;
    }
#endif
    orva::platform::CMessageLoop::Main()->Quit();
  }

  void CloseDoor() override {
#ifdef ORVA_HAVE_AUTOMATION_DOOR
    m_door.reset();  // scripts' calls end before the tokens go
#endif
  }

  void OnSecondStart(const std::string& strCmdLine) override { m_app.HandleSecondStart(strCmdLine); }

  // The tray's own end (Exit, a device list that cannot be read) sets the exit code.
  int ExitCode() const { return m_exitCode; }

 private:
  CORVAApplication& m_app;
  int& m_argc;
  char** m_argv;
  sigset_t m_signals;
  std::thread m_waiter;
  std::atomic<bool> m_bStopping{false};
  int m_exitCode = 0;
#ifdef ORVA_HAVE_GUI
  std::unique_ptr<CORVAGuiSession> m_gui;
  std::unique_ptr<QCoreApplication> m_core;
  std::shared_ptr<CORVATrayIcon> m_tray;
#endif
#ifdef ORVA_HAVE_AUTOMATION_DOOR
  std::unique_ptr<CORVADBusDoor> m_door;
#endif
};

const char* SwitchName(OrvaSwitch s) {
  switch (s) {
    case OrvaSwitch::kUnregServer:
      return "UnregServer";
    case OrvaSwitch::kRegServer:
      return "RegServer";
    case OrvaSwitch::kUnregServerPerUser:
      return "UnregServerPerUser";
    case OrvaSwitch::kRegServerPerUser:
      return "RegServerPerUser";
    case OrvaSwitch::kService:
      return "Service";
    default:
      return "";
  }
}

const char kUsage[] =
    "usage: orvadesk [/AutoRun | /AU]     run the agent (tray, loopback service, automation objects)\n"
    "       orvadesk -Embedding           started by the session bus for a client\n"
    "       orvadesk -RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser | -Service\n"
    "       orvadesk --trust-browsers     add the agent's CA to the user's browsers\n"
    "       orvadesk --untrust-browsers   remove it again\n"
    "       orvadesk --doctor             report what keeps pages from reaching the agent\n"
    "       orvadesk --version | --help\n"
    "See orvadesk(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything starts: a user's "orvadesk --version" must not start an agent.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("orvadesk %s\n", ORVA_VERSION_TEXT);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  InitLogFromMachineSettings();
  if (argc == 2)
    if (int rc = OrvaRunBrowserSwitch(argv[1]); rc >= 0) return rc;
  std::vector<std::string> args(argv + 1, argv + argc);

  sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The tray application, the log, then the resource module.
  CORVAApplication app;
  ORVA_LOG_BEGIN();
  CORVAResource::Instance().SelectResourceModule();

  COrvaDeskModule module;
  int32_t result = 0;
  int code;
  // Registration switches are handled before the tray application starts: an installer
  // runs them (often as root, without a display), and they must not start token libraries
  // or the loopback service.
  if (!module.ParseCommandLine(args, &result)) {
    const char* name = SwitchName(OrvaFindSwitch(args));
    if (result == 0)
      std::printf("orvadesk: %s done\n", name);
    else
      std::fprintf(stderr, "orvadesk: %s failed: 0x%08x\n", name, static_cast<uint32_t>(result));
    code = result;
  } else {
    // Settings files half-written by a run that was killed are removed before anything reads.
    CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::User);
    CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::Machine);
    CAgentHost host(app, module, argc, argv);
    code = module.Start(host, args);
    if (code == 0) code = host.ExitCode();
  }  // the host tears the tray application down, then Qt
  app.Uninitliaze();
  CORVAResource::Instance().ReleaseResourceModule();
  ORVA_LOG_END();
  return OrvaExitStatus(code);
}
