#pragma once
// CORVAApplication: the tray application. It starts the device manager and the loopback
// service, tells the user when a token is inserted or removed and when a certificate on an
// inserted token has expired or soon will, keeps the trusted-site zone entries, chooses the
// online-service page, and schedules the automatic update check.
//
// Threads. The "hidden window" is the main loop (platform/EventQueue.h): device events,
// tray clicks, menu commands and balloons are handled on the thread that drains it (the
// GUI thread when there is a display). One worker thread runs the slow jobs (network
// probes, trusted sites, expiry checks, update checks) one after another. State shared by
// the two (addresses, the balloon record and click tags) is behind m_stateLock; the face
// and its windows are touched only on the main loop's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ORVATrayFace.h"
#include "devices/core/DeviceManager.h"
#include "foundation/DeviceTypes.h"

// Messages of the hidden window and the worker.
inline constexpr uint32_t WM_DEVICE_EVENT = 0x0501;
inline constexpr uint32_t WM_TRAY_NOTIFY = 0x0502;
inline constexpr uint32_t WM_CHECK_UPDATE = 0x0503;
inline constexpr uint32_t WM_CHECK_CERT_VALID = 0x0504;
inline constexpr uint32_t WM_UPDATE_COMPLETED = 0x0505;
inline constexpr uint32_t WM_EXIT_THREAD = 0x0506;
inline constexpr uint32_t WM_SET_TRUSTEDSITE = 0x0507;
inline constexpr uint32_t WM_SHOW_CERT_NOTICE = 0x0508;  // the expiry balloon, after its delay
inline constexpr uint32_t WM_GET_ONLINE_URL = 0x050A;

// Tray menu 202.
inline constexpr uint32_t ID_TRAY_SETTINGS = 40001;
inline constexpr uint32_t ID_TRAY_UPGRADE = 40002;
inline constexpr uint32_t ID_TRAY_EXIT = 40003;

inline constexpr uint32_t IDT_UPDATE_CHECK = 1;
inline constexpr uint32_t IDI_APP_ICON = 104;

// Balloon click tags.
inline constexpr uint32_t ORVA_BALLOON_CLICK_NONE = 0;
inline constexpr uint32_t ORVA_BALLOON_CLICK_ONLINE = 1;

// Paths the deployment's web servers answer, appended to the machine-wide base addresses
// ProductSite and UpdateServer.
inline constexpr const char* kOrvaUpdateConfigPath = "/productWeb/package/ORVA_kit/UpdateConfig.xml";
inline constexpr const char* kOrvaTrustedSiteListPath = "/productWeb/package/ORVA_kit/DN.xml";

// Trusted-site zone keys (per-user settings).
inline constexpr const char* kOrvaZoneDomainsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";
inline constexpr const char* kOrvaZoneRangesKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Ranges";

// Whole days from the local date of `now` to the UTC date of `llEndUtc` (negative when
// that date has passed), counted from the two calendar dates alone.
int OrvaDaysUntil(int64_t llEndUtc, time_t now);
// The expiry message for certificates that end in `days` (in index order): [170] for the
// first that has ended, [171] for the first that ends within `lCheckDays` (signed), 0 when
// none does. The first certificate that yields a message decides.
uint32_t OrvaExpiryMessageId(const std::vector<int>& days, int32_t lCheckDays);

// "%d/%d/%d %d:%d:%d" (local time) to a calendar time; the epoch when it cannot be parsed
// or lies before it.
time_t OrvaParseCheckTime(const std::string& strText);

class CORVAUpdateFlow;

class CORVAApplication {
 public:
  CORVAApplication();
  ~CORVAApplication();
  CORVAApplication(const CORVAApplication&) = delete;
  CORVAApplication& operator=(const CORVAApplication&) = delete;

  // Before Initliaze: the face (default: headless) and what ends the main loop with an exit
  // code (default: the headless main loop's Quit).
  void SetFace(OrvaTrayFacePtr pFace);
  void SetQuitHandler(std::function<void(int)> quit);

  // Start-up in the order of the tray application: log, version, hidden window, device
  // manager, icon, worker, update timer, trusted-site and online-page jobs, certificate
  // window (unless "/AutoRun" or "/AU"), web service. 1, or 0 when a step failed.
  uint32_t Initliaze(const std::string& strCmdLine);
  // Tears down in reverse; always 1; safe to call again.
  uint32_t Uninitliaze();

  uint32_t InitTrayIcon(uint32_t ulIconId, const std::string& strBalloonTitle, const std::string& strTip);
  // Any thread. The balloon appears on the main loop's thread.
  uint32_t ShowIconNotify(uint32_t ulInfoFlags, const std::string& strTitle, const std::string& strText,
                          uint32_t ulClickTag);
  // A token inserted (1) or removed (2): balloon [166]/[167]; an insertion queues the
  // expiry check of the inserted device. 0x81000004 without a record.
  uint32_t HandleKeyEvent(const DEVICE_EVENT_INFO* pEvent, CDeviceManager* pDeviceMngr);

  const std::string& GetCurVersion();
  // The update-configuration endpoint that answers (worker); "" when none ever did.
  std::string GetAvailableUpdateURL();
  bool NeedToCheckUpdate();
  void UpdateCheckTime();

  // Worker jobs (run on the worker thread; public for tests).
  uint32_t OnCheckCertValid(const DevicePtr& pDevice);
  uint32_t OnSetTrustedsite();
  uint32_t OpenDNList(const std::string& strUrl, std::vector<std::string>& domains,
                      std::vector<std::string>& addresses);
  uint32_t OnGetOnlineUrl();
  uint32_t OnCheckUpdate();
  uint32_t OnUpdateCompleted();
  // Queues WM_UPDATE_COMPLETED on the worker (main thread).
  void PostUpdateCompleted();

  // The "window procedure": called on the main loop's thread by the face and the device
  // events.
  void OnDeviceEvent(uintptr_t ulCookie, const DEVICE_EVENT_INFO& event);
  void OnTrayActivated();                  // left click on the icon
  void OnBalloonClicked(uint32_t ulSerial);
  void OnCommand(uint32_t ulId);           // menu 202
  void OnClose();                          // close request: Exit
  void OnEndSession();                     // the desktop session ends
  // Exit: tears down, ends this user's other agents, and ends the main loop.
  void Exit();
  // Any thread: a second start of the program handed its command-line argument to this
  // one; on the main loop it shows what a start shows ("/AU": the update balloon;
  // "/AutoRun": nothing; else the certificate window).
  void HandleSecondStart(const std::string& strCmdLine);
  // Online upgrade: the updater program with its argument string, or the update check.
  void OnUpgrade();

  // Accessors.
  CDeviceManager* GetDeviceManager() const { return m_pDeviceMngr; }
  std::string GetOnlineServiceUrl();
  std::string GetUpdateConfigUrl();
  bool IsWorkerRunning() const { return m_pWorker != nullptr; }
  bool IsUpdateCheckArmed();
  // Tests: the delay of the expiry balloon (10 s) and the ids of the balloons' click tags.
  void SetCertNoticeDelay(std::chrono::milliseconds delay) { m_certNoticeDelay = delay; }
  uint32_t BalloonClickTag(uint32_t ulSerial);
  // Waits until the worker has run every job queued so far that is due now (tests).
  bool WaitWorkerIdle(int timeoutMs);

 private:
  struct WorkerMsg {
    uint32_t ulMsg = 0;
    DevicePtr pDevice;
    std::string strText;
    std::chrono::steady_clock::time_point due;
    uint64_t ullSeq = 0;
  };
  struct Worker {
    std::thread thread;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<WorkerMsg> queue;  // sorted by (due, seq)
    uint64_t ullSeq = 0;
    bool bReady = false;     // handshake: the queue exists
    bool bExit = false;
    bool bBusy = false;
    std::atomic<bool> bFinished{false};
  };
  // What the main loop's tasks reach: cleared when the application goes.
  struct Anchor {
    std::mutex lock;
    CORVAApplication* pApp = nullptr;
  };

  void _PostToMain(std::function<void(CORVAApplication&)> task);
  std::shared_ptr<CORVAUpdateFlow> _UpdateFlow();
  void _CloseUpdateFlow();
  bool _PostToWorker(uint32_t ulMsg, DevicePtr pDevice = {}, std::chrono::milliseconds delay = {},
                     std::string strText = {});
  static void ORVAThreadProc(CORVAApplication* pThis, std::shared_ptr<Worker> w);
  void _RunWorkerMsg(const WorkerMsg& msg);
  void _StopWorker();
  void _ShowCertWindow();
  bool _ProbeUrl(const std::string& strUrl);
  std::string _FirstThatOpens(const std::string& strFirst, const std::string& strSecond, const char* lpcsWhat);
  void _EndOtherAgents();
  std::string _Endpoint(const char* lpcsSetting, const char* lpcsPath);

  std::shared_ptr<Anchor> m_pAnchor;
  OrvaTrayFacePtr m_pFace;
  std::function<void(int)> m_quit;

  std::string m_strCurVersion = "255.255.255.255";
  std::string m_strCmdLine;

  // Hidden window: the device events' receiver on the main loop, and its cookie.
  DeviceEventQueuePtr m_pWindow;
  CDeviceManager* m_pDeviceMngr = nullptr;
  bool m_bIconAdded = false;
  bool m_bServiceStarted = false;

  std::shared_ptr<Worker> m_pWorker;
  std::vector<std::thread> m_abandoned;  // workers that did not end at stop (joined at the end)
  std::atomic<bool> m_bCancelJobs{false};
  std::chrono::milliseconds m_certNoticeDelay{10000};

  std::mutex m_stateLock;
  std::string m_strOnlineServiceUrl;
  std::string m_strUpdateConfigUrl;
  std::string m_strRememberedUpdateUrl;
  std::string m_strTip, m_strBalloonTitle, m_strBalloonText;
  uint32_t m_ulInfoFlags = 0;
  uint32_t m_ulClickTag = 0;   // of the last balloon
  uint32_t m_ulNextSerial = 0;
  std::map<uint32_t, uint32_t> m_clickTags;  // balloon serial -> click tag (recent ones)
  bool m_bUpdateTimerArmed = false;
  // The update run, made by the first check that finds an update; gone at Uninitliaze.
  std::shared_ptr<CORVAUpdateFlow> m_pUpdateFlow;
  bool m_bUpdateFlowClosed = false;
};
