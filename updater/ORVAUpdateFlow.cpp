/*
 * Drives one update run. OnCheckUpdate checks the configuration on the caller's thread and, when
 * an update is available, starts a CORVAUpdateThread whose stage reports come back through
 * _Callback into OnUpdateThreadCallback. Each stage's handler starts the next one (check again,
 * download into a fresh private folder, copy, start the installer), and any failure or the last
 * stage calls _Complete, which fires hooks.onCompleted once per run. Strings shared with the
 * update thread are guarded by m_lock, flags and the result are atomics, and OnUpdateCompleted
 * must follow on another thread.
 */
#include "updater/ORVAUpdateFlow.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace {
constexpr size_t kMaxPathChars = 4096;
}  // namespace

// An empty folder argument falls back to the executable's folder; the thread object comes from
// Create because Start needs it owned by a shared_ptr.
CORVAUpdateFlow::CORVAUpdateFlow(ORVA_UPDATE_HOOKS hooks, std::string strAppFolder)
    : m_hooks(std::move(hooks)),
      m_szAppFolder(strAppFolder.empty() ? orva::platform::ExecutableDir() : std::move(strAppFolder)),
      m_pUpdateThread(CORVAUpdateThread::Create()) {}

CORVAUpdateFlow::~CORVAUpdateFlow() {
  m_pUpdateThread->Stop();
  // A thread that outlives the wait must not call into this object any more.
  m_pUpdateThread->DetachCallback();
}

bool CORVAUpdateFlow::IsFolderWritable(const std::string& strFolder) {
  // Creating a file in a directory needs both write and search permission, hence W_OK | X_OK; an
  // empty path counts as not writable.
  return !strFolder.empty() && access(strFolder.c_str(), W_OK | X_OK) == 0;
}

std::string CORVAUpdateFlow::MakeDownloadFolder() {
  std::string parent;
  if (!CRegOptions::ReadString(SettingsScope::Machine, "UpdateTempFolder", parent, kMaxPathChars) || parent.empty())
    parent = orva::platform::AgentCacheDir();
  int err = orva::platform::MakeDirs(parent);
  if (err != 0) {
    ORVA_LOG_ERROR("MakeDirs(%s) failed! errno=%d", parent.c_str(), err);
    return {};
  }
  std::string tmpl = orva::platform::JoinPath(parent, "update-XXXXXX");
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so tmpl
  // becomes the new folder's path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ORVA_LOG_ERROR("mkdtemp(%s) failed! errno=%d", tmpl.c_str(), errno);
    return {};
  }
  return tmpl;
}

bool CORVAUpdateFlow::IsRunning() const { return m_pUpdateThread->IsRunning(); }
uint32_t CORVAUpdateFlow::GetLastResult() const { return m_ulLastResult; }
bool CORVAUpdateFlow::InstallerStarted() const { return m_bInstallerStarted; }

std::string CORVAUpdateFlow::GetDownloadFolder() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_szDownloadFolder;
}

uint32_t CORVAUpdateFlow::OnCheckUpdate(const std::string& strConfigUrl, const std::string& strCurVersion,
                                        bool* pbAvailable) {
  ORVA_LOG_BEGIN();
  // Cleared first so that every failure path leaves *pbAvailable false.
  if (pbAvailable) *pbAvailable = false;
  if (strConfigUrl.empty()) {
    ORVA_LOG_ERROR("No any available upgrade URL!");
    return ORVA_E_CALL_FAILED;
  }
  CUpdateManager manager;
  uint32_t ulRes = manager.OpenUpdateConfig(strConfigUrl);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("OpenUpdateConfig() with %s failed failed! ulRes = 0x%x", strConfigUrl.c_str(), ulRes);
    return ulRes;
  }
  uint32_t bAvailable = 0, bForce = 0;
  ulRes = manager.UpdateIsAvailable(strCurVersion, &bAvailable, &bForce);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("UpdateIsAvailable() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  if (pbAvailable) *pbAvailable = bAvailable != 0;
  if (!bAvailable) {
    ORVA_LOG_INFO("No update.");
    ORVA_LOG_END();
    return ORVA_OK;
  }
  // An available update while a run is going on is still a success with *pbAvailable true; the
  // current run is left alone.
  if (m_pUpdateThread->IsRunning()) {
    ORVA_LOG_INFO("An update is running already.");
    ORVA_LOG_END();
    return ORVA_OK;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_szUpdateConfigURL = strConfigUrl;
    m_szCurVersion = strCurVersion;
    m_szDownloadFolder.clear();
  }
  // Reset before Start because the thread's first report can arrive before Start returns.
  m_bCompleted = false;
  m_bInstallerStarted = false;
  m_ulLastResult = 0;
  if (!m_pUpdateThread->Start(kAppFileName, &CORVAUpdateFlow::_Callback, this)) {
    ORVA_LOG_ERROR("CORVAUpdateThread::Start() failed!");
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

int CORVAUpdateFlow::_Callback(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text, void* lpCallArgs) {
  // lpCallArgs is the this pointer given to Start, so each report lands on the flow that started
  // the thread.
  return static_cast<CORVAUpdateFlow*>(lpCallArgs)->OnUpdateThreadCallback(ulCode, ulResult, text);
}

void CORVAUpdateFlow::_Complete(uint32_t ulResult) {
  // One completion per run, whatever path ends it.
  if (m_bCompleted.exchange(true)) return;
  m_ulLastResult = ulResult;
  ORVA_LOG_INFO("The update run has ended. ulRes=0x%x", ulResult);
  if (m_hooks.onCompleted) m_hooks.onCompleted();
}

int CORVAUpdateFlow::OnUpdateThreadCallback(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text) {
  int iAnswer = 0;
  if (m_hooks.onStage) iAnswer = m_hooks.onStage(ulCode, ulResult, text);
  // After completion only THREAD_END passes on, and the switch ignores it, so a late report cannot
  // restart a stage; onStage still sees every report.
  if (m_bCompleted && ulCode != ORVA_UPDATE_THREAD_END) return 0;

  switch (ulCode) {
    case ORVA_UPDATE_THREAD_STARTED: {
      if (ulResult != ORVA_OK) {
        ORVA_LOG_ERROR("Start update thread failed! Error Code: 0x%x", ulResult);
        _Complete(ulResult);
        break;
      }
      std::string url, version;
      {
        std::lock_guard<std::mutex> g(m_lock);
        url = m_szUpdateConfigURL;
        version = m_szCurVersion;
      }
      if (url.empty()) {
        ORVA_LOG_ERROR("Update URL is NULL!");
        _Complete(ORVA_E_CALL_FAILED);
      } else if (!m_pUpdateThread->CheckUpdate(url, version)) {
        _Complete(ORVA_E_CALL_FAILED);
      }
      break;
    }
    case ORVA_UPDATE_CHECK_END: {
      // ulValue 1 or 2 means an update (2 a forced one); 0 at this second check ends the run with
      // ulResult, here 0, as its result.
      if (ulResult != ORVA_OK || (text.ulValue != 1 && text.ulValue != 2)) {
        ORVA_LOG_ERROR("Get update file list failed! Error Code: 0x%x", ulResult);
        _Complete(ulResult);
        break;
      }
      if (!IsFolderWritable(m_szAppFolder)) {
        ORVA_LOG_ERROR("The program's folder %s is not writable by this user: an administrator must update!",
                       m_szAppFolder.c_str());
        if (m_hooks.onAdministratorRequired) m_hooks.onAdministratorRequired();
        _Complete(ORVA_E_ACCESS_DENIED);
        break;
      }
      std::string folder = MakeDownloadFolder();
      if (folder.empty()) {
        _Complete(ORVA_E_CREATE_FILE);
        break;
      }
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_szDownloadFolder = folder;
      }
      // No Windows folder is passed; files of that type are refused at the copy stage.
      if (!m_pUpdateThread->DownUpdateFiles(m_szAppFolder, std::string(), folder)) _Complete(ORVA_E_CALL_FAILED);
      break;
    }
    case ORVA_UPDATE_DOWNLOAD_END:
      if (ulResult == ORVA_OK) {
        // Copying runs at once on the update thread inside this callback, so COPY_END arrives
        // nested in this call before it returns.
        m_pUpdateThread->CopyUpdateFiles();
      } else {
        ORVA_LOG_ERROR("Download update thread failed! Error Code: 0x%x", ulResult);
        _Complete(ulResult);
      }
      break;
    case ORVA_UPDATE_COPY_END: {
      if (ulResult != ORVA_OK) {
        ORVA_LOG_ERROR("Copy update thread failed! Error Code: 0x%x", ulResult);
        _Complete(ulResult);
        break;
      }
      uint32_t ulRes = CORVAUpdateThread::StartInstaller(text.strText);
      // An empty path means no installer was placed: StartInstaller then returns 0 without
      // starting anything, and the flag stays false.
      m_bInstallerStarted = ulRes == ORVA_OK && !text.strText.empty();
      _Complete(ulRes);
      break;
    }
    default:
      break;
  }
  // Only progress answers pass back, where a non-zero answer cancels the download; every other
  // code answers 0.
  return ulCode == ORVA_UPDATE_PROGRESS ? iAnswer : 0;
}

void CORVAUpdateFlow::OnUpdateCompleted() {
  ORVA_LOG_BEGIN();
  // Stopping first waits, up to the thread's stop limit, for the thread to end, so its files are
  // no longer being written when the folder is removed.
  m_pUpdateThread->Stop();
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    folder = m_szDownloadFolder;
  }
  // Downloads of a run that started nothing are of no further use; an installer keeps its folder.
  if (!folder.empty() && !m_bInstallerStarted) {
    int err = orva::platform::RemoveTree(folder);
    if (err != 0) ORVA_LOG_ERROR("RemoveTree(%s) failed! errno=%d", folder.c_str(), err);
  }
  ORVA_LOG_END();
}
