// Key generation, certificate requests, imports and the token self-test: the token side of
// issuance. "gen_cert_csr" makes the signature key pair and its request; the authority's
// answer (certificates, a protected exchange key pair, a PKCS#12 file) comes back through the
// imports, which write only with an authorisation code made for this very token (except the
// plain certificate imports); "validation" proves that the keys work.
//
// Every operation holds the device lock for its whole sequence: the container chosen by a
// request and the one-time key live in the shared device object, and no other connection may
// log in or write in between.
#include <algorithm>
#include <set>
#include <vector>

#include "certificates/X509Certificate.h"
#include "devices/core/Device.h"
#include "devices/core/Session.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "foundation/Stream.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVASessionHolder.h"

namespace {

// The test text of the self-test.
constexpr char kValidationText[] = "测试原文。Test plain text. 1234567890~！@#￥%……&*（）";
// Signing algorithms of the self-test: SHA-256 with RSA, SM3 with SM2.
constexpr uint32_t kValidationRsaAlg = HASH_SHA256 | ALG_RSA;
constexpr uint32_t kValidationSm2Alg = HASH_SM3 | ALG_SM2;
// Passed as the padding argument to both the encrypt and the decrypt handler in Validation_Exch,
// so the two sides of the self-test always agree on it.
constexpr uint32_t kValidationPadding = 1;

using Bytes = std::vector<uint8_t>;

// A Base64 input of the page, decoded.
uint32_t Decode(const std::string& strText, Bytes& out) {
  // The decoded bytes land in `out` and the conversion's code is returned unchanged. Callers stop
  // at the first failing Decode, so later inputs are not decoded.
  uint32_t hr = CStringConvert::Base64StringToBinary(strText, out);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("BinaryToBase64() failed! hr=0x%x", hr);
  return hr;
}

// Bytes as the device's (pointer, 32-bit length).
uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Len casts to 32 bits, so a buffer is checked here before it goes through Len; callers turn a
// true result into ORVA_E_DATA_TOO_LONG.
bool TooLong(const Bytes& b) { return b.size() > UINT32_MAX; }

// Appends the least significant byte first: v = 0x00000102 gives the bytes 02 01 00 00.
void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The protected key pair as the device takes it: SM2 the bytes unchanged; RSA the record of
// symmetric algorithm, wrapped symmetric key length, wrapped symmetric key, key pair length
// and key pair (integers 32-bit little-endian).
uint32_t KeyPairData(uint32_t ulAlg, uint32_t ulSymmAlg, const std::string& strSymmKey,
                     const std::string& strKeyPair, Bytes& out) {
  Bytes keyPair;
  // The decoded key pair is zeroed on every return path, including the early failures below.
  ScopeGuard wipe([&] { OrvaSecureZero(keyPair); });
  uint32_t hr = CStringConvert::Base64StringToBinary(strKeyPair, keyPair);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64() failed! Len=0x%x", static_cast<uint32_t>(strKeyPair.size()));
    return hr;
  }
  // Every algorithm other than RSA takes the decoded bytes as they are; the symmetric key text is
  // then not even decoded.
  if (ulAlg != ALG_RSA) {
    out = std::move(keyPair);
    return ORVA_OK;
  }
  Bytes symmKey;
  hr = CStringConvert::Base64StringToBinary(strSymmKey, symmKey);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64() failed! Len=0x%x", static_cast<uint32_t>(strSymmKey.size()));
    return hr;
  }
  // The sum is taken in 64 bits so it cannot wrap; 12 is the three 32-bit headers (algorithm and
  // two lengths).
  if (static_cast<uint64_t>(symmKey.size()) + keyPair.size() + 12 > UINT32_MAX) {
    ORVA_LOG_ERROR("The key pair is too long! Len=0x%zx", keyPair.size());
    return ORVA_E_DATA_TOO_LONG;
  }
  out.clear();
  out.reserve(12 + symmKey.size() + keyPair.size());
  // With a 128-byte wrapped key and a 600-byte key pair, `out` is 740 bytes: algorithm (4), 128 as
  // length (4), the key (128), 600 as length (4), then the key pair (600).
  PutLe32(out, ulSymmAlg);
  PutLe32(out, Len(symmKey));
  out.insert(out.end(), symmKey.begin(), symmKey.end());
  PutLe32(out, Len(keyPair));
  out.insert(out.end(), keyPair.begin(), keyPair.end());
  return ORVA_OK;
}

// The token's certificates leave the user's store before a certificate import.
void Unregister(const DevicePtr& pDevice) {
  // A failure is only logged; the import that follows goes ahead.
  uint32_t hr = pDevice->UnregistAllCert();
  if (hr != ORVA_OK) ORVA_LOG_ERROR("UnregistAllCert() failed! hr=0x%x", hr);
}

// What the token holds now: the certificate list read again after a write.
void Reread(const DevicePtr& pDevice) {
  uint32_t ulCount = 0;
  // The count itself is discarded and a failure is only logged. Callers run this after their write
  // whether or not the write succeeded.
  uint32_t hr = pDevice->GetCertCount(&ulCount, true);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("GetCertCount() failed! hr = 0x%x", hr);
}

// The SDK kind that serves a key class.
uint32_t SdkOf(uint32_t ulAlg) { return ulAlg == ALG_RSA ? SDK_PKCS11 : SDK_SKF; }

// The steps shared by "import_dualcert_keypair_enc" and "import_upgraded_certs_keypair"
// once the code is checked and the inputs are decoded: signature certificate, protected key
// pair, exchange certificate. A failure after the first write names its step; an exchange
// key pair whose certificate did not follow is deleted where it has a container of its own
// (RSA), so that no key pair is left without its certificate.
uint32_t ImportEncSteps(const DevicePtr& pDevice, uint32_t ulAlg, const Bytes& signCert, const Bytes& exchCert,
                        const Bytes& keyPair) {
  // The order is fixed: signature certificate, then the protected key pair, then the exchange
  // certificate. A failure of the first step returns before anything else is written.
  uint32_t hr = pDevice->ImportCert(ulAlg, true, signCert.data(), Len(signCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportCert() failed! hr=0x%x", hr);
    return hr;
  }
  // Failing here leaves the signature certificate already written; nothing is rolled back.
  hr = pDevice->ImportKeyPair(ulAlg, keyPair.data(), Len(keyPair));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportKeyPair() failed! hr=0x%x", hr);
    ORVA_LOG_ERROR("Step 2 of 3 (the key pair) failed; the signature certificate stays with its key pair.");
    return hr;
  }
  hr = pDevice->ImportCert(ulAlg, false, exchCert.data(), Len(exchCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportCert() failed! hr=0x%x", hr);
    ORVA_LOG_ERROR("Step 3 of 3 (the encryption certificate) failed!");
    // For RSA the exchange key sits in a container without a certificate. It is removed with the
    // same call that GenCertRequest uses to clear such containers. A failed deletion is logged,
    // and the import's own error is returned either way.
    if (ulAlg == ALG_RSA) {
      // The exchange key went into a container of its own, which holds no certificate.
      uint32_t ulDel = pDevice->DeleteContainer(SDK_PKCS11, "", true);
      if (ulDel == ORVA_OK)
        ORVA_LOG_INFO("%s", kOrvaLogOrphanKeyDeleted);
      else
        ORVA_LOG_ERROR("DeleteContainer() failed! hr = 0x%x", ulDel);
    } else {
      // For SM2 the exchange key shares the signature container, so it cannot be deleted without
      // the signature keys; it is left in place.
      ORVA_LOG_ERROR("The exchange key pair stays in the signature container without its certificate.");
    }
    return hr;
  }
  return ORVA_OK;
}

// The texts every protected import needs, in the order of their messages.
uint32_t CheckImportInputs(bool bNeedSymmKey, const std::string& strSignCert, const std::string& strExchCert,
                           const std::string& strKeyPair, const std::string& strAuthCode, const std::string& strSymmKey) {
  // Checked in this order, and only the first empty text is reported. For example, if both
  // sign_cert and auth_code are empty, only "sign_cert is NULL!" is logged.
  const std::pair<const std::string*, const char*> required[] = {{&strSignCert, "sign_cert is NULL!"},
                                                                 {&strExchCert, "exch_cert is NULL!"},
                                                                 {&strKeyPair, "keypair is NULL!"},
                                                                 {&strAuthCode, "auth_code is NULL!"}};
  for (const auto& [p, msg] : required) {
    if (p->empty()) {
      ORVA_LOG_ERROR("%s", msg);
      return ORVA_E_INVALID_PARAM;
    }
  }
  // The wrapped symmetric key is required only when the caller asks for it; the import functions
  // ask for it for RSA alone.
  if (bNeedSymmKey && strSymmKey.empty()) {
    ORVA_LOG_ERROR("lpctSymmCiper is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// Self-test.

// The session of the key of one usage, and the certificate that goes with it.
uint32_t OpenWithCert(CSessionHolder& session, uint32_t ulAlg, uint32_t ulUsage,
                      std::unique_ptr<CX509Certificate>& pCert) {
  // An Open failure returns without a log line here. ExportCert asks for the signature certificate
  // only when the usage is exactly KEY_USAGE_SIGN.
  uint32_t hr = session.Open(ulUsage);
  if (hr != ORVA_OK) return hr;
  hr = session->ExportCert(ulAlg, ulUsage == KEY_USAGE_SIGN, pCert);
  // A call that succeeds but yields no certificate counts as ORVA_E_NO_CERT, so the callers can
  // always dereference pCert.
  if (hr == ORVA_OK && !pCert) hr = ORVA_E_NO_CERT;
  if (hr != ORVA_OK) ORVA_LOG_ERROR("ExportCert() failed! hr=0x%x", hr);
  return hr;
}

// Signs the fixed test text with the token's signature key, then verifies the signature against
// the exported signature certificate. Any failed step returns its code.
uint32_t Validation_Sign(const DevicePtr& pDevice, uint32_t ulAlg) {
  ORVA_LOG_BEGIN();
  CSessionHolder session(pDevice, ulAlg);
  std::unique_ptr<CX509Certificate> pCert;
  uint32_t hr = OpenWithCert(session, ulAlg, KEY_USAGE_SIGN, pCert);
  if (hr != ORVA_OK) return hr;
  const auto* pbText = reinterpret_cast<const uint8_t*>(kValidationText);
  // The terminating NUL of the array is not part of the signed bytes.
  const uint32_t ulTextLen = sizeof kValidationText - 1;
  const uint32_t ulSignAlg = ulAlg == ALG_SM2 ? kValidationSm2Alg : kValidationRsaAlg;
  // Only SM2 passes the default signer ID and its length; RSA passes null and 0.
  const auto* pbId = ulAlg == ALG_SM2 ? reinterpret_cast<const uint8_t*>(ORVA_SM2_DEFAULT_ID) : nullptr;
  const uint32_t ulIdLen = ulAlg == ALG_SM2 ? ORVA_SM2_DEFAULT_ID_LEN : 0;

  CryptoMsgPtr pSignMsg;
  // A handler creation that reports success but yields no handler is treated as
  // ORVA_E_CALL_FAILED.
  hr = session->CreateMsgHandler(MSG_SIGN + SIGN_TYPE_PKCS1, 0, nullptr, pSignMsg);
  if (hr == ORVA_OK && !pSignMsg) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
    return hr;
  }
  Bytes sig;
  uint32_t ulSigLen = 0;
  // The first Final, with a null output buffer, only reports the signature length in ulSigLen. The
  // chain stops at the first failing step, and hr holds that step's code.
  if ((hr = pSignMsg->Init(ulSignAlg, pbId, ulIdLen, ulTextLen, nullptr)) != ORVA_OK ||
      (hr = pSignMsg->Update(pbText, ulTextLen, true)) != ORVA_OK ||
      (hr = pSignMsg->Final(nullptr, 0, nullptr, &ulSigLen)) != ORVA_OK) {
    ORVA_LOG_ERROR("Sign the test text failed! hr=0x%x", hr);
    return hr;
  }
  // The buffer is sized from the reported length, filled by the second Final, then trimmed to the
  // length that call actually wrote.
  sig.resize(ulSigLen);
  hr = pSignMsg->Final(nullptr, 0, sig.data(), &ulSigLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Get signature failed! hr=0x%x", hr);
    return hr;
  }
  sig.resize(ulSigLen);

  CryptoMsgPtr pVerifyMsg;
  // The verifier gets the exported certificate, so the check uses the public key the token
  // presents. The session's private key is not used here.
  hr = session->CreateMsgHandler(MSG_VERIFY + SIGN_TYPE_PKCS1, 0, pCert.get(), pVerifyMsg);
  if (hr == ORVA_OK && !pVerifyMsg) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
    return hr;
  }
  uint32_t ulVerdict = 0, ulVerdictLen = sizeof ulVerdict;
  if ((hr = pVerifyMsg->Init(ulSignAlg, pbId, ulIdLen, 0, nullptr)) != ORVA_OK ||
      (hr = pVerifyMsg->Update(pbText, ulTextLen, true)) != ORVA_OK ||
      (hr = pVerifyMsg->Final(sig.data(), Len(sig), reinterpret_cast<uint8_t*>(&ulVerdict), &ulVerdictLen)) !=
          ORVA_OK) {
    ORVA_LOG_ERROR("Verify the test signature failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Encrypts the test text to the exchange certificate, splits the envelope that comes back,
// decrypts it with the token's exchange key, and compares the result with the original bytes.
uint32_t Validation_Exch(const DevicePtr& pDevice, uint32_t ulAlg) {
  ORVA_LOG_BEGIN();
  CSessionHolder session(pDevice, ulAlg);
  std::unique_ptr<CX509Certificate> pCert;
  uint32_t hr = OpenWithCert(session, ulAlg, KEY_USAGE_EXCH, pCert);
  if (hr != ORVA_OK) return hr;
  const auto* pbText = reinterpret_cast<const uint8_t*>(kValidationText);
  const uint32_t ulTextLen = sizeof kValidationText - 1;
  // SM2 keys use SM4-ECB; every other algorithm (RSA here) uses 3DES-CBC. The same value goes to
  // both the encrypt and the decrypt Init.
  const uint32_t ulSymmAlg = ulAlg == ALG_SM2 ? SYMM_SM4_ECB : SYMM_3DES_CBC;

  auto pEnvelope = std::make_shared<CMemoryStream>();
  CryptoMsgPtr pEncryptMsg;
  hr = session->CreateMsgHandler(MSG_ENCRYPT + ENVELOPE_TYPE_LAYOUT, kValidationPadding, pCert.get(), pEncryptMsg);
  if (hr == ORVA_OK && !pEncryptMsg) hr = ORVA_E_CALL_FAILED;
  uint32_t ulUnused = 0;
  // A failed handler creation and a failed Init, Update or Final share this one log line and
  // return. Init gets pEnvelope, and the output is collected into that stream.
  if (hr != ORVA_OK || (hr = pEncryptMsg->Init(ulSymmAlg, nullptr, 0, ulTextLen, pEnvelope)) != ORVA_OK ||
      (hr = pEncryptMsg->Update(pbText, ulTextLen, true)) != ORVA_OK ||
      (hr = pEncryptMsg->Final(nullptr, 0, nullptr, &ulUnused)) != ORVA_OK) {
    ORVA_LOG_ERROR("Encrypt the test text failed! hr=0x%x", hr);
    return hr;
  }
  // The envelope: 4-byte length, wrapped key, cipher text; every length checked.
  const Bytes& env = pEnvelope->Data();
  // The length is held in 64 bits so that 4 + ulWrapped cannot wrap.
  uint64_t ulWrapped = env.size() >= 4 ? OrvaReadLe32(env.data()) : 0;
  // The cipher text must be non-empty and the wrapped key must lie within the envelope. For a
  // 300-byte envelope with length 256, the key is bytes 4–259 and the cipher text is the last 40
  // bytes. With length 296, 4 + 296 = 300 is not less than 300, so the envelope is refused.
  if (env.size() < 4 || ulWrapped == 0 || ulWrapped > ORVA_MAX_WRAPPED_KEY || 4 + ulWrapped >= env.size()) {
    ORVA_LOG_ERROR("The test envelope is wrong! length=0x%zx", env.size());
    return ORVA_E_BAD_INPUT;
  }
  auto pPlain = std::make_shared<CMemoryStream>();
  CryptoMsgPtr pDecryptMsg;
  hr = session->CreateMsgHandler(MSG_DECRYPT + ENVELOPE_TYPE_LAYOUT, kValidationPadding, nullptr, pDecryptMsg);
  if (hr == ORVA_OK && !pDecryptMsg) hr = ORVA_E_CALL_FAILED;
  const uint8_t* pbCipher = env.data() + 4 + ulWrapped;
  // This cannot underflow because of the check above. The wrapped key is handed to the decrypt
  // Init, and the cipher text to Update.
  const uint32_t ulCipherLen = static_cast<uint32_t>(env.size() - 4 - ulWrapped);
  if (hr != ORVA_OK ||
      (hr = pDecryptMsg->Init(ulSymmAlg, env.data() + 4, static_cast<uint32_t>(ulWrapped), 0, pPlain)) != ORVA_OK ||
      (hr = pDecryptMsg->Update(pbCipher, ulCipherLen, true)) != ORVA_OK ||
      (hr = pDecryptMsg->Final(nullptr, 0, nullptr, &ulUnused)) != ORVA_OK) {
    ORVA_LOG_ERROR("Decrypt the test envelope failed! hr=0x%x", hr);
    return hr;
  }
  // Success needs byte-for-byte equality with the test text; a mismatch is reported as
  // ORVA_E_CALL_FAILED.
  if (pPlain->Data() != Bytes(pbText, pbText + ulTextLen)) {
    ORVA_LOG_ERROR("The decrypted text is not the test text!");
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------

uint32_t CORVADeviceHelper::GenCertRequest(const DevicePtr& pDevice, bool bGenKeyPair, uint32_t ulAlg,
                                           uint32_t ulBits, const std::string& strSubName, const COrvaSecret& strPin,
                                           std::string& strCsr, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Only RSA-1024, RSA-2048 and SM2-256 get past these checks; any other algorithm or size is
  // rejected before the token is touched.
  if (ulAlg == ALG_RSA) {
    if (ulBits != 1024 && ulBits != 2048) {
      ORVA_LOG_ERROR("RSA only supports 1024 or 2048 bits key pair! bits = 0x%x", ulBits);
      return ORVA_E_INVALID_PARAM;
    }
  } else if (ulAlg == ALG_SM2) {
    if (ulBits != 256) {
      ORVA_LOG_ERROR("SM2 only supports 256 bits key pair! bits = 0x%x", ulBits);
      return ORVA_E_INVALID_PARAM;
    }
  } else {
    ORVA_LOG_ERROR("ulAlgID is wrong! alg = 0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (strSubName.empty()) {
    ORVA_LOG_ERROR("lpcsSubName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Without the authority's certificate no request can go with the key pair: refused before
  // a key pair is made for nothing.
  Bytes authorityCert;
  // Its bytes are not used further here; a failure only stops the request early.
  uint32_t hr = _GetAuthorityCert(authorityCert);
  if (hr != ORVA_OK) return hr;

  // kKeep leaves the token logged in when op ends, so the imports of the authority's answer can
  // follow without a new login.
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  if ((hr = op.Begin()) != ORVA_OK) return hr;
  // Only SM2 logs in here, with the PIN the caller passed; RSA goes on to the request without a
  // login in this function.
  if (ulAlg == ALG_SM2) {
    uint32_t ulRetryTimes = 0;
    hr = op.Login(strPin, &ulRetryTimes);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("Login to device() failed! hr=0x%x, ulRetryTimes=0x%x", hr, ulRetryTimes);
      return hr;
    }
  }
  // Key containers left without certificates by earlier requests go first.
  pDevice->DeleteContainer(SdkOf(ulAlg), "", true);

  uint32_t ulLen = 0;
  // The first call, with a null buffer, only reports the size of the request in ulLen; the second
  // call fills the buffer.
  hr = pDevice->GenCertRequest(bGenKeyPair, ulAlg, ulBits, strSubName.c_str(), nullptr, &ulLen);
  Bytes request;
  if (hr == ORVA_OK) {
    request.resize(ulLen);
    hr = pDevice->GenCertRequest(bGenKeyPair, ulAlg, ulBits, strSubName.c_str(), request.data(), &ulLen);
  }
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GenCertRequest() failed! hr=0x%x", hr);
    return hr;
  }
  // This only ever shrinks the buffer: a second call that reports fewer bytes trims it, and a
  // larger report is capped at the buffer size.
  request.resize(std::min<size_t>(ulLen, request.size()));
  std::string strRequest;
  hr = CStringConvert::BinaryToBase64String(request, strRequest);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr=0x%x", hr);
    return hr;
  }
  std::string strReqCode;
  // This is an import-type request code; the imports later accept only an authorisation code of
  // the import type made for this token's serial number.
  hr = GenAuthReqCode(pDevice, ORVA_AUTH_TYPE_IMPORT, strReqCode);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GenAuthReqCode() failed! hr=0x%x", hr);
    return hr;
  }
  // The result is the Base64 request, a "|", then the request code, e.g. "MIIB…|<code>". A caller
  // splits it at the "|".
  strCsr = strRequest + "|" + strReqCode;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Imports both certificates and an unprotected key pair in a single device call. The device call
// is authorised by the administrator PIN carried in the checked authorisation code.
uint32_t CORVADeviceHelper::ImportDualCertAndKeyPair(const DevicePtr& pDevice, uint32_t ulAlg,
                                                     const std::string& strSignCert, const std::string& strExchCert,
                                                     const std::string& strKeyPair, const std::string& strAuthCode,
                                                     const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t hr = CheckImportInputs(false, strSignCert, strExchCert, strKeyPair, strAuthCode, "");
  if (hr != ORVA_OK) return hr;
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  if ((hr = op.Begin()) != ORVA_OK) return hr;
  ORVA_AUTH_CODE code;
  // The code is checked under the lock and before any decoding or login, so a wrong code stops the
  // import with nothing written.
  if ((hr = _CheckAuthCode(pDevice, strAuthCode, ORVA_AUTH_TYPE_IMPORT, code)) != ORVA_OK) return hr;
  Bytes signCert, exchCert, keyPair;
  ScopeGuard wipe([&] { OrvaSecureZero(keyPair); });
  if ((hr = Decode(strSignCert, signCert)) != ORVA_OK || (hr = Decode(strExchCert, exchCert)) != ORVA_OK ||
      (hr = Decode(strKeyPair, keyPair)) != ORVA_OK)
    return hr;
  // Each buffer goes through Len below, so each is checked here first.
  if (TooLong(signCert) || TooLong(exchCert) || TooLong(keyPair)) return ORVA_E_DATA_TOO_LONG;
  // Login happens only after all input is decoded and checked, so bad input never costs a login.
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to device()")) != ORVA_OK) return hr;
  // The token's certificates leave the user's store before the write; Reread runs afterwards even
  // when the import fails.
  Unregister(pDevice);
  hr = pDevice->ImportDualCertAndKeyPair(ulAlg, signCert.data(), Len(signCert), exchCert.data(), Len(exchCert),
                                         keyPair.data(), Len(keyPair), code.strAdminPIN.c_str());
  Reread(pDevice);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCertAndKeyPair() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

namespace {

// "import_dualcert_keypair_enc" and the import of an upgrade, up to and including the writes.
uint32_t ImportDualCertAndKeyPairEncLocked(COrvaTokenOperation& op, uint32_t ulAlg, const std::string& strSignCert,
                                           const std::string& strExchCert, const std::string& strKeyPair,
                                           const std::string& strAuthCode, uint32_t ulSymmAlg,
                                           const std::string& strSymmKey) {
  // The caller has already begun op, so the device is locked for every step here. On any failure
  // the caller gets the first error.
  const DevicePtr& pDevice = op.Device();
  ORVA_AUTH_CODE code;
  // This is the same check as in the other authorised imports: import type, and a serial number
  // matching this token.
  uint32_t hr = CORVADeviceHelper::_CheckAuthCode(pDevice, strAuthCode, ORVA_AUTH_TYPE_IMPORT, code);
  if (hr != ORVA_OK) return hr;
  Bytes signCert, exchCert, keyPair;
  ScopeGuard wipe([&] { OrvaSecureZero(keyPair); });
  // KeyPairData builds the device record for RSA (wrapped symmetric key plus key pair) and takes
  // SM2 bytes as they are.
  if ((hr = Decode(strSignCert, signCert)) != ORVA_OK || (hr = Decode(strExchCert, exchCert)) != ORVA_OK ||
      (hr = KeyPairData(ulAlg, ulSymmAlg, strSymmKey, strKeyPair, keyPair)) != ORVA_OK)
    return hr;
  // The key pair is not checked here; for RSA, KeyPairData has already bounded its total size.
  if (TooLong(signCert) || TooLong(exchCert)) return ORVA_E_DATA_TOO_LONG;
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to device()")) != ORVA_OK) return hr;
  Unregister(pDevice);
  // ImportEncSteps writes in three steps and reports the failing step in the log. Reread runs
  // whatever the result.
  hr = ImportEncSteps(pDevice, ulAlg, signCert, exchCert, keyPair);
  Reread(pDevice);
  return hr;
}

}  // namespace

// The protected counterpart of ImportDualCertAndKeyPair. The key pair comes wrapped, so for RSA
// the wrapped symmetric key and its algorithm are needed too.
uint32_t CORVADeviceHelper::ImportDualCertAndKeyPairEnc(const DevicePtr& pDevice, uint32_t ulAlg,
                                                        const std::string& strSignCert, const std::string& strExchCert,
                                                        const std::string& strKeyPair, const std::string& strAuthCode,
                                                        uint32_t ulSymmAlg, const std::string& strSymmKey,
                                                        const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // The symmetric key is required only for RSA, matching KeyPairData, which reads it only for RSA.
  uint32_t hr = CheckImportInputs(ulAlg == ALG_RSA, strSignCert, strExchCert, strKeyPair, strAuthCode, strSymmKey);
  if (hr != ORVA_OK) return hr;
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  if ((hr = op.Begin()) != ORVA_OK) return hr;
  hr = ImportDualCertAndKeyPairEncLocked(op, ulAlg, strSignCert, strExchCert, strKeyPair, strAuthCode, ulSymmAlg,
                                         strSymmKey);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

// Imports the new-algorithm certificates and key pair as ImportDualCertAndKeyPairEnc does. It then
// deletes every container whose certificates still use the old algorithm, all under one device
// lock.
uint32_t CORVADeviceHelper::ImportUpgradedCertAndKeyPair(const DevicePtr& pDevice, uint32_t ulOldAlg,
                                                         uint32_t ulNewAlg, const std::string& strSignCert,
                                                         const std::string& strExchCert, const std::string& strKeyPair,
                                                         const std::string& strAuthCode, uint32_t ulSymmAlg,
                                                         const std::string& strSymmKey, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Inputs are judged by the new algorithm, because that is what gets written.
  uint32_t hr = CheckImportInputs(ulNewAlg == ALG_RSA, strSignCert, strExchCert, strKeyPair, strAuthCode, strSymmKey);
  if (hr != ORVA_OK) return hr;
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  if ((hr = op.Begin()) != ORVA_OK) return hr;
  hr = ImportDualCertAndKeyPairEncLocked(op, ulNewAlg, strSignCert, strExchCert, strKeyPair, strAuthCode, ulSymmAlg,
                                         strSymmKey);
  // If the import fails, no old container is deleted, so the token keeps its old keys.
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCertAndKeyPairEnc() failed! hr=0x%x", hr);
    return hr;
  }
  uint32_t ulCount = 0;
  hr = pDevice->GetCertCount(&ulCount, true);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertCount() failed! hr = 0x%x", hr);
    return hr;
  }
  // A container holds a signature and an exchange certificate: each goes once.
  std::set<std::string> deleted;
  // The count is read once before the loop and the list is indexed by it.
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    uint32_t ulKeyType = 0;
    std::string strContainer;
    // Certificates are skipped if they cannot be read, carry another key type, have no container
    // name, or name a container already deleted. A skip is silent.
    if (pDevice->GetCertObj(i, pCert) != ORVA_OK || !pCert || pCert->get_KeyType(&ulKeyType) != ORVA_OK ||
        ulKeyType != ulOldAlg || pCert->get_Container(strContainer) != ORVA_OK || strContainer.empty() ||
        deleted.count(strContainer) > 0)
      continue;
    ORVA_LOG_INFO("Try to delete old alg certificate container: %s ......", strContainer.c_str());
    // The container is named explicitly and deleted as an SKF container, with false as the last
    // argument, unlike the unnamed cleanup calls elsewhere.
    hr = pDevice->DeleteContainer(SDK_SKF, strContainer.c_str(), false);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("DeleteContainer() failed! hr = 0x%x", hr);
      // On a failed deletion the new certificates stay on the token, any containers already
      // deleted stay deleted, and the list is re-read before returning.
      Reread(pDevice);
      return hr;
    }
    deleted.insert(strContainer);
    ORVA_LOG_INFO("The old alg certificate container: %s has been deleted!", strContainer.c_str());
  }
  Reread(pDevice);
  ORVA_LOG_END();
  return ORVA_OK;
}

// A certificate-only import: unlike the key-pair imports, no authorisation code is asked for, only
// the token login.
uint32_t CORVADeviceHelper::ImportDualCert(const DevicePtr& pDevice, uint32_t ulAlg, const std::string& strSignCert,
                                           const std::string& strExchCert, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (strSignCert.empty()) {
    ORVA_LOG_ERROR("lpctSignCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (strExchCert.empty()) {
    ORVA_LOG_ERROR("lpctExchCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The inputs are decoded only after the lock is held; both must be non-empty before that.
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  uint32_t hr = op.Begin();
  if (hr != ORVA_OK) return hr;
  Bytes signCert, exchCert;
  if ((hr = Decode(strSignCert, signCert)) != ORVA_OK || (hr = Decode(strExchCert, exchCert)) != ORVA_OK) return hr;
  if (TooLong(signCert) || TooLong(exchCert)) return ORVA_E_DATA_TOO_LONG;
  // The login is for the key class of ulAlg.
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to device()")) != ORVA_OK) return hr;
  Unregister(pDevice);
  hr = pDevice->ImportDualCert(ulAlg, signCert.data(), Len(signCert), exchCert.data(), Len(exchCert));
  Reread(pDevice);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportDualCert() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Writes one certificate; bSignCert chooses between the signature and the exchange slot, and
// nothing else on the token changes.
uint32_t CORVADeviceHelper::ImportCert(const DevicePtr& pDevice, uint32_t ulAlg, bool bSignCert,
                                       const std::string& strCert, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (strCert.empty()) {
    ORVA_LOG_ERROR("lpctCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  uint32_t hr = op.Begin();
  if (hr != ORVA_OK) return hr;
  Bytes cert;
  if ((hr = Decode(strCert, cert)) != ORVA_OK) return hr;
  if (TooLong(cert)) return ORVA_E_DATA_TOO_LONG;
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to device()")) != ORVA_OK) return hr;
  Unregister(pDevice);
  // Unregister runs before the write and Reread after it, as in the other certificate imports.
  hr = pDevice->ImportCert(ulAlg, bSignCert, cert.data(), Len(cert));
  Reread(pDevice);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportCert() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// RSA only. The PKCS#12 file is passed to the token with the administrator PIN from the
// authorisation code, and the decoded file is zeroed on every return.
uint32_t CORVADeviceHelper::ImportPfxCert(const DevicePtr& pDevice, uint32_t ulAlg, const std::string& strPfx,
                                          const std::string& strAuthCode, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("alg is wrong! alg = 0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (strPfx.empty()) {
    ORVA_LOG_ERROR("lpctCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("lpctAuthCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  uint32_t hr = op.Begin();
  if (hr != ORVA_OK) return hr;
  ORVA_AUTH_CODE code;
  // The code is checked before decoding, so a wrong code stops the import before the file is read.
  if ((hr = _CheckAuthCode(pDevice, strAuthCode, ORVA_AUTH_TYPE_IMPORT, code)) != ORVA_OK) return hr;
  Bytes pfx;
  ScopeGuard wipe([&] { OrvaSecureZero(pfx); });
  if ((hr = Decode(strPfx, pfx)) != ORVA_OK) return hr;
  if (TooLong(pfx)) return ORVA_E_DATA_TOO_LONG;
  // No LoginForKey call precedes this write; the administrator PIN from the code goes to the
  // device call itself.
  hr = pDevice->ImportPfx12(pfx.data(), Len(pfx), code.strAdminPIN.c_str());
  Reread(pDevice);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportPfx12() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Imports a protected key pair without any certificate, so the user's certificate store is neither
// cleared nor re-read.
uint32_t CORVADeviceHelper::ImportKeyPair(const DevicePtr& pDevice, uint32_t ulAlg, const std::string& strKeyPair,
                                          const std::string& strAuthCode, uint32_t ulSymmAlg,
                                          const std::string& strSymmKey, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (strKeyPair.empty()) {
    ORVA_LOG_ERROR("lpctKeyPair is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (strAuthCode.empty()) {
    ORVA_LOG_ERROR("lpctAuthCode is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  COrvaTokenOperation op(pDevice, strOrigin, COrvaTokenOperation::Logout::kKeep);
  uint32_t hr = op.Begin();
  if (hr != ORVA_OK) return hr;
  ORVA_AUTH_CODE code;
  if ((hr = _CheckAuthCode(pDevice, strAuthCode, ORVA_AUTH_TYPE_IMPORT, code)) != ORVA_OK) return hr;
  Bytes keyPair;
  ScopeGuard wipe([&] { OrvaSecureZero(keyPair); });
  // For RSA the result is the record with the wrapped symmetric key; otherwise it is the decoded
  // bytes unchanged.
  if ((hr = KeyPairData(ulAlg, ulSymmAlg, strSymmKey, strKeyPair, keyPair)) != ORVA_OK) return hr;
  if (TooLong(keyPair)) return ORVA_E_DATA_TOO_LONG;
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to device()")) != ORVA_OK) return hr;
  // A failure is returned as is; nothing written earlier in this function needs undoing.
  hr = pDevice->ImportKeyPair(ulAlg, keyPair.data(), Len(keyPair));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ImportKeyPair() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Checks that exactly one certificate of the requested algorithm and usage is on the token. It
// then exercises the matching key with a sign/verify or encrypt/decrypt round trip.
uint32_t CORVADeviceHelper::Validation(const DevicePtr& pDevice, uint32_t ulAlg, uint32_t ulUsage,
                                       const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (ulAlg != ALG_RSA && ulAlg != ALG_SM2) {
    ORVA_LOG_ERROR("alg is wrong! alg=0x%x", ulAlg);
    return ORVA_E_INVALID_PARAM;
  }
  // A self-test that tests nothing must not pass.
  if ((ulUsage & (KEY_USAGE_SIGN | KEY_USAGE_EXCH)) == 0) {
    ORVA_LOG_ERROR("usage is wrong! usage=0x%x", ulUsage);
    return ORVA_E_INVALID_PARAM;
  }
  // Certificates that cannot be read, or whose key type is not ulAlg, are not counted.
  uint32_t ulSignCount = 0, ulExchCount = 0, ulCount = 0;
  uint32_t hr = pDevice->GetCertCount(&ulCount, false);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetCertCount() failed! hr = 0x%x", hr);
    return hr;
  }
  for (uint32_t i = 0; i < ulCount; ++i) {
    CertObjPtr pCert;
    uint32_t ulKeyType = 0, ulKeyUsage = 0;
    if (pDevice->GetCertObj(i, pCert) != ORVA_OK || !pCert || pCert->get_KeyType(&ulKeyType) != ORVA_OK ||
        ulKeyType != ulAlg || pCert->get_KeyUsage(&ulKeyUsage) != ORVA_OK)
      continue;
    // Only exact usage values are counted, so a certificate whose usage has both bits set counts
    // as neither.
    if (ulKeyUsage == KEY_USAGE_SIGN) ++ulSignCount;
    if (ulKeyUsage == KEY_USAGE_EXCH) ++ulExchCount;
  }
  // The self-test uses the keys: the token is logged out afterwards, as after a signing.
  COrvaTokenOperation op(pDevice, strOrigin);
  // Unlike the imports, op is made without kKeep, so the login made for the self-test does not
  // outlast it.
  if ((hr = op.Begin()) != ORVA_OK) return hr;
  if ((hr = op.LoginForKey(ORVA_CALL_SITE, ulAlg, "Login to session()")) != ORVA_OK) return hr;
  // When both usage bits are set, only the signature key is tested. For example, usage = SIGN|EXCH
  // runs Validation_Sign alone.
  const bool bSign = (ulUsage & KEY_USAGE_SIGN) != 0;
  const uint32_t ulFound = bSign ? ulSignCount : ulExchCount;
  // Zero certificates and two or more both fail, e.g. two SM2 signature certificates give ulFound
  // = 2 and ORVA_E_CALL_FAILED.
  if (ulFound != 1) {
    ORVA_LOG_ERROR("Sign certificate count is wrong! Count =0x%x", ulFound);
    return ORVA_E_CALL_FAILED;
  }
  // The counts above were taken before the lock and login; the tests themselves open their own
  // sessions on the logged-in token.
  hr = bSign ? Validation_Sign(pDevice, ulAlg) : Validation_Exch(pDevice, ulAlg);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("%s() failed! hr=0x%x", bSign ? "Validation_Sign" : "Validation_Exch", hr);
    // A cancelled PIN dialog is the user's answer, not a broken key.
    return hr == ORVA_E_CANCELLED ? hr : ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
