/*
 * Works on one container of an SKF device through a proxy, with the device, application and
 * container handles handed in at construction. Login verifies a PIN on the application, and
 * ExportPublicKey and ExportCert read the container's key or certificate after checking its type.
 * CreateMsgHandler builds the streaming sign, verify, encrypt, decrypt or hash handler for a
 * message ID. SignDigest and VerifyDigest sign or check an already computed digest in one call
 * through CGMDigestSign and CGMDigestVerify. Most methods answer ORVA_E_INVALID_CALL when the
 * proxy or the handles they use are null, and digest signing and SM3 verification use the default
 * user ID.
 */
#include "devices/skf/GMSession.h"

#include <cstring>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/SignedData.h"
#include "devices/skf/GMDeviceProxy.h"
#include "devices/skf/GMDigestSign.h"
#include "devices/skf/GMDigestVerify.h"
#include "devices/skf/GMMsgDecrypt.h"
#include "devices/skf/GMMsgEncrypt.h"
#include "devices/skf/GMMsgHash.h"
#include "devices/skf/GMMsgSign.h"
#include "devices/skf/GMMsgVerify.h"
#include "devices/skf/GMSessionUtil.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

using orva::skf::kDefaultUserId;
using orva::skf::kDefaultUserIdLen;

namespace {

// Longest public key blob a library may claim.
constexpr ULONG kMaxPublicKeyBlob = 1024;
// Longest digest SignDigest and VerifyDigest take.
constexpr uint32_t kMaxDigestLen = 32;

// The default ID as bytes, for the byte-pointer parameters of the signing and verifying helpers.
const uint8_t* DefaultUserId() { return reinterpret_cast<const uint8_t*>(kDefaultUserId); }

}  // namespace

// Device and container names are cut to their first 127 characters, and ExportCert gives them to
// each certificate as provider information. The handles are stored as given.
CGMSession::CGMSession(CGMDeviceProxy* pGMProxy, const std::string& csDevName,
                       const std::string& csConName, DEVHANDLE hDev, HAPPLICATION hApplication,
                       HCONTAINER hContianer)
    : m_csDevName(csDevName.substr(0, 127)),
      m_csConName(csConName.substr(0, 127)),
      m_pGMProxy(pGMProxy),
      m_hDev(hDev),
      m_hApplication(hApplication),
      m_hContianer(hContianer) {}

CGMSession::~CGMSession() = default;

// The PIN type is passed to the library unchanged. The retry count is written to *pulLeftTimes
// before rv is checked, so a wrong PIN still reports how many tries are left.
uint32_t CGMSession::Login(uint32_t ulPinType, const char* lpcsPIN, uint32_t* pulLeftTimes) {
  ORVA_LOG_BEGIN();
  if (m_hApplication == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hApplication or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // An empty PIN is refused here without calling the library, so it uses up no try.
  if (lpcsPIN == nullptr || lpcsPIN[0] == '\0' || pulLeftTimes == nullptr) {
    ORVA_LOG_ERROR("lpszPIN or plLeftTimes is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The library takes a non-const LPSTR; CSkfText gives a writable copy that is wiped when it goes
  // out of scope.
  orva::skf::CSkfText pin(lpcsPIN);
  ULONG ulRetry = 0;
  uint32_t rv = GM_CALL(SKF_VerifyPIN, m_hApplication, ulPinType, pin.get(), &ulRetry);
  *pulLeftTimes = ulRetry;
  if (rv != ORVA_OK) {
    return rv;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The container type the library reports is compared with ulAlg as a plain number. Asking for RSA
// from an SM2 container therefore gives ORVA_E_INVALID_PARAM.
uint32_t CGMSession::_CheckContainerType(uint32_t ulAlg) {
  ULONG ulType = 0;
  uint32_t rv = GM_CALL(SKF_GetContainerType, m_hContianer, &ulType);
  if (rv != ORVA_OK) {
    return rv;
  }
  if (ulType != ulAlg) {
    ORVA_LOG_ERROR("Container type is wrong! ulContainerType=0x%x", ulType);
    return ORVA_E_INVALID_PARAM;
  }
  return ORVA_OK;
}

// The blob is read in two calls, size then data. It is then copied into the caller's record with
// the usage taken from bSignKey and version 1.
uint32_t CGMSession::ExportPublicKey(uint32_t ulAlg, bool bSignKey, ORVA_PUBLIC_KEY_RECORD* pPubKey) {
  ORVA_LOG_BEGIN();
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hContianer or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pPubKey == nullptr) {
    ORVA_LOG_ERROR("pPubKey is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_INFO("ulType=0x%x, bSign=0x%x", ulAlg, static_cast<uint32_t>(bSignKey));
  uint32_t ulRes = _CheckContainerType(ulAlg);
  if (ulRes != ORVA_OK) return ulRes;

  BOOL bFlag = bSignKey ? TRUE : FALSE;
  // Any ulAlg other than ALG_RSA that passed the type check is read as an ECC blob.
  const ULONG ulBlobSize = ulAlg == ALG_RSA ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
  ULONG ulLen = 0;
  uint32_t rv = GM_CALL(SKF_ExportPublicKey, m_hContianer, bFlag, static_cast<BYTE*>(nullptr), &ulLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  // The lower bound keeps the memcpy of a whole blob structure below inside the vector. The upper
  // bound keeps a bad size from the library from driving a large allocation.
  if (ulLen < ulBlobSize || ulLen > kMaxPublicKeyBlob) {
    ORVA_LOG_ERROR("The public key blob length is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }
  std::vector<uint8_t> blob(ulLen, 0);
  rv = GM_CALL(SKF_ExportPublicKey, m_hContianer, bFlag, blob.data(), &ulLen);
  if (rv != ORVA_OK) {
    return rv;
  }
  // The second call may report a different length, so it is checked again, this time against the
  // buffer actually given.
  if (ulLen < ulBlobSize || ulLen > blob.size()) {
    ORVA_LOG_ERROR("The public key blob length is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT;
  }

  // Only the union is cleared. Usage, version and algorithm are set below and order only for RSA,
  // so the unused tail of the record's key stays zero.
  std::memset(&pPubKey->u, 0, sizeof pPubKey->u);
  pPubKey->usage = static_cast<uint8_t>(bSignKey ? KEY_USAGE_SIGN : KEY_USAGE_EXCH);
  pPubKey->version = 1;
  if (ulAlg == ALG_RSA) {
    RSAPUBLICKEYBLOB rsa;
    std::memcpy(&rsa, blob.data(), sizeof rsa);
    pPubKey->algorithm = PUBKEY_ALG_RSA;
    pPubKey->order = PUBKEY_RSA_ORDER_BE_RIGHT;
    // The bit length is copied as the blob states it. The exponent that follows is read big-endian
    // from four bytes, so 00 01 00 01 becomes 0x10001 (65537).
    pPubKey->u.rsa.bits = rsa.BitLen;
    // The exponent as a number, as the certificate's record holds it.
    pPubKey->u.rsa.exponent = (static_cast<uint32_t>(rsa.PublicExponent[0]) << 24) |
                              (static_cast<uint32_t>(rsa.PublicExponent[1]) << 16) |
                              (static_cast<uint32_t>(rsa.PublicExponent[2]) << 8) |
                              static_cast<uint32_t>(rsa.PublicExponent[3]);
    // The record is marked PUBKEY_RSA_ORDER_BE_RIGHT, and the modulus bytes are copied as the blob
    // holds them, for the size of the record's modulus field.
    std::memcpy(pPubKey->u.rsa.modulus, rsa.Modulus, sizeof pPubKey->u.rsa.modulus);
  } else {
    ECCPUBLICKEYBLOB ecc;
    std::memcpy(&ecc, blob.data(), sizeof ecc);
    pPubKey->algorithm = PUBKEY_ALG_SM2;
    std::memcpy(pPubKey->u.sm2.x, ecc.XCoordinate, sizeof pPubKey->u.sm2.x);
    std::memcpy(pPubKey->u.sm2.y, ecc.YCoordinate, sizeof pPubKey->u.sm2.y);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Does the same type check as _CheckContainerType, inline. The DER is parsed into a new
// certificate that is handed over only when parsing succeeds, so on failure pCert keeps what it
// held.
uint32_t CGMSession::ExportCert(uint32_t ulAlg, bool bSignCert, std::unique_ptr<CX509Certificate>& pCert) {
  ORVA_LOG_BEGIN();
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hContianer or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  ORVA_LOG_INFO("ulType=0x%x, bSignCert=0x%x", ulAlg, static_cast<uint32_t>(bSignCert));
  ULONG ulType = 0;
  uint32_t rv = GM_CALL(SKF_GetContainerType, m_hContianer, &ulType);
  if (rv != ORVA_OK) {
    return rv;
  }
  if (ulType != ulAlg) {
    ORVA_LOG_ERROR("Container type is wrong! ulConType=0x%x", ulType);
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> der;
  uint32_t ulRes = orva::skf::ExportCertificate(m_pGMProxy, m_hContianer, bSignCert, der);
  if (ulRes != ORVA_OK) return ulRes;
  auto pNew = std::make_unique<CX509Certificate>();
  ulRes = pNew->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("FromBuffer() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  pNew->set_ProviderInfo(m_csDevName.c_str(), m_csConName.c_str());
  pCert = std::move(pNew);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The message ID is split by MSG_OP_MASK and MSG_FORMAT_MASK into an operation class and a format.
// The format goes to the handler as its signature or data type, and pMsg is replaced only when a
// handler is built.
uint32_t CGMSession::CreateMsgHandler(uint32_t ulMsgID, uint32_t ulFlags, CX509Certificate* pCert,
                                      CryptoMsgPtr& pMsg) {
  ORVA_LOG_BEGIN();
  if (m_hDev == nullptr || m_hContianer == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hDev or m_hContianer is NULL！");
    return ORVA_E_INVALID_CALL;
  }
  // Any ID above 0xFFFF gets class 0, whatever its mask bits.
  uint32_t ulClass = ulMsgID > 0xFFFF ? 0 : (ulMsgID & MSG_OP_MASK);
  uint32_t ulFormat = ulMsgID & MSG_FORMAT_MASK;
  // SM2 encryption and decryption have no PKCS#7 form, so that format is refused before any
  // handler is built.
  if ((ulClass == MSG_ENCRYPT || ulClass == MSG_DECRYPT) && ulFormat == SIGN_TYPE_PKCS7) {
    ORVA_LOG_ERROR("SM2 cipher don't support P7 data format！ ulDataType = 0x%x", ulFormat);
    return ORVA_E_NOT_SUPPORTED;
  }
  switch (ulClass) {
    case MSG_SIGN:
      pMsg = std::make_unique<CGMMsgSign>(m_pGMProxy, m_hDev, m_hContianer, ulFormat, ulFlags);
      break;
    case MSG_VERIFY:
      if (pCert == nullptr) {
        ORVA_LOG_ERROR("pCertObj is NULL！");
        return ORVA_E_INVALID_PARAM;
      }
      // The verify handler keeps pCert as a raw pointer, so the certificate must live as long as
      // the handler.
      pMsg = std::make_unique<CGMMsgVerify>(m_pGMProxy, m_hDev, m_hContianer, ulFormat, ulFlags, pCert);
      break;
    case MSG_ENCRYPT:
      if (pCert == nullptr) {
        ORVA_LOG_ERROR("pCertObj is NULL！");
        return ORVA_E_INVALID_PARAM;
      }
      pMsg = std::make_unique<CGMMsgEncrypt>(m_pGMProxy, m_hDev, m_hContianer, pCert, ulFormat, ulFlags);
      break;
    case MSG_DECRYPT:
      pMsg = std::make_unique<CGMMsgDecrypt>(m_pGMProxy, m_hDev, m_hContianer, ulFormat, ulFlags);
      break;
    case MSG_HASH:
      pMsg = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
      break;
    default:
      ORVA_LOG_ERROR("Message type is wrong! ulMsgID=0x%x", ulMsgID);
      return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Signs a digest computed elsewhere and returns the signature alone in a new CSignedData with no
// content. Bit 0x1 selects RSA before 0x2 selects SM2, as in message signing.
uint32_t CGMSession::SignDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen,
                                uint32_t ulDigestAlg, uint32_t ulSignType, uint32_t ulSignFlags,
                                std::unique_ptr<CSignedData>& pSignedData) {
  ORVA_LOG_BEGIN();
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hContianer or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulAsymmAlg = 0;
  if (ulSignAlg & 0x1) {
    ORVA_LOG_INFO("Use RSA!");
    ulAsymmAlg = SGD_RSA;
  } else if (ulSignAlg & 0x2) {
    ORVA_LOG_INFO("Use SM2!");
    ulAsymmAlg = SGD_SM2_1;
  } else {
    ORVA_LOG_ERROR("Sign alg is wrong! ulSignAlg=0x%x", ulSignAlg);
    return ORVA_E_INVALID_PARAM;
  }
  if (pbDigest == nullptr) {
    ORVA_LOG_ERROR("lpDigested is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // 32 bytes is the longest digest accepted: SHA-256 and SM3 give 32, SHA-1 gives 20 and MD5 gives
  // 16. Anything longer, and 0, is ORVA_E_BAD_INPUT_LENGTH.
  if (ulDigestLen == 0 || ulDigestLen > kMaxDigestLen) {
    ORVA_LOG_ERROR("Digested data length is wrong! ulDigestedLen=0x%x", ulDigestLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }

  CGMDigestSign signer(m_pGMProxy, m_hDev, m_hContianer);
  // Declared outside the if, so the address given to set_SignCert stays valid through both Sign
  // calls below.
  CX509Certificate signCert;
  if (ulDigestAlg == HASH_SM3) {
    // The signer certificate's key enters the SM3 hash of authenticated attributes.
    std::vector<uint8_t> der;
    // The sign certificate (bSign true) of the session's container is fetched anew each time an
    // SM3 digest is signed.
    uint32_t ulRes = orva::skf::ExportCertificate(m_pGMProxy, m_hContianer, true, der);
    if (ulRes != ORVA_OK) return ulRes;
    ulRes = signCert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
    if (ulRes != ORVA_OK) {
      ORVA_LOG_ERROR("pSignCert->FromBuffer() failed! rv = 0x%x", ulRes);
      return ulRes;
    }
    signer.set_SignCert(&signCert);
  }
  // A digest carries no content to attach.
  ulSignFlags &= ~ORVA_SIGNATTACH_MSG;
  // The default ID is passed whatever the algorithm.
  const uint8_t* pbUserId = DefaultUserId();
  uint32_t ulLen = 0;
  // The first call, with a null output, only asks for the length in ulLen, and sig is sized from
  // it. The second call is made only when the first succeeded; it fills sig and may lower ulLen.
  uint32_t ulRes = signer.Sign(ulAsymmAlg, pbDigest, ulDigestLen, ulDigestAlg, ulSignType, ulSignFlags, nullptr, 0,
                               pbUserId, kDefaultUserIdLen, nullptr, &ulLen);
  std::vector<uint8_t> sig(ulLen);
  if (ulRes == ORVA_OK)
    ulRes = signer.Sign(ulAsymmAlg, pbDigest, ulDigestLen, ulDigestAlg, ulSignType, ulSignFlags, nullptr, 0,
                        pbUserId, kDefaultUserIdLen, sig.data(), &ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestSign->Sign() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  auto pNew = std::make_unique<CSignedData>();
  // Only ulLen bytes of sig are used, since the second call may report fewer than were allocated.
  ulRes = pNew->SetSignedData(nullptr, 0, sig.data(), ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pSignedData->SetSignedData() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  pSignedData = std::move(pNew);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The first and seventh arguments are ignored. The signature is checked against the given
// certificate's key; the default user ID is passed only for an SM3 digest, and other digests get a
// null ID of length 0.
uint32_t CGMSession::VerifyDigest(uint32_t, const uint8_t* pbDigest, uint32_t ulDigestLen, uint32_t ulDigestAlg,
                                  const uint8_t* pbSignature, uint32_t ulSignatureLen, uint32_t,
                                  CX509Certificate* pCert) {
  ORVA_LOG_BEGIN();
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    ORVA_LOG_ERROR("m_hContianer or m_pGMProxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pbDigest == nullptr) {
    ORVA_LOG_ERROR("lpDigested is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulDigestLen == 0 || ulDigestLen > kMaxDigestLen) {
    ORVA_LOG_ERROR("Digested data length is wrong! ulDigestedLen=0x%x", ulDigestLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  if (pbSignature == nullptr || ulSignatureLen == 0) {
    ORVA_LOG_ERROR("lpSignature is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pCert == nullptr) {
    ORVA_LOG_ERROR("pCertObj is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  CGMDigestVerify verifier(m_pGMProxy, m_hDev, pCert);
  bool bSm3 = ulDigestAlg == HASH_SM3;
  uint32_t ulRes = verifier.Verify(pbDigest, ulDigestLen, ulDigestAlg, pbSignature, ulSignatureLen,
                                   bSm3 ? DefaultUserId() : nullptr, bSm3 ? kDefaultUserIdLen : 0);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestSign->Verify() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
