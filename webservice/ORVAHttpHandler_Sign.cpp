// Signing and verification commands. The handlers check the parameters and choose the
// token; CORVADeviceHelper does the work. Every parameter and device error is answered
// before the token is touched, and a file of a browser request must pass the file access
// rule first.
#include <cstdio>
#include <vector>

#include "certificates/X509Certificate.h"
#include "certificates/CertUtil.h"
#include "crypto/SignedData.h"
#include "devices/core/DeviceManager.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAFileAccess.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// Messages from pages are signed and verified as UTF-8.
constexpr uint32_t kPageCharset = 3;

// The key class of the token's first signature certificate; 0 when there is none.
uint32_t FirstSignCertAlg(const DevicePtr& pDevice) {
  // A failure to count the certificates is reported as 0, the same as a token with none.
  uint32_t ulCount = 0;
  if (pDevice->GetCertCount(&ulCount, false) != ORVA_OK) return 0;
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    // An index that fails to load or yields no object is skipped rather than ending the search, so
    // a later signature certificate can still be found.
    if (pDevice->GetCertObj(i, pCert) != ORVA_OK || !pCert) continue;
    uint32_t ulUsage = 0;
    pCert->get_KeyUsage(&ulUsage);
    // The usage must equal KEY_USAGE_SIGN exactly; a certificate whose usage holds that value
    // together with other bits is passed over.
    if (ulUsage != KEY_USAGE_SIGN) continue;
    uint32_t ulType = 0;
    pCert->get_KeyType(&ulType);
    // The first match ends the search. Its key type is returned even when the read leaves it at 0,
    // and ResolveSignAlg then treats that as no certificate instead of trying later ones.
    return ulType;
  }
  return 0;
}

// The signing key class: "alg", or for 0 the one of the token's first signature certificate.
uint32_t ResolveSignAlg(const DevicePtr& pDevice, int32_t lAlg, uint32_t& ulAlg) {
  // The request's signed value is reinterpreted as unsigned, so any nonzero value is passed on
  // unchanged, negative ones included (-1 becomes 0xFFFFFFFF); only 0 asks the token.
  ulAlg = static_cast<uint32_t>(lAlg);
  if (ulAlg != 0) return ORVA_OK;
  ulAlg = FirstSignCertAlg(pDevice);
  // 0 here means no certificate matched, so the signing commands answer ORVA_E_NO_CERT before the
  // helper is called.
  if (ulAlg == 0) {
    ORVA_LOG_ERROR("Can't find a sign certificate! sign_alg = 0x%x", ulAlg);
    return ORVA_E_NO_CERT;
  }
  return ORVA_OK;
}

// A loaded signature for the two inspection commands.
uint32_t LoadSignature(const std::string& strSign, CSignedData& signedData) {
  // An absent or empty member gets ORVA_E_BAD_INPUT here, so both inspection commands answer a
  // missing signature with the same code.
  if (strSign.empty()) {
    ORVA_LOG_ERROR("Signature is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  std::vector<uint8_t> sig;
  // A Base64 failure is returned with the converter's own code, not mapped to ORVA_E_BAD_INPUT.
  uint32_t ret = CStringConvert::Base64StringToBinary(strSign, sig);
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("CStringConvert::Base64StringToBinary() failed! ret = 0x%x", ret);
    return ret;
  }
  // SetSignature's code is the result; callers read signedData only after ORVA_OK.
  ret = signedData.SetSignature(sig.data(), static_cast<uint32_t>(sig.size()));
  if (ret != ORVA_OK) ORVA_LOG_ERROR("SetSignature() failed! ret = 0x%x", ret);
  return ret;
}

}  // namespace

// Every token command checks this first and gets ORVA_E_INVALID_CALL when the handler has no
// device manager. The two inspection commands and the time-stamp commands never call it.
uint32_t CORVAHttpHandler::_CheckDeviceManager() const {
  if (m_pUsingDeviceMngr != nullptr) return ORVA_OK;
  ORVA_LOG_ERROR("m_pUsingDeviceMngr is NULL!");
  return ORVA_E_INVALID_CALL;
}

// Clearing first means a negative index leaves pDevice empty and succeeds, so the verify helpers
// receive no token. A non-negative index must name an existing token.
uint32_t CORVAHttpHandler::_OptionalDevice(int32_t lKeyIndex, DevicePtr& pDevice) const {
  pDevice.reset();
  if (lKeyIndex < 0) return ORVA_OK;
  return _RequiredDevice(lKeyIndex, pDevice, "Device is NOT found! dev_index = 0x%x");
}

uint32_t CORVAHttpHandler::_RequiredDevice(int32_t lKeyIndex, DevicePtr& pDevice, const char* lpcsMissing) const {
  // Reset first so every failure path leaves pDevice empty.
  pDevice.reset();
  // Repeated here so this method does not rely on its caller having checked the manager before
  // m_pUsingDeviceMngr is used.
  if (uint32_t ulRes = _CheckDeviceManager(); ulRes != ORVA_OK) return ulRes;
  // A negative index skips the lookup and falls through to the failure below, so here -1 is an
  // error, logged through the cast as 0xffffffff.
  if (lKeyIndex >= 0) pDevice = m_pUsingDeviceMngr->GetDevice(static_cast<uint32_t>(lKeyIndex));
  if (pDevice) return ORVA_OK;
  // lpcsMissing is a printf-style format that must consume exactly one unsigned value, the index.
  ORVA_LOG_ERROR(lpcsMissing, static_cast<uint32_t>(lKeyIndex));
  return ORVA_E_INVALID_PARAM;
}

// Steps run in a fixed order: manager, token index, text, then the key class. An empty message is
// therefore refused before ResolveSignAlg reads the token's certificates.
uint32_t CORVAHttpHandler::OnSignMessage(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  int32_t lAlg = ParamInt(jsonReq, "alg");
  // type and flags are cast from the signed value; a negative value becomes a large unsigned one
  // and reaches the helper unchanged.
  uint32_t ulSignType = static_cast<uint32_t>(ParamInt(jsonReq, "type"));
  uint32_t ulSignFlags = static_cast<uint32_t>(ParamInt(jsonReq, "flags"));
  std::string strText = ParamText(jsonReq, "text");
  std::string strUserId = ParamText(jsonReq, "userId");
  DevicePtr pDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pDevice, "ulDevIndex is wrong! dev_index = 0x%x"); ulDev != ORVA_OK) return ulDev;
  if (strText.empty()) {
    ORVA_LOG_ERROR("msg is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulAlg = 0;
  uint32_t ret = ResolveSignAlg(pDevice, lAlg, ulAlg);
  if (ret != ORVA_OK) return ret;
  ORVA_LOG_INFO("DevIndex = 0x%x, ulAlgID = 0x%x, ulSignType = 0x%x, ulSignFlags = 0x%x, ulEncodeType = 0x%x",
                static_cast<uint32_t>(lKeyIndex), ulAlg, ulSignType, ulSignFlags, kPageCharset);
  std::string strSign;
  // When GetCallerOrigin() holds no value, the helper gets an empty origin string.
  ret = CORVADeviceHelper::SignMessage(pDevice, ulAlg, ulSignType, ulSignFlags, strText, strUserId, kPageCharset,
                                       strSign, GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("SignMessage() failed! ret = 0x%x", ret);
    return ret;
  }
  // On success only "sign" is set; on any failure the response is left untouched and the returned
  // code is the whole answer.
  jsonResp["sign"] = Json::Value(strSign);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnSignFile(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  int32_t lAlg = ParamInt(jsonReq, "alg");
  uint32_t ulSignType = static_cast<uint32_t>(ParamInt(jsonReq, "type"));
  uint32_t ulSignFlags = static_cast<uint32_t>(ParamInt(jsonReq, "flags"));
  std::string strFile = ParamText(jsonReq, "file");
  std::string strUserId = ParamText(jsonReq, "userId");
  DevicePtr pDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pDevice, "ulDevIndex is wrong! dev_index = 0x%x"); ulDev != ORVA_OK) return ulDev;
  if (strFile.empty()) {
    ORVA_LOG_ERROR("filename is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  std::string strUse;
  // The requested name is checked against the caller's origin, and only the returned strUse
  // reaches the helper. A refused path returns CheckPath's code before the token's certificates
  // are read.
  uint32_t ret = CORVAFileAccess::Instance().CheckPath(GetCallerOrigin(), strFile, OrvaPathUse::kTarget, strUse);
  if (ret != ORVA_OK) return ret;
  // The flag is cleared rather than refused, so a request with it set still signs.
  if (ulSignFlags & ORVA_SIGNATTACH_MSG) {
    // A file's signature never carries the file.
    ulSignFlags &= ~ORVA_SIGNATTACH_MSG;
    ORVA_LOG_INFO("ORVA_SIGNATTACH_MSG is unuseful in this case!");
  }
  uint32_t ulAlg = 0;
  ret = ResolveSignAlg(pDevice, lAlg, ulAlg);
  if (ret != ORVA_OK) return ret;
  // The logged name goes through CutUtf8 with a limit of 256, so the log entry stays bounded for a
  // long path.
  ORVA_LOG_INFO("Device Index = 0x%x, ulAlgID = 0x%x, ulSignType = 0x%x, ulSignFlags = 0x%x, filename = %s",
                static_cast<uint32_t>(lKeyIndex), ulAlg, ulSignType, ulSignFlags,
                orva::cert::CutUtf8(CStringConvert::AnsiToWide(strFile), 256).c_str());
  std::string strSign;
  // The helper receives strUse, not the name from the request.
  ret = CORVADeviceHelper::SignFile(pDevice, ulAlg, ulSignType, ulSignFlags, strUse, strUserId, strSign,
                                    GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("SignFile() failed! ret = 0x%x", ret);
    return ret;
  }
  jsonResp["sign"] = Json::Value(strSign);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnSignDigest(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  // Unlike message and file signing, alg is not resolved here. A 0 reaches the helper as 0, and
  // this handler never reads the token's certificates.
  uint32_t ulAlg = static_cast<uint32_t>(ParamInt(jsonReq, "alg"));
  uint32_t ulSignType = static_cast<uint32_t>(ParamInt(jsonReq, "type"));
  uint32_t ulSignFlags = static_cast<uint32_t>(ParamInt(jsonReq, "flags"));
  uint32_t ulDigestAlg = static_cast<uint32_t>(ParamInt(jsonReq, "digestAlg"));
  // The digest text is handed to the helper as a string; its encoding is left to
  // CORVADeviceHelper::SignDigest.
  std::string strDigest = ParamText(jsonReq, "digest");
  DevicePtr pDevice;
  if (uint32_t ulDev = _RequiredDevice(lKeyIndex, pDevice, "ulDevIndex is wrong! dev_index = 0x%x"); ulDev != ORVA_OK) return ulDev;
  if (strDigest.empty()) {
    ORVA_LOG_ERROR("digest is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  ORVA_LOG_INFO("DevIndex = 0x%x, ulAlgID = 0x%x, ulSignType = 0x%x, ulSignFlags = 0x%x, ulDigestID = 0x%x",
                static_cast<uint32_t>(lKeyIndex), ulAlg, ulSignType, ulSignFlags, ulDigestAlg);
  std::string strSign;
  uint32_t ret = CORVADeviceHelper::SignDigest(pDevice, ulAlg, ulSignType, ulSignFlags, ulDigestAlg, strDigest,
                                               strSign, GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("SignDigest() failed! ret = 0x%x", ret);
    return ret;
  }
  jsonResp["sign"] = Json::Value(strSign);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnVerifyMessage(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  std::string strText = ParamText(jsonReq, "text");
  std::string strUserId = ParamText(jsonReq, "userId");
  std::string strSign = ParamText(jsonReq, "sign");
  std::string strCert = ParamText(jsonReq, "cert");
  DevicePtr pDevice;
  // The token is optional here: a negative keyIndex passes an empty DevicePtr to the helper, while
  // a non-negative one that matches no token is ORVA_E_INVALID_PARAM.
  uint32_t ret = _OptionalDevice(lKeyIndex, pDevice);
  if (ret != ORVA_OK) return ret;
  if (strText.empty()) {
    ORVA_LOG_ERROR("plain_txt is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  if (strSign.empty()) {
    ORVA_LOG_ERROR("signature is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  // The message goes in as UTF-8, as in OnSignMessage. Success is signalled only by the return
  // code; nothing is written to jsonResp.
  ret = CORVADeviceHelper::VerifyMessage(pDevice, kPageCharset, strText, strUserId, strSign, strCert);
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("VerifyMessage() failed! ret = 0x%x", ret);
    return ret;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnVerifyFile(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  std::string strFile = ParamText(jsonReq, "file");
  std::string strUserId = ParamText(jsonReq, "userId");
  std::string strSign = ParamText(jsonReq, "sign");
  std::string strCert = ParamText(jsonReq, "cert");
  DevicePtr pDevice;
  uint32_t ret = _OptionalDevice(lKeyIndex, pDevice);
  if (ret != ORVA_OK) return ret;
  if (strFile.empty()) {
    ORVA_LOG_ERROR("filename is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  if (strSign.empty()) {
    ORVA_LOG_ERROR("signature is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  std::string strUse;
  // The path check follows the empty checks, so a missing file or signature gets ORVA_E_BAD_INPUT
  // before the file access rule is consulted.
  ret = CORVAFileAccess::Instance().CheckPath(GetCallerOrigin(), strFile, OrvaPathUse::kTarget, strUse);
  if (ret != ORVA_OK) return ret;
  ret = CORVADeviceHelper::VerifyFile(pDevice, strUse, strUserId, strSign, strCert);
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("VerifyMessage() failed! ret = 0x%x", ret);
    return ret;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnVerifyDigest(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  int32_t lKeyIndex = ParamInt(jsonReq, "keyIndex");
  // digestAlg is cast as is and handed to the helper with the digest text.
  uint32_t ulDigestAlg = static_cast<uint32_t>(ParamInt(jsonReq, "digestAlg"));
  std::string strDigest = ParamText(jsonReq, "digest");
  std::string strSign = ParamText(jsonReq, "sign");
  std::string strCert = ParamText(jsonReq, "cert");
  DevicePtr pDevice;
  uint32_t ret = _OptionalDevice(lKeyIndex, pDevice);
  if (ret != ORVA_OK) return ret;
  if (strDigest.empty()) {
    ORVA_LOG_ERROR("digest is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  if (strSign.empty()) {
    ORVA_LOG_ERROR("signature is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  ret = CORVADeviceHelper::VerifyDigest(pDevice, ulDigestAlg, strDigest, strSign, strCert);
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("VerifyDigest() failed! ret = 0x%x", ret);
    return ret;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// No token is involved, so neither the device manager nor keyIndex is read. The response always
// carries text, cert and time, each empty when the signature lacks it.
uint32_t CORVAHttpHandler::OnGetSignatureAttached(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  CSignedData signedData;
  uint32_t ret = LoadSignature(ParamText(jsonReq, "sign"), signedData);
  if (ret != ORVA_OK) return ret;

  std::string strText;
  uint32_t ulLen = 0;
  // In the two-call pattern, the first call with a null buffer asks for the length and the second
  // fills a buffer of that size. A failing or zero-length first call leaves text empty instead of
  // failing the command.
  if (signedData.GetOrgData(nullptr, &ulLen) == ORVA_OK && ulLen > 0) {
    std::vector<uint8_t> content(ulLen);
    // If the second call fails, the content is skipped; only a failed UTF-8 conversion ends the
    // command with an error.
    if (signedData.GetOrgData(content.data(), &ulLen) == ORVA_OK) {
      ret = CStringConvert::BinaryToStringInUTF8(content.data(), ulLen, strText);
      if (ret != ORVA_OK) {
        ORVA_LOG_ERROR("CStringConvert::BinaryToStringInUTF8() failed! ret = 0x%x", ret);
        return ret;
      }
    }
  }
  std::string strCert;
  ulLen = 0;
  // The certificate follows the same two-call pattern and is returned as Base64 of the bytes
  // GetCertificate yields.
  if (signedData.GetCertificate(nullptr, &ulLen) == ORVA_OK && ulLen > 0) {
    std::vector<uint8_t> der(ulLen);
    if (signedData.GetCertificate(der.data(), &ulLen) == ORVA_OK) {
      ret = CStringConvert::BinaryToBase64String(der.data(), ulLen, strCert);
      if (ret != ORVA_OK) {
        ORVA_LOG_ERROR("CStringConvert::BinaryToBase64String() failed! ret = 0x%x", ret);
        return ret;
      }
    }
  }
  std::string strTime;
  ORVA_SYSTEMTIME st;
  // When the signature has no time, "time" stays empty. The year is padded to four digits and the
  // other fields to two, as YYYY-MM-DD hh:mm:ss.
  if (signedData.GetLocalTime(&st) == ORVA_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    strTime = text;
  }
  jsonResp["text"] = Json::Value(strText);
  jsonResp["cert"] = Json::Value(strCert);
  jsonResp["time"] = Json::Value(strTime);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnGetSignatureType(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  CSignedData signedData;
  uint32_t ret = LoadSignature(ParamText(jsonReq, "sign"), signedData);
  if (ret != ORVA_OK) return ret;
  // Both values start at 0 and the getters' results are not checked, so a value a getter leaves
  // untouched is reported as 0.
  uint32_t ulAlg = 0, ulType = 0;
  signedData.GetSignAlg(&ulAlg);
  signedData.GetSignType(&ulType);
  // Both values are cast to Json::UInt, so the JSON holds them as unsigned numbers.
  jsonResp["alg"] = Json::Value(static_cast<Json::UInt>(ulAlg));
  jsonResp["type"] = Json::Value(static_cast<Json::UInt>(ulType));
  ORVA_LOG_END();
  return ORVA_OK;
}
