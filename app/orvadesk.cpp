// orvadesk: the agent, a tray application: the log as the machine-wide settings say, the
// tokens, the loopback service on ServicePort (6368 by default) with the token events pushed
// to its WebSockets, the icon, balloons and windows where a display answers, and a clean
// stop on SIGINT, SIGTERM or the tray's Exit.
//   orvadesk [/AutoRun | /AU]   run (without the certificate window at start, or with the
//                               balloon of an automatic update)
//   orvadesk --trust-browsers   add the local CA to the user's NSS database and exit
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>

#include "app/ORVAApplication.h"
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

int TrustBrowsers() {
  ORVA_SERVICE_IDENTITY id;
  uint32_t res = CORVATlsIdentity::Load(id);
  if (res != 0) {
    std::fprintf(stderr, "orvadesk: no service identity (0x%x)\n", res);
    return 1;
  }
  std::string report;
  res = CORVATlsIdentity::TrustInBrowsers(id, report);
  std::fprintf(res == 0 ? stdout : stderr, "orvadesk: %s\n", report.c_str());
  return res == 0 ? 0 : 1;
}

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

int RunService(int& argc, char** argv, const std::string& strCmdLine) {
  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Settings files half-written by a run that was killed are removed before anything reads.
  CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::User);
  CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::Machine);

  // The tray application, then the resource module, then its start-up.
  CORVAApplication app;
  CORVAResource::Instance().SelectResourceModule();
  CORVAAccessPolicy::Instance().SetConsentProvider(AskConsent);
  // The token kits of the machine-wide settings load on threads of their own (which
  // inherit the blocked signals).
  OrvaRegisterSkfBinding();
  OrvaRegisterP11Binding();
  const auto& mainLoop = orva::platform::CMessageLoop::Main();
  bool hasGui = false;
#ifdef ORVA_HAVE_GUI
  // With a display the dialogs, the icon and the certificate window are Qt's, and the main
  // thread runs Qt's loop, which drains the main loop whenever work lands in it.
  std::unique_ptr<CORVAGuiSession> gui = OrvaStartGui(argc, argv);
  std::shared_ptr<CORVATrayIcon> tray;
  hasGui = gui != nullptr;
  if (gui) {
    QApplication* qapp = &gui->App();
    auto drain = [qapp] {
      QMetaObject::invokeMethod(qapp, [] { orva::platform::CMessageLoop::Main()->RunPending(); },
                                Qt::QueuedConnection);
    };
    mainLoop->SetWakeup(drain);
    drain();
    tray = std::make_shared<CORVATrayIcon>(app);
    app.SetFace(tray);
    app.SetQuitHandler([](int code) { QCoreApplication::exit(code); });
  }
#endif

  int exitCode = 0;
  if (!hasGui) app.SetQuitHandler([&exitCode, &mainLoop](int c) {
    exitCode = c;
    mainLoop->Quit();
  });
  app.Initliaze(strCmdLine);
#ifdef ORVA_HAVE_AUTOMATION_DOOR
  // Scripts and local programs reach the automation objects on the session bus.
  std::unique_ptr<CORVADBusDoor> automationDoor = OrvaStartAutomationDoor(argc, argv);
#endif
  if (CORVAHttpServer::GetPort() != 0)
    std::printf("orvadesk: serving https://%s:%u/ on 127.0.0.1\n", ORVA_SERVICE_HOST, CORVAHttpServer::GetPort());
  else
    std::fprintf(stderr, "orvadesk: the service cannot listen on 127.0.0.1; the agent runs without it\n");
  std::fflush(stdout);

  // A stop signal ends the loop; the application is torn down after it.
  std::atomic<bool> stopped{false};
  int sig = 0;
  std::function<void()> quit = [&mainLoop] { mainLoop->Quit(); };
#ifdef ORVA_HAVE_GUI
  if (gui) quit = [] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); };
#endif
  std::thread waiter([&] {
    int got = 0;
    while (sigwait(&stopSignals, &got) != 0) {
    }
    if (stopped) return;
    sig = got;
    quit();
  });
  int code = 0;
#ifdef ORVA_HAVE_GUI
  if (gui) code = gui->App().exec();
#endif
  if (!hasGui) mainLoop->Run();
  // The loop may have ended for another reason (Exit, a failed start): the waiter goes too.
  stopped = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (sig != 0) ORVA_LOG_INFO("Signal %d: stopping.", sig);
  if (!hasGui) code = exitCode;
#ifdef ORVA_HAVE_AUTOMATION_DOOR
  automationDoor.reset();  // scripts' calls end before the tokens go
#endif
  app.Uninitliaze();
  app.SetFace(nullptr);  // the Qt face goes before the QApplication
#ifdef ORVA_HAVE_GUI
  mainLoop->SetWakeup(nullptr);
#endif
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  InitLogFromMachineSettings();
  if (argc == 2 && std::strcmp(argv[1], "--trust-browsers") == 0) return TrustBrowsers();
  // The command-line argument the tray application looks at ("/AutoRun", "/AU").
  std::string cmdLine;
  for (int i = 1; i < argc; ++i) cmdLine += (i > 1 ? " " : "") + std::string(argv[i]);
  return RunService(argc, argv, cmdLine);
}
