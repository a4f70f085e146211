// PIN entry and token administration: the interactive login, the weak-PIN check and the
// "verify_pin", "change_pin", "unlock_device" and "initiliaze_device" operations.
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "devices/core/Device.h"
#include "certificates/CertUtil.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAPinLogin.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "webservice/ORVADeviceHelper.h"

namespace {

// Who made each token's login: the origin of the caller, "" for a local program.
struct LoginOwner {
  // A weak pointer, so the registry never keeps a device alive; entries whose device is gone are
  // dropped on lookup.
  std::weak_ptr<CDevice> pDevice;
  std::string strOrigin;
};

// Guards Owners(). Every function that touches the registry, FindOwner included, runs with this
// held.
std::mutex& OwnerLock() {
  static std::mutex m;
  return m;
}

std::vector<LoginOwner>& Owners() {
  static std::vector<LoginOwner> owners;
  return owners;
}

// Entry of `pDevice` (expired entries are dropped on the way); null when none.
LoginOwner* FindOwner(const DevicePtr& pDevice) {
  // The caller must hold OwnerLock. Expired entries ahead of a match are erased before `found` is
  // taken, and erasing later elements does not move earlier ones, so the returned pointer stays
  // valid until the next change to the vector.
  auto& owners = Owners();
  LoginOwner* found = nullptr;
  for (size_t i = 0; i < owners.size();) {
    DevicePtr p = owners[i].pDevice.lock();
    if (!p) {
      // `i` is not advanced, because the next entry has moved into slot i.
      owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (p == pDevice) found = &owners[i];
    ++i;
  }
  return found;
}

// Keeps at most one entry per device: a second login by another origin overwrites the first owner.
void SetOwner(const DevicePtr& pDevice, const std::string& strOrigin) {
  std::lock_guard<std::mutex> g(OwnerLock());
  if (LoginOwner* o = FindOwner(pDevice))
    o->strOrigin = strOrigin;
  else
    Owners().push_back({pDevice, strOrigin});
}

void ClearOwner(const DevicePtr& pDevice) {
  std::lock_guard<std::mutex> g(OwnerLock());
  // The purge is done here so that the loop below compares only live devices. Since SetOwner keeps
  // one entry per device, removing the first match clears the device.
  FindOwner(pDevice);  // drops the expired ones
  auto& owners = Owners();
  for (auto it = owners.begin(); it != owners.end(); ++it) {
    if (it->pDevice.lock() == pDevice) {
      owners.erase(it);
      return;
    }
  }
}

// A device text read with the size the back end asks for.
std::string ReadText(const DevicePtr& pDevice, uint32_t (CDevice::*fn)(char*, uint32_t*)) {
  // A failed size query, a zero size, or a size over 4096 all yield "". The extra zero byte ends
  // the text even if the device fills the whole buffer.
  uint32_t ulLen = 0;
  if (((*pDevice).*fn)(nullptr, &ulLen) != ORVA_OK || ulLen == 0 || ulLen > 4096) return {};
  std::vector<char> buf(ulLen + 1, '\0');
  if (((*pDevice).*fn)(buf.data(), &ulLen) != ORVA_OK) return {};
  // The text is cut at the first NUL, so a terminator or padding written by the device is not part
  // of the result.
  return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// The first `n` bytes of a text, zero-padded, as the authorisation codes compare them.
std::string Padded(const std::string& s, size_t n) {
  // s = "ABC", n = 5 gives "ABC\0\0"; a longer text is cut to n bytes. So "ABC" and "ABC\0"
  // compare equal.
  std::string r = s.substr(0, n);
  r.resize(n, '\0');
  return r;
}

// A new PIN that a page passed: 0 when it keeps to the rule, else the rule's code.
uint32_t CheckNewPin(const COrvaSecret& strNewPin) {
  // The rule's code is returned unchanged, so callers can pass it straight back to the page.
  uint32_t ulRule = CheckPinRule(strNewPin.c_str());
  if (ulRule != ORVA_OK) ORVA_LOG_ERROR("The new PIN is NOT strong! ulRes=0x%x", ulRule);
  return ulRule;
}

}  // namespace

// Both secrets are zeroed whenever a code object goes out of scope, on every return path of its
// users.
ORVA_AUTH_CODE::~ORVA_AUTH_CODE() {
  OrvaSecureZero(strAdminPIN);
  OrvaSecureZero(strDevAuthKey);
}

bool CORVADeviceHelper::_IsLoggedInFor(const DevicePtr& pDevice, const std::string& strOrigin) {
  if (!pDevice) return false;
  bool bLogined = false;
  // The call's own result is ignored, and bLogined stays false if nothing sets it.
  pDevice->IsLoginned(&bLogined);
  if (!bLogined) return false;
  std::lock_guard<std::mutex> g(OwnerLock());
  LoginOwner* o = FindOwner(pDevice);
  // True only when the token is logged in and the login was registered for this same origin. A
  // login made for another page, or one with no registered owner, gives false.
  return o != nullptr && o->strOrigin == strOrigin;
}

void CORVADeviceHelper::_LogoutDevice(const DevicePtr& pDevice) {
  if (!pDevice) return;
  // The token's login and its registered owner are cleared together, so _IsLoggedInFor cannot see
  // a stale owner.
  pDevice->ResetLogin();
  ClearOwner(pDevice);
}

uint32_t CORVADeviceHelper::_LoginToDevice(const DevicePtr& pDevice, uint32_t ulPinType,
                                           uint32_t* pulRetryTimes, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (pDevice == nullptr || pulRetryTimes == nullptr) {
    ORVA_LOG_ERROR("pDevice or pulRetryTimes is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The lock is held through the PIN dialog, so no other connection can log in or write while the
  // user types.
  CDeviceLock lock(pDevice);
  if (!lock) {
    ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
    return lock.Result();
  }
  // Any earlier login, whatever its origin, is dropped before the dialog, so a failed or cancelled
  // dialog leaves the token logged out.
  _LogoutDevice(pDevice);
  // The accepted PIN is kept for the weak-PIN question.
  COrvaSecret strAccepted;
  uint32_t ulRes = OrvaPinDialogLogin(
      strOrigin,
      [&](const COrvaSecret& strPin, uint32_t* pulLeft) {
        uint32_t r = pDevice->VerifyPIN(ulPinType, strPin.c_str(), pulLeft);
        // Only the PIN that the token accepted is kept; wrong attempts in the dialog do not
        // overwrite it.
        if (r == ORVA_OK) strAccepted = strPin;
        return r;
      },
      pulRetryTimes);
  if (ulRes != ORVA_OK) return ulRes;
  // The owner is recorded before the weak-PIN question; if that question fails, the logout below
  // clears it again.
  SetOwner(pDevice, strOrigin);
  // The question about a weak PIN concerns the user PIN only.
  if (ulPinType == PIN_USER) {
    ulRes = _CheckAndEnhancePIN(pDevice, strAccepted, strOrigin);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_CheckAndEnhancePIN() failed! hr=0x%x", ulRes);
      _LogoutDevice(pDevice);
      return ulRes;
    }
  }
  *pulRetryTimes = 0;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::_CheckAndEnhancePIN(const DevicePtr& pDevice, const COrvaSecret& strUserPin,
                                                const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  // An empty PIN is refused without calling CheckPinRule.
  if (strUserPin.empty()) {
    ORVA_LOG_ERROR("lpcsUserPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRule = CheckPinRule(strUserPin.c_str());
  if (ulRule == ORVA_OK) {
    ORVA_LOG_END();
    return ORVA_OK;
  }
  // A PIN with forbidden characters is returned as an error without offering a change, because a
  // new PIN could not be checked against it.
  if (ulRule == ORVA_E_PIN_INVALID) {
    ORVA_LOG_ERROR("The PIN has a character outside the PIN rule!");
    return ulRule;
  }
  // Any answer other than OK, including a failed box, counts as a cancel.
  if (OrvaMessageBox(IDS_PIN_ENHANCE_ASK, IDS_CAPTION_PROMPT, ORVA_MB_OKCANCEL | ORVA_MB_ICONQUESTION) !=
      ORVA_IDOK) {
    ORVA_LOG_INFO("User canceled!");
    return ORVA_E_CANCELLED;
  }
  for (;;) {
    uint32_t ulLeft = 0;
    // Empty old and new PINs make ChangePin show its dialog. The loop repeats only after a wrong
    // old PIN that the user chooses to retry, and ulLeft shows the remaining attempts.
    uint32_t ulRes = ChangePin(pDevice, PIN_USER, COrvaSecret(), COrvaSecret(), &ulLeft, strOrigin);
    if (ulRes == ORVA_OK || ulRes == ORVA_E_CANCELLED) {
      if (ulRes == ORVA_OK) ORVA_LOG_END();
      return ulRes;
    }
    if (ulRes == ORVA_E_PIN_LOCKED) {
      OrvaShowPinLocked();
      return ulRes;
    }
    if (OrvaIsWrongPin(ulRes)) {
      if (OrvaAskRetryAfterWrongPin(ulLeft)) continue;
      ORVA_LOG_INFO("User cancalled!");
      return ulRes;
    }
    OrvaShowPinFailure(ulRes);
    return ulRes;
  }
}

uint32_t CORVADeviceHelper::VerifyPin(const DevicePtr& pDevice, uint32_t ulPinType, const COrvaSecret& strPin,
                                      uint32_t* pulLeftTimes, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (pDevice == nullptr) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulLeft = 0;
  // An empty PIN means the interactive route through _LoginToDevice; otherwise the given PIN is
  // verified directly under the lock, with the same logout, owner and weak-PIN steps.
  if (strPin.empty()) {
    uint32_t ulRes = _LoginToDevice(pDevice, ulPinType, &ulLeft, strOrigin);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("_LoginToDevice() failed! hr=0x%x", ulRes);
      return ulRes;
    }
  } else {
    CDeviceLock lock(pDevice);
    if (!lock) {
      ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
      return lock.Result();
    }
    _LogoutDevice(pDevice);
    uint32_t ulRes = pDevice->VerifyPIN(ulPinType, strPin.c_str(), &ulLeft);
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("VerifyPIN() failed! hr=0x%x", ulRes);
      return ulRes;
    }
    SetOwner(pDevice, strOrigin);
    if (ulPinType == PIN_USER) {
      ulRes = _CheckAndEnhancePIN(pDevice, strPin, strOrigin);
      if (ulRes != ORVA_OK) {
        ORVA_LOG_ERROR("_CheckAndEnhancePIN() failed! hr=0x%x", ulRes);
        _LogoutDevice(pDevice);
        return ulRes;
      }
    }
    ulLeft = 0;
  }
  // This is written only on success, where both routes leave it 0; on failure the caller's value
  // is untouched.
  if (pulLeftTimes) *pulLeftTimes = ulLeft;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::ChangePin(const DevicePtr& pDevice, uint32_t ulPinType, const COrvaSecret& strOldPin,
                                      const COrvaSecret& strNewPin, uint32_t* pulLeftTimes,
                                      const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (pDevice == nullptr) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Only the user PIN can be changed here.
  if (ulPinType != PIN_USER) {
    ORVA_LOG_ERROR("ulPinType is NOT support! ulPinType = 0x%x", ulPinType);
    return ORVA_E_INVALID_PARAM;
  }
  COrvaSecret strOld = strOldPin, strNew = strNewPin;
  // Either both PINs are given or neither is; when neither is given, the dialog supplies them
  // below.
  if (strOld.empty() != strNew.empty()) {
    ORVA_LOG_ERROR("oldPin and newPin is NOT consistent!");
    return ORVA_E_INVALID_PARAM;
  }
  if (!strNew.empty()) {
    // Checked before the token sees it: a PIN outside the rule could never log in again.
    uint32_t ulRule = CheckNewPin(strNew);
    if (ulRule != ORVA_OK) return ulRule;
  }
  CDeviceLock lock(pDevice);
  if (!lock) {
    ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
    return lock.Result();
  }
  if (strNew.empty()) {
    // The dialog fills strOld and strNew; its new PIN is not run through CheckNewPin here.
    int id = GetOrvaUserInterface()->ShowPinChangeDlg(strOrigin, strOld, strNew);
    if (id == ORVA_DLG_FAILED) {
      ORVA_LOG_ERROR("Show dialog failed! hr=0x%x", ORVA_E_CALL_FAILED);
      return ORVA_E_CALL_FAILED;
    }
    if (id != ORVA_IDOK) {
      ORVA_LOG_INFO("User cancalled!");
      return ORVA_E_CANCELLED;
    }
  }
  uint32_t ulLeft = 0;
  uint32_t ulRes = pDevice->ChangePIN(PIN_USER, strOld.c_str(), strNew.c_str(), &ulLeft);
  // Written before the result is checked, so a wrong old PIN still reports the remaining attempts.
  if (pulLeftTimes) *pulLeftTimes = ulLeft;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ChangePIN() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::_CheckAuthCode(const DevicePtr& pDevice, const std::string& strAuthCode,
                                          uint32_t ulAuthType, ORVA_AUTH_CODE& code) {
  // The code is parsed against this device, and only the parsed fields are checked here.
  uint32_t ulRes = _ParserAuthCode(pDevice, strAuthCode, code);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_ParserAuthCode() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  if (code.ulAuthType != ulAuthType) {
    ORVA_LOG_ERROR("Author code type is incorrect! ulAuthType=0x%x", code.ulAuthType);
    return ORVA_E_BAD_INPUT;
  }
  std::string strDevSN = ReadText(pDevice, &CDevice::GetSN);
  // Only the first ORVA_AUTH_SN_COMPARE bytes count, and the shorter serial is zero-padded. An
  // unreadable device serial number compares as "".
  if (Padded(code.strSN, ORVA_AUTH_SN_COMPARE) != Padded(strDevSN, ORVA_AUTH_SN_COMPARE)) {
    ORVA_LOG_ERROR("Author SN is incorrect! Auth SN=%s, Dev SN=%s", orva::cert::CutUtf8(code.strSN, 256).c_str(),
                   orva::cert::CutUtf8(strDevSN, 256).c_str());
    return ORVA_E_BAD_INPUT;
  }
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::Unlock(const DevicePtr& pDevice, const std::string& strAuthCode,
                                   const COrvaSecret& strNewPin, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (pDevice == nullptr) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("authCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The authorisation code is checked under the lock, so the serial number read is that of the
  // token being unlocked.
  CDeviceLock lock(pDevice);
  if (!lock) {
    ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
    return lock.Result();
  }
  ORVA_AUTH_CODE code;
  uint32_t ulRes = _CheckAuthCode(pDevice, strAuthCode, ORVA_AUTH_TYPE_UNLOCK, code);
  if (ulRes != ORVA_OK) return ulRes;
  COrvaSecret strPin = strNewPin;
  // A PIN from the dialog is used as it comes; a PIN passed by the page must keep to the rule.
  if (strPin.empty()) {
    int id = GetOrvaUserInterface()->ShowUnlockDlg(ORVA_UNLOCK_MODE_UNLOCK, strOrigin, strPin);
    if (id == ORVA_DLG_FAILED) {
      ORVA_LOG_ERROR("Show dialog failed! hr=0x%x", ORVA_E_CALL_FAILED);
      return ORVA_E_CALL_FAILED;
    }
    if (id != ORVA_IDOK) {
      ORVA_LOG_INFO("User cancalled!");
      return ORVA_E_CANCELLED;
    }
  } else {
    ulRes = CheckNewPin(strPin);
    if (ulRes != ORVA_OK) return ulRes;
  }
  uint32_t ulLeft = 0;
  // The old login is dropped first, so no session outlives the PIN reset.
  _LogoutDevice(pDevice);
  ulRes = pDevice->UnLockPIN(code.strAdminPIN.c_str(), strPin.c_str(), &ulLeft);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("UnLockPIN() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::Initiliaze(const DevicePtr& pDevice, const std::string& strAuthCode,
                                       const COrvaSecret& strUserPin, const std::string& strLabel,
                                       const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (pDevice == nullptr) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("authCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Lengths are checked before the lock is taken.
  if (strUserPin.size() > ORVA_MAX_USER_PIN) {
    ORVA_LOG_ERROR("lpszUserPIN is incorrect! The max length of lpszUserPIN is 16.");
    return ORVA_E_INVALID_PARAM;
  }
  if (strLabel.size() > ORVA_MAX_LABEL) {
    ORVA_LOG_ERROR("bstrLabel is incorrect! The max length of lpszLabel is 32.");
    return ORVA_E_INVALID_PARAM;
  }
  CDeviceLock lock(pDevice);
  if (!lock) {
    ORVA_LOG_ERROR("LockDevice() failed! ulRes=0x%x", lock.Result());
    return lock.Result();
  }
  std::string label = strLabel;
  // An empty label falls back to the token's current label, then to the default, so the token
  // never gets an empty label from here.
  if (label.empty()) label = ReadText(pDevice, &CDevice::GetLabel);
  if (label.empty()) label = ORVA_INIT_DEFAULT_LABEL;

  ORVA_AUTH_CODE code;
  uint32_t ulRes = _ParserAuthCode(pDevice, strAuthCode, code);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("_ParserAuthCode() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  if (code.ulAuthType != ORVA_AUTH_TYPE_INIT) {
    ORVA_LOG_ERROR("Author code type is incorrect! ulAuthType=0x%x", code.ulAuthType);
    return ORVA_E_BAD_INPUT;
  }
  std::string strDevSN = ReadText(pDevice, &CDevice::GetSN);
  // A prefix match: the code's serial must begin with the device's. For example, device "A1"
  // accepts code serial "A1B", because "A1B".compare(0, 2, "A1") is 0. Code serial "A" fails, and
  // an unreadable device serial is refused.
  if (strDevSN.empty() || code.strSN.compare(0, strDevSN.size(), strDevSN) != 0) {
    ORVA_LOG_ERROR("Author SN is incorrect! Auth SN=%s, Dev SN=%s", orva::cert::CutUtf8(code.strSN, 256).c_str(),
                   orva::cert::CutUtf8(strDevSN, 256).c_str());
    return ORVA_E_BAD_INPUT;
  }
  COrvaSecret strPin = strUserPin;
  if (strPin.empty()) {
    // The unlock dialog, in unlock mode, also asks for the first user PIN here; only a PIN passed
    // by the page is checked against the rule.
    int id = GetOrvaUserInterface()->ShowUnlockDlg(ORVA_UNLOCK_MODE_UNLOCK, strOrigin, strPin);
    if (id == ORVA_DLG_FAILED) {
      ORVA_LOG_ERROR("Show dialog failed! hr=0x%x", ORVA_E_CALL_FAILED);
      return ORVA_E_CALL_FAILED;
    }
    if (id != ORVA_IDOK) {
      ORVA_LOG_INFO("User cancalled!");
      return ORVA_E_CANCELLED;
    }
  } else {
    ulRes = CheckNewPin(strPin);
    if (ulRes != ORVA_OK) return ulRes;
  }
  // Any login is dropped before initialisation; the token is then set up with the device key and
  // administrator PIN from the code and a fixed retry count.
  _LogoutDevice(pDevice);
  ulRes = pDevice->Initiliaze(ORVA_INIT_APP_NAME, code.strDevAuthKey.c_str(), code.strAdminPIN.c_str(),
                              strPin.c_str(), ORVA_INIT_PIN_RETRY, label.c_str());
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("Initiliaze() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
