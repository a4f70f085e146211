#pragma once
// One automatic update as the tray runs it: the check on the tray's worker, then the update
// thread through its stages (check again, download into a private folder, place, start the
// installer) to one completion. The tray forwards three things to it:
//
//   worker, WM_CHECK_UPDATE:     url = GetAvailableUpdateURL(); bool avail;
//                                flow.OnCheckUpdate(url, curVersion, &avail);
//                                (0 and !avail: record the check time)
//   hooks.onCompleted:           post WM_UPDATE_COMPLETED to the worker
//   worker, WM_UPDATE_COMPLETED: flow.OnUpdateCompleted();
//
// The program's folder must be writable by this user; when it is not (a system package) the
// run stops before any download and hooks.onAdministratorRequired is called, for the tray to
// say that an administrator must update.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "updater/ORVAUpdateThread.h"

struct ORVA_UPDATE_HOOKS {
  // Called once per run on the update thread when the run has ended (successfully or not).
  // It must not wait for the update thread: post to another thread, which then calls
  // OnUpdateCompleted. Required for the thread to be stopped.
  std::function<void()> onCompleted;
  // The program's folder is not writable by this user. Optional.
  std::function<void()> onAdministratorRequired;
  // Every stage as it is reported, before the flow acts on it (progress, tests). A non-zero
  // answer at code 6 cancels the download. Optional.
  std::function<int(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text)> onStage;
};

class CORVAUpdateFlow {
 public:
  // The application file name the update thread records.
  static constexpr const char* kAppFileName = "orvadesk";

  // strAppFolder: where files of the "program's folder" type go; empty means the running
  // executable's folder.
  explicit CORVAUpdateFlow(ORVA_UPDATE_HOOKS hooks, std::string strAppFolder = {});
  ~CORVAUpdateFlow();
  CORVAUpdateFlow(const CORVAUpdateFlow&) = delete;
  CORVAUpdateFlow& operator=(const CORVAUpdateFlow&) = delete;

  // Loads and checks the configuration at strConfigUrl (signature, no rollback) against
  // strCurVersion. When an update is available and no run is going on, the update thread is
  // started and the run goes on by itself. Results: 0 (with *pbAvailable); 0x81000006 no
  // URL or the thread would not start; the configuration's errors (CUpdateManager).
  uint32_t OnCheckUpdate(const std::string& strConfigUrl, const std::string& strCurVersion, bool* pbAvailable);
  // The update thread's callback.
  int OnUpdateThreadCallback(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text);
  // Stops the update thread and removes the run's download folder unless an installer was
  // started from it. Call on the thread that received onCompleted's message.
  void OnUpdateCompleted();

  bool IsRunning() const;
  // Result of the last completed run: 0 when everything was placed and any installer
  // started, else the error that ended it.
  uint32_t GetLastResult() const;
  bool InstallerStarted() const;
  std::string GetDownloadFolder() const;

  // Whether this user may create files in the folder.
  static bool IsFolderWritable(const std::string& strFolder);
  // A new private folder (mode 0700, unpredictable name) under the machine-wide
  // "UpdateTempFolder", else under the agent's cache folder; empty on failure.
  static std::string MakeDownloadFolder();

 private:
  static int _Callback(uint32_t ulCode, uint32_t ulResult, const ORVA_UPDATE_TEXT& text, void* lpCallArgs);
  void _Complete(uint32_t ulResult);

  ORVA_UPDATE_HOOKS m_hooks;
  std::string m_szAppFolder;
  std::shared_ptr<CORVAUpdateThread> m_pUpdateThread;

  mutable std::mutex m_lock;
  std::string m_szUpdateConfigURL;
  std::string m_szCurVersion;
  std::string m_szDownloadFolder;
  std::atomic<bool> m_bCompleted{false};
  std::atomic<bool> m_bInstallerStarted{false};
  std::atomic<uint32_t> m_ulLastResult{0};
};
