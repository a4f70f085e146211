// PIN entry and token administration commands. The work is CORVADeviceHelper's; the PIN
// dialogs it shows name the origin of the calling page.
#include "devices/core/DeviceManager.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// "pinType": the user PIN unless an integer says otherwise.
uint32_t PinTypeParam(const Json::Value& jsonReq) {
  // An absent member is null and a bool is turned away, so both give PIN_USER; a negative integer
  // is cast, so -1 becomes 0xFFFFFFFF.
  const Json::Value& v = jsonReq["pinType"];
  if (!v.isBool() && v.isInt()) return static_cast<uint32_t>(v.asInt());
  return PIN_USER;
}

}  // namespace

uint32_t CORVAHttpHandler::OnVerifyPin(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  // The device manager is checked before any parameter is read, so its error comes ahead of every
  // other; these PIN handlers do this, while the key handlers rely on _RequiredDevice alone.
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  uint32_t ulPinType = PinTypeParam(jsonReq);
  COrvaSecret strPin = ParamSecret(jsonReq, "pin");
  DevicePtr pSelDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  // Starts at 0 and is filled by the helper, but it reaches the response only on success, so a
  // failed verify returns the helper's code without leftTimes.
  uint32_t ulLeftTimes = 0;
  uint32_t ulRes = CORVADeviceHelper::VerifyPin(pSelDevice, ulPinType, strPin, &ulLeftTimes,
                                                GetCallerOrigin().value_or(""));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CORVADeviceHelper::VerifyPin() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  jsonResp["leftTimes"] = Json::Value(static_cast<Json::UInt>(ulLeftTimes));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnChangePin(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  uint32_t ulPinType = PinTypeParam(jsonReq);
  // Neither PIN is checked for emptiness here; both go to the helper as secrets, together with the
  // PIN type.
  COrvaSecret strOld = ParamSecret(jsonReq, "oldPIN"), strNew = ParamSecret(jsonReq, "newPIN");
  DevicePtr pSelDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  uint32_t ulLeftTimes = 0;
  uint32_t ulRes = CORVADeviceHelper::ChangePin(pSelDevice, ulPinType, strOld, strNew, &ulLeftTimes,
                                                GetCallerOrigin().value_or(""));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CORVADeviceHelper::ChangePin() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  jsonResp["leftTimes"] = Json::Value(static_cast<Json::UInt>(ulLeftTimes));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnUnlock(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  // The auth code is plain text, unlike the PIN. Only the auth code is required, and it is checked
  // after the device is resolved, so a missing device is reported first.
  std::string strAuthCode = ParamText(jsonReq, "authCode");
  COrvaSecret strPin = ParamSecret(jsonReq, "pin");
  DevicePtr pSelDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("authCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = CORVADeviceHelper::Unlock(pSelDevice, strAuthCode, strPin, GetCallerOrigin().value_or(""));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CORVADeviceHelper::Unlock() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Takes the same auth code and PIN as unlock, plus a label; the device manager and then the device
// are checked before anything else.
uint32_t CORVAHttpHandler::OnInitiliaze(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  std::string strAuthCode = ParamText(jsonReq, "authCode");
  COrvaSecret strPin = ParamSecret(jsonReq, "pin");
  // label is optional and passed as read; an empty PIN or label reaches the helper unchanged.
  std::string strLabel = ParamText(jsonReq, "label");
  DevicePtr pSelDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  // Same rule as unlock: the auth code must be non-empty, tested only after the device was found.
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("authCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = CORVADeviceHelper::Initiliaze(pSelDevice, strAuthCode, strPin, strLabel,
                                                 GetCallerOrigin().value_or(""));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("CORVADeviceHelper::Initiliaze() failed! ret = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
