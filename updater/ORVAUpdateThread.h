#pragma once
// The update thread: checks the configuration, downloads the listed files, and places them
// (files into the program's folder, zip packages unpacked beside themselves and placed by
// their own configuration, installers into the private download folder). Every stage is
// reported to one callback on the update thread:
//
//   code  when                          result                        text
//   1     the thread's loop is ready    0                             -
//   2     the check begins              0                             -
//   3     the check has ended           0 or the configuration error  ulValue 0 none, 1 update, 2 forced
//   4     the downloads begin           0                             -
//   5     one file's download begins    0                             strText = the file name
//   6     after each block written      percent of this file          ulValue = percent of the update
//   7     the downloads have ended      0 or the error that stopped   -
//   9     the copy stage begins         0                             -
//   10    the copy stage has ended      0 or the last error           strText = the installer path or ""
//   11    the thread is ending          0                             -
//
// A non-zero answer at code 6 cancels the download with that answer as the error.
// Every downloaded file is checked against the size and SHA-256 its configuration names
// before it is unpacked, copied or started; a package with any refused entry is refused whole.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventQueue.h"
#include "updater/UpdateManager.h"

// Messages of the update thread.
inline constexpr uint32_t WM_UPDATE_CHECK = 0x0466;
inline constexpr uint32_t WM_UPDATE_DOWNLOAD = 0x0467;
inline constexpr uint32_t WM_UPDATE_QUIT = 0x0469;

// Stage codes.
inline constexpr uint32_t ORVA_UPDATE_THREAD_STARTED = 1;
inline constexpr uint32_t ORVA_UPDATE_CHECK_BEGIN = 2;
inline constexpr uint32_t ORVA_UPDATE_CHECK_END = 3;
inline constexpr uint32_t ORVA_UPDATE_DOWNLOAD_BEGIN = 4;
inline constexpr uint32_t ORVA_UPDATE_FILE_BEGIN = 5;
inline constexpr uint32_t ORVA_UPDATE_PROGRESS = 6;
inline constexpr uint32_t ORVA_UPDATE_DOWNLOAD_END = 7;
inline constexpr uint32_t ORVA_UPDATE_COPY_BEGIN = 9;
inline constexpr uint32_t ORVA_UPDATE_COPY_END = 10;
inline constexpr uint32_t ORVA_UPDATE_THREAD_END = 11;

// The third argument of the callback: a text or a number, as the table above says.
struct ORVA_UPDATE_TEXT {
  std::string strText;
  uint32_t ulValue = 0;
};

using ORVA_UPDATE_CALLBACK = int (*)(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text,
                                     void* lpCallArgs);

class CORVAUpdateThread : public std::enable_shared_from_this<CORVAUpdateThread> {
 public:
  // Waits of one download: connecting and any pause of the transfer.
  static constexpr uint32_t kDownloadWaitMs = 10000;
  static constexpr uint32_t kStartWaitMs = 5000;
  static constexpr uint32_t kStopWaitMs = 10000;
  // Numbered folders tried for one package (pkg_0001 ... pkg_9999).
  static constexpr int kMaxPackageFolders = 9999;

  // The thread holds its controller while it runs, so the controller lives in a shared_ptr.
  static std::shared_ptr<CORVAUpdateThread> Create();
  ~CORVAUpdateThread();
  CORVAUpdateThread(const CORVAUpdateThread&) = delete;
  CORVAUpdateThread& operator=(const CORVAUpdateThread&) = delete;

  // 1 started or already running (then only the callback and argument change), 0 failed.
  int Start(const std::string& strAppFile, ORVA_UPDATE_CALLBACK lpCallback, void* lpCallArgs);
  // Ends the thread: any download or unpacking in progress is cancelled, the thread is
  // waited for up to kStopWaitMs and left to end on its own after that. Called on the update
  // thread itself it only asks the loop to end. Always 1.
  int Stop();
  // Queue the check and the downloads; 1 queued, 0 a missing argument or no thread.
  int CheckUpdate(const std::string& strConfigUrl, const std::string& strCurVersion);
  int DownUpdateFiles(const std::string& strAppFolder, const std::string& strWindowsFolder,
                      const std::string& strDownloadFolder);
  // The copy stage, at once on the calling thread (codes 9 and 10). Always 1.
  int CopyUpdateFiles();
  // Unpacks a downloaded package beside itself and places the files its own configuration
  // lists. False when anything is refused or fails.
  bool UnzipAndCopyPackage(const std::string& strDownloadFile);

  // The folder a package unpacks into, made (mode 0700) beside it: the package's path without
  // its extension, else with "_0001", "_0002", ... up to kMaxPackageFolders; empty when none
  // can be made.
  static std::string MakePackageFolder(const std::string& strPackagePath);
  // Creates every missing folder of a file's path (not the file). False when one cannot be.
  static bool MakeSureFolderExist(const std::string& strFilePath, unsigned mode = 0700);
  // Starts the installer with the silent switches and the language of "LanguageID" (1033
  // English, else Chinese), each its own argument. An empty path starts nothing (0).
  // 0 or the error of the start.
  static uint32_t StartInstaller(const std::string& strInstallerPath);
  // 0 when the file has the entry's size and SHA-256 (or the entry names none), else 0x82000001.
  static uint32_t CheckDownloadedFile(const std::string& strPath, const UPDATE_FILE_INFO& entry);
  // Percent of done in total, in 64 bits: 0 to 100, and 100 once complete (sizes in KiB only
  // approximate the bytes); a zero total gives 0 until then.
  static uint32_t Percent(uint64_t ullDone, uint64_t ullTotal, bool bComplete);

  // Drops the callback, waiting for a call in progress; nothing is reported afterwards. For an
  // owner that goes away while the thread may still run.
  void DetachCallback();

  bool IsRunning() const;
  std::string GetInstallerPath() const;
  std::vector<UPDATE_FILE_INFO> GetUpdateFiles() const;

 private:
  CORVAUpdateThread() = default;

  void DoUpdateThread(std::shared_ptr<orva::platform::CMessageLoop> pLoop);
  void DoUpdateChecking(const std::string& strConfigUrl, const std::string& strCurVersion);
  void DoUpdateDowning();
  int DoCopyFiles();
  bool _PostMessage(uint32_t ulMsg, orva::platform::CMessageLoop::Task task);
  int _Report(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text = {});
  uint32_t _DownloadFile(const UPDATE_FILE_INFO& entry, const std::string& strFolder, uint64_t ullTotal,
                         uint64_t& ullDoneAll, bool bLast);
  uint32_t _PlaceFile(const std::string& strSource, const UPDATE_FILE_INFO& entry, bool bFromPackage);
  std::string _TargetFolder(int32_t lType) const;

  mutable std::mutex m_lock;
  // Held around each callback (which may report again from inside, in the copy stage).
  std::recursive_mutex m_callbackLock;
  std::thread m_thread;
  std::future<void> m_finished;
  std::shared_ptr<orva::platform::CMessageLoop> m_pLoop;
  std::atomic<bool> m_bStop{false};

  ORVA_UPDATE_CALLBACK m_lpCallback = nullptr;
  void* m_lpCallArgs = nullptr;
  std::string m_szConfigUrl;
  std::string m_szCurVersion;
  std::string m_szAppFolder;
  std::string m_szWindowsFolder;
  std::string m_szDownloadFolder;
  std::string m_szAppFile;
  std::string m_szInstallerPath;
  std::vector<UPDATE_FILE_INFO> m_updateFiles;
};
