/*
 * Runs the update stages on a dedicated thread with a message loop: CheckUpdate and
 * DownUpdateFiles post tasks that run DoUpdateChecking and DoUpdateDowning there, and each stage
 * reports its begin, progress and end through _Report to the callback given to Start. The checked
 * file list and the folders are shared with callers under m_lock, while m_callbackLock keeps
 * callback calls and DetachCallback apart. Downloads are streamed to private files and hashed as
 * they arrive; the copy stage rechecks every file, places each into the folder of its install
 * type, unpacks packages, and StartInstaller spawns the placed installer. Stop ends the loop and
 * waits a bounded time.
 */
#include "updater/ORVAUpdateThread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>

#include "crypto/OpenSSLMsgHash.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAHttpDownload.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "updater/HttpUrlDown.h"
#include "updater/ZipArchive.h"

extern char** environ;

namespace {

constexpr uint32_t kLanguageEnglish = 1033;
constexpr const char* kPackageConfigName = "UpdateConfig.xml";

// Digests are named in lower-case hex.
std::string ToLowerHex(const uint8_t* p, size_t n) { return CStringConvert::HexText(p, n, false); }

// SHA-256 of a whole file as lower-case hex, and its size; false when it cannot be read.
bool HashFile(const std::string& path, std::string& hex, uint64_t& size) {
  // O_NOFOLLOW makes a symbolic link at the last path component fail the open instead of hashing
  // another file.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  COpenSSLMsgHash hash;
  bool ok = hash.Init(HASH_SHA256, nullptr, 0) == ORVA_OK;
  std::vector<uint8_t> buf(64 * 1024);
  size = 0;
  while (ok) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // An interrupted read is retried; 0 ends the loop at end of file, and a real error ends it
    // with ok false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    size += static_cast<uint64_t>(n);
    ok = hash.Update(buf.data(), static_cast<uint32_t>(n)) == ORVA_OK;
  }
  close(fd);
  uint8_t digest[32];
  uint32_t len = sizeof digest;
  // A file that could not be read whole, or a digest that is not 32 bytes long, is a failure even
  // if some bytes were hashed.
  if (!ok || hash.Final(digest, &len) != ORVA_OK || len != sizeof digest) return false;
  hex = ToLowerHex(digest, len);
  return true;
}

// Starts the installer from its absolute path with an argument vector (no shell, no PATH
// search), standard input from /dev/null, in a session of its own so that it outlives the
// agent it replaces; a detached thread reaps it. Returns 0 or an errno value.
int SpawnInstaller(const std::vector<std::string>& argv, pid_t* pPid) {
  // posix_spawn does not search PATH, so only an absolute path is accepted.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return EINVAL;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return ENOMEM;
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // POSIX_SPAWN_SETSID makes the child the leader of a new session, apart from the agent's.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  // Waiting on the child in a detached thread collects its exit status so it does not remain a
  // zombie; EINTR repeats the wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  *pPid = pid;
  return 0;
}

// "pkg.zip" -> "pkg"; only the file name's own extension goes.
std::string StripExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Three cases keep the path whole: no dot, a dot inside a folder name ("/a.b/pkg" stays), and a
  // leading dot of the name ("/a/.cfg", or ".cfg" because npos + 1 wraps to 0).
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return path;
  return path.substr(0, dot);
}

}  // namespace

std::shared_ptr<CORVAUpdateThread> CORVAUpdateThread::Create() {
  // Start and the posted tasks use shared_from_this and weak_from_this, which need the object to
  // be owned by a shared_ptr.
  return std::shared_ptr<CORVAUpdateThread>(new CORVAUpdateThread());
}

CORVAUpdateThread::~CORVAUpdateThread() {
  // The last reference may be the thread's own, released as it ends.
  if (m_thread.joinable()) {
    // A thread cannot join itself, so when the thread's own reference is the last one the thread
    // is only detached.
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();
    else
      Stop();
  }
}

uint32_t CORVAUpdateThread::Percent(uint64_t ullDone, uint64_t ullTotal, bool bComplete) {
  // Example: 512 of 2048 bytes gives 25; bComplete, or done at or past the total, gives 100, and a
  // total of 0 gives 0.
  if (bComplete || (ullTotal != 0 && ullDone >= ullTotal)) return 100;
  if (ullTotal == 0) return 0;
  // ullDone < ullTotal: the quotient is below 100, and ullDone * 100 cannot overflow unless
  // ullDone is past 2^57 bytes, far above any file the list admits.
  return static_cast<uint32_t>(ullDone * 100 / ullTotal);
}

bool CORVAUpdateThread::IsRunning() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_thread.joinable();
}

std::string CORVAUpdateThread::GetInstallerPath() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_szInstallerPath;
}

std::vector<UPDATE_FILE_INFO> CORVAUpdateThread::GetUpdateFiles() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_updateFiles;
}

void CORVAUpdateThread::DetachCallback() {
  // The callback lock is taken first, as in _Report, so this waits for a callback in progress to
  // return; afterwards _Report finds no callback and answers 0.
  std::lock_guard<std::recursive_mutex> c(m_callbackLock);
  std::lock_guard<std::mutex> g(m_lock);
  m_lpCallback = nullptr;
  m_lpCallArgs = nullptr;
}

int CORVAUpdateThread::_Report(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text) {
  // Recursive because a callback may run a stage that reports again on the same thread, as
  // CopyUpdateFiles does from the DOWNLOAD_END callback.
  std::lock_guard<std::recursive_mutex> c(m_callbackLock);
  ORVA_UPDATE_CALLBACK cb;
  void* arg;
  {
    std::lock_guard<std::mutex> g(m_lock);
    cb = m_lpCallback;
    arg = m_lpCallArgs;
  }
  // The callback is copied under m_lock and called without it, so the callback can call methods
  // that take m_lock.
  if (cb == nullptr) return 0;
  try {
    return cb(ulCode, ulResult, text, arg);
  } catch (...) {
    ORVA_LOG_ERROR("The update callback threw at code %u!", ulCode);
    return 0;
  }
}

int CORVAUpdateThread::Start(const std::string& strAppFile, ORVA_UPDATE_CALLBACK lpCallback, void* lpCallArgs) {
  ORVA_LOG_BEGIN();
  if (strAppFile.empty() || lpCallback == nullptr || lpCallArgs == nullptr) {
    ORVA_LOG_ERROR("lpcsAppFile or lpCallback or lpCallArgs is NULL!");
    return 0;
  }
  std::unique_lock<std::mutex> g(m_lock);
  m_szAppFile = strAppFile;
  m_lpCallback = lpCallback;
  m_lpCallArgs = lpCallArgs;
  ORVA_LOG_INFO("Application file name:%s", strAppFile.c_str());
  // A running thread keeps going: the new callback and arguments replace the old ones for its
  // later reports, and 1 is returned.
  if (m_thread.joinable()) {
    ORVA_LOG_INFO("Update thread is running, return!");
    return 1;
  }
  m_bStop = false;
  m_pLoop = std::make_shared<orva::platform::CMessageLoop>();
  auto ready = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> readyFuture = ready->get_future();
  m_finished = finished->get_future();
  // The lambda holds self, so the object lives at least until the thread function returns, even
  // after every outside reference is gone.
  std::shared_ptr<CORVAUpdateThread> self = shared_from_this();
  std::shared_ptr<orva::platform::CMessageLoop> pLoop = m_pLoop;
  try {
    m_thread = std::thread([self, pLoop, ready, finished] {
      // ready is set only once the thread runs, so Start returns 1 only after the thread has
      // begun; finished lets Stop wait with a time limit, which join cannot do.
      ready->set_value();
      self->DoUpdateThread(pLoop);
      finished->set_value();
    });
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("std::thread() failed! %s", e.what());
    m_pLoop.reset();
    return 0;
  }
  // The lock is released before waiting because the new thread's first report takes m_lock.
  g.unlock();
  if (readyFuture.wait_for(std::chrono::milliseconds(kStartWaitMs)) != std::future_status::ready) {
    ORVA_LOG_ERROR("readyFuture.wait_for() timed out! The update thread did not start in time.");
    Stop();
    return 0;
  }
  ORVA_LOG_END();
  return 1;
}

void CORVAUpdateThread::DoUpdateThread(std::shared_ptr<orva::platform::CMessageLoop> pLoop) {
  try {
    ORVA_LOG_BEGIN();
    // THREAD_STARTED is the caller's cue to post the first task; THREAD_END is reported only after
    // the loop has quit.
    _Report(ORVA_UPDATE_THREAD_STARTED, 0);
    pLoop->Run();
    _Report(ORVA_UPDATE_THREAD_END, 0);
    ORVA_LOG_END();
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("The update thread failed! %s", e.what());
  } catch (...) {
    ORVA_LOG_ERROR("The update thread failed!");
  }
}

int CORVAUpdateThread::Stop() {
  ORVA_LOG_BEGIN();
  std::thread thread;
  std::future<void> finished;
  std::shared_ptr<orva::platform::CMessageLoop> pLoop;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread.joinable()) {
      ORVA_LOG_INFO("No update thread.");
      return 1;
    }
    // m_bStop also cancels a download in progress, since _DownloadFile hands it to the downloader
    // as its cancel flag, and the copy stage polls it between files.
    m_bStop = true;
    pLoop = m_pLoop;
    // WM_UPDATE_QUIT: the loop ends after the message it is running, queued ones are dropped.
    if (pLoop) pLoop->Quit();
    // Called from a callback on the update thread itself: it cannot wait for itself, so it only
    // detaches and lets the loop end.
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
      m_pLoop.reset();
      ORVA_LOG_INFO("Stop on the update thread: the loop ends after this message.");
      return 1;
    }
    // Moving the thread and its future out under the lock makes IsRunning false at once and lets a
    // new Start go ahead while this call waits.
    thread = std::move(m_thread);
    finished = std::move(m_finished);
    m_pLoop.reset();
  }
  // Wait without holding the lock: the thread's callbacks read the members.
  if (finished.wait_for(std::chrono::milliseconds(kStopWaitMs)) == std::future_status::ready) {
    thread.join();
    ORVA_LOG_INFO("The update thread has ended.");
  } else {
    // No forced termination: the thread keeps this object alive until it ends.
    thread.detach();
    ORVA_LOG_ERROR("The update thread did not end in %u ms; it is left to end on its own.", kStopWaitMs);
  }
  ORVA_LOG_END();
  return 1;
}

bool CORVAUpdateThread::_PostMessage(uint32_t ulMsg, orva::platform::CMessageLoop::Task task) {
  std::lock_guard<std::mutex> g(m_lock);
  // With no loop (never started, or stopped) the task is dropped and false returned; ulMsg only
  // names the request in the log.
  if (!m_pLoop) {
    ORVA_LOG_ERROR("PostThreadMessage(0x%x) failed! No update thread.", ulMsg);
    return false;
  }
  m_pLoop->Post(std::move(task));
  return true;
}

int CORVAUpdateThread::CheckUpdate(const std::string& strConfigUrl, const std::string& strCurVersion) {
  ORVA_LOG_BEGIN();
  if (strConfigUrl.empty() || strCurVersion.empty()) {
    ORVA_LOG_ERROR("lpcsConfigUrl or lpcsCurVersion is NULL!");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Stored for callers; the posted task works on its own copies of the strings.
    m_szConfigUrl = strConfigUrl;
    m_szCurVersion = strCurVersion;
  }
  ORVA_LOG_INFO("Cofigure URL:%s", strConfigUrl.c_str());
  ORVA_LOG_INFO("Current version:%s", strCurVersion.c_str());
  std::weak_ptr<CORVAUpdateThread> weak = weak_from_this();
  // The task holds only a weak reference, so a queued task does not keep a released object alive
  // and does nothing once it is gone.
  if (!_PostMessage(WM_UPDATE_CHECK, [weak, strConfigUrl, strCurVersion] {
        if (auto self = weak.lock()) self->DoUpdateChecking(strConfigUrl, strCurVersion);
      }))
    return 0;
  ORVA_LOG_END();
  return 1;
}

void CORVAUpdateThread::DoUpdateChecking(const std::string& strConfigUrl, const std::string& strCurVersion) {
  ORVA_LOG_BEGIN();
  _Report(ORVA_UPDATE_CHECK_BEGIN, 0);
  CUpdateManager manager;
  uint32_t ulRes = manager.OpenUpdateConfig(strConfigUrl);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("OpenUpdateConfig() failed! ulRes=0x%x", ulRes);
    _Report(ORVA_UPDATE_CHECK_END, ulRes);
    return;
  }
  uint32_t bAvailable = 0, bForce = 0;
  ulRes = manager.UpdateIsAvailable(strCurVersion, &bAvailable, &bForce);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("UpdateIsAvailable() failed! ulRes=0x%x", ulRes);
    _Report(ORVA_UPDATE_CHECK_END, ulRes);
    return;
  }
  std::vector<UPDATE_FILE_INFO> files;
  // m_updateFiles is replaced after every successful check and becomes empty when no update is
  // available.
  if (bAvailable) {
    // A list that cannot be read whole is no update: part of an update is never installed.
    ulRes = manager.GetUpdateFilesInfo(files);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("GetUpdateFilesInfo() failed! ulRes=0x%x", ulRes);
      _Report(ORVA_UPDATE_CHECK_END, ulRes);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_updateFiles = std::move(files);
  }
  ORVA_LOG_INFO("bUpdateIsAvailable=0x%x, bIsForceUpdate=0x%x", bAvailable, bForce);
  ORVA_UPDATE_TEXT text;
  // 0 none, 1 an update, 2 a forced update; the flow goes on only for 1 and 2.
  text.ulValue = bAvailable ? (bForce ? 2 : 1) : 0;
  _Report(ORVA_UPDATE_CHECK_END, 0, text);
  ORVA_LOG_END();
}

int CORVAUpdateThread::DownUpdateFiles(const std::string& strAppFolder, const std::string& strWindowsFolder,
                                       const std::string& strDownloadFolder) {
  ORVA_LOG_BEGIN();
  if (strAppFolder.empty() || strDownloadFolder.empty()) {
    ORVA_LOG_ERROR("lpcsAppFolder or lpcsDownloadFolder is NULL!");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_szAppFolder = strAppFolder;
    m_szWindowsFolder = strWindowsFolder;
    m_szDownloadFolder = strDownloadFolder;
  }
  ORVA_LOG_INFO("App folder:%s", strAppFolder.c_str());
  ORVA_LOG_INFO("Windows folder:%s", strWindowsFolder.c_str());
  ORVA_LOG_INFO("Download folder:%s", strDownloadFolder.c_str());
  std::weak_ptr<CORVAUpdateThread> weak = weak_from_this();
  if (!_PostMessage(WM_UPDATE_DOWNLOAD, [weak] {
        if (auto self = weak.lock()) self->DoUpdateDowning();
      }))
    return 0;
  ORVA_LOG_END();
  return 1;
}

void CORVAUpdateThread::DoUpdateDowning() {
  ORVA_LOG_BEGIN();
  std::vector<UPDATE_FILE_INFO> files;
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    files = m_updateFiles;
    folder = m_szDownloadFolder;
  }
  if (files.empty()) {
    // Reported, so that the run completes instead of waiting for ever.
    ORVA_LOG_ERROR("Update file list size is 0!");
    _Report(ORVA_UPDATE_DOWNLOAD_END, ORVA_E_XML_PARSE);
    return;
  }
  _Report(ORVA_UPDATE_DOWNLOAD_BEGIN, 0);
  uint64_t ullTotal = 0;
  // The overall total sums each entry's lSize times 1024: sizes 10 and 30 give 40960 bytes.
  for (const UPDATE_FILE_INFO& f : files) ullTotal += static_cast<uint64_t>(f.lSize) * 1024;
  uint64_t ullDoneAll = 0;
  uint32_t ulError = ORVA_OK;
  // The loop stops at the first failed file, and DOWNLOAD_END then carries that file's error.
  for (size_t i = 0; i < files.size() && ulError == ORVA_OK; ++i) {
    ORVA_UPDATE_TEXT name;
    name.strText = files[i].strFileName;
    _Report(ORVA_UPDATE_FILE_BEGIN, 0, name);
    // bLast lets only the last file's completion force the overall percentage to 100.
    ulError = _DownloadFile(files[i], folder, ullTotal, ullDoneAll, i + 1 == files.size());
  }
  _Report(ORVA_UPDATE_DOWNLOAD_END, ulError);
  if (ulError == ORVA_OK) ORVA_LOG_END();
}

uint32_t CORVAUpdateThread::_DownloadFile(const UPDATE_FILE_INFO& entry, const std::string& strFolder,
                                          uint64_t ullTotal, uint64_t& ullDoneAll, bool bLast) {
  std::string target = orva::platform::JoinPath(strFolder, entry.strFileName);
  // Subfolders named in strFileName are created first.
  MakeSureFolderExist(target);
  // Mode 0600 and O_NOFOLLOW keep the file private and refuse a link in its place; O_TRUNC
  // restarts any earlier partial file.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    uint32_t ulErr = ConvertErrno(errno, target.c_str());
    ORVA_LOG_ERROR("CreateFile() failed! ulError=0x%x, file=%s", ulErr, target.c_str());
    return ulErr;
  }
  ORVA_HTTP_OPTIONS opts = CHttpUrlDown::ServerOptions();
  opts.ulConnectTimeoutMs = kDownloadWaitMs;
  opts.ulStallTimeoutMs = kDownloadWaitMs;
  opts.ulTotalTimeoutMs = 0;  // large packages on slow lines: only a stalled transfer ends
  // With a digest listed the transfer may not exceed the listed size; without one,
  // CUpdateManager's overall cap applies.
  opts.ullMaxBytes = entry.strSha256.empty() ? CUpdateManager::kMaxFileBytes : entry.ullBytes;
  opts.pbCancel = &m_bStop;

  COpenSSLMsgHash hash;
  hash.Init(HASH_SHA256, nullptr, 0);
  uint64_t ullDone = 0;
  int iAnswer = 0;
  int iWriteErr = 0;
  CORVAHttpDownload::Sink sink = [&](const uint8_t* p, size_t n) {
    // write may take only part of a piece, so the loop goes on from the offset until all n bytes
    // are written.
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        iWriteErr = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    // The hash sees the same bytes as the file, in the same order, so the final digest is that of
    // the file as written.
    hash.Update(p, static_cast<uint32_t>(n));
    ullDone += n;
    ullDoneAll += n;
    uint64_t ullFileTotal = entry.ullBytes;
    bool bFileComplete = ullFileTotal != 0 && ullDone >= ullFileTotal;
    ORVA_UPDATE_TEXT all;
    // Overall progress goes in text.ulValue and the file's own percentage as ulResult: 300 of 1200
    // bytes of a file reports 25.
    all.ulValue = Percent(ullDoneAll, ullTotal, bLast && bFileComplete);
    iAnswer = _Report(ORVA_UPDATE_PROGRESS, Percent(ullDone, ullFileTotal, bFileComplete), all);
    // A non-zero answer from the callback stops the transfer and later becomes this file's error
    // code.
    return iAnswer == 0;
  };
  ORVA_HTTP_RESULT result;
  uint32_t ulRes = CORVAHttpDownload::Get(entry.strURL, sink, opts, &result);
  // fsync comes before close so that the data are on disk before the file is accepted; a failure
  // of either is kept in bClosed.
  bool bClosed = fsync(fd) == 0;
  bClosed = close(fd) == 0 && bClosed;

  uint32_t ulErr = ORVA_OK;
  // Causes are checked in a fixed order and the first that applies wins: cancel, write error, an
  // HTTP status other than 200, another transfer error, an empty body, flush or close, then size
  // and digest.
  if (iAnswer != 0) {
    ORVA_LOG_ERROR("User cancelled!");
    ulErr = static_cast<uint32_t>(iAnswer);
  } else if (iWriteErr != 0) {
    ulErr = ConvertErrno(iWriteErr, target.c_str());
    ORVA_LOG_ERROR("WriteFile() failed! ulError=0x%x", ulErr);
  } else if (ulRes == ORVA_E_DOWNLOAD_MISSING && result.lHttpStatus != 0 && result.lHttpStatus != 200) {
    ORVA_LOG_ERROR("HttpQueryInfo() query status failed! dwHttpStatus=0x%x", static_cast<uint32_t>(result.lHttpStatus));
    ulErr = ORVA_E_DOWNLOAD_MISSING;
  } else if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("InternetReadFile() failed! ulError=0x%x, %s", ulRes, result.strError.c_str());
    ulErr = ulRes;
  } else if (ullDone == 0) {
    ORVA_LOG_ERROR("HttpQueryInfo() query size failed! ulError=0x%x", ORVA_E_DOWNLOAD_MISSING);
    ulErr = ORVA_E_DOWNLOAD_MISSING;
  } else if (!bClosed) {
    ulErr = ConvertErrno(errno, target.c_str());
    ORVA_LOG_ERROR("WriteFile() failed! ulError=0x%x", ulErr);
  } else if (!entry.strSha256.empty()) {
    uint8_t digest[32];
    uint32_t len = sizeof digest;
    if (hash.Final(digest, &len) != ORVA_OK || ullDone != entry.ullBytes ||
        ToLowerHex(digest, len) != entry.strSha256) {
      ORVA_LOG_ERROR("The downloaded file %s does not match its size and SHA-256! size=0x%llx",
                     entry.strFileName.c_str(), static_cast<unsigned long long>(ullDone));
      ulErr = ORVA_E_VERIFY_DIGEST;
    }
  }
  if (ulErr != ORVA_OK) {
    // Nothing that failed its download may be used later.
    unlink(target.c_str());
    return ulErr;
  }
  ORVA_LOG_INFO("Downloaded %s, 0x%llx bytes", entry.strFileName.c_str(), static_cast<unsigned long long>(ullDone));
  return ORVA_OK;
}

uint32_t CORVAUpdateThread::CheckDownloadedFile(const std::string& strPath, const UPDATE_FILE_INFO& entry) {
  // Entries listed without a digest pass unchecked.
  if (entry.strSha256.empty()) return ORVA_OK;
  std::string hex;
  uint64_t size = 0;
  if (!HashFile(strPath, hex, size) || size != entry.ullBytes || hex != entry.strSha256) {
    ORVA_LOG_ERROR("The file %s does not match its size and SHA-256!", strPath.c_str());
    return ORVA_E_VERIFY_DIGEST;
  }
  return ORVA_OK;
}

bool CORVAUpdateThread::MakeSureFolderExist(const std::string& strFilePath, unsigned mode) {
  std::string parent = orva::platform::ParentPath(strFilePath);
  if (parent.empty()) return true;
  int err = orva::platform::MakeDirs(parent, mode);
  if (err != 0) {
    ORVA_LOG_ERROR("MakeSureDirectoryPathExists() failed! errno=%d, folder=%s", err, parent.c_str());
    return false;
  }
  return true;
}

std::string CORVAUpdateThread::_TargetFolder(int32_t lType) const {
  std::lock_guard<std::mutex> g(m_lock);
  // Installers go to the download folder and every other type to the program's folder.
  return lType == ORVA_INSTALL_INSTALLER ? m_szDownloadFolder : m_szAppFolder;
}

// Places one checked file into the folder of its install type. The copy replaces the target
// in one rename, so a running program never sees half a file.
uint32_t CORVAUpdateThread::_PlaceFile(const std::string& strSource, const UPDATE_FILE_INFO& entry,
                                       bool bFromPackage) {
  bool bInstaller = entry.lType == ORVA_INSTALL_INSTALLER;
  std::string folder = _TargetFolder(entry.lType);
  if (folder.empty()) {
    ORVA_LOG_ERROR("No folder for install type %d!", entry.lType);
    return ORVA_E_INVALID_CALL;
  }
  std::string target = orva::platform::JoinPath(folder, entry.strFileName);
  // An installer's folder is created 0700, other folders 0755.
  MakeSureFolderExist(target, bInstaller ? 0700 : 0755);
  struct stat src {}, dst {};
  // lstat does not follow a link, so the source must itself be a regular file, else EINVAL.
  int srcErr = lstat(strSource.c_str(), &src) != 0 ? errno : (S_ISREG(src.st_mode) ? 0 : EINVAL);
  if (srcErr != 0) {
    uint32_t ulErr = ConvertErrno(srcErr, strSource.c_str());
    ORVA_LOG_ERROR("CopyFile() failed! ulError=0x%x, source=%s", ulErr, strSource.c_str());
    return ulErr;
  }
  // Installers get 0700; other files get 0755 when the source is executable by its owner, else
  // 0644, and an existing regular target keeps its own bits, so a 0750 target stays 0750.
  unsigned mode = bInstaller ? 0700 : ((src.st_mode & 0100) ? 0755 : 0644);
  if (!bInstaller && lstat(target.c_str(), &dst) == 0 && S_ISREG(dst.st_mode)) mode = dst.st_mode & 0777;
  int err;
  // When the target is the source itself (same device and inode), the copy is skipped and only the
  // mode is set.
  if (lstat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
    err = chmod(target.c_str(), mode) == 0 ? 0 : errno;  // an installer downloaded where it runs
  else
    err = orva::platform::CopyFileAtomic(strSource, target, mode);
  if (err != 0) {
    uint32_t ulErr = ConvertErrno(err, target.c_str());
    ORVA_LOG_ERROR("CopyFile() failed! ulError=0x%x, target=%s", ulErr, target.c_str());
    return ulErr;
  }
  if (bInstaller) {
    std::lock_guard<std::mutex> g(m_lock);
    // The last installer placed is the one COPY_END reports.
    m_szInstallerPath = target;
  }
  ORVA_LOG_INFO("Placed %s%s", target.c_str(), bFromPackage ? " from its package" : "");
  return ORVA_OK;
}

int CORVAUpdateThread::CopyUpdateFiles() {
  // Runs synchronously on the calling thread, not through the loop; it always returns 1, and the
  // outcome comes through COPY_END.
  DoCopyFiles();
  return 1;
}

int CORVAUpdateThread::DoCopyFiles() {
  ORVA_LOG_BEGIN();
  _Report(ORVA_UPDATE_COPY_BEGIN, 0);
  std::vector<UPDATE_FILE_INFO> files;
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Cleared so that COPY_END reports an empty path when this run placed no installer.
    m_szInstallerPath.clear();
    files = m_updateFiles;
    folder = m_szDownloadFolder;
  }
  uint32_t ulStage = ORVA_OK;
  // Every file is checked again before any is placed.
  for (const UPDATE_FILE_INFO& f : files) {
    uint32_t ulErr = CheckDownloadedFile(orva::platform::JoinPath(folder, f.strFileName), f);
    // A failing check records its code but the loop goes on, so all files are checked and the last
    // failure is kept.
    if (ulErr != ORVA_OK) ulStage = ulErr;
  }
  if (ulStage == ORVA_OK) {
    for (const UPDATE_FILE_INFO& f : files) {
      // Stop is honoured between files.
      if (m_bStop) {
        ORVA_LOG_ERROR("The copy stage is cancelled!");
        ulStage = ORVA_E_CANCELLED;
        break;
      }
      std::string source = orva::platform::JoinPath(folder, f.strFileName);
      ORVA_LOG_INFO("File name:%s, type:0x%x", source.c_str(), f.lType);
      if (f.lType == ORVA_INSTALL_PACKAGE) {
        if (!UnzipAndCopyPackage(source)) {
          ORVA_LOG_ERROR("UnzipAndCopyPackage() failed!");
          // A package failure has no code of its own, so 1 marks it.
          ulStage = 1;
        }
      } else if (f.lType == ORVA_INSTALL_WINDOWS_FOLDER) {
        ORVA_LOG_ERROR("Install type 1 (the Windows folder) is refused on this system! File name:%s",
                       f.strFileName.c_str());
        ulStage = ORVA_E_NOT_SUPPORTED;
      } else {
        uint32_t ulErr = _PlaceFile(source, f, false);
        // The placing loop does not stop at a failed file: the rest are still placed, and ulStage
        // keeps the last error.
        if (ulErr != ORVA_OK) ulStage = ulErr;
      }
    }
  }
  ORVA_UPDATE_TEXT text;
  {
    std::lock_guard<std::mutex> g(m_lock);
    text.strText = m_szInstallerPath;
  }
  _Report(ORVA_UPDATE_COPY_END, ulStage, text);
  if (ulStage == ORVA_OK) ORVA_LOG_END();
  return static_cast<int>(ulStage);
}

std::string CORVAUpdateThread::MakePackageFolder(const std::string& strPackagePath) {
  // pkg.zip -> pkg, else pkg_0001, pkg_0002, ... up to a bound.
  std::string base = StripExtension(strPackagePath);
  // kMaxPackageFolders + 1 names are tried: "/d/pkg.zip" tries "/d/pkg", then "/d/pkg_0001", and
  // so on.
  for (int i = 0; i <= kMaxPackageFolders; ++i) {
    std::string candidate = base;
    if (i > 0) {
      char suffix[16];
      snprintf(suffix, sizeof suffix, "_%04d", i);
      candidate += suffix;
    }
    // mkdir fails with EEXIST on any existing name, so an earlier folder is never reused; any
    // other error ends the search.
    if (mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) {
      ORVA_LOG_ERROR("mkdir(%s) failed! errno=%d", candidate.c_str(), errno);
      return {};
    }
  }
  ORVA_LOG_ERROR("No folder can be made for the package %s!", strPackagePath.c_str());
  return {};
}

bool CORVAUpdateThread::UnzipAndCopyPackage(const std::string& strDownloadFile) {
  ORVA_LOG_BEGIN();
  if (strDownloadFile.empty()) {
    ORVA_LOG_ERROR("lpcsDownloadFile is NULL!");
    return false;
  }
  {
    // A package placed on its own (not through a download) installs its installer beside it.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_szDownloadFolder.empty()) m_szDownloadFolder = orva::platform::ParentPath(strDownloadFile);
  }
  std::string folder = MakePackageFolder(strDownloadFile);
  if (folder.empty()) return false;
  // The trailing slash lets the file names below be joined by plain concatenation.
  folder += "/";
  // Unpacking is bounded by the archive's limit and stops when m_bStop is set.
  int iRes = UnZipToDirectory(strDownloadFile, folder, CZipArchive::kMaxUnpackedBytes, &m_bStop);
  if (iRes != 0) {
    ORVA_LOG_ERROR("UnZipToDirectory() failed! ulRes=0x%x", static_cast<uint32_t>(iRes));
    return false;
  }
  CUpdateManager manager;
  // The package carries its own file list, read from UpdateConfig.xml at its root.
  uint32_t ulRes = manager.OpenPackageConfig(folder + kPackageConfigName);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("OpenUpdateConfig() failed! ulRes=0x%x", ulRes);
    return false;
  }
  std::vector<UPDATE_FILE_INFO> files;
  ulRes = manager.GetUpdateFilesInfo(files);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GetUpdateFilesInfo() failed! ulRes=0x%x", ulRes);
    return false;
  }
  // The whole package is refused before anything of it is placed.
  for (const UPDATE_FILE_INFO& f : files) {
    std::string source = folder + f.strFileName;
    struct stat st {};
    if (f.lType == ORVA_INSTALL_WINDOWS_FOLDER) {
      ORVA_LOG_ERROR("Install type 1 (the Windows folder) is refused on this system! The package is refused. File name:%s",
                     f.strFileName.c_str());
      return false;
    }
    // lstat, so a link in the package does not count as the file.
    if (lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ORVA_LOG_ERROR("The package lacks the file %s! The package is refused.", f.strFileName.c_str());
      return false;
    }
    if (CheckDownloadedFile(source, f) != ORVA_OK) return false;
  }
  for (const UPDATE_FILE_INFO& f : files) {
    // Placing stops at the first failure; files already placed stay where they are.
    ulRes = _PlaceFile(folder + f.strFileName, f, true);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("CopyFile() failed! ulError=0x%x", ulRes);
      return false;
    }
  }
  ORVA_LOG_END();
  return true;
}

uint32_t CORVAUpdateThread::StartInstaller(const std::string& strInstallerPath) {
  ORVA_LOG_BEGIN();
  if (strInstallerPath.empty()) {
    ORVA_LOG_INFO("No installer to start.");
    // An empty path is a success with nothing started, as when a run placed no installer.
    return ORVA_OK;
  }
  uint32_t ulLanguage = 0;
  // English only when the machine setting can be read and equals kLanguageEnglish; otherwise
  // Chinese.
  bool bEnglish = CRegOptions::ReadDword(SettingsScope::Machine, "LanguageID", ulLanguage) &&
                  ulLanguage == kLanguageEnglish;
  std::vector<std::string> argv = {strInstallerPath,      "/verysilent",          "/suppressmsgboxes",
                                   "/norestart",          "/NOCLOSEAPPLICATIONS", bEnglish ? "/LANG=English" : "/LANG=Chinese"};
  pid_t pid = -1;
  // The errno value SpawnInstaller returns is turned into the module's error code.
  int err = SpawnInstaller(argv, &pid);
  if (err != 0) {
    uint32_t ulErr = ConvertErrno(err, strInstallerPath.c_str());
    ORVA_LOG_ERROR("SpawnInstaller() failed! ulError=0x%x, installer=%s", ulErr, strInstallerPath.c_str());
    return ulErr;
  }
  ORVA_LOG_INFO("The installer %s is started, pid=%d", strInstallerPath.c_str(), static_cast<int>(pid));
  ORVA_LOG_END();
  return ORVA_OK;
}
