// Key generation, import and authorisation commands. Each handler reads its parameters,
// refuses what is missing or wrong with 0x81000004 before the token is touched, and leaves the
// work to CORVADeviceHelper; dialogs it shows name the calling page's origin.
#include "devices/core/DeviceManager.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// An optional integer: 0 when absent or not an integer.
uint32_t OptionalUInt(const Json::Value& jsonReq, const char* lpcsName) {
  // The const operator[] of a Json::Value yields a null value for an absent member, which is
  // neither bool nor int, so it falls to 0. A bool is turned away explicitly, so true gives 0, not
  // 1. A negative integer is cast, not refused: -1 becomes 0xFFFFFFFF.
  const Json::Value& v = jsonReq[lpcsName];
  return !v.isBool() && v.isInt() ? static_cast<uint32_t>(v.asInt()) : 0;
}

// "alg" is a key class: 1 RSA or 2 SM2.
bool KeyClassOk(int32_t lAlg) {
  // Compared as signed values, so any other number, 0 or a negative one included, fails; the
  // caller then returns ORVA_E_INVALID_PARAM, and this log line is the only record of the reason.
  if (lAlg == static_cast<int32_t>(ALG_RSA) || lAlg == static_cast<int32_t>(ALG_SM2)) return true;
  ORVA_LOG_ERROR("alg is wrong! alg = 0x%x", static_cast<uint32_t>(lAlg));
  return false;
}

// Required texts, in order: the first empty one is logged and refused.
bool TextsPresent(std::initializer_list<std::pair<const std::string*, const char*>> texts) {
  // Walks the list in the order given and stops at the first empty text, so when several are
  // missing only the first is logged; the pointers refer to the caller's locals, which outlive
  // this call.
  for (const auto& [p, msg] : texts) {
    if (p->empty()) {
      ORVA_LOG_ERROR("%s", msg);
      return false;
    }
  }
  return true;
}

// The helper's result, its failure logged under the handler's name.
uint32_t Done(uint32_t ulRes, const char* lpcsOperation) {
  // Returns its input unchanged, so callers can test it and still return their own ulRes; ORVA_OK
  // passes through with nothing logged.
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("CORVADeviceHelper::%s() failed! ret = 0x%x", lpcsOperation, ulRes);
  return ulRes;
}

}  // namespace

// The device is resolved before alg is checked, so a request with no usable device reports that
// device error even when alg is also wrong. bits and subjectName are not checked here and reach
// the helper as given; a negative bits wraps to a large unsigned value in the cast.
uint32_t CORVAHttpHandler::OnGenCertRequest(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const int32_t lBits = ParamInt(jsonReq, "bits");
  // Any nonzero genKeyPair asks the helper to generate a key pair; 0 leaves the flag false.
  const bool bGenKeyPair = ParamInt(jsonReq, "genKeyPair") != 0;
  const std::string strSubName = ParamText(jsonReq, "subjectName");
  // The PIN is kept as a COrvaSecret and passed on without any check for emptiness.
  COrvaSecret strPin = ParamSecret(jsonReq, "pin");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg)) return ORVA_E_INVALID_PARAM;
  std::string strCsr;
  // GetCallerOrigin() is unset for a local program; value_or then passes an empty text in place of
  // an origin.
  ulRes = CORVADeviceHelper::GenCertRequest(pSelDevice, bGenKeyPair, static_cast<uint32_t>(lAlg),
                                            static_cast<uint32_t>(lBits), strSubName, strPin, strCsr,
                                            GetCallerOrigin().value_or(""));
  if (Done(ulRes, "GenCertRequest") != ORVA_OK) return ulRes;
  // csr is set only after the helper succeeded, so a failed request leaves the response without
  // it.
  jsonResp["csr"] = strCsr;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Four texts are required in addition to a valid alg, and they reach the helper unparsed. The
// message for keyPair reads exchKeyPair, so logs name it that way.
uint32_t CORVAHttpHandler::OnImportDualCertAndKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const std::string strSignCert = ParamText(jsonReq, "signCert"), strExchCert = ParamText(jsonReq, "exchCert"),
                    strKeyPair = ParamText(jsonReq, "keyPair"), strAuthCode = ParamText(jsonReq, "authCode");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  // The || short-circuits: when alg is wrong the texts are not checked and only the alg error is
  // logged; otherwise the first empty text, in the listed order, is logged.
  if (!KeyClassOk(lAlg) || !TextsPresent({{&strSignCert, "signCert is null!"},
                                          {&strExchCert, "exchCert is null!"},
                                          {&strKeyPair, "exchKeyPair is null!"},
                                          {&strAuthCode, "authCode is null!"}}))
    return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportDualCertAndKeyPair(pSelDevice, static_cast<uint32_t>(lAlg), strSignCert,
                                                      strExchCert, strKeyPair, strAuthCode,
                                                      GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportDualCertAndKeyPair") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Same required checks as the plain dual import; symmAlg and symmKey are added as optional values
// that are passed on without being required.
uint32_t CORVAHttpHandler::OnImportDualCertAndKeyPairEnc(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const std::string strSignCert = ParamText(jsonReq, "signCert"), strExchCert = ParamText(jsonReq, "exchCert"),
                    strKeyPair = ParamText(jsonReq, "keyPair"), strAuthCode = ParamText(jsonReq, "authCode");
  const uint32_t ulSymmAlg = OptionalUInt(jsonReq, "symmAlg");
  // symmKey is taken only when it is a JSON string; a number or any other type becomes an empty
  // text instead of being converted, and an absent key is not refused.
  const Json::Value& symmKey = jsonReq["symmKey"];
  const std::string strSymmKey = symmKey.isString() ? symmKey.asString() : std::string();
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg) || !TextsPresent({{&strSignCert, "signCert is null!"},
                                          {&strExchCert, "exchCert is null!"},
                                          {&strKeyPair, "exchKeyPair is null!"},
                                          {&strAuthCode, "authCode is null!"}}))
    return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportDualCertAndKeyPairEnc(pSelDevice, static_cast<uint32_t>(lAlg), strSignCert,
                                                         strExchCert, strKeyPair, strAuthCode, ulSymmAlg, strSymmKey,
                                                         GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportDualCertAndKeyPairEnc") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Unlike the other imports, neither alg goes through KeyClassOk; they are checked only as the
// fixed pair below, ALG_RSA as old and ALG_SM2 as new, so the reverse or two equal values fail.
// That check runs after the device is resolved and before the texts.
uint32_t CORVAHttpHandler::OnImportUpgradedCertAndKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lOldAlg = ParamInt(jsonReq, "old_alg"), lNewAlg = ParamInt(jsonReq, "new_alg");
  const std::string strSignCert = ParamText(jsonReq, "signCert"), strExchCert = ParamText(jsonReq, "exchCert"),
                    strKeyPair = ParamText(jsonReq, "keyPair"), strAuthCode = ParamText(jsonReq, "authCode");
  // symmAlg and symmKey are optional here; symmKey goes through ParamText, whereas the Enc variant
  // reads it only when it is a JSON string.
  const uint32_t ulSymmAlg = OptionalUInt(jsonReq, "symmAlg");
  const std::string strSymmKey = ParamText(jsonReq, "symmKey");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  // Upgrades go from RSA to SM2 only.
  if (lOldAlg != static_cast<int32_t>(ALG_RSA) || lNewAlg != static_cast<int32_t>(ALG_SM2)) {
    ORVA_LOG_ERROR("old_alg or new_alg is wrong! old_alg = 0x%x, new_alg = 0x%x", static_cast<uint32_t>(lOldAlg),
                   static_cast<uint32_t>(lNewAlg));
    return ORVA_E_INVALID_PARAM;
  }
  if (!TextsPresent({{&strSignCert, "signCert is null!"},
                     {&strExchCert, "exchCert is null!"},
                     {&strKeyPair, "exchKeyPair is null!"},
                     {&strAuthCode, "authCode is null!"}}))
    return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportUpgradedCertAndKeyPair(
      pSelDevice, static_cast<uint32_t>(lOldAlg), static_cast<uint32_t>(lNewAlg), strSignCert, strExchCert, strKeyPair,
      strAuthCode, ulSymmAlg, strSymmKey, GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportUpgradedCertAndKeyPair") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Only the two certificates are required beyond alg; an empty exchCert is refused even when
// signCert is present.
uint32_t CORVAHttpHandler::OnImportDualCert(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const std::string strSignCert = ParamText(jsonReq, "signCert"), strExchCert = ParamText(jsonReq, "exchCert");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg) ||
      !TextsPresent({{&strSignCert, "signCert is null!"}, {&strExchCert, "exchCert is null!"}}))
    return ORVA_E_INVALID_PARAM;
  // "authCode" may come along; certificates alone need none.
  ulRes = CORVADeviceHelper::ImportDualCert(pSelDevice, static_cast<uint32_t>(lAlg), strSignCert, strExchCert,
                                            GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportDualCert") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// isSignCert turns any nonzero value into true; the single cert goes to the helper with that flag.
uint32_t CORVAHttpHandler::OnImportCert(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const bool bSignCert = ParamInt(jsonReq, "isSignCert") != 0;
  const std::string strCert = ParamText(jsonReq, "cert");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg) || !TextsPresent({{&strCert, "Cert is null!"}})) return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportCert(pSelDevice, static_cast<uint32_t>(lAlg), bSignCert, strCert,
                                        GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportCert") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// A PFX import needs both cert and authCode; neither is decoded or parsed here.
uint32_t CORVAHttpHandler::OnImportPfxCert(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const std::string strCert = ParamText(jsonReq, "cert"), strAuthCode = ParamText(jsonReq, "authCode");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg) || !TextsPresent({{&strCert, "cert is null!"}, {&strAuthCode, "authCode is null!"}}))
    return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportPfxCert(pSelDevice, static_cast<uint32_t>(lAlg), strCert, strAuthCode,
                                           GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportPfxCert") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// As in the encrypted import, symmAlg and symmKey are optional and passed on as read; only keyPair
// and authCode are required.
uint32_t CORVAHttpHandler::OnImportKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const std::string strKeyPair = ParamText(jsonReq, "keyPair"), strAuthCode = ParamText(jsonReq, "authCode");
  const uint32_t ulSymmAlg = OptionalUInt(jsonReq, "symmAlg");
  const std::string strSymmKey = ParamText(jsonReq, "symmKey");
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg) ||
      !TextsPresent({{&strKeyPair, "exchKeyPair is null!"}, {&strAuthCode, "authCode is null!"}}))
    return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::ImportKeyPair(pSelDevice, static_cast<uint32_t>(lAlg), strKeyPair, strAuthCode,
                                           ulSymmAlg, strSymmKey, GetCallerOrigin().value_or(""));
  if (Done(ulRes, "ImportKeyPair") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}

// The type is checked after the device is found, and only ORVA_AUTH_TYPE_INIT, _UNLOCK and _IMPORT
// pass. Unlike the other handlers here, no caller origin is given to the helper, and a failure is
// logged directly rather than through Done.
uint32_t CORVAHttpHandler::OnGenAuthReq(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  int32_t lType = ParamInt(jsonReq, "type");
  DevicePtr pSelDevice;
  uint32_t ulDevRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulDevRes != ORVA_OK) return ulDevRes;
  if (lType != static_cast<int32_t>(ORVA_AUTH_TYPE_INIT) && lType != static_cast<int32_t>(ORVA_AUTH_TYPE_UNLOCK) &&
      lType != static_cast<int32_t>(ORVA_AUTH_TYPE_IMPORT)) {
    ORVA_LOG_ERROR("req_type is wrong! req_type = 0x%x", static_cast<uint32_t>(lType));
    return ORVA_E_INVALID_PARAM;
  }
  std::string strReqCode;
  uint32_t ulRes = CORVADeviceHelper::GenAuthReqCode(pSelDevice, static_cast<uint32_t>(lType), strReqCode);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("GenAuthReqCode() failed! hr=0x%x", ulRes);
    return ulRes;
  }
  // reqCode is written only on success.
  jsonResp["reqCode"] = strReqCode;
  ORVA_LOG_END();
  return ORVA_OK;
}

// usage is cast to unsigned and passed without a range check; only alg is validated, after the
// device is resolved.
uint32_t CORVAHttpHandler::OnValidation(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  const int32_t lAlg = ParamInt(jsonReq, "alg");
  const uint32_t ulUsage = static_cast<uint32_t>(ParamInt(jsonReq, "usage"));
  DevicePtr pSelDevice;
  uint32_t ulRes = _RequiredDevice(ParamInt(jsonReq, "keyIndex"), pSelDevice);
  if (ulRes != ORVA_OK) return ulRes;
  if (!KeyClassOk(lAlg)) return ORVA_E_INVALID_PARAM;
  ulRes = CORVADeviceHelper::Validation(pSelDevice, static_cast<uint32_t>(lAlg), ulUsage,
                                        GetCallerOrigin().value_or(""));
  if (Done(ulRes, "Validation") != ORVA_OK) return ulRes;
  ORVA_LOG_END();
  return ORVA_OK;
}
