/*
 * Keeps the process-wide user interface and the helpers the dialogs share. A single mutex-guarded
 * slot holds the current interface, which GetOrvaUserInterface fills with the headless scripted
 * one from the environment when empty, and SetOrvaUserInterface swaps out. A per-thread
 * CORVADialogCancel, installed by CORVADialogCancelScope, tells a waiting dialog that its caller
 * has gone. The PIN rule checks turn results into message string ids for the dialogs, and
 * OrvaMessageBox formats a box and hands it to the current interface.
 */
#include "foundation/ORVAUserInterface.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "foundation/LogFile.h"
#include "foundation/ORVAScriptedUI.h"
#include "foundation/ResultCodes.h"

namespace {

std::mutex& UiLock() {
  static std::mutex m;
  return m;
}

OrvaUserInterfacePtr& UiSlot() {
  static OrvaUserInterfacePtr p;
  return p;
}

// The 28 characters a PIN may hold besides letters and digits.
constexpr const char kPinPunctuation[] = "~`!@#%$^&*()_-=+|{}[]:;<>,./";

}  // namespace

namespace {
thread_local OrvaDialogCancelPtr t_dialogCancel;
}  // namespace

// The callbacks are swapped out under the lock and run after it is released, so a callback may
// call OnCancel or Forget without deadlock. A second Cancel does nothing.
void CORVADialogCancel::Cancel() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bCancelled) return;
    m_bCancelled = true;
    fns.swap(m_fns);
  }
  for (auto& f : fns) f.second();
}

bool CORVADialogCancel::IsCancelled() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bCancelled;
}

// After a cancel the function runs at once on the calling thread and 0 is returned, with nothing
// stored.
uint64_t CORVADialogCancel::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bCancelled) {
      uint64_t key = m_ulNext++;
      m_fns.emplace(key, std::move(fn));
      return key;
    }
  }
  fn();
  return 0;
}

void CORVADialogCancel::Forget(uint64_t ulKey) {
  // `dead` is declared before the guard, so the removed function is destroyed after the lock is
  // released.
  std::function<void()> dead;
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_fns.find(ulKey);
  if (it == m_fns.end()) return;
  dead = std::move(it->second);
  m_fns.erase(it);
}

OrvaDialogCancelPtr OrvaCurrentDialogCancel() { return t_dialogCancel; }

// The previous cancel is saved and brought back by the destructor, so scopes nest on each thread.
CORVADialogCancelScope::CORVADialogCancelScope(OrvaDialogCancelPtr p)
    : m_previous(std::move(t_dialogCancel)) {
  t_dialogCancel = std::move(p);
}

CORVADialogCancelScope::~CORVADialogCancelScope() { t_dialogCancel = std::move(m_previous); }

OrvaUserInterfacePtr GetOrvaUserInterface() {
  std::lock_guard<std::mutex> lock(UiLock());
  OrvaUserInterfacePtr& slot = UiSlot();
  // An empty slot is filled on first use, and again after SetOrvaUserInterface(nullptr), so this
  // never returns null.
  if (!slot) slot = CORVAScriptedUI::FromEnvironment();
  return slot;
}

OrvaUserInterfacePtr SetOrvaUserInterface(OrvaUserInterfacePtr ui) {
  std::lock_guard<std::mutex> lock(UiLock());
  OrvaUserInterfacePtr old = std::move(UiSlot());
  UiSlot() = std::move(ui);
  return old;
}

// The order of checks decides which error comes back. A bad character stops the scan before the
// length is judged: "abc 1234" gives PIN_INVALID, "abc12" gives PIN_LEN and "abcdefgh" gives
// BAD_INPUT, because at least two classes are needed.
uint32_t CheckPinRule(const char* lpcsPin) {
  if (lpcsPin == nullptr || *lpcsPin == '\0') return ORVA_E_INVALID_PARAM;
  bool bLetter = false, bDigit = false, bPunct = false;
  size_t n = 0;
  for (const char* p = lpcsPin; *p; ++p, ++n) {
    char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      bLetter = true;
    else if (c >= '0' && c <= '9')
      bDigit = true;
    else if (std::strchr(kPinPunctuation, c) != nullptr)
      bPunct = true;
    else
      return ORVA_E_PIN_INVALID;
  }
  if (n < 8 || n > 16) return ORVA_E_PIN_LEN;
  if (int(bLetter) + int(bDigit) + int(bPunct) < 2) return ORVA_E_BAD_INPUT;
  return ORVA_OK;
}

uint32_t PinRuleMessageId(uint32_t ulRuleResult) {
  switch (ulRuleResult) {
    case ORVA_OK:
      return 0;
    case ORVA_E_INVALID_PARAM:
      return IDS_PIN_EMPTY;
    case ORVA_E_BAD_INPUT:
      return IDS_PIN_WEAK;
    case ORVA_E_PIN_INVALID:
      return IDS_PIN_BAD_CHAR;
    case ORVA_E_PIN_LEN:
      return IDS_PIN_LENGTH;
    // Any other result, such as one that CheckPinRule never returns, shows the general rule-failed
    // message.
    default:
      return IDS_PIN_RULE_FAILED;
  }
}

uint32_t CheckNewPinInput(const std::string* pOldPin, const std::string& strNewPin,
                          const std::string& strConfirm) {
  if (pOldPin != nullptr && pOldPin->empty()) return IDS_PIN_EMPTY;
  uint32_t ulId = PinRuleMessageId(CheckPinRule(strNewPin.c_str()));
  if (ulId != 0) return ulId;
  // Checked after the rule, so a weak PIN is reported as weak even when the confirmation differs
  // too; 0 means accepted.
  if (strConfirm != strNewPin) return IDS_PIN_MISMATCH;
  return 0;
}

int OrvaMessageBox(uint32_t ulTextId, uint32_t ulCaptionId, uint32_t ulType,
                   const std::vector<OrvaTextArg>& args) {
  CORVAResource& res = CORVAResource::Instance();
  ORVA_MESSAGE msg;
  msg.ulTextId = ulTextId;
  msg.strText = res.FormatString(ulTextId, args);
  msg.ulCaptionId = ulCaptionId;
  msg.strCaption = ulCaptionId ? res.LoadString(ulCaptionId) : std::string();
  msg.ulType = ulType;
  return GetOrvaUserInterface()->ShowMessageBox(msg);
}

bool OrvaIsWebAddress(const std::string& strUrl) {
  if (strUrl.size() > 2048) return false;
  std::string head;
  for (size_t i = 0; i < strUrl.size() && i < 8; ++i)
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(strUrl[i]))));
  size_t hostAt;
  if (head.rfind("https://", 0) == 0)
    hostAt = 8;
  else if (head.rfind("http://", 0) == 0)
    hostAt = 7;
  else
    return false;
  if (hostAt >= strUrl.size() || strUrl[hostAt] == '/') return false;
  for (unsigned char c : strUrl)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '\'' || c == '`') return false;
  return true;
}
