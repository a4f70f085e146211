// "get_user_option" and "set_user_option": the user's own options, kept by CRegOptions.
#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "webservice/ORVAHttpHandler.h"

uint32_t CORVAHttpHandler::OnGetUserOption(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  int32_t lType = ParamInt(jsonReq, "type");
  uint32_t ulValue = 0;
  // Any failure from CRegOptions is logged with its own code but reported to the caller as
  // ORVA_E_CALL_FAILED.
  uint32_t ret = CRegOptions::GetUserOption(static_cast<uint32_t>(lType), &ulValue);
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("GetUserOption() failed! ret = 0x%x", ret);
    return ORVA_E_CALL_FAILED;
  }
  // The stored unsigned value is returned as a signed int, so 0xFFFFFFFF appears as -1, the same
  // number set_user_option took to store it.
  jsonResp["val"] = Json::Value(static_cast<Json::Int>(static_cast<int32_t>(ulValue)));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnSetUserOption(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  int32_t lType = ParamInt(jsonReq, "type");
  int32_t lValue = ParamInt(jsonReq, "value");
  // Both type and value are reinterpreted as unsigned with no range check.
  uint32_t ret = CRegOptions::SetUserOption(static_cast<uint32_t>(lType), static_cast<uint32_t>(lValue));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("SetUserOption() failed! ret = 0x%x", ret);
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
