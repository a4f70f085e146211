#pragma once
// The interactive login, shared by the web service's PIN entry and the token back ends that
// need the user's PIN on their own (the RSA provider over a PKCS#11 token that is not logged
// in).
//
// OrvaPinDialogLogin runs the PIN dialog until a PIN is accepted, the user gives up or the PIN
// locks: a wrong or invalid PIN shows [150] with the remaining tries (or [151] when the token
// reports none) with Retry and Cancel; a locked PIN shows [152]; any other failure [168] with
// its code.
//
// A back end asks through OrvaRequestLogin. Whoever starts the operation and knows who asked
// (the web service: the page's origin) installs its prompt for the thread with
// COrvaLoginPromptScope; without one the dialog names no origin.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ORVASecret.h"

// Tries one PIN: 0 when it is accepted, else the token's code, with the remaining tries the
// token reported (0 when none).
using OrvaTryPinFn = std::function<uint32_t(const COrvaSecret& strPin, uint32_t* pulRetryTimes)>;

// 0 once a PIN was accepted; 0x81000007 when the dialog was cancelled; else the last failure
// (also after Cancel on the wrong-PIN question).
uint32_t OrvaPinDialogLogin(const std::string& strOrigin, const OrvaTryPinFn& tryPin, uint32_t* pulRetryTimes);

// The messages of a failed PIN entry.
bool OrvaIsWrongPin(uint32_t ulRes);
// [150] with the remaining tries when the token reported some, else [151]; Retry and Cancel.
// True for Retry.
bool OrvaAskRetryAfterWrongPin(uint32_t ulRetryTimes);
void OrvaShowPinLocked();
void OrvaShowPinFailure(uint32_t ulRes);

// A login a back end needs: the thread's prompt, else the PIN dialog with no origin.
using OrvaLoginPrompt = std::function<uint32_t(const OrvaTryPinFn& tryPin)>;
uint32_t OrvaRequestLogin(const OrvaTryPinFn& tryPin);

// Installs a prompt for the current thread while it lives (scopes nest).
class COrvaLoginPromptScope {
 public:
  explicit COrvaLoginPromptScope(OrvaLoginPrompt prompt);
  ~COrvaLoginPromptScope();
  COrvaLoginPromptScope(const COrvaLoginPromptScope&) = delete;
  COrvaLoginPromptScope& operator=(const COrvaLoginPromptScope&) = delete;

 private:
  OrvaLoginPrompt m_previous;
};
