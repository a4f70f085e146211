/*
 * Runs the desktop agent. Initliaze routes device-manager events to the main loop through a hidden
 * event queue, starts one worker thread for network and certificate jobs, schedules the automatic
 * update check and starts the local HTTPS service; Uninitliaze tears all this down and tolerates
 * repeated calls. Work crosses threads two ways: _PostToWorker queues timed jobs in due order for
 * ORVAThreadProc, and _PostToMain posts tasks through a shared Anchor that the destructor clears,
 * so later tasks are skipped. m_stateLock guards shared strings, balloon data and the update-timer
 * flag, and m_bCancelJobs lets running downloads stop.
 */
#include "app/ORVAApplication.h"
#include "app/ORVATrustedSites.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAHttpDownload.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "platform/EventQueue.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpServer.h"

using orva::platform::CMessageLoop;

namespace {

// Initliaze fails if the new worker has not reported its queue ready within 5 s.
constexpr int kWorkerHandshakeMs = 5000;
// At stop the worker gets 5 s to finish; after that its thread is handed to the destructor to
// join.
constexpr int kWorkerStopMs = 5000;
// Grace given to other agents of this user to end when this one exits.
constexpr int kOtherAgentsGraceMs = 3000;
constexpr int64_t kUpdateCheckPeriod = 604800;  // seconds: 7 days
constexpr int32_t kDefaultCheckDays = 30;
// Only the latest 64 balloons keep their click tags; older serials fall back to no action.
constexpr size_t kMaxClickTags = 64;
constexpr size_t kMaxEndpointChars = 255;
// Cap on the downloaded trusted-site list: 1 MiB.
constexpr uint64_t kMaxTrustedSiteList = 1u << 20;
// Marks the update check that the one-shot timer queued (a manual check carries nothing).
constexpr const char* kTimerShot = "timer";

// The agent without a display: no icon and no windows; balloons go to the user-interface
// layer, which records them when a test script is set.
class CORVAHeadlessFace : public CORVATrayFace {
 public:
  void AddIcon(const std::string&) override { ORVA_LOG_INFO("No display: the agent runs without a tray icon."); }
  void RemoveIcon() override {}
  void ShowBalloon(uint32_t, uint32_t ulInfoFlags, const std::string& strTitle, const std::string& strText,
                   bool) override {
    GetOrvaUserInterface()->ShowBalloon(ulInfoFlags, strTitle, strText);
  }
  void ShowCertWindow() override { ORVA_LOG_INFO("No display: the certificate window is not shown."); }
  void HideCertWindow() override {}
  void CloseCertWindow() override {}
  void RefreshCertWindow() override {}
  void ShowSettingsDlg() override {}
  void CancelDialogs() override {}
  void SetOnlineServiceUrl(const std::string&) override {}
};

// At most `maxChars` UTF-16 units of a UTF-8 text, without splitting a character (the
// lengths of the notification record's fields).
std::string ClampChars(const std::string& text, size_t maxChars) {
  // Lengths are counted in UTF-16 units, so a character outside the BMP counts as 2.
  std::u16string wide = CStringConvert::Utf8ToUtf16(text);
  if (wide.size() <= maxChars) return text;
  size_t n = maxChars;
  // A cut right after a high surrogate drops that unit too: with maxChars 63 and an emoji at units
  // 62 and 63, n goes from 63 to 62 and the emoji is left out whole.
  if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  return CStringConvert::Utf16ToUtf8(std::u16string_view(wide).substr(0, n));
}

std::string Trim(const std::string& s) {
  // Only space, tab, CR and LF are trimmed; a string of nothing else becomes empty.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// ASCII only; other bytes, including UTF-8 sequences, are left unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at a year's end. Epoch check: January of 1970
  // becomes y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Only 1..65535 from the machine setting is accepted; otherwise the built-in service port.
uint16_t ServicePort() {
  uint32_t port = 0;
  if (CRegOptions::ReadDword(SettingsScope::Machine, "ServicePort", port) && port > 0 && port <= 65535)
    return static_cast<uint16_t>(port);
  return ORVA_SERVICE_PORT;
}

// Token kits are the sub-keys of the settings key in the machine-wide scope.
bool HasTokenKits() {
  std::vector<std::string> names;
  // A failed enumeration counts as no kits.
  return CSettingsStore::Instance().EnumSubKeys(SettingsScope::Machine, kOrvaSettingsKey, names) == 0 &&
         !names.empty();
}

std::string DeviceLabel(CDevice& dev) {
  char buf[128] = {};
  // One byte is held back and the buffer starts zeroed, so the text stays terminated even when
  // GetLabel fills it.
  uint32_t len = sizeof buf - 1;
  if (dev.GetLabel(buf, &len) != ORVA_OK) return {};
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

// The inserted device: the one at the event's index, unless the list moved on since the
// event was posted and another device stands there now; then the one with its label.
DevicePtr FindEventDevice(CDeviceManager& mngr, const DEVICE_EVENT_INFO& e) {
  // strnlen keeps within the fixed array even when the label is not terminated.
  std::string label(e.szLabel, strnlen(e.szLabel, sizeof e.szLabel));
  DevicePtr dev = mngr.GetDevice(e.ulIndex);
  if (dev && DeviceLabel(*dev) == label) return dev;
  uint32_t n = mngr.GetDeviceCount();
  for (uint32_t i = 0; i < n; ++i) {
    DevicePtr d = mngr.GetDevice(i);
    if (d && DeviceLabel(*d) == label) return d;
  }
  // When no device carries the label, the one at the index is returned, or null if there is none.
  return dev;
}

std::string LocalTimeText(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  // Fields are unpadded (5 minutes appears as "5"), the form that OrvaParseCheckTime reads back.
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d:%d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

}  // namespace

// ---- helpers shared with the tests ---------------------------------------------------

int OrvaDaysUntil(int64_t llEndUtc, time_t now) {
  // Compares calendar dates, the end's UTC date against now's local date, so a certificate ending
  // later today gives 0 and one ending tomorrow gives 1. A failed conversion gives 0, and the
  // result is clamped to the int32 range.
  time_t end = static_cast<time_t>(llEndUtc);
  struct tm ue {}, lt {};
  if (!gmtime_r(&end, &ue) || !localtime_r(&now, &lt)) return 0;
  int64_t days = DaysFromCivil(int64_t(ue.tm_year) + 1900, unsigned(ue.tm_mon + 1), unsigned(ue.tm_mday)) -
                 DaysFromCivil(int64_t(lt.tm_year) + 1900, unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday));
  if (days > INT32_MAX) return INT32_MAX;
  if (days < INT32_MIN) return INT32_MIN;
  return static_cast<int>(days);
}

uint32_t OrvaExpiryMessageId(const std::vector<int>& days, int32_t lCheckDays) {
  // The first certificate in list order that falls short decides. With lCheckDays 30, {40, -1}
  // gives EXPIRED and {10, -1} gives EXPIRING; an empty list gives 0.
  for (int d : days) {
    if (d < 0) return IDS_CERT_EXPIRED;
    if (d < lCheckDays) return IDS_CERT_EXPIRING;
  }
  return 0;
}

time_t OrvaParseCheckTime(const std::string& strText) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n records the characters consumed, so trailing text makes used differ and the result is 0,
  // which callers treat as no recorded time.
  if (std::sscanf(strText.c_str(), "%d/%d/%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      static_cast<size_t>(used) != strText.size())
    return 0;
  // Day 31 is accepted for any month; mktime then normalizes such a day into the following month.
  // A seconds value of 60 is allowed.
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return 0;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // With tm_isdst -1 mktime decides daylight saving itself, matching the localtime_r in
  // LocalTimeText.
  t.tm_isdst = -1;
  time_t v = mktime(&t);
  // A failing mktime (-1) or any negative value becomes 0.
  return v < 0 ? 0 : v;
}

// ---- life cycle ------------------------------------------------------------------------

CORVAApplication::CORVAApplication() : m_pAnchor(std::make_shared<Anchor>()) {
  // Main-loop tasks reach this object through the anchor until the destructor clears pApp.
  m_pAnchor->pApp = this;
  m_pFace = std::make_shared<CORVAHeadlessFace>();
  // The default handler only stops the main loop and ignores the exit code.
  m_quit = [](int) { CMessageLoop::Main()->Quit(); };
  // The first endpoint of each pair until the probes have answered.
  m_strOnlineServiceUrl = _Endpoint("OnlinePortal", "/");
  m_strUpdateConfigUrl = _Endpoint("ProductSite", kOrvaUpdateConfigPath);
}

CORVAApplication::~CORVAApplication() {
  // Teardown comes first, so the worker is stopped before the anchor is cleared.
  Uninitliaze();
  {
    // Taken under the anchor lock: a main-loop task running now finishes first, and later ones see
    // null and are skipped.
    std::lock_guard<std::mutex> lock(m_pAnchor->lock);
    m_pAnchor->pApp = nullptr;
  }
  // A worker abandoned at stop was told to cancel its job; it ends before this object goes.
  for (auto& t : m_abandoned)
    if (t.joinable()) t.join();
}

void CORVAApplication::SetFace(OrvaTrayFacePtr pFace) {
  // A null face is replaced by the headless one, so m_pFace is never null.
  m_pFace = pFace ? std::move(pFace) : std::make_shared<CORVAHeadlessFace>();
}

void CORVAApplication::SetQuitHandler(std::function<void(int)> quit) { m_quit = std::move(quit); }

uint32_t CORVAApplication::Initliaze(const std::string& strCmdLine) {
  // Tearing down first makes a second call start from a clean state.
  Uninitliaze();
  InitLogFromMachineSettings();
  ORVA_LOG_BEGIN();
  m_strCmdLine = strCmdLine;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_bUpdateFlowClosed = false;  // a run may be made again until the next stop
  }
  // The program version (CMake's project version stands for the version resource).
  m_strCurVersion = ORVA_VERSION_TEXT;

  // The hidden window: the device manager's events arrive on the main loop.
  m_pWindow = CDeviceEventQueue::Create(CMessageLoop::Main(), [this](uintptr_t ulCookie, const DEVICE_EVENT_INFO& e) {
    OnDeviceEvent(ulCookie, e);
  });

  m_pDeviceMngr = CDeviceManager::GetInstance();
  // The manager's address doubles as the cookie; OnDeviceEvent drops events whose cookie is not
  // the current manager.
  m_pDeviceMngr->AddEventHandler(m_pWindow, reinterpret_cast<uintptr_t>(m_pDeviceMngr));
  if (!HasTokenKits()) {
    // Not a damaged installation: software-only commands are served all the same.
    ORVA_LOG_INFO("No token kit is configured: no token will be listed.");
  } else {
    uint32_t ulRes = m_pDeviceMngr->EnumDevices(kOrvaSettingsKey, 1);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("EnumDevices() failed! ulRes=0x%x", ulRes);
      OrvaMessageBox(IDS_CONFIG_CORRUPT, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
      // Posted rather than called, so the quit with code -1 runs on the main loop after Initliaze
      // has returned 0.
      _PostToMain([](CORVAApplication& app) {
        if (app.m_quit) app.m_quit(-1);
      });
      return 0;
    }
  }

  InitTrayIcon(IDI_APP_ICON, "", CORVAResource::Instance().LoadString(IDS_PRODUCT_NAME));

  // The worker, and the handshake that its queue exists before the first jobs are posted.
  m_bCancelJobs = false;
  m_pWorker = std::make_shared<Worker>();
  try {
    std::shared_ptr<Worker> w = m_pWorker;
    // The thread holds its own reference to the Worker, so the Worker outlives the reset of
    // m_pWorker in _StopWorker.
    w->thread = std::thread([this, w] { ORVAThreadProc(this, w); });
  } catch (const std::exception&) {
    ORVA_LOG_ERROR("CreateThread() failed! ulError=0x%x", ORVA_E_CALL_FAILED);
    m_pWorker.reset();
    return 0;
  }
  {
    std::unique_lock<std::mutex> lock(m_pWorker->lock);
    // The wait returns false after 5 s without bReady, and Initliaze returns 0.
    if (!m_pWorker->cv.wait_for(lock, std::chrono::milliseconds(kWorkerHandshakeMs),
                                [&] { return m_pWorker->bReady; })) {
      ORVA_LOG_ERROR("WaitForSingleObject() failed! ulWaitResult=0x%x", 0x102u);
      return 0;
    }
  }

  // The automatic update check: one shot, after UpdateCheckDelay seconds when set, else
  // between 10 minutes and about 5 hours 50 minutes after start.
  if (NeedToCheckUpdate()) {
    uint32_t ulDelaySec = 0;
    std::chrono::milliseconds delay;
    if (CRegOptions::ReadDword(SettingsScope::Machine, "UpdateCheckDelay", ulDelaySec)) {
      delay = std::chrono::milliseconds(uint64_t(ulDelaySec) * 1000);
    } else {
      time_t now = time(nullptr);
      struct tm lt {};
      localtime_r(&now, &lt);
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      unsigned seed = static_cast<unsigned>((lt.tm_min * 3600 + lt.tm_sec) * 1000 + ts.tv_nsec / 1000000);
      // With a random value of 1000 the delay is 600000 + 640000 = 1240000 ms, about 20.7 minutes;
      // the full range is 600000 to 21570880 ms.
      delay = std::chrono::milliseconds(600000 + (rand_r(&seed) % 32768) * 640);
    }
    ORVA_LOG_INFO("The update check comes in %lld ms.", static_cast<long long>(delay.count()));
    // Armed before the post: with no delay the worker may run the check (and disarm) before
    // the post returns.
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_bUpdateTimerArmed = true;
    }
    // A refused post (no worker, or one exiting) clears the flag at once, so IsUpdateCheckArmed
    // stays accurate.
    if (!_PostToWorker(WM_CHECK_UPDATE, {}, delay, kTimerShot)) {
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_bUpdateTimerArmed = false;
    }
  }

  // Both jobs are due now and run in posting order: the trusted sites first, then the online URL
  // probe.
  _PostToWorker(WM_SET_TRUSTEDSITE);
  _PostToWorker(WM_GET_ONLINE_URL);
  // The face gets the first configured endpoint now; OnGetOnlineUrl replaces it after probing.
  m_pFace->SetOnlineServiceUrl(GetOnlineServiceUrl());

  // "/AU" shows the update-done balloon, "/AutoRun" starts silently, and any other command line
  // opens the certificate window.
  if (m_strCmdLine == "/AU") {
    CORVAResource& res = CORVAResource::Instance();
    ShowIconNotify(ORVA_BALLOON_INFO, res.LoadString(IDS_CAPTION_PROMPT), res.LoadString(IDS_UPDATE_DONE),
                   ORVA_BALLOON_CLICK_NONE);
  } else if (m_strCmdLine != "/AutoRun") {
    _ShowCertWindow();
  }

  // A failed service start is only logged; Initliaze still returns 1.
  m_bServiceStarted = CORVAHttpServer::Start(ServicePort(), m_pDeviceMngr);
  if (!m_bServiceStarted) ORVA_LOG_INFO("CORVAHttpServer::Start() failed! Can't use a none-IE brower!");
  ORVA_LOG_END();
  return 1;
}

uint32_t CORVAApplication::Uninitliaze() {
  // Each step is guarded by its flag or pointer, so repeated calls do nothing further.
  if (m_bIconAdded) {
    m_pFace->RemoveIcon();
    m_bIconAdded = false;
  }
  if (m_bServiceStarted) {
    m_pFace->CancelDialogs();
    CORVAHttpServer::Stop();
    m_bServiceStarted = false;
  }
  m_pFace->CloseCertWindow();
  if (m_pDeviceMngr) {
    // The handler is removed before the manager is released, and the window is closed so no queued
    // event reaches OnDeviceEvent afterwards.
    m_pDeviceMngr->RemoveEventHandler(m_pWindow, reinterpret_cast<uintptr_t>(m_pDeviceMngr));
    if (m_pWindow) m_pWindow->Close();  // events queued before the removal are dropped too
    CDeviceManager::ReleaseInstance();
    m_pDeviceMngr = nullptr;
  }
  _CloseUpdateFlow();
  // After the update flow is closed, the worker is stopped and its running job cancelled.
  _StopWorker();
  if (m_pWindow) {
    m_pWindow->Close();
    m_pWindow.reset();
  }
  return 1;
}

// ---- icon and balloons -----------------------------------------------------------------

uint32_t CORVAApplication::InitTrayIcon(uint32_t, const std::string& strBalloonTitle, const std::string& strTip) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Tip limited to 127 UTF-16 units, balloon title to 63.
    m_strTip = ClampChars(strTip, 127);
    m_strBalloonTitle = ClampChars(strBalloonTitle, 63);
    m_strBalloonText.clear();
  }
  m_pFace->AddIcon(ClampChars(strTip, 127));
  m_bIconAdded = true;
  return 0;
}

uint32_t CORVAApplication::ShowIconNotify(uint32_t ulInfoFlags, const std::string& strTitle,
                                          const std::string& strText, uint32_t ulClickTag) {
  std::string title = ClampChars(strTitle, 63), text = ClampChars(strText, 255);
  uint32_t serial;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_ulInfoFlags = ulInfoFlags;
    m_strBalloonTitle = title;
    m_strBalloonText = text;
    m_ulClickTag = ulClickTag;
    // Each balloon gets a new serial, which the face reports back through OnBalloonClicked.
    serial = ++m_ulNextSerial;
    m_clickTags[serial] = ulClickTag;
    while (m_clickTags.size() > kMaxClickTags) m_clickTags.erase(m_clickTags.begin());
  }
  ORVA_LOG_INFO("Balloon %u: %s", serial, text.c_str());
  // Captured by value, because the call may come from the worker (certificate notices) while the
  // face is used only on the main loop.
  _PostToMain([=](CORVAApplication& app) {
    app.m_pFace->ShowBalloon(serial, ulInfoFlags, title, text, ulClickTag == ORVA_BALLOON_CLICK_ONLINE);
  });
  return 0;
}

uint32_t CORVAApplication::BalloonClickTag(uint32_t ulSerial) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  auto it = m_clickTags.find(ulSerial);
  // An unknown or dropped serial gives no click action.
  return it == m_clickTags.end() ? ORVA_BALLOON_CLICK_NONE : it->second;
}

uint32_t CORVAApplication::HandleKeyEvent(const DEVICE_EVENT_INFO* pEvent, CDeviceManager* pDeviceMngr) {
  ORVA_LOG_BEGIN();
  if (!pEvent) {
    ORVA_LOG_ERROR("pEventInfo is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // strnlen keeps within the fixed label array, which need not be terminated.
  std::string label = ClampChars(std::string(pEvent->szLabel, strnlen(pEvent->szLabel, sizeof pEvent->szLabel)), 127);
  uint32_t ulTextId = pEvent->ulEventType == DEVICE_EVENT_INSERTED ? IDS_DEVICE_INSERTED : IDS_DEVICE_REMOVED;
  std::string text = ClampChars(CORVAResource::Instance().FormatString(ulTextId, {label}), 255);
  ShowIconNotify(ORVA_BALLOON_NONE, "", text, ORVA_BALLOON_CLICK_NONE);

  if (pEvent->ulEventType == DEVICE_EVENT_INSERTED && pDeviceMngr) {
    DevicePtr dev = FindEventDevice(*pDeviceMngr, *pEvent);
    if (dev)
      _PostToWorker(WM_CHECK_CERT_VALID, dev);
    else
      ORVA_LOG_ERROR("FindEventDevice() failed! ulIndex=%u", pEvent->ulIndex);
    // "插KEY自动导航": the online-service page opens when a token is inserted.
    uint32_t ulShow = 0;
    // The user setting is read first, then the machine one; only the value 1 opens the page.
    if (CRegOptions::ReadDwordUserThenMachine("AutoShowOnline", ulShow) && ulShow == 1) {
      std::string url = GetOnlineServiceUrl();
      if (!url.empty()) GetOrvaUserInterface()->OpenUrl(url);
    }
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---- the hidden window ------------------------------------------------------------------

void CORVAApplication::OnDeviceEvent(uintptr_t ulCookie, const DEVICE_EVENT_INFO& event) {
  if (ulCookie == 0 || !m_pDeviceMngr || ulCookie != reinterpret_cast<uintptr_t>(m_pDeviceMngr)) return;
  m_pFace->RefreshCertWindow();
  // The HTTP server sees every device event; balloons and certificate checks come only for
  // insertion and removal.
  CORVAHttpServer::HandleKeyEvent(event, m_pDeviceMngr);
  if (event.ulEventType == DEVICE_EVENT_INSERTED || event.ulEventType == DEVICE_EVENT_REMOVED)
    HandleKeyEvent(&event, m_pDeviceMngr);
}

void CORVAApplication::OnTrayActivated() { _ShowCertWindow(); }

void CORVAApplication::OnBalloonClicked(uint32_t ulSerial) {
  if (BalloonClickTag(ulSerial) != ORVA_BALLOON_CLICK_ONLINE) return;
  std::string url = GetOnlineServiceUrl();
  ORVA_LOG_INFO("Balloon %u clicked: opening %s", ulSerial, url.c_str());
  if (!url.empty()) GetOrvaUserInterface()->OpenUrl(url);
}

void CORVAApplication::OnCommand(uint32_t ulId) {
  switch (ulId) {
    case ID_TRAY_EXIT:
      Exit();
      break;
    case ID_TRAY_SETTINGS:
      m_pFace->ShowSettingsDlg();
      break;
    case ID_TRAY_UPGRADE:
      OnUpgrade();
      break;
    default:
      break;
  }
}

void CORVAApplication::OnClose() { Exit(); }

void CORVAApplication::OnEndSession() {
  ORVA_LOG_INFO("The session ends.");
  // Ending the session tears down without calling the quit handler or ending other agents.
  Uninitliaze();
}

void CORVAApplication::_ShowCertWindow() {
  // The certificate window opens only while a device manager exists, between Initliaze and
  // Uninitliaze.
  if (m_pDeviceMngr) m_pFace->ShowCertWindow();
}

void CORVAApplication::Exit() {
  ORVA_LOG_BEGIN();
  Uninitliaze();
  // Runs after this agent's own teardown, then ends the other agents of this user.
  _EndOtherAgents();
  ORVA_LOG_END();
  if (m_quit) m_quit(0);
}

void CORVAApplication::HandleSecondStart(const std::string& strCmdLine) {
  _PostToMain([strCmdLine](CORVAApplication& app) {
    // A handover that arrives after teardown is ignored.
    if (!app.m_pDeviceMngr) return;  // not running (any more)
    ORVA_LOG_INFO("A second start handed over: \"%s\"", strCmdLine.c_str());
    if (strCmdLine == "/AU") {
      CORVAResource& res = CORVAResource::Instance();
      app.ShowIconNotify(ORVA_BALLOON_INFO, res.LoadString(IDS_CAPTION_PROMPT), res.LoadString(IDS_UPDATE_DONE),
                         ORVA_BALLOON_CLICK_NONE);
    } else if (strCmdLine != "/AutoRun") {
      app._ShowCertWindow();
    }
  });
}

void CORVAApplication::_EndOtherAgents() {
  // This user's other agents only: same executable, same real and effective user.
  uid_t uid = ::getuid();
  std::vector<pid_t> pids = orva::platform::FindOwnProgramProcesses(uid);
  if (pids.empty()) return;
  // Returns how many of them ended within the grace period, for the log.
  size_t ended = orva::platform::EndProcesses(pids, uid, kOtherAgentsGraceMs);
  ORVA_LOG_INFO("Ended %zu of %zu other agents of this user.", ended, pids.size());
}

void CORVAApplication::OnUpgrade() {
  ORVA_LOG_BEGIN();
  std::string folder = orva::platform::ExecutableDir();
  std::string updater;
  // Up to 259 characters; a missing or empty setting falls back to OrvaUpdater in the executable's
  // folder.
  if (!CRegOptions::ReadString(SettingsScope::Machine, "UpdaterPath", updater, 259) || updater.empty())
    updater = folder + "OrvaUpdater";
  std::string exe = orva::platform::ExecutablePath();
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  exe = exe.substr(exe.rfind('/') + 1);
  // Arguments take the form "<exe>||<folder>|<version>", clamped to 1023 UTF-16 units.
  std::string args = ClampChars(exe + "||" + folder + "|" + GetCurVersion(), 1023);
  if (::access(updater.c_str(), X_OK) == 0) {
    int err = orva::platform::StartProgram({updater, args});
    if (err != 0) ORVA_LOG_ERROR("StartProgram() failed! ulRes=0x%x", ConvertErrno(err, updater.c_str()));
  } else {
    // No separate updater program here: the worker checks for an update at once.
    ORVA_LOG_INFO("No updater program at %s: checking for an update on the worker.", updater.c_str());
    _PostToWorker(WM_CHECK_UPDATE);
  }
  // The certificate window is hidden whichever path was taken.
  m_pFace->HideCertWindow();
  ORVA_LOG_END();
}

// ---- main loop and worker -------------------------------------------------------------

void CORVAApplication::_PostToMain(std::function<void(CORVAApplication&)> task) {
  // The task holds a copy of the anchor, so the Anchor stays valid after the application object is
  // gone.
  std::shared_ptr<Anchor> anchor = m_pAnchor;
  CMessageLoop::Main()->Post([anchor, task = std::move(task)] {
    std::lock_guard<std::mutex> lock(anchor->lock);
    // The lock is held while the task runs, so the destructor waits for it before clearing pApp.
    if (anchor->pApp) task(*anchor->pApp);
  });
}

bool CORVAApplication::_PostToWorker(uint32_t ulMsg, DevicePtr pDevice, std::chrono::milliseconds delay,
                                     std::string strText) {
  std::shared_ptr<Worker> w = m_pWorker;
  // Returns false, and the job is lost, when there is no worker (before Initliaze or after stop)
  // or it is exiting.
  if (!w) return false;
  {
    std::lock_guard<std::mutex> lock(w->lock);
    if (w->bExit) return false;
    WorkerMsg m;
    m.ulMsg = ulMsg;
    m.pDevice = std::move(pDevice);
    m.strText = std::move(strText);
    // The steady clock keeps wall-clock changes from moving scheduled jobs.
    m.due = std::chrono::steady_clock::now() + delay;
    m.ullSeq = ++w->ullSeq;
    // Keeps the queue ordered by due time, then by sequence. An immediate job goes ahead of a
    // timer due later but behind jobs already due, and jobs with equal due times run in posting
    // order.
    auto pos = std::upper_bound(w->queue.begin(), w->queue.end(), m, [](const WorkerMsg& a, const WorkerMsg& b) {
      return a.due < b.due || (a.due == b.due && a.ullSeq < b.ullSeq);
    });
    w->queue.insert(pos, std::move(m));
  }
  w->cv.notify_all();
  return true;
}

void CORVAApplication::ORVAThreadProc(CORVAApplication* pThis, std::shared_ptr<Worker> w) {
  ORVA_LOG_BEGIN();
  {
    std::lock_guard<std::mutex> lock(w->lock);
    // Signals the handshake that Initliaze waits for.
    w->bReady = true;
  }
  w->cv.notify_all();
  for (;;) {
    WorkerMsg msg;
    {
      std::unique_lock<std::mutex> lock(w->lock);
      for (;;) {
        if (w->bExit) break;
        if (!w->queue.empty() && w->queue.front().due <= std::chrono::steady_clock::now()) break;
        if (w->queue.empty())
          w->cv.wait(lock);
        else
          w->cv.wait_until(lock, w->queue.front().due);
      }
      if (w->bExit) break;
      msg = std::move(w->queue.front());
      w->queue.pop_front();
      // bBusy lets WaitWorkerIdle see a job that has left the queue but is still running.
      w->bBusy = true;
    }
    // This message ends the loop just as bExit does; jobs after it are not run.
    if (msg.ulMsg == WM_EXIT_THREAD) break;
    // A throwing job is logged, and the worker goes on with the next one.
    try {
      pThis->_RunWorkerMsg(msg);
    } catch (const std::exception& e) {
      ORVA_LOG_ERROR("Job 0x%x threw: %s", msg.ulMsg, e.what());
    } catch (...) {
      ORVA_LOG_ERROR("Job 0x%x threw.", msg.ulMsg);
    }
    {
      std::lock_guard<std::mutex> lock(w->lock);
      w->bBusy = false;
    }
    w->cv.notify_all();
  }
  ORVA_LOG_END();
  {
    std::lock_guard<std::mutex> lock(w->lock);
    w->bBusy = false;
    // Read by _StopWorker and WaitWorkerIdle to learn that the thread has ended.
    w->bFinished = true;
  }
  w->cv.notify_all();
}

void CORVAApplication::_RunWorkerMsg(const WorkerMsg& msg) {
  switch (msg.ulMsg) {
    case WM_CHECK_UPDATE: {
      // Only the timer's shot clears the armed flag; a manual check from OnUpgrade leaves it.
      if (msg.strText == kTimerShot) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_bUpdateTimerArmed = false;
      }
      OnCheckUpdate();
      break;
    }
    case WM_CHECK_CERT_VALID:
      OnCheckCertValid(msg.pDevice);
      break;
    case WM_UPDATE_COMPLETED:
      ORVA_LOG_INFO("OnUpdateCompleted");
      OnUpdateCompleted();
      break;
    case WM_SET_TRUSTEDSITE:
      OnSetTrustedsite();
      break;
    case WM_GET_ONLINE_URL:
      OnGetOnlineUrl();
      break;
    case WM_SHOW_CERT_NOTICE:
      // The text was loaded in OnCheckCertValid; clicking the balloon opens the online-service
      // page.
      ShowIconNotify(ORVA_BALLOON_INFO, CORVAResource::Instance().LoadString(IDS_CERT_RENEW_TITLE), msg.strText,
                     ORVA_BALLOON_CLICK_ONLINE);
      break;
    default:
      break;
  }
}

void CORVAApplication::_StopWorker() {
  // Moving the pointer out makes every later _PostToWorker fail.
  std::shared_ptr<Worker> w = std::move(m_pWorker);
  if (!w) return;
  // Pending jobs are dropped and the running one is cancelled: nothing of them matters once
  // the application stops.
  m_bCancelJobs = true;
  {
    std::lock_guard<std::mutex> lock(w->lock);
    w->bExit = true;
    // Pending jobs, including a delayed update check, are discarded.
    w->queue.clear();
  }
  w->cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(w->lock);
    w->cv.wait_for(lock, std::chrono::milliseconds(kWorkerStopMs), [&] { return w->bFinished.load(); });
  }
  if (w->bFinished) {
    w->thread.join();
  } else {
    ORVA_LOG_ERROR("The worker did not end within %d ms; it is left to finish its job.", kWorkerStopMs);
    // The abandoned thread is joined in the destructor.
    m_abandoned.push_back(std::move(w->thread));
  }
  std::lock_guard<std::mutex> lock(m_stateLock);
  // Any timer job was discarded above, so the flag is cleared.
  m_bUpdateTimerArmed = false;
}

bool CORVAApplication::WaitWorkerIdle(int timeoutMs) {
  std::shared_ptr<Worker> w = m_pWorker;
  if (!w) return true;
  std::unique_lock<std::mutex> lock(w->lock);
  return w->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto now = std::chrono::steady_clock::now();
    // Idle means no job running and none due now; a job scheduled for later, such as the update
    // timer, does not count. A finished worker, or none at all, counts as idle.
    return w->bFinished || (!w->bBusy && (w->queue.empty() || w->queue.front().due > now));
  });
}

bool CORVAApplication::IsUpdateCheckArmed() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_bUpdateTimerArmed;
}

// ---- worker jobs ------------------------------------------------------------------------

uint32_t CORVAApplication::OnCheckCertValid(const DevicePtr& pDevice) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulCount = 0;
  uint32_t ulRes = pDevice->GetCertCount(&ulCount, false);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertCount() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  uint32_t ulCheckDays = kDefaultCheckDays;
  // When the setting is missing, 30 days is used.
  if (!CRegOptions::ReadDword(SettingsScope::Machine, "CheckDays", ulCheckDays)) ulCheckDays = kDefaultCheckDays;
  time_t now = time(nullptr);
  std::vector<int> days;
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr cert;
    ORVA_CERT_TIME from, to;
    // Unreadable certificates are skipped and leave no entry in days.
    if (pDevice->GetCertObj(i, cert) != ORVA_OK || !cert || cert->get_ValidDate(&from, &to) != ORVA_OK) {
      ORVA_LOG_ERROR("The certificate %u cannot be read.", i);
      continue;
    }
    days.push_back(OrvaDaysUntil(to.llUtcSeconds, now));
  }
  uint32_t ulMsg = OrvaExpiryMessageId(days, static_cast<int32_t>(ulCheckDays));
  if (ulMsg != 0) {
    // The notice follows the insertion balloon after a pause; the worker goes on meanwhile.
    _PostToWorker(WM_SHOW_CERT_NOTICE, {}, m_certNoticeDelay, CORVAResource::Instance().LoadString(ulMsg));
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

std::string CORVAApplication::_Endpoint(const char* lpcsSetting, const char* lpcsPath) {
  std::string base;
  // A missing setting gives "", which _ProbeUrl and OpenDNList reject.
  if (!CRegOptions::ReadString(SettingsScope::Machine, lpcsSetting, base, kMaxEndpointChars)) return {};
  base = Trim(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  return base + lpcsPath;
}

bool CORVAApplication::_ProbeUrl(const std::string& strUrl) {
  if (strUrl.empty()) return false;
  // Only the opening counts: the transfer ends with the answer's headers. An error page is
  // no page to show.
  ORVA_HTTP_OPTIONS opts;
  opts.ulConnectTimeoutMs = 5000;
  opts.ulTotalTimeoutMs = 15000;
  // Lets _StopWorker cut a probe short.
  opts.pbCancel = &m_bCancelJobs;
  ORVA_HTTP_RESULT r;
  if (CORVAHttpDownload::Open(strUrl, opts, &r) != ORVA_OK) return false;
  // 2xx and 3xx count as open; 4xx and 5xx count as failed.
  return r.lHttpStatus >= 200 && r.lHttpStatus < 400;
}

std::string CORVAApplication::_FirstThatOpens(const std::string& strFirst, const std::string& strSecond,
                                              const char* lpcsWhat) {
  // The second URL is probed only when the first fails.
  if (_ProbeUrl(strFirst)) {
    ORVA_LOG_INFO("The first %s:%s is OK!", lpcsWhat, strFirst.c_str());
    return strFirst;
  }
  ORVA_LOG_INFO("The first %s:%s is failed! Try to use the other...", lpcsWhat, strFirst.c_str());
  if (_ProbeUrl(strSecond)) {
    ORVA_LOG_INFO("The second %s:%s is OK!", lpcsWhat, strSecond.c_str());
    return strSecond;
  }
  ORVA_LOG_INFO("The second %s:%s is failed!", lpcsWhat, strSecond.c_str());
  return {};
}

uint32_t CORVAApplication::OnGetOnlineUrl() {
  ORVA_LOG_BEGIN();
  std::string first = _Endpoint("OnlinePortal", "/");
  std::string chosen = _FirstThatOpens(first, _Endpoint("RegistrationSite", "/home"), "online URL");
  if (chosen.empty()) chosen = first;  // neither answers: the first stays
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_strOnlineServiceUrl = chosen;
  }
  // The face is updated on the main loop.
  _PostToMain([chosen](CORVAApplication& app) { app.m_pFace->SetOnlineServiceUrl(chosen); });
  ORVA_LOG_END();
  return ORVA_OK;
}

std::string CORVAApplication::GetAvailableUpdateURL() {
  ORVA_LOG_BEGIN();
  std::string chosen = _FirstThatOpens(_Endpoint("ProductSite", kOrvaUpdateConfigPath),
                                       _Endpoint("UpdateServer", kOrvaUpdateConfigPath), "URL");
  std::lock_guard<std::mutex> lock(m_stateLock);
  // When both probes fail, the last good URL is kept; it stays empty until the first success.
  if (!chosen.empty()) m_strRememberedUpdateUrl = chosen;
  return m_strRememberedUpdateUrl;
}

uint32_t CORVAApplication::OnSetTrustedsite() {
  ORVA_LOG_BEGIN();
  std::vector<std::string> domains, addresses;
  uint32_t ulRes = OpenDNList(_Endpoint("ProductSite", kOrvaTrustedSiteListPath), domains, addresses);
  if (ulRes != ORVA_OK)
    ulRes = OpenDNList(_Endpoint("UpdateServer", kOrvaTrustedSiteListPath), domains, addresses);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("OpenDNList() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  const uint32_t kTrustedZone = 2;
  std::set<std::string> origins;
  for (const auto& d : domains) {
    std::string key = std::string(kOrvaZoneDomainsKey) + "\\" + d;
    uint32_t r = CRegOptions::SetRegSetting(SettingsScope::User, key.c_str(), "*", ORVA_REG_DWORD, &kTrustedZone, 4);
    if (r != 0) ORVA_LOG_ERROR("CRegOptions::SetRegSetting() failed! ulRes = 0x%x", r);
    origins.insert("https://" + LowerAscii(d));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Each address range gets its own key: Range100, Range101 and so on in list order.
    std::string key = std::string(kOrvaZoneRangesKey) + "\\Range" + std::to_string(100 + i);
    uint32_t r = CRegOptions::SetRegSetting(SettingsScope::User, key.c_str(), "*", ORVA_REG_DWORD, &kTrustedZone, 4);
    // The range text is written only when the zone value was.
    if (r == 0)
      r = CRegOptions::SetRegSetting(SettingsScope::User, key.c_str(), ":Range", ORVA_REG_SZ, addresses[i].data(),
                                     static_cast<uint32_t>(addresses[i].size()));
    if (r != 0) ORVA_LOG_ERROR("CRegOptions::SetRegSetting() failed! ulRes = 0x%x", r);
  }
  // The authority's own pages: served without the consent question for the rest of the run.
  CORVAAccessPolicy::Instance().SetTrustedSiteOrigins(origins);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAApplication::OpenDNList(const std::string& strUrl, std::vector<std::string>& domains,
                                      std::vector<std::string>& addresses) {
  ORVA_LOG_BEGIN();
  if (strUrl.empty()) {
    ORVA_LOG_ERROR("lpcsTrustedsiteFile is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Only a list that came over https from a server whose certificate verified counts: it
  // decides which sites the agent trusts.
  if (LowerAscii(strUrl.substr(0, 8)) != "https://") {
    ORVA_LOG_ERROR("The trusted-site list is not fetched over https: %s", strUrl.c_str());
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_HTTP_OPTIONS opts;
  opts.ullMaxBytes = kMaxTrustedSiteList;
  opts.pbCancel = &m_bCancelJobs;
  std::vector<uint8_t> body;
  uint32_t ulRes = CORVAHttpDownload::Get(strUrl, body, opts);
  // An empty body is treated like a failed download.
  if (ulRes != ORVA_OK || body.empty()) {
    ORVA_LOG_ERROR("OpenURLToBuffer() failed!");
    return ORVA_E_DOWNLOAD_MISSING;
  }
  ulRes = OrvaParseTrustedSiteList(body.data(), body.size(), domains, addresses);
  if (ulRes != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// ---- update timing ------------------------------------------------------------------------

bool CORVAApplication::NeedToCheckUpdate() {
  uint32_t ulAuto = 0;
  CRegOptions::GetUserOption(2, &ulAuto);
  // A value of 0 disables the automatic check.
  if (ulAuto == 0) {
    ORVA_LOG_INFO("Auto update is disabled!");
    return false;
  }
  time_t last = 0;
  for (SettingsScope scope : {SettingsScope::Machine, SettingsScope::User}) {
    std::string text;
    // The later of the two recorded times counts; unreadable or malformed text counts as 0, so the
    // check is due.
    if (CRegOptions::ReadString(scope, "UpdateCheckTime", text, 63)) last = std::max(last, OrvaParseCheckTime(text));
  }
  time_t now = time(nullptr);
  // A check 6 days ago gives 518400 s, under 604800, so it is not due; exactly 7 days makes it
  // due.
  return static_cast<int64_t>(now) - static_cast<int64_t>(last) >= kUpdateCheckPeriod;
}

void CORVAApplication::UpdateCheckTime() {
  // Written to both scopes in the unpadded form that OrvaParseCheckTime reads.
  std::string text = LocalTimeText(time(nullptr));
  for (SettingsScope scope : {SettingsScope::User, SettingsScope::Machine}) {
    uint32_t r = CRegOptions::SetRegSetting(scope, kOrvaSettingsKey, "UpdateCheckTime", ORVA_REG_SZ, text.data(),
                                            static_cast<uint32_t>(text.size()));
    if (r != 0) ORVA_LOG_ERROR("CRegOptions::SetRegSetting() failed! ulRes = 0x%x", r);
  }
}

// ---- accessors ---------------------------------------------------------------------------

const std::string& CORVAApplication::GetCurVersion() { return m_strCurVersion; }

std::string CORVAApplication::GetOnlineServiceUrl() {
  // The worker writes this string, so a copy is taken under the lock.
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_strOnlineServiceUrl;
}

std::string CORVAApplication::GetUpdateConfigUrl() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_strUpdateConfigUrl;
}
