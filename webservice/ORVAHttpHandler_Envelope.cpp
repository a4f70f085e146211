// Digital envelope commands. Parameters have defaults rather than types: an integer member
// that is absent or not an integer takes its default, a text member that is not a string is
// empty. Every file of a browser request must pass the file access rule before anything is
// read or written; a reply naming an output file gives the path as the page sent it.
#include "devices/core/DeviceManager.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAFileAccess.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// Used when "padding" is absent or not an integer.
constexpr uint32_t kDefaultPadding = 1;

int32_t IntOr(const Json::Value& jsonReq, const char* lpcsName, int32_t lDefault) {
  const Json::Value& v = jsonReq[lpcsName];
  // A string such as "2" is not an integer, so "keyIndex":"2" falls back to -1 and means no token.
  return v.isInt() && !v.isBool() ? v.asInt() : lDefault;
}

std::string TextOr(const Json::Value& jsonReq, const char* lpcsName) {
  const Json::Value& v = jsonReq[lpcsName];
  // A number or boolean gives "" here, unlike ParamText, which gives its text.
  return v.isString() ? v.asString() : std::string();
}

// An optional path: empty stays empty; otherwise checked for the caller.
uint32_t CheckOptionalPath(const std::optional<std::string>& origin, const std::string& strPath,
                           std::string& strUse) {
  // Cleared first, so an empty path leaves strUse empty and the back end writes its result to the
  // output text instead.
  strUse.clear();
  if (strPath.empty()) return ORVA_OK;
  // Every path, source or destination, is checked for the kTarget use.
  return CORVAFileAccess::Instance().CheckPath(origin, strPath, OrvaPathUse::kTarget, strUse);
}

// The envelope parameters every command shares.
struct EnvelopeParams {
  // Default -1: the encode commands then run without a token, while the decode commands need one.
  int32_t lKeyIndex;
  uint32_t ulPadding;
  uint32_t ulCharset;
  // The "encode" member fills the charset field, with a default of 0.
  explicit EnvelopeParams(const Json::Value& jsonReq)
      : lKeyIndex(IntOr(jsonReq, "keyIndex", -1)),
        ulPadding(static_cast<uint32_t>(IntOr(jsonReq, "padding", kDefaultPadding))),
        ulCharset(static_cast<uint32_t>(IntOr(jsonReq, "encode", 0))) {}
};

}  // namespace

uint32_t CORVAHttpHandler::OnEncodeMessage(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  // The manager check comes first, even for an encode that uses no token.
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  EnvelopeParams p(jsonReq);
  uint32_t ulEnvelopType = static_cast<uint32_t>(IntOr(jsonReq, "type", 0));
  uint32_t ulSymmAlg = static_cast<uint32_t>(IntOr(jsonReq, "symmAlg", 0));
  std::string strCert = TextOr(jsonReq, "cert");
  std::string strText = TextOr(jsonReq, "text");
  std::string strDesFile = TextOr(jsonReq, "desFile");
  DevicePtr pDevice;
  // The token is resolved before the data checks, so a bad index is reported ahead of a missing
  // certificate or text.
  uint32_t ret = _OptionalDevice(p.lKeyIndex, pDevice);
  if (ret != ORVA_OK) return ret;
  if (strCert.empty()) {
    ORVA_LOG_ERROR("Certificate data is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (strText.empty()) {
    ORVA_LOG_ERROR("Message data is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strDesUse;
  // The destination is checked before anything is encoded; an empty desFile returns the envelope
  // in the reply.
  ret = CheckOptionalPath(GetCallerOrigin(), strDesFile, strDesUse);
  if (ret != ORVA_OK) return ret;
  ORVA_LOG_INFO(
      "Device Index = %d, ulEncodeType = 0x%x, ulEnvelopType = 0x%x, ulSymmAlg = 0x%x, ulPadding = 0x%x, "
      "ulEncode = 0x%x",
      p.lKeyIndex, 3u, ulEnvelopType, ulSymmAlg, p.ulPadding, p.ulCharset);
  std::string strOut;
  // The checked path goes to the back end, and a local program's origin is passed as "".
  ret = CORVADeviceHelper::EncodeMessage(pDevice, ulEnvelopType, ulSymmAlg, p.ulPadding, p.ulCharset, strCert, strText,
                                         strDesUse, strOut, GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("EncodeMessage() failed! ret = 0x%x", ret);
    return ret;
  }
  // With a destination file, the reply holds the path as the page sent it, not the checked path.
  jsonResp["cipher"] = Json::Value(toUtf8(strDesFile.empty() ? strOut : strDesFile));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnEncodeFile(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  EnvelopeParams p(jsonReq);
  uint32_t ulEnvelopType = static_cast<uint32_t>(IntOr(jsonReq, "type", 0));
  uint32_t ulSymmAlg = static_cast<uint32_t>(IntOr(jsonReq, "symmAlg", 0));
  std::string strCert = TextOr(jsonReq, "cert");
  std::string strSrc = TextOr(jsonReq, "src");
  std::string strDes = TextOr(jsonReq, "des");
  DevicePtr pDevice;
  uint32_t ret = _OptionalDevice(p.lKeyIndex, pDevice);
  if (ret != ORVA_OK) return ret;
  if (strCert.empty()) {
    ORVA_LOG_ERROR("Certificate data is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The source file is required; the destination may be empty.
  if (strSrc.empty()) {
    ORVA_LOG_ERROR("Source file name is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strSrcUse, strDesUse;
  ret = CheckOptionalPath(GetCallerOrigin(), strSrc, strSrcUse);
  // The destination is checked only after the source passes, so the first failure is the one
  // returned.
  if (ret == ORVA_OK) ret = CheckOptionalPath(GetCallerOrigin(), strDes, strDesUse);
  if (ret != ORVA_OK) return ret;
  ORVA_LOG_INFO(
      "Device Index = %d, src = %s, des = %s, ulEnvelopType = 0x%x, ulSymmAlg = 0x%x, ulPadding = 0x%x, "
      "ulEncode = 0x%x",
      p.lKeyIndex, CStringConvert::AnsiToWide(strSrc).c_str(), CStringConvert::AnsiToWide(strDes).c_str(),
      ulEnvelopType, ulSymmAlg, p.ulPadding, p.ulCharset);
  std::string strOut;
  ret = CORVADeviceHelper::EncodeFile(pDevice, ulEnvelopType, ulSymmAlg, p.ulPadding, p.ulCharset, strCert, strSrcUse,
                                      strDesUse, strOut, GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("EncodeFile() failed! ret = 0x%x", ret);
    return ret;
  }
  // An empty "des" returns the envelope text itself.
  jsonResp["cipher"] = Json::Value(toUtf8(strDes.empty() ? strOut : strDes));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnDecodeMessage(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  EnvelopeParams p(jsonReq);
  uint32_t ulAlgs = static_cast<uint32_t>(IntOr(jsonReq, "algs", 0));
  std::string strCipher = TextOr(jsonReq, "cipher");
  std::string strDesFile = TextOr(jsonReq, "desFile");
  DevicePtr pSelDevice;
  // Decoding needs a token: without one at the index the command fails before the cipher is looked
  // at.
  if (uint32_t ulDev = _RequiredDevice(p.lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  if (strCipher.empty()) {
    ORVA_LOG_ERROR("Cipher data is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strDesUse;
  uint32_t ret = CheckOptionalPath(GetCallerOrigin(), strDesFile, strDesUse);
  if (ret != ORVA_OK) return ret;
  ORVA_LOG_INFO(
      "Device Index = %d, ulEncodeType = 0x%x, ulEnvelopType = 0x%x, ulSymmAlg = 0x%x, ulPadding = 0x%x, "
      "ulEncode = 0x%x",
      p.lKeyIndex, 3u, ulAlgs & SIGN_ALG_KEY_MASK, ulAlgs & ~SIGN_ALG_KEY_MASK, p.ulPadding, p.ulCharset);
  std::string strOut;
  ret = CORVADeviceHelper::DecodeMessage(pSelDevice, ulAlgs, p.ulPadding, p.ulCharset, strCipher, strDesUse, strOut,
                                         GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("DecodeMessage() failed! ret = 0x%x", ret);
    return ret;
  }
  // "text" holds the plain text, or the page's own desFile path when the result went to a file.
  jsonResp["text"] = Json::Value(toUtf8(strDesFile.empty() ? strOut : strDesFile));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnDecodeFile(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  if (uint32_t ulMngr = _CheckDeviceManager(); ulMngr != ORVA_OK) return ulMngr;
  EnvelopeParams p(jsonReq);
  uint32_t ulAlgs = static_cast<uint32_t>(IntOr(jsonReq, "algs", 0));
  std::string strCipherFile = TextOr(jsonReq, "cipherFile");
  std::string strDecryptedFile = TextOr(jsonReq, "decryptedFile");
  DevicePtr pSelDevice;
  // As in OnDecodeMessage, the token is required and checked before the file names.
  if (uint32_t ulDev = _RequiredDevice(p.lKeyIndex, pSelDevice); ulDev != ORVA_OK) return ulDev;
  if (strCipherFile.empty()) {
    ORVA_LOG_ERROR("Cipher file name is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strSrcUse, strDesUse;
  uint32_t ret = CheckOptionalPath(GetCallerOrigin(), strCipherFile, strSrcUse);
  // Both files pass the access rule before the back end opens either one.
  if (ret == ORVA_OK) ret = CheckOptionalPath(GetCallerOrigin(), strDecryptedFile, strDesUse);
  if (ret != ORVA_OK) return ret;
  ORVA_LOG_INFO(
      "Device Index = %d, src = %s, des = %s, ulEnvelopType = 0x%x, ulSymmAlg = 0x%x, ulPadding = 0x%x, "
      "ulEncode = 0x%x",
      p.lKeyIndex, CStringConvert::AnsiToWide(strCipherFile).c_str(),
      CStringConvert::AnsiToWide(strDecryptedFile).c_str(), ulAlgs & SIGN_ALG_KEY_MASK, ulAlgs & ~SIGN_ALG_KEY_MASK,
      p.ulPadding, p.ulCharset);
  std::string strOut;
  ret = CORVADeviceHelper::DecodeFile(pSelDevice, ulAlgs, p.ulPadding, p.ulCharset, strSrcUse, strDesUse, strOut,
                                      GetCallerOrigin().value_or(""));
  if (ret != ORVA_OK) {
    ORVA_LOG_ERROR("DecodeFile() failed! ret = 0x%x", ret);
    return ret;
  }
  // An empty decryptedFile returns the back end's output text instead of a path.
  jsonResp["text"] = Json::Value(toUtf8(strDecryptedFile.empty() ? strOut : strDecryptedFile));
  ORVA_LOG_END();
  return ORVA_OK;
}
