/*
 * Runs the interactive PIN loop and routes a back end's login request to a prompt installed for
 * the current thread. OrvaPinDialogLogin alternates the dialog with tryPin, and uses
 * OrvaIsWrongPin and the message helpers to decide between retrying, stopping and reporting.
 * OrvaRequestLogin calls the thread's prompt when one is installed, otherwise the dialog with no
 * origin. COrvaLoginPromptScope saves the previous prompt and puts it back on destruction, so
 * nested scopes must end in the reverse order of their creation.
 */
#include "foundation/ORVAPinLogin.h"

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"

namespace {

// Each thread has its own, empty until a scope installs one, so a prompt installed on one thread
// never answers another.
thread_local OrvaLoginPrompt t_prompt;

}  // namespace

bool OrvaIsWrongPin(uint32_t ulRes) {
  return ulRes == ORVA_E_PIN_INCORRECT || ulRes == ORVA_E_PIN_INVALID || ulRes == ORVA_E_PIN_LEN ||
         ulRes == ORVA_E_PIN_EXPIRED;
}

bool OrvaAskRetryAfterWrongPin(uint32_t ulRetryTimes) {
  int id = ulRetryTimes > 0
               ? OrvaMessageBox(IDS_PIN_WRONG_TRIES, IDS_CAPTION_ERROR, ORVA_MB_RETRYCANCEL | ORVA_MB_ICONERROR,
                                {static_cast<unsigned>(ulRetryTimes)})
               : OrvaMessageBox(IDS_PIN_WRONG, IDS_CAPTION_ERROR, ORVA_MB_RETRYCANCEL | ORVA_MB_ICONERROR);
  return id == ORVA_IDRETRY;
}

void OrvaShowPinLocked() { OrvaMessageBox(IDS_PIN_LOCKED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR); }

void OrvaShowPinFailure(uint32_t ulRes) {
  OrvaMessageBox(IDS_PIN_OP_FAILED_CODE, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR,
                 {static_cast<unsigned>(ulRes)});
}

uint32_t OrvaPinDialogLogin(const std::string& strOrigin, const OrvaTryPinFn& tryPin, uint32_t* pulRetryTimes) {
  uint32_t ulScratch = 0;
  // When the caller does not want the count, tryPin still gets somewhere to write it.
  if (pulRetryTimes == nullptr) pulRetryTimes = &ulScratch;
  for (;;) {
    COrvaSecret strPin;
    if (GetOrvaUserInterface()->ShowPinInputDlg(strOrigin, strPin) != ORVA_IDOK) {
      ORVA_LOG_INFO("User cancalled!");
      return ORVA_E_CANCELLED;
    }
    *pulRetryTimes = 0;
    uint32_t ulRes = tryPin(strPin, pulRetryTimes);
    if (ulRes == ORVA_OK) return ORVA_OK;
    if (ulRes == ORVA_E_PIN_LOCKED) {
      OrvaShowPinLocked();
      ORVA_LOG_ERROR("User PIN has been locked!");
      return ulRes;
    }
    if (OrvaIsWrongPin(ulRes)) {
      // Retry loops back to a fresh dialog and a fresh secret; Cancel returns the wrong-PIN code
      // rather than ORVA_E_CANCELLED.
      if (OrvaAskRetryAfterWrongPin(*pulRetryTimes)) continue;
      ORVA_LOG_INFO("User cancalled!");
      return ulRes;
    }
    OrvaShowPinFailure(ulRes);
    ORVA_LOG_ERROR("VerifyPIN() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
}

uint32_t OrvaRequestLogin(const OrvaTryPinFn& tryPin) {
  // An installed prompt replaces the dialog entirely, including its origin and retry handling.
  if (t_prompt) return t_prompt(tryPin);
  uint32_t ulRetryTimes = 0;
  return OrvaPinDialogLogin(std::string(), tryPin, &ulRetryTimes);
}

// The previous prompt is moved out before the new one is moved in, so m_previous holds exactly
// what the destructor restores.
COrvaLoginPromptScope::COrvaLoginPromptScope(OrvaLoginPrompt prompt) : m_previous(std::move(t_prompt)) {
  t_prompt = std::move(prompt);
}

COrvaLoginPromptScope::~COrvaLoginPromptScope() { t_prompt = std::move(m_previous); }
