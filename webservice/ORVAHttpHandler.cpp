#include "webservice/ORVAHttpHandler.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "certificates/CertUtil.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAJson.h"
#include "foundation/ORVASecret.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVAErrorTexts.h"
#include "webservice/ORVAJsonScan.h"

namespace {

constexpr const char* kVersionFallback = "255.255.255.255";

// What a request may hold before a tree is built from it. Commands are flat objects of a
// few texts and numbers; the reader's own nesting limit (1000) comes far too late.
constexpr size_t kMaxRequestValues = 4096;
constexpr size_t kMaxRequestDepth = 32;
// Texts from a request are cut to this many bytes in the log.
constexpr size_t kLoggedTextBytes = 256;

// Commands that carry no data (no certificate, signature, envelope, file content or key):
// their bodies are held to this size; the others may use the whole 100 MiB.
constexpr size_t kSmallBodyLimit = 64 * 1024;
constexpr const char* kSmallCommands[] = {
    "init",          "get_version",  "get_useroption", "set_useroption", "enum_dev",
    "enum_cert",     "get_cert",     "get_cert_bysn",  "get_cert_attr",  "get_cert_ext",
    "release_cert",  "get_filename", "get_pathname",   "read_file",      "delete_file",
    "create_folder", "open_folder",  "delete_folder",  "test_randrom",   "verify_pin",
    "change_pin",    "gen_auth_req"};
// Commands that touch no token, dialog, file or network and finish at once: the service
// may run them where it reads the request.
constexpr const char* kQuickCommands[] = {"init", "get_version"};
constexpr size_t kQuickBodyLimit = 4096;
// Commands that verify in software when keyIndex is -1 (a token's index otherwise). Small
// bodies of these hold one certificate and one signature: their cost is one public-key
// operation.
constexpr const char* kShortVerifications[] = {"verify_message", "verify_digest"};

template <size_t N>
bool Listed(const char* const (&names)[N], const std::string& name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// True when a text member of the request holds a NUL: every reader of the program stops
// at it, so a PIN "demo1234", NUL, "tail" would verify as "demo1234".
bool HasEmbeddedNul(const Json::Value& req) {
  for (auto it = req.begin(); it != req.end(); ++it) {
    if (!it->isString()) continue;
    const char* b = nullptr;
    const char* e = nullptr;
    if (it->getString(&b, &e) && std::memchr(b, '\0', static_cast<size_t>(e - b)) != nullptr)
      return true;
  }
  return false;
}

struct Tables {
  std::unordered_map<std::string, const ORVA_COMMAND*> byName;
  std::unordered_map<uint32_t, std::string> respTypes;
  std::unordered_map<uint32_t, const char*> texts;
  // The reply texts as they go out (UTF-8 repaired once), and the version: replies point
  // at them instead of copying them into every reply tree.
  std::unordered_map<uint32_t, std::string> replyTexts;
  std::string unknownReplyText;
  std::string version;
};

// Built once, before first use, never changed afterwards.
const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t;
    size_t n = 0;
    const ORVA_COMMAND* cmds = OrvaCommandTable(&n);
    for (size_t i = 0; i < n; ++i) {
      t.byName.emplace(cmds[i].msgType, &cmds[i]);
      t.respTypes.emplace(cmds[i].respCode, cmds[i].respType);
    }
    t.respTypes.emplace(ORVA_RESP_DEVICE_EVENT, "device_event_resp");
    const ORVA_ERROR_TEXT* texts = OrvaErrorTexts(&n);
    for (size_t i = 0; i < n; ++i) {
      t.texts.emplace(texts[i].code, texts[i].text);
      t.replyTexts.emplace(texts[i].code, CORVAHttpHandler::toUtf8(texts[i].text));
    }
    t.unknownReplyText = CORVAHttpHandler::toUtf8(kOrvaUnknownErrorText);
    std::string version = kVersionFallback;
#ifdef ORVA_VERSION_TEXT
    if (std::strlen(ORVA_VERSION_TEXT) > 0) version = std::string(ORVA_VERSION_TEXT).substr(0, 31);
#endif
    t.version = CORVAHttpHandler::toUtf8(version);
    return t;
  }();
  return tables;
}

// The body reader: the library's lenient defaults (comments allowed, any value as the
// document), with its nesting limit.
// A body that is not valid UTF-8 is parsed from a mended copy, which is wiped afterwards.
bool ParseBody(const std::string& text, Json::Value& root) {
  if (CStringConvert::IsValidUtf8(text)) return OrvaJsonParse(text, root);
  std::string mended = CStringConvert::SanitizeUtf8(text);
  bool ok = OrvaJsonParse(mended, root);
  OrvaWipeString(mended);
  return ok;
}

// Commands whose reply depends on nothing but the command: no parameter, token, file,
// caller or setting. While the log is off (their runs would log nothing), they are
// answered with the bytes their first run produced, without a reply tree.
constexpr const char* kFixedReplyCommands[] = {"init", "get_version"};

// The body exactly as a page sends a command without parameters: {"msgType":"<name>"}.
// Parsed, it can only be that one member; anything else takes the reader.
bool IsBareCommand(const std::string& text, const std::string& name) {
  constexpr std::string_view kHead = "{\"msgType\":\"";
  constexpr std::string_view kTail = "\"}";
  std::string_view t(text);
  return t.size() == kHead.size() + name.size() + kTail.size() && t.starts_with(kHead) &&
         t.ends_with(kTail) && t.substr(kHead.size(), name.size()) == name;
}

}  // namespace

const ORVA_COMMAND* OrvaCommandTable(size_t* pCount) {
  static const ORVA_COMMAND kCommands[] = {
      {"init", 1000, "init_resp", 2000, &CORVAHttpHandler::OnInit},
      {"get_version", 1001, "get_version_resp", 2001, &CORVAHttpHandler::OnGetVersion},
      {"get_useroption", 1002, "get_useroption_resp", 2002, &CORVAHttpHandler::OnGetUserOption},
      {"set_useroption", 1003, "set_useroption_resp", 2003, &CORVAHttpHandler::OnSetUserOption},
      {"enum_dev", 1004, "enum_dev_resp", 2004, &CORVAHttpHandler::OnEnunDevice},
      {"enum_cert", 1005, "enum_cert_resp", 2005, &CORVAHttpHandler::OnEnunCertificate},
      {"get_cert", 1006, "get_cert_resp", 2006, &CORVAHttpHandler::OnGetCertificate},
      {"get_cert_bysn", 1007, "get_cert_bysn_resp", 2007, &CORVAHttpHandler::OnGetCertificateBySn},
      {"decode_cert", 1008, "decode_cert_resp", 2008, &CORVAHttpHandler::OnDecodeCertificate},
      {"get_cert_attr", 1009, "get_cert_attr_resp", 2009, &CORVAHttpHandler::OnCertAttributes},
      {"get_cert_ext", 1010, "get_cert_ext_resp", 2010, &CORVAHttpHandler::OnCertExtension},
      {"release_cert", 1011, "release_cert_resp", 2011, &CORVAHttpHandler::OnReleaseCertificate},
      {"show_cert", 1012, "show_cert_resp", 2012, &CORVAHttpHandler::OnShowCertificate},
      {"verify_cert", 1013, "verify_cert_resp", 2013, &CORVAHttpHandler::OnVerifyCertificate},
      {"sign_message", 1014, "sign_message_resp", 2014, &CORVAHttpHandler::OnSignMessage},
      {"sign_file", 1015, "sign_file_resp", 2015, &CORVAHttpHandler::OnSignFile},
      {"sign_digest", 1016, "", 2016, &CORVAHttpHandler::OnSignDigest},
      {"verify_message", 1017, "verify_message_resp", 2017, &CORVAHttpHandler::OnVerifyMessage},
      {"verify_file", 1018, "verify_file_resp", 2018, &CORVAHttpHandler::OnVerifyFile},
      {"verify_digest", 1019, "", 2019, &CORVAHttpHandler::OnVerifyDigest},
      {"signature_attached", 1020, "signature_attached_resp", 2020, &CORVAHttpHandler::OnGetSignatureAttached},
      {"signature_type", 1021, "signature_type_resp", 2021, &CORVAHttpHandler::OnGetSignatureType},
      {"encode_message", 1022, "encode_message_resp", 2022, &CORVAHttpHandler::OnEncodeMessage},
      {"encode_file", 1023, "encode_file_resp", 2023, &CORVAHttpHandler::OnEncodeFile},
      {"decode_message", 1024, "decode_message_resp", 2024, &CORVAHttpHandler::OnDecodeMessage},
      {"decode_file", 1025, "decode_file_resp", 2025, &CORVAHttpHandler::OnDecodeFile},
      {"get_filename", 1026, "get_filename_resp", 2031, &CORVAHttpHandler::OnOpenFileDialog},
      {"get_pathname", 1027, "get_pathname", 2032, &CORVAHttpHandler::OnOpenPathDialog},
      {"read_file", 1028, "read_file", 2033, &CORVAHttpHandler::OnReadFile},
      {"write_file", 1029, "write_file", 2034, &CORVAHttpHandler::OnWriteFile},
      {"delete_file", 1030, "delete_file", 2035, &CORVAHttpHandler::OnDestroyFile},
      {"create_folder", 1031, "create_folder_resp", 2036, &CORVAHttpHandler::OnCreateFolder},
      {"open_folder", 1032, "open_folder_resp", 2037, &CORVAHttpHandler::OnOpenFolder},
      {"delete_folder", 1033, "delete_folder_resp", 2038, &CORVAHttpHandler::OnDestroyFolder},
      {"timestamp_attrs", 1034, "timestamp_attrs_resp", 2026, &CORVAHttpHandler::OnGetTimestampAttrs},
      {"timestamp_verify", 1035, "timestamp_verify_resp", 2027, &CORVAHttpHandler::OnVerifyTimestamp},
      {"timestamp_verify_digest", 1036, "timestamp_verify_digest_resp", 2028, &CORVAHttpHandler::OnVerifyTimestampWithDigest},
      {"timestamp_verify_file", 1037, "timestamp_verify_file_resp", 2029, &CORVAHttpHandler::OnVerifyTimestampWithFile},
      {"timestamp_verify_msg", 1038, "timestamp_verify_msg_resp", 2030, &CORVAHttpHandler::OnVerifyTimestampWithMessage},
      {"gen_cert_csr", 1039, "gen_cert_csr_resp", 2039, &CORVAHttpHandler::OnGenCertRequest},
      {"import_dualcert_keypair", 1040, "import_dualcert_keypair_resp", 2040, &CORVAHttpHandler::OnImportDualCertAndKeyPair},
      {"import_dualcert", 1041, "import_dualcert_resp", 2041, &CORVAHttpHandler::OnImportDualCert},
      {"import_cert", 1042, "import_cert_resp", 2042, &CORVAHttpHandler::OnImportCert},
      {"import_pfxcert", 1043, "import_pfxcert_resp", 2043, &CORVAHttpHandler::OnImportPfxCert},
      {"import_keypair", 1044, "import_keypair_resp", 2044, &CORVAHttpHandler::OnImportKeyPair},
      {"import_dualcert_keypair_enc", 1045, "import_dualcert_keypair_enc_resp", 2045, &CORVAHttpHandler::OnImportDualCertAndKeyPairEnc},
      {"import_upgraded_certs_keypair", 1046, "import_upgraded_certs_keypair_resp", 2046, &CORVAHttpHandler::OnImportUpgradedCertAndKeyPair},
      {"initiliaze_device", 1047, "initiliaze_device_resp", 2047, &CORVAHttpHandler::OnInitiliaze},
      {"unlock_device", 1048, "unlock_device_resp", 2048, &CORVAHttpHandler::OnUnlock},
      {"change_pin", 1049, "change_pin_resp", 2050, &CORVAHttpHandler::OnChangePin},
      {"verify_pin", 1050, "verify_pin_resp", 2049, &CORVAHttpHandler::OnVerifyPin},
      {"gen_auth_req", 1051, "gen_auth_req_resp", 2051, &CORVAHttpHandler::OnGenAuthReq},
      {"validation", 1052, "validation_resp", 2052, &CORVAHttpHandler::OnValidation},
      {"test_randrom", 1053, "test_randrom_resp", 2053, &CORVAHttpHandler::OnTestRandrom},
  };
  *pCount = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

CORVAHttpHandler::CORVAHttpHandler(CDeviceManager* pDeviceMngr, CORVACertCache* pCertCache)
    : m_pUsingDeviceMngr(pDeviceMngr), m_pCertCache(pCertCache) {
  GetTables();
}

CORVAHttpHandler::~CORVAHttpHandler() = default;

const std::string& CORVAHttpHandler::_CallerKey() const {
  static const std::string kLocal;
  return m_callerOrigin ? *m_callerOrigin : kLocal;
}

std::mutex& CORVAHttpHandler::SharedLock() {
  // One lock for the whole process, alive until exit, so that no handler can delete it
  // under another's feet.
  static std::mutex* lock = [] {
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    return ::new (storage) std::mutex();
  }();
  return *lock;
}

uint32_t CORVAHttpHandler::MsgTypeToCode(const std::string& strName) {
  const Tables& t = GetTables();
  auto it = t.byName.find(strName);
  return it == t.byName.end() ? 0 : it->second->code;
}

std::string CORVAHttpHandler::CodeToRespType(uint32_t ulRespCode) {
  const Tables& t = GetTables();
  auto it = t.respTypes.find(ulRespCode);
  return it == t.respTypes.end() ? std::string() : it->second;
}

std::string CORVAHttpHandler::GetErrorText(uint32_t ulRes) {
  const Tables& t = GetTables();
  auto it = t.texts.find(ulRes);
  return it == t.texts.end() ? kOrvaUnknownErrorText : it->second;
}

std::string CORVAHttpHandler::toUtf8(const std::string& strText) {
  if (strText.empty()) return {};
  // The program's code page is UTF-8: the conversion only repairs invalid sequences.
  std::vector<uint8_t> bytes;
  uint32_t ret = CStringConvert::StringToBinaryInUTF8(strText, bytes);
  if (ret != 0) {
    ORVA_LOG_ERROR("StringToBinaryInUTF8() failed! ret = 0x%x", ret);
    return {};
  }
  return std::string(bytes.begin(), bytes.end());
}

void CORVAHttpHandler::SetResult(uint32_t ulRes, Json::Value& jsonResp) {
  const Tables& t = GetTables();
  auto it = t.replyTexts.find(ulRes);
  const std::string& text = it == t.replyTexts.end() ? t.unknownReplyText : it->second;
  // Names and texts live as long as the process: the reply refers to them.
  jsonResp[Json::StaticString("res")] =
      Json::Value(static_cast<Json::Int>(static_cast<int32_t>(ulRes)));
  jsonResp[Json::StaticString("msg")] = Json::Value(Json::StaticString(text.c_str()));
}

std::string CORVAHttpHandler::WriteCompact(const Json::Value& value) {
  std::string out;
  OrvaJsonWriteCompact(value, out);
  out += '\n';
  return out;
}

std::string CORVAHttpHandler::ParamText(const Json::Value& jsonReq, const char* lpcsName) {
  const Json::Value& v = jsonReq[lpcsName];
  if (v.isNull()) return {};
  if (v.isString()) return v.asString();
  if (v.isBool() || v.isNumeric()) return v.asString();
  throw CORVAParamError(lpcsName);
}

COrvaSecret CORVAHttpHandler::ParamSecret(const Json::Value& jsonReq, const char* lpcsName) {
  std::string text = ParamText(jsonReq, lpcsName);
  return OrvaTakeSecret(text);
}

int32_t CORVAHttpHandler::ParamInt(const Json::Value& jsonReq, const char* lpcsName) {
  const Json::Value& v = jsonReq[lpcsName];
  if (v.isNull()) return 0;
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt()) return v.asInt();
  if (v.isDouble()) {
    double d = v.asDouble();
    if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(d);
  }
  throw CORVAParamError(lpcsName);
}

bool CORVAHttpHandler::IsQuickMessage(const std::string& strMsg) {
  ORVA_MESSAGE_SCAN scan;
  return IsQuickMessage(strMsg, scan);
}

bool CORVAHttpHandler::IsQuickMessage(const std::string& strMsg, ORVA_MESSAGE_SCAN& scan) {
  scan = ORVA_MESSAGE_SCAN{};
  if (strMsg.empty() || strMsg.size() > kQuickBodyLimit) return false;
  scan.bScanned = true;
  scan.bWithinLimits = OrvaScanJson(strMsg, kMaxRequestValues, kMaxRequestDepth, scan.json);
  return scan.bWithinLimits && scan.json.bHasMsgType && Listed(kQuickCommands, scan.json.strMsgType);
}

bool CORVAHttpHandler::IsShortVerification(const ORVA_MESSAGE_SCAN& scan) {
  return scan.bScanned && scan.bWithinLimits && scan.json.bHasMsgType && scan.json.bHasKeyIndex &&
         scan.json.llKeyIndex == -1 && Listed(kShortVerifications, scan.json.strMsgType);
}

uint32_t CORVAHttpHandler::ProcessHttpMsg(std::string& strReply, const std::string& strMsg) {
  return ProcessHttpMsg(strReply, strMsg, ORVA_MESSAGE_SCAN{});
}

namespace {

// The reply of a fixed-reply command as its handler makes it, made once per process; null
// for any other command, and while the log is on.
const std::string* FixedReply(const std::string& name) {
  if (!Listed(kFixedReplyCommands, name) || CLogFile::Instance().IsEnabled()) return nullptr;
  static const std::unordered_map<std::string, std::string> replies = [] {
    std::unordered_map<std::string, std::string> m;
    const Tables& t = GetTables();
    CORVAHttpHandler handler(nullptr, nullptr);
    for (const char* n : kFixedReplyCommands) {
      auto it = t.byName.find(n);
      if (it == t.byName.end()) continue;
      const ORVA_COMMAND* cmd = it->second;
      Json::Value req(Json::objectValue);
      req["msgType"] = n;
      Json::Value resp(Json::objectValue);
      resp[Json::StaticString("respType")] = Json::Value(Json::StaticString(cmd->respType));
      uint32_t ulRes = (handler.*(cmd->handler))(req, resp);
      CORVAHttpHandler::SetResult(ulRes, resp);
      if (ulRes == ORVA_OK) m.emplace(n, CORVAHttpHandler::WriteCompact(resp));
    }
    return m;
  }();
  auto it = replies.find(name);
  return it == replies.end() ? nullptr : &it->second;
}

}  // namespace

uint32_t CORVAHttpHandler::ProcessHttpMsg(std::string& strReply, const std::string& strMsg,
                                          const ORVA_MESSAGE_SCAN& given) {
  ORVA_LOG_BEGIN();
  Json::Value jsonResp(Json::objectValue);
  const std::string* pFixed = nullptr;  // the whole reply, when the command has a fixed one
  try {
    Json::Value jsonReq;
    // The request's texts (PINs among them) are wiped before the tree is freed.
    ScopeGuard wipeRequest([&] { OrvaWipeJson(jsonReq); });
    ORVA_MESSAGE_SCAN made;
    if (!given.bScanned && !strMsg.empty()) {
      made.bScanned = true;
      made.bWithinLimits = OrvaScanJson(strMsg, kMaxRequestValues, kMaxRequestDepth, made.json);
    }
    const ORVA_MESSAGE_SCAN& ms = given.bScanned ? given : made;
    const ORVA_JSON_SCAN& scan = ms.json;
    const Tables& t = GetTables();
    if (strMsg.empty()) {
      ORVA_LOG_ERROR("msg is NULL!");
      SetResult(ORVA_E_INVALID_PARAM, jsonResp);
    } else if (!ms.bWithinLimits) {
      // Too deep is not a command's shape; too many values is too much data.
      bool bDeep = scan.ulDepth > kMaxRequestDepth;
      ORVA_LOG_ERROR("JSON is too large! Values: %zu (at most %zu), depth: %zu (at most %zu)",
                     scan.ulValues, kMaxRequestValues, scan.ulDepth, kMaxRequestDepth);
      SetResult(bDeep ? ORVA_E_BAD_INPUT : ORVA_E_DATA_TOO_LONG, jsonResp);
    } else if (auto small = scan.bHasMsgType ? t.byName.find(scan.strMsgType) : t.byName.end();
               small != t.byName.end() && strMsg.size() > kSmallBodyLimit &&
               Listed(kSmallCommands, scan.strMsgType)) {
      ORVA_LOG_ERROR("Data length is too large! msgType:%s, length = 0x%zx",
                     scan.strMsgType.c_str(), strMsg.size());
      jsonResp["respType"] = Json::Value(CodeToRespType(small->second->respCode));
      SetResult(ORVA_E_DATA_TOO_LONG, jsonResp);
    } else if (scan.bHasMsgType && IsBareCommand(strMsg, scan.strMsgType) &&
               (pFixed = FixedReply(scan.strMsgType)) != nullptr) {
      // Nothing in the body but the command's name: no tree to build or check.
    } else if (!ParseBody(strMsg, jsonReq)) {
      ORVA_LOG_ERROR("JSON parse failed!");
      SetResult(ORVA_E_BAD_INPUT, jsonResp);
    } else if (!jsonReq.isObject()) {
      // An array, number or string as the whole document cannot carry a command.
      ORVA_LOG_ERROR("JSON parse failed!");
      SetResult(ORVA_E_BAD_INPUT, jsonResp);
    } else if (const Json::Value& type = jsonReq["msgType"]; type.isArray() || type.isObject()) {
      ORVA_LOG_ERROR("Message type is wrong! msgType is not a text");
      SetResult(ORVA_E_BAD_INPUT, jsonResp);
    } else {
      std::string name = type.isNull() ? std::string() : type.asString();
      auto it = t.byName.find(name);
      // The scan chose the thread; the parsed request must agree before anything runs.
      if (ms.bSoftwareOnly) {
        const Json::Value& index = std::as_const(jsonReq)["keyIndex"];
        if (!Listed(kShortVerifications, name) || !index.isInt() || index.asInt() != -1) return kRunElsewhere;
      }
      if (it == t.byName.end()) {
        ORVA_LOG_ERROR("Message type is wrong! msgType:%s",
                       orva::cert::CutUtf8(name, kLoggedTextBytes).c_str());
        SetResult(ORVA_E_NOT_SUPPORTED, jsonResp);
      } else {
        const ORVA_COMMAND* cmd = it->second;
        // The command table's own text (one reply type per reply code).
        jsonResp[Json::StaticString("respType")] = Json::Value(Json::StaticString(cmd->respType));
        uint32_t ulRes;
        if (HasEmbeddedNul(jsonReq)) {
          ORVA_LOG_ERROR("Convert parameter type failed! A text holds a NUL character.");
          ulRes = ORVA_E_INVALID_PARAM;
        } else if ((pFixed = FixedReply(name)) != nullptr) {
          ulRes = ORVA_OK;
        } else {
          try {
            ulRes = (this->*(cmd->handler))(jsonReq, jsonResp);
          } catch (const CORVAParamError&) {
            ORVA_LOG_ERROR("Convert parameter type failed!");
            ulRes = ORVA_E_INVALID_PARAM;
          } catch (const Json::Exception& e) {
            ORVA_LOG_ERROR("Convert parameter type failed! %s", e.what());
            ulRes = ORVA_E_INVALID_PARAM;
          }
        }
        if (pFixed == nullptr) SetResult(ulRes, jsonResp);
      }
    }
  } catch (const std::bad_alloc&) {
    pFixed = nullptr;
    jsonResp = Json::Value(Json::objectValue);
    ORVA_LOG_ERROR("Out of memory!");
    SetResult(ORVA_E_MEMORY, jsonResp);
  } catch (const std::exception& e) {
    // Anything else thrown below the dispatcher (nesting deeper than the reader allows,
    // a library error) is answered, never propagated to the connection.
    pFixed = nullptr;
    jsonResp = Json::Value(Json::objectValue);
    ORVA_LOG_ERROR("JSON parse failed! %s", e.what());
    SetResult(ORVA_E_BAD_INPUT, jsonResp);
  }
  if (pFixed != nullptr)
    strReply = *pFixed;
  else
    strReply = WriteCompact(jsonResp);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnInit(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpHandler::OnGetVersion(const Json::Value& jsonReq, Json::Value& jsonResp) {
  ORVA_LOG_BEGIN();
  jsonResp[Json::StaticString("version")] = Json::Value(Json::StaticString(GetTables().version.c_str()));
  ORVA_LOG_END();
  return ORVA_OK;
}
