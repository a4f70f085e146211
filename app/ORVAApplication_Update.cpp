// The update check of the tray's worker and the run it starts (updater/).
#include "app/ORVAApplication.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/ORVAResource.h"
#include "foundation/ResultCodes.h"
#include "updater/ORVAUpdateFlow.h"

namespace {

// The tray's side of the flow's hooks: completion goes through the main loop to the worker
// (the update thread must not wait, and the worker's queue is only replaced on the main
// thread); an update that needs an administrator is said in a balloon. Both go through the
// main loop's anchor, so a run that outlives the application reaches nothing.
ORVA_UPDATE_HOOKS MakeHooks(std::function<void(std::function<void(CORVAApplication&)>)> post) {
  ORVA_UPDATE_HOOKS hooks;
  hooks.onCompleted = [post] { post([](CORVAApplication& app) { app.PostUpdateCompleted(); }); };
  hooks.onAdministratorRequired = [post] {
    post([](CORVAApplication& app) {
      CORVAResource& res = CORVAResource::Instance();
      app.ShowIconNotify(ORVA_BALLOON_WARNING, res.LoadString(IDS_CAPTION_PROMPT), res.LoadString(IDS_UPDATE_NEEDS_ADMIN),
                         ORVA_BALLOON_CLICK_NONE);
    });
  };
  return hooks;
}

}  // namespace

std::shared_ptr<CORVAUpdateFlow> CORVAApplication::_UpdateFlow() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!m_pUpdateFlow && !m_bUpdateFlowClosed) {
    m_pUpdateFlow = std::make_shared<CORVAUpdateFlow>(
        MakeHooks([this](std::function<void(CORVAApplication&)> task) { _PostToMain(std::move(task)); }));
  }
  return m_pUpdateFlow;
}

void CORVAApplication::_CloseUpdateFlow() {
  std::shared_ptr<CORVAUpdateFlow> flow;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    flow = std::move(m_pUpdateFlow);
    m_bUpdateFlowClosed = true;
  }
  // Stops a run that is going on; a job of the worker that still holds the flow ends it instead.
  flow.reset();
}

void CORVAApplication::PostUpdateCompleted() { _PostToWorker(WM_UPDATE_COMPLETED); }

uint32_t CORVAApplication::OnCheckUpdate() {
  ORVA_LOG_BEGIN();
  std::string url = GetAvailableUpdateURL();
  if (url.empty()) {
    ORVA_LOG_ERROR("No any available upgrade URL!");
    return ORVA_E_CALL_FAILED;
  }
  std::shared_ptr<CORVAUpdateFlow> flow = _UpdateFlow();
  if (!flow) return ORVA_E_CALL_FAILED;  // the application is stopping
  bool bAvailable = false;
  uint32_t ulRes = flow->OnCheckUpdate(url, GetCurVersion(), &bAvailable);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("UpdateIsAvailable() failed! ulRes = 0x%x", ulRes);
    return ulRes;
  }
  if (!bAvailable) {
    UpdateCheckTime();
    ORVA_LOG_END();
    return ORVA_OK;
  }
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_strUpdateConfigUrl = url;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAApplication::OnUpdateCompleted() {
  std::shared_ptr<CORVAUpdateFlow> flow;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    flow = m_pUpdateFlow;
  }
  if (flow) flow->OnUpdateCompleted();
  return ORVA_OK;
}
