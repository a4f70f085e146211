// The update check of the tray's worker. The updater (updater/) takes this file over: its
// configuration check replaces OrvaIsUpdateAvailable and its update thread starts where an
// update is found.
#include "app/ORVAApplication.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Stand-in until the updater is built: no configuration is read, no update is available.
uint32_t OrvaIsUpdateAvailable(const std::string& /*strConfigUrl*/, const std::string& /*strVersion*/,
                               bool& bAvailable) {
  bAvailable = false;
  return ORVA_OK;
}

}  // namespace

uint32_t CORVAApplication::OnCheckUpdate() {
  ORVA_LOG_BEGIN();
  std::string url = GetAvailableUpdateURL();
  if (url.empty()) {
    ORVA_LOG_ERROR("No any available upgrade URL!");
    return ORVA_E_CALL_FAILED;
  }
  bool bAvailable = false;
  uint32_t ulRes = OrvaIsUpdateAvailable(url, GetCurVersion(), bAvailable);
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
  ORVA_LOG_INFO("OnUpdateCompleted");
  return ORVA_OK;
}
