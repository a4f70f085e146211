/*
 * Carries out a container's operations on a PKCS#11 token. Login goes to the token. Public key and
 * certificate export and message handlers go to the CCryptoProvider. Signing and verifying a ready
 * digest run on the token through CPKCS11DigestSign and CPKCS11DigestVerify. Every operation first
 * passes _CheckOpen, which needs a token with a module and a session not marked closed. The digest
 * operations also pass _CheckDigestCall. The export and digest operations accept RSA only.
 */
#include "devices/pkcs11/PKCS11Session.h"

#include <cstring>

#include "certificates/X509Certificate.h"
#include "crypto/SignedData.h"
#include "devices/cryptoapi/CryptoMsgDecrypt.h"
#include "devices/cryptoapi/CryptoMsgEncrypt.h"
#include "devices/cryptoapi/CryptoMsgHash.h"
#include "devices/cryptoapi/CryptoMsgSign.h"
#include "devices/cryptoapi/CryptoMsgVerify.h"
#include "devices/pkcs11/PKCS11DigestSign.h"
#include "devices/pkcs11/PKCS11DigestVerify.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// The longest digest accepted for signing or verifying; a SHA-256 value (32 bytes) fits, and
// anything longer is refused before the token is used.
constexpr uint32_t kMaxDigestLen = 32;
// VerifyDigest refuses signatures shorter than this before the token is used.
constexpr uint32_t kMinSignatureLen = 128;

}  // namespace

// Only the first 127 characters of the provider name are kept.
CPKCS11Session::CPKCS11Session(const std::string& csCspName, P11TokenPtr pToken,
                               std::unique_ptr<CCryptoProvider> pProvider)
    : m_csCspName(csCspName.substr(0, 127)), m_pToken(std::move(pToken)), m_pCspProvider(std::move(pProvider)) {}

CPKCS11Session::~CPKCS11Session() = default;

// The shared gate: ORVA_E_INVALID_CALL when there is no token, the token has no module, or the
// session is closed. lpcsWhat only names the caller in the log.
uint32_t CPKCS11Session::_CheckOpen(const char* lpcsWhat) const {
  if (!m_pToken || !m_pToken->Module() || m_bClosed) {
    ORVA_LOG_ERROR("m_pPKCS11Proxy or m_hSession is NULL! (%s)", lpcsWhat);
    return ORVA_E_INVALID_CALL;
  }
  return ORVA_OK;
}

// An empty PIN is refused like a null one. The user type and the remaining-tries output are
// ignored, and the login on the token is always as CKU_USER.
uint32_t CPKCS11Session::Login(uint32_t, const char* lpcsPIN, uint32_t*) {
  ORVA_LOG_BEGIN();
  if (lpcsPIN == nullptr || *lpcsPIN == '\0') {
    ORVA_LOG_ERROR("lpPIN is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint32_t ulRes = _CheckOpen("Login");
  if (ulRes != ORVA_OK) return ulRes;
  ulRes = m_pToken->Login(CKU_USER, lpcsPIN);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("C_Login() failed! rv = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The provider is checked before the arguments, so a missing provider answers ORVA_E_INVALID_CALL
// even for a null record. Usage, version and algorithm are written before the export, so they are
// set even when the export fails.
uint32_t CPKCS11Session::ExportPublicKey(uint32_t ulAlg, bool bSignKey, ORVA_PUBLIC_KEY_RECORD* pPubKey) {
  ORVA_LOG_BEGIN();
  if (!m_pCspProvider) {
    ORVA_LOG_ERROR("m_pCspProvider is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (pPubKey == nullptr) {
    ORVA_LOG_ERROR("pPubKeyBlob is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("ulType is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  uint32_t ulRes = _CheckOpen("ExportPublicKey");
  if (ulRes != ORVA_OK) return ulRes;
  pPubKey->usage = bSignKey ? KEY_USAGE_SIGN : KEY_USAGE_EXCH;
  pPubKey->version = 1;
  pPubKey->algorithm = PUBKEY_ALG_RSA;
  ulRes = m_pCspProvider->ExportPublicKey(bSignKey ? KEY_USAGE_SIGN : KEY_USAGE_EXCH, pPubKey);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ExportPublicKey() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Session::ExportCert(uint32_t ulAlg, bool bSignCert, std::unique_ptr<CX509Certificate>& pCert) {
  ORVA_LOG_BEGIN();
  if (ulAlg != ALG_RSA) {
    ORVA_LOG_ERROR("ulType is wrong! ulType=0x%x", ulAlg);
    return ORVA_E_NOT_SUPPORTED;
  }
  uint32_t ulRes = _CheckOpen("ExportCert");
  if (ulRes != ORVA_OK) return ulRes;
  // A success that leaves pCert empty is reported as ORVA_E_NO_CERT, so a result of 0 always comes
  // with a certificate.
  ulRes = m_pCspProvider->ExportCertificate(bSignCert ? KEY_USAGE_SIGN : KEY_USAGE_EXCH, pCert);
  if (ulRes == ORVA_OK && !pCert) ulRes = ORVA_E_NO_CERT;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ExportCertificate() failed! ulRes=0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Session::CreateMsgHandler(uint32_t ulMsgID, uint32_t ulFlags, CX509Certificate* pCert,
                                          CryptoMsgPtr& pMsg) {
  ORVA_LOG_BEGIN();
  if (!m_pCspProvider) {
    ORVA_LOG_ERROR("m_pCspProvider is NULL！");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = _CheckOpen("CreateMsgHandler");
  if (ulRes != ORVA_OK) return ulRes;
  // The message id packs a format and an operation. Raw and DER formats are refused for every
  // operation, and verify and encrypt need a certificate before any handler is built.
  const uint32_t ulFormat = ulMsgID & MSG_FORMAT_MASK;
  const uint32_t ulOp = ulMsgID & MSG_OP_MASK;
  if (ulFormat == SIGN_TYPE_RAW || ulFormat == SIGN_TYPE_DER) {
    ORVA_LOG_ERROR("Only support P1 and P7 data format！ ulDataType = 0x%x", ulFormat);
    return ORVA_E_NOT_SUPPORTED;
  }
  if ((ulOp == MSG_VERIFY || ulOp == MSG_ENCRYPT) && pCert == nullptr) {
    ORVA_LOG_ERROR("pCertObj is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  switch (ulOp) {
    case MSG_SIGN: {
      // The PKCS#7 signer needs the container's signature certificate.
      std::vector<uint8_t> signCert;
      if (ulFormat == SIGN_TYPE_PKCS7) {
        ulRes = m_pCspProvider->_GetCertData(KEY_USAGE_SIGN, signCert);
        if (ulRes != ORVA_OK) {
          ORVA_LOG_ERROR("ExportCertificate() failed! ulRes=0x%x", ulRes);
          return ulRes;
        }
      }
      // For formats other than PKCS#7, signCert reaches the signer empty.
      pMsg = std::make_unique<CCryptoMsgSign>(m_pCspProvider, std::move(signCert), ulFlags, ulFormat);
      break;
    }
    case MSG_VERIFY: pMsg = std::make_unique<CCryptoMsgVerify>(m_pCspProvider, pCert, ulFlags, ulFormat); break;
    case MSG_ENCRYPT: pMsg = std::make_unique<CCryptoMsgEncrypt>(m_pCspProvider, pCert, ulFlags, ulFormat); break;
    case MSG_DECRYPT: pMsg = std::make_unique<CCryptoMsgDecrypt>(m_pCspProvider, ulFlags, ulFormat); break;
    case MSG_HASH: pMsg = std::make_unique<CCryptoMsgHash>(m_pCspProvider); break;
    // An operation bit pattern outside the five handled ones leaves pMsg untouched.
    default:
      ORVA_LOG_ERROR("Message type is wrong! ulMsgID=0x%x", ulMsgID);
      return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The checks run in order: open state, RSA in the key bits of ulSignAlg, digest pointer, then a
// length from 1 to kMaxDigestLen. The first check that fails decides the result.
uint32_t CPKCS11Session::_CheckDigestCall(const char* lpcsWhat, uint32_t ulSignAlg, const uint8_t* pbDigest,
                                          uint32_t ulDigestLen) const {
  uint32_t ulRes = _CheckOpen(lpcsWhat);
  if (ulRes != ORVA_OK) return ulRes;
  if ((ulSignAlg & SIGN_ALG_KEY_MASK) != ALG_RSA) {
    ORVA_LOG_ERROR("Asymm alg is NOT support！ ulSignAlg = 0x%x", ulSignAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  if (pbDigest == nullptr) {
    ORVA_LOG_ERROR("lpDigested is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulDigestLen == 0 || ulDigestLen > kMaxDigestLen) {
    ORVA_LOG_ERROR("Digested length is wrong! ulDigestedLen = 0x%x", ulDigestLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  return ORVA_OK;
}

uint32_t CPKCS11Session::SignDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen,
                                    uint32_t ulDigestAlg, uint32_t ulSignType, uint32_t ulSignFlags,
                                    std::unique_ptr<CSignedData>& pSignedData) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckDigestCall("SignDigest", ulSignAlg, pbDigest, ulDigestLen);
  if (ulRes != ORVA_OK) return ulRes;
  // The signer certificate of the session's container names the key (its modulus).
  std::vector<uint8_t> signCert;
  // A missing signature certificate is reported as ORVA_E_KEY_NOT_FOUND, because without it no key
  // can be found to sign with.
  ulRes = m_pCspProvider->_GetCertData(KEY_USAGE_SIGN, signCert);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("m_pCspProvider->_GetCertData() failed! ulRes=0x%x", ulRes);
    return ulRes == ORVA_E_NO_CERT ? ORVA_E_KEY_NOT_FOUND : ulRes;
  }
  // The attach-message flag is cleared because only a digest is signed, with no message to embed.
  ulSignFlags &= ~ORVA_SIGNATTACH_MSG;
  CPKCS11DigestSign signer(m_pToken, std::move(signCert));
  // Sign is called twice: first with a null buffer for the length, then into sig. If the first
  // call fails, sig is sized from ulLen, 0, and the second call is skipped. sig is then cut to the
  // length the second call reports.
  uint32_t ulLen = 0;
  ulRes = signer.Sign(pbDigest, ulDigestLen, ulDigestAlg, ulSignType, ulSignFlags, nullptr, &ulLen);
  std::vector<uint8_t> sig(ulLen);
  if (ulRes == ORVA_OK) ulRes = signer.Sign(pbDigest, ulDigestLen, ulDigestAlg, ulSignType, ulSignFlags, sig.data(), &ulLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestSign->Sign() failed! rv=0x%x", ulRes);
    return ulRes;
  }
  sig.resize(ulLen);
  // The result receives only the signature bytes, with a null first buffer of length 0, and
  // pSignedData is set only when that succeeds; on any earlier failure it is left as it was.
  auto pSigned = std::make_unique<CSignedData>();
  ulRes = pSigned->SetSignedData(nullptr, 0, sig.data(), ulLen);
  if (ulRes != ORVA_OK) return ulRes;
  pSignedData = std::move(pSigned);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CPKCS11Session::VerifyDigest(uint32_t ulSignAlg, const uint8_t* pbDigest, uint32_t ulDigestLen,
                                      uint32_t ulDigestAlg, const uint8_t* pbSignature, uint32_t ulSignatureLen,
                                      uint32_t, CX509Certificate* pCert) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = _CheckDigestCall("VerifyDigest", ulSignAlg, pbDigest, ulDigestLen);
  if (ulRes != ORVA_OK) return ulRes;
  // The signature and certificate checks follow the shared digest checks. The flags argument is
  // ignored, and the check with the certificate runs on the token through CPKCS11DigestVerify.
  if (pbSignature == nullptr) {
    ORVA_LOG_ERROR("lpSignature is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulSignatureLen < kMinSignatureLen) {
    ORVA_LOG_ERROR("Sigature length is wrong! ulSignLen = 0x%x", ulSignatureLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  if (pCert == nullptr) {
    ORVA_LOG_ERROR("pCertObj is NULL！");
    return ORVA_E_INVALID_PARAM;
  }
  CPKCS11DigestVerify verifier(m_pToken, pCert);
  ulRes = verifier.Verify(pbDigest, ulDigestLen, ulDigestAlg, pbSignature, ulSignatureLen);
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("pDigestVerify->Verify() failed！ rv = 0x%x", ulRes);
    return ulRes;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
