#pragma once
// The JSON command dispatcher: one request body in, one compact JSON reply out. A handler
// object lives as long as the connection (or local caller) that owns it; handlers of
// different connections run at the same time.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/DeviceTypes.h"
#include "foundation/ORVASecret.h"
#include "webservice/ORVAJsonScan.h"

class CDevice;
class CORVACertCache;
using DevicePtr = std::shared_ptr<CDevice>;

// Thrown by the parameter readers when a member cannot be converted; the dispatcher turns
// it into "Convert parameter type failed!" and 0x81000004.
class CORVAParamError : public std::runtime_error {
 public:
  explicit CORVAParamError(const std::string& name) : std::runtime_error(name) {}
};

// The dispatcher's look at a body before any tree is built, made once per message by the
// caller that decides where the message runs and handed on to ProcessHttpMsg.
struct ORVA_MESSAGE_SCAN {
  bool bScanned = false;       // false: ProcessHttpMsg makes the scan itself
  bool bWithinLimits = false;  // values and nesting within the dispatcher's limits
  // Set by a caller that runs a short verification where it read it (IsShortVerification):
  // the dispatcher runs it only if the parsed request is one, else returns kRunElsewhere.
  bool bSoftwareOnly = false;
  ORVA_JSON_SCAN json;
};

class CORVAHttpHandler {
 public:
  CORVAHttpHandler(CDeviceManager* pDeviceMngr, CORVACertCache* pCertCache);
  ~CORVAHttpHandler();
  CORVAHttpHandler(const CORVAHttpHandler&) = delete;
  CORVAHttpHandler& operator=(const CORVAHttpHandler&) = delete;

  // ProcessHttpMsg's answer when `bSoftwareOnly` was set and the parsed request is not a
  // software verification after all: nothing ran, no reply was written.
  static constexpr uint32_t kRunElsewhere = 1;

  // Parses `strMsg`, runs its command and writes the reply (with its final line feed) to
  // `strReply`. 0 (every failure is an error reply), or kRunElsewhere (above).
  uint32_t ProcessHttpMsg(std::string& strReply, const std::string& strMsg);
  // The same with the scan a caller made already (IsQuickMessage), so the body is scanned
  // once; a scan not made is made here.
  uint32_t ProcessHttpMsg(std::string& strReply, const std::string& strMsg,
                          const ORVA_MESSAGE_SCAN& scan);
  // True for a small message of a command that touches no token, dialog, file or network
  // and returns at once ("init", "get_version"): it may run on the thread that read it.
  static bool IsQuickMessage(const std::string& strMsg);
  // The same, keeping the scan when one was made (only small bodies are scanned: a large
  // one is never quick, and its scan waits for the thread that runs it).
  static bool IsQuickMessage(const std::string& strMsg, ORVA_MESSAGE_SCAN& scan);
  // True when the scan (made by IsQuickMessage) shows a small verification in software
  // ("verify_message" or "verify_digest" with keyIndex -1): one public-key operation on
  // data in the body, no token, dialog, file or network. It may run on the thread that read
  // it, with `bSoftwareOnly` set.
  static bool IsShortVerification(const ORVA_MESSAGE_SCAN& scan);

  // The calling web origin ("https://a.example"), or none for a local program. Set by the
  // owner of the handler before every message.
  void SetCallerOrigin(std::optional<std::string> origin) { m_callerOrigin = std::move(origin); }
  const std::optional<std::string>& GetCallerOrigin() const { return m_callerOrigin; }

  static uint32_t MsgTypeToCode(const std::string& strName);
  static std::string CodeToRespType(uint32_t ulRespCode);
  static void SetResult(uint32_t ulRes, Json::Value& jsonResp);
  static std::string GetErrorText(uint32_t ulRes);
  static std::string toUtf8(const std::string& strText);
  // Compact writer: no blanks, members in byte order, UTF-8 unescaped, one line feed.
  static std::string WriteCompact(const Json::Value& value);

  // Parameter readers. Text: missing or null gives "", numbers and booleans their text,
  // arrays and objects throw. Integer: missing or null gives 0, booleans 0/1, numbers
  // inside the signed 32-bit range; anything else throws.
  static std::string ParamText(const Json::Value& jsonReq, const char* lpcsName);
  static int32_t ParamInt(const Json::Value& jsonReq, const char* lpcsName);
  // A PIN: the text reader's result as a secret, with no unwiped copy left behind.
  static COrvaSecret ParamSecret(const Json::Value& jsonReq, const char* lpcsName);

  // The lock shared by all handlers of the process (the certificate cache uses it).
  static std::mutex& SharedLock();

  CDeviceManager* GetDeviceManager() const { return m_pUsingDeviceMngr; }
  CORVACertCache* GetCertCache() const { return m_pCertCache; }

  // Command handlers: the request object (read only), the reply object; the result code.
  uint32_t OnInit(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGetVersion(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Device and certificate commands.
  uint32_t OnEnunDevice(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnEnunCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGetCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGetCertificateBySn(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnDecodeCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnCertAttributes(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnCertExtension(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnReleaseCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnShowCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyCertificate(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Signing and verification.
  uint32_t OnSignMessage(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnSignFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnSignDigest(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyMessage(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyDigest(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGetSignatureAttached(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGetSignatureType(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Digital envelopes.
  uint32_t OnEncodeMessage(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnEncodeFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnDecodeMessage(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnDecodeFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Files, folders, options and the random test.
  uint32_t OnGetUserOption(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnSetUserOption(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnOpenFileDialog(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnOpenPathDialog(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnReadFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnWriteFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnDestroyFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnCreateFolder(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnOpenFolder(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnDestroyFolder(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnTestRandrom(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Time stamps.
  uint32_t OnGetTimestampAttrs(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyTimestamp(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyTimestampWithDigest(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyTimestampWithFile(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyTimestampWithMessage(const Json::Value& jsonReq, Json::Value& jsonResp);
  // Key generation, imports and authorisation.
  uint32_t OnGenCertRequest(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportDualCertAndKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportDualCert(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportCert(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportPfxCert(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportDualCertAndKeyPairEnc(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnImportUpgradedCertAndKeyPair(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnGenAuthReq(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnValidation(const Json::Value& jsonReq, Json::Value& jsonResp);
  // PIN entry and token administration.
  uint32_t OnInitiliaze(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnUnlock(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnChangePin(const Json::Value& jsonReq, Json::Value& jsonResp);
  uint32_t OnVerifyPin(const Json::Value& jsonReq, Json::Value& jsonResp);

 private:
  // 0 when the handler has its device manager, else "m_pUsingDeviceMngr is NULL!" and
  // 0x8100000B. Commands that use tokens check it before they read their parameters.
  uint32_t _CheckDeviceManager() const;
  // The token of a command that may also run without one: none for a negative index, else
  // the token at it ("Device is NOT found!" and 0x81000004 when there is none).
  uint32_t _OptionalDevice(int32_t lKeyIndex, DevicePtr& pDevice) const;
  // The token of a command that needs one: the device manager's check, then the token at
  // the index; none there is logged with `lpcsMissing` (a format taking the index) and gives
  // 0x81000004.
  uint32_t _RequiredDevice(int32_t lKeyIndex, DevicePtr& pDevice,
                           const char* lpcsMissing = "pSelDevice is NULL! dev_index = 0x%x") const;
  // Whose certificate-cache objects this caller sees: its origin, "" for a local program.
  const std::string& _CallerKey() const;

  CDeviceManager* m_pUsingDeviceMngr;
  CORVACertCache* m_pCertCache;
  std::optional<std::string> m_callerOrigin;
};

// One row of the command table.
struct ORVA_COMMAND {
  const char* msgType;
  uint32_t code;
  const char* respType;
  uint32_t respCode;
  uint32_t (CORVAHttpHandler::*handler)(const Json::Value&, Json::Value&);
};

// The 54 commands in table order, and the event reply type.
const ORVA_COMMAND* OrvaCommandTable(size_t* pCount);
inline constexpr uint32_t ORVA_RESP_DEVICE_EVENT = 2054;
