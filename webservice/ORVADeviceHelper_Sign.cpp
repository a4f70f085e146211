// Signing on the token and signature checks on the token or in software, for the
// "sign_*" and "verify_*" commands.
//
// A signing holds the device lock from its session's opening to its logout, so another
// connection can neither interleave its own login nor use this one; a second page signing
// on the same token waits (bounded) and then gets its own PIN prompt.
#include <cstring>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/OpenSSLDigestVerify.h"
#include "crypto/OpenSSLMsgVerify.h"
#include "crypto/SignedData.h"
#include "devices/core/Device.h"
#include "devices/core/Session.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/Stream.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAPieceFeeder.h"
#include "webservice/ORVASessionHolder.h"

namespace {

// What is signed or verified: message bytes, or a file read in pieces.
struct SignSource {
  // The public entry points set exactly one of pText, pFile and pStream. OpenSignSource checks
  // pStream first, then pFile, and otherwise uses pText.
  const std::string* pText = nullptr;  // message
  // Read only for pText. A failed conversion with a value above 3 is reported as a bad parameter.
  uint32_t ulCharset = 3;
  const std::string* pFile = nullptr;  // file
  IStream* pStream = nullptr;          // a stream the caller opened, read from its start
};

// An empty ID becomes a null pointer, so Init gets null with length 0 rather than a pointer to no
// bytes.
const uint8_t* UserIdBytes(const std::string& strUserId) {
  return strUserId.empty() ? nullptr : reinterpret_cast<const uint8_t*>(strUserId.data());
}

// An empty user ID leaves SM2 to the GM/T 0009 default signer identity.
std::string EffectiveUserId(const std::string& strUserId, uint32_t ulKeyAlg) {
  // Signing and verifying both go through this, so an SM2 signature made with an empty ID is
  // checked against the same default. Other key algorithms keep the ID as given, empty or not.
  return strUserId.empty() && ulKeyAlg == ALG_SM2 ? std::string(ORVA_SM2_DEFAULT_ID) : strUserId;
}

// The message as bytes of its character set.
uint32_t MessageBytes(const SignSource& src, std::vector<uint8_t>& data) {
  // When conversion fails and the charset is above 3, the caller gets ORVA_E_INVALID_PARAM. A
  // failure with a known charset passes the converter's own code on.
  uint32_t hr = CStringConvert::StringToBinaryByCharset(src.ulCharset, *src.pText, data);
  if (hr != ORVA_OK) {
    if (src.ulCharset > 3) {
      ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", src.ulCharset);
      return ORVA_E_INVALID_PARAM;
    }
    ORVA_LOG_ERROR("StringToBinary() failed! hr=0x%x", hr);
  }
  return hr;
}

// The message's bytes, the file or the caller's stream (an empty one is refused), opened for
// reading.
uint32_t OpenSignSource(const SignSource& in, COrvaSource& src) {
  // A caller's stream wins over any path or text.
  if (in.pStream != nullptr)
    return OrvaOpenCallerStream(ORVA_CALL_SITE, in.pStream, OrvaEmptyFile::kRefuse,
                                "The file size is wrong! size=0x0", src);
  // Stays empty for a file. For a message it holds the converted bytes and is moved into the
  // source, with an empty path.
  std::vector<uint8_t> message;
  if (in.pFile == nullptr) {
    uint32_t hr = MessageBytes(in, message);
    if (hr != ORVA_OK) return hr;
  }
  return OrvaOpenSource(ORVA_CALL_SITE, in.pFile != nullptr ? *in.pFile : std::string(), std::move(message),
                        OrvaEmptyFile::kRefuse, src);
}

// Feeds the source to a started handler: a message in one piece marked last, a file in
// pieces of 1 MiB.
uint32_t FeedSource(CCryptoMsg* pMsg, const COrvaSource& src, const char* lpcsUpdateName) {
  // A message is held in memory and sent in a single Update with the last flag set. Its size is
  // narrowed to 32 bits.
  if (src.pMemory) {
    const std::vector<uint8_t>& message = src.pMemory->Data();
    uint32_t hr = pMsg->Update(message.data(), static_cast<uint32_t>(message.size()), true);
    if (hr != ORVA_OK) ORVA_LOG_ERROR("%s failed! hr=0x%x", lpcsUpdateName, hr);
    return hr;
  }
  return OrvaFeedPieces(pMsg, src.pStream.get(), src.ullLen, OrvaLastPiece::kShortPiece, lpcsUpdateName);
}

// The digest algorithm of the session's signature certificate.
uint32_t SessionDigestAlg(CSessionHolder& session, uint32_t ulKeyAlg, uint32_t& ulDigestAlg, bool bNameKeyAlg) {
  std::unique_ptr<CX509Certificate> pCert;
  // The true flag asks for the signature certificate. A success that returns no certificate
  // becomes ORVA_E_NO_CERT, so pCert is never dereferenced while null.
  uint32_t hr = session->ExportCert(ulKeyAlg, true, pCert);
  if (hr == ORVA_OK && !pCert) hr = ORVA_E_NO_CERT;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ExportCert() failed! ulKeyAlg=0x%x, hr=0x%x", ulKeyAlg, hr);
    return hr;
  }
  hr = pCert->get_DigestAlg(&ulDigestAlg);
  if (hr != ORVA_OK) {
    // bNameKeyAlg changes only the log text: SignSourceOnDevice passes true and SignDigest passes
    // false.
    if (bNameKeyAlg)
      ORVA_LOG_ERROR("get_DigestAlg() failed! ulKeyAlg=0x%x, hr=0x%x", ulKeyAlg, hr);
    else
      ORVA_LOG_ERROR("get_DigestAlg() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_INFO("Digest alg id: 0x%x", ulDigestAlg);
  return ORVA_OK;
}

// A signature out of a finished handler, in Base64.
uint32_t FinalSignature(CCryptoMsg* pMsg, std::string& strSign) {
  uint32_t ulLen = 0;
  // The first Final call, with no output buffer, only reports the length. The second fills the
  // buffer and may lower ulLen, which is why the vector is trimmed afterwards.
  uint32_t hr = pMsg->Final(nullptr, 0, nullptr, &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Get signature length failed! hr=0x%x", hr);
    return hr;
  }
  std::vector<uint8_t> sig(ulLen);
  hr = pMsg->Final(nullptr, 0, sig.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Get signature failed! hr=0x%x", hr);
    return hr;
  }
  sig.resize(ulLen);
  hr = CStringConvert::BinaryToBase64String(sig, strSign);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("SetObj() failed! hr=0x%x", hr);
  return hr;
}

// Signing of a message or a file on the token.
uint32_t SignSourceOnDevice(const DevicePtr& pDevice, uint32_t ulKeyAlg, uint32_t ulSignType, uint32_t ulSignFlags,
                            const SignSource& src, const std::string& strUserId, std::string& strSign,
                            const std::string& strOrigin) {
  // Signing needs a token. A null device fails at once, whereas verifying without a device falls
  // back to software.
  if (!pDevice) {
    ORVA_LOG_ERROR("m_pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // Every key algorithm other than SM2 is treated as RSA; for example, 0 becomes ALG_RSA.
  if (ulKeyAlg != ALG_SM2) ulKeyAlg = ALG_RSA;
  // A signature type no back end makes is refused before the token and its PIN.
  if (ulSignType < SIGN_TYPE_PKCS1 || ulSignType > SIGN_TYPE_DER) {
    ORVA_LOG_ERROR("ulSignType is wrong! ulSignType=0x%x", ulSignType);
    return ORVA_E_NOT_SUPPORTED;
  }
  // Whatever happens, the token is left logged out: every signing asks again.
  COrvaTokenOperation op(pDevice, strOrigin);
  // op is declared before session, so the session is destroyed first and op's cleanup runs after
  // it.
  CSessionHolder session(pDevice, ulKeyAlg);
  // Begin opens the session, and it must come before any session-> call below.
  uint32_t hr = op.Begin(session, KEY_USAGE_SIGN);
  if (hr != ORVA_OK) return hr;
  uint32_t ulDigestAlg = 0;
  // The digest algorithm comes from the token's certificate, not from the caller.
  hr = SessionDigestAlg(session, ulKeyAlg, ulDigestAlg, true);
  if (hr != ORVA_OK) return hr;

  // What will be refused is refused before the PIN is asked for.
  CryptoMsgPtr pSignMsg;
  // The handler kind is MSG_SIGN offset by the sign type. The range check above means only offsets
  // from SIGN_TYPE_PKCS1 to SIGN_TYPE_DER reach this call.
  hr = session->CreateMsgHandler(MSG_SIGN + ulSignType, ulSignFlags, nullptr, pSignMsg);
  // A success that returns no handler is treated as a failed call.
  if (hr == ORVA_OK && !pSignMsg) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
    return hr;
  }
  COrvaSource source;
  // The source is opened before login, so a missing or empty file fails without a PIN prompt.
  hr = OpenSignSource(src, source);
  if (hr != ORVA_OK) return hr;
  hr = op.LoginForKey(ORVA_CALL_SITE, ulKeyAlg, "Login to session()");
  if (hr != ORVA_OK) return hr;

  const std::string strId = EffectiveUserId(strUserId, ulKeyAlg);
  // The key and digest algorithms are ORed into one value. The whole length, source.ullLen, is
  // given before any data is fed.
  hr = pSignMsg->Init(ulDigestAlg | ulKeyAlg, UserIdBytes(strId), static_cast<uint32_t>(strId.size()),
                      source.ullLen, nullptr);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Init() failed! hr=0x%x", hr);
    return hr;
  }
  hr = FeedSource(pSignMsg.get(), source, "pSignMsg->Update()");
  if (hr != ORVA_OK) return hr;
  return FinalSignature(pSignMsg.get(), strSign);
}

// The signature and the certificate that checks it.
struct VerifyInputs {
  // Kept after decoding because every Final and the software digest check take the raw signature.
  std::vector<uint8_t> signature;
  CSignedData signedData;
  // Taken from the signature itself and left at 0 when GetSignType fails, because its result is
  // ignored.
  uint32_t ulSignType = 0;
  CX509Certificate cert;
  // Kept alongside cert because COpenSSLDigestVerify takes the DER bytes directly.
  std::vector<uint8_t> certDer;
  uint32_t ulKeyAlg = 0;
  uint32_t ulDigestAlg = 0;
  // The length of the content carried inside the signature. It is 0 when there is none or the
  // query fails, and it is only logged.
  uint32_t ulContentLen = 0;
};

// Decodes and loads the signature, takes the certificate (given, or carried by the
// signature) and settles the key and digest algorithms.
uint32_t LoadVerifyInputs(const std::string& strSign, const std::string& strCert, uint32_t ulDigestAlg,
                          VerifyInputs& in, bool bDigestForm) {
  // bDigestForm changes only log messages; VerifyDigest passes true and VerifySource passes false.
  uint32_t hr = CStringConvert::Base64StringToBinary(strSign, in.signature);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR(bDigestForm ? "Base64StringToBinary() failed! hr=0x%x"
                               : "CStringConvert::Base64StringToBinary() failed! hr=0x%x",
                   hr);
    return hr;
  }
  hr = in.signedData.SetSignature(in.signature.data(), static_cast<uint32_t>(in.signature.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetSignature() failed! hr=0x%x", hr);
    return hr;
  }
  in.signedData.GetSignType(&in.ulSignType);
  if (in.signedData.GetOrgData(nullptr, &in.ulContentLen) != ORVA_OK) in.ulContentLen = 0;
  if (in.ulContentLen > 0) ORVA_LOG_INFO("Has plain text! length=0x%x", in.ulContentLen);

  // A certificate passed in overrides any certificate the signature carries.
  if (!strCert.empty()) {
    if (bDigestForm) ORVA_LOG_INFO("Using the inputing certificate!");
    hr = CStringConvert::Base64StringToBinary(strCert, in.certDer);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
      return hr;
    }
  } else {
    if (bDigestForm) ORVA_LOG_INFO("Try to get the certificate from signature!");
    uint32_t ulLen = 0;
    // A size query. If it succeeds with length 0, the signature has no certificate, and the caller
    // must supply one.
    hr = in.signedData.GetCertificate(nullptr, &ulLen);
    if (hr == ORVA_OK && ulLen == 0) {
      ORVA_LOG_ERROR("Signature has not certificate data, please set pICertificate!");
      return ORVA_E_INVALID_PARAM;
    }
    if (hr == ORVA_OK) {
      in.certDer.resize(ulLen);
      hr = in.signedData.GetCertificate(in.certDer.data(), &ulLen);
      in.certDer.resize(ulLen);
    }
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("GetCertificate() failed! hr = 0x%x", hr);
      // ORVA_E_INVALID_CALL from the signature becomes ORVA_E_INVALID_PARAM, so it is reported as
      // bad input.
      return hr == ORVA_E_INVALID_CALL ? ORVA_E_INVALID_PARAM : hr;
    }
  }
  hr = in.cert.FromBuffer(in.certDer.data(), static_cast<uint32_t>(in.certDer.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pCertObj->FromBuffer() failed! hr=0x%x", hr);
    return hr;
  }
  hr = in.cert.get_KeyType(&in.ulKeyAlg);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_KeyType() failed! hr = 0x%x", hr);
    return hr;
  }
  // Digest precedence: the caller's non-zero value, then the signature's, then the certificate's.
  // VerifySource passes 0, so a signature reporting 0 falls through to the certificate.
  in.ulDigestAlg = ulDigestAlg;
  if (in.ulDigestAlg == 0) in.signedData.GetDigestAlg(&in.ulDigestAlg);
  if (in.ulDigestAlg == 0) {
    hr = in.cert.get_DigestAlg(&in.ulDigestAlg);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("get_DigestAlg() failed! hr=0x%x", hr);
      return hr;
    }
  }
  ORVA_LOG_INFO("Digest alg id: 0x%x", in.ulDigestAlg);
  // Checked only after the digest is settled, so only RSA and SM2 keys get past here.
  if (in.ulKeyAlg != ALG_RSA && in.ulKeyAlg != ALG_SM2) {
    ORVA_LOG_ERROR("ulAsymmAlg is wrong! ulAsymmAlg=0x%x", in.ulKeyAlg);
    return ORVA_E_ALG_NOT_SUPPORTED;
  }
  return ORVA_OK;
}

uint32_t VerifySource(const DevicePtr& pDevice, const SignSource& src, const std::string& strUserId,
                      const std::string& strSign, const std::string& strCert) {
  VerifyInputs in;
  // A digest of 0 lets the signature or the certificate decide it.
  uint32_t hr = LoadVerifyInputs(strSign, strCert, 0, in, false);
  if (hr != ORVA_OK) return hr;

  COrvaSource source;
  const uint32_t ulAlgBits = in.ulKeyAlg | in.ulDigestAlg;
  const std::string strId = EffectiveUserId(strUserId, in.ulKeyAlg);
  // Final writes into ulVerdict, but the function returns Final's result code.
  uint32_t ulVerdict = 0, ulVerdictLen = sizeof ulVerdict;

  // Without a device, the check runs in software against the parsed certificate.
  if (!pDevice) {
    COpenSSLMsgVerify verifier;
    verifier.set_VerifyCert(&in.cert);
    hr = verifier.Init(ulAlgBits, UserIdBytes(strId), static_cast<uint32_t>(strId.size()), 0, nullptr);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("pVerifyMsg->Init() failed! hr=0x%x", hr);
      return hr;
    }
    hr = OpenSignSource(src, source);
    if (hr != ORVA_OK) return hr;
    hr = FeedSource(&verifier, source, "pVerifyMsg->Update()");
    if (hr != ORVA_OK) return hr;
    hr = verifier.Final(in.signature.data(), static_cast<uint32_t>(in.signature.size()),
                        reinterpret_cast<uint8_t*>(&ulVerdict), &ulVerdictLen);
    if (hr != ORVA_OK) ORVA_LOG_ERROR("pVerifyMsg->Final() failed! hr=0x%x", hr);
    return hr;
  }

  // Verifying only opens a session: there is no COrvaTokenOperation and no login, so no PIN is
  // asked.
  CSessionHolder session(pDevice, in.ulKeyAlg);
  hr = session.Open(KEY_USAGE_SIGN);
  if (hr != ORVA_OK) return hr;
  CryptoMsgPtr pVerifyMsg;
  // The handler kind follows the type read from the signature, and the certificate is handed to
  // the handler.
  hr = session->CreateMsgHandler(MSG_VERIFY + in.ulSignType, 0, &in.cert, pVerifyMsg);
  if (hr == ORVA_OK && !pVerifyMsg) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
    return hr;
  }
  hr = pVerifyMsg->Init(ulAlgBits, UserIdBytes(strId), static_cast<uint32_t>(strId.size()), 0, nullptr);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pVerifyMsg->Init() failed! hr=0x%x", hr);
    return hr;
  }
  if (in.ulKeyAlg == ALG_RSA && in.ulSignType == SIGN_TYPE_PKCS7) {
    // The RSA back ends read a PKCS#7 signature as data first. The page's data follows even
    // when the signature carries its content: a signature is valid for the data the page
    // names, never merely for the content it brought along.
    hr = pVerifyMsg->Update(in.signature.data(), static_cast<uint32_t>(in.signature.size()), false);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("pVerifyMsg->Update() failed! hr=0x%x", hr);
      return hr;
    }
  }
  hr = OpenSignSource(src, source);
  if (hr != ORVA_OK) return hr;
  hr = FeedSource(pVerifyMsg.get(), source, "pVerifyMsg->Update()");
  if (hr != ORVA_OK) return hr;
  hr = pVerifyMsg->Final(in.signature.data(), static_cast<uint32_t>(in.signature.size()),
                         reinterpret_cast<uint8_t*>(&ulVerdict), &ulVerdictLen);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("pVerifyMsg->Final() failed! hr=0x%x", hr);
  return hr;
}

}  // namespace

// ORVA_LOG_END is reached only on success; an error returns before it, and the same holds for the
// other entry points.
uint32_t CORVADeviceHelper::SignMessage(const DevicePtr& pDevice, uint32_t ulKeyAlg, uint32_t ulSignType,
                                        uint32_t ulSignFlags, const std::string& strText,
                                        const std::string& strUserId, uint32_t ulCharset, std::string& strSign,
                                        const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  SignSource src;
  src.pText = &strText;
  src.ulCharset = ulCharset;
  uint32_t hr = SignSourceOnDevice(pDevice, ulKeyAlg, ulSignType, ulSignFlags, src, strUserId, strSign, strOrigin);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::SignFile(const DevicePtr& pDevice, uint32_t ulKeyAlg, uint32_t ulSignType,
                                     uint32_t ulSignFlags, const std::string& strFile, const std::string& strUserId,
                                     std::string& strSign, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  SignSource src;
  src.pFile = &strFile;
  uint32_t hr = SignSourceOnDevice(pDevice, ulKeyAlg, ulSignType, ulSignFlags, src, strUserId, strSign, strOrigin);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::SignStream(const DevicePtr& pDevice, uint32_t ulKeyAlg, uint32_t ulSignType,
                                       uint32_t ulSignFlags, IStream* pStream, const std::string& strUserId,
                                       std::string& strSign, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  // A null stream is refused before the device is checked or the token touched.
  if (pStream == nullptr) {
    ORVA_LOG_ERROR("File stream is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  SignSource src;
  src.pStream = pStream;
  uint32_t hr = SignSourceOnDevice(pDevice, ulKeyAlg, ulSignType, ulSignFlags, src, strUserId, strSign, strOrigin);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::SignDigest(const DevicePtr& pDevice, uint32_t ulKeyAlg, uint32_t ulSignType,
                                       uint32_t ulSignFlags, uint32_t ulDigestAlg, const std::string& strDigest,
                                       std::string& strSign, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("m_pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  std::vector<uint8_t> digest;
  // The digest is decoded before the token is opened, so bad Base64 never leads to a PIN prompt.
  uint32_t hr = CStringConvert::Base64StringToBinary(strDigest, digest);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
    return hr;
  }
  COrvaTokenOperation op(pDevice, strOrigin);
  // ulKeyAlg is used as given here, without the SM2/RSA folding that SignSourceOnDevice applies.
  CSessionHolder session(pDevice, ulKeyAlg);
  if ((hr = op.Begin(session, KEY_USAGE_SIGN)) != ORVA_OK) return hr;
  // A digest algorithm of 0 means the session's signature certificate decides it.
  if (ulDigestAlg == 0) {
    hr = SessionDigestAlg(session, ulKeyAlg, ulDigestAlg, false);
    if (hr != ORVA_OK) return hr;
  } else {
    ORVA_LOG_INFO("Digest alg id: 0x%x", ulDigestAlg);
  }
  // A digest is signed with any key only after the caller's own login.
  hr = op.LoginForKey(ORVA_CALL_SITE, ulKeyAlg, "Login to session()", true);
  if (hr != ORVA_OK) return hr;
  std::unique_ptr<CSignedData> pSignedData;
  // The combined key and digest bits and the separate digest algorithm both go to the token. A
  // success that returns no signed data is treated as a failed call.
  hr = session->SignDigest(ulKeyAlg | ulDigestAlg, digest.data(), static_cast<uint32_t>(digest.size()), ulDigestAlg,
                           ulSignType, ulSignFlags, pSignedData);
  if (hr == ORVA_OK && !pSignedData) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SignHash() failed! ulKeyAlg=0x%x, ulHashAlg=0x%x, hr=0x%x", ulKeyAlg, ulDigestAlg, hr);
    return hr;
  }
  uint32_t ulLen = 0;
  // The same two-call pattern as FinalSignature: query the length, fill the buffer, then trim to
  // the reported length.
  hr = pSignedData->GetSignature(nullptr, &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetSignature() failed! hr=0x%x", hr);
    return hr;
  }
  std::vector<uint8_t> sig(ulLen);
  hr = pSignedData->GetSignature(sig.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Get signature failed! hr=0x%x", hr);
    return hr;
  }
  sig.resize(ulLen);
  hr = CStringConvert::BinaryToBase64String(sig, strSign);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::VerifyMessage(const DevicePtr& pDevice, uint32_t ulCharset, const std::string& strText,
                                          const std::string& strUserId, const std::string& strSign,
                                          const std::string& strCert) {
  ORVA_LOG_BEGIN();
  SignSource src;
  src.pText = &strText;
  src.ulCharset = ulCharset;
  uint32_t hr = VerifySource(pDevice, src, strUserId, strSign, strCert);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::VerifyFile(const DevicePtr& pDevice, const std::string& strFile,
                                       const std::string& strUserId, const std::string& strSign,
                                       const std::string& strCert) {
  ORVA_LOG_BEGIN();
  SignSource src;
  src.pFile = &strFile;
  uint32_t hr = VerifySource(pDevice, src, strUserId, strSign, strCert);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::VerifyStream(const DevicePtr& pDevice, IStream* pStream, const std::string& strUserId,
                                         const std::string& strSign, const std::string& strCert) {
  ORVA_LOG_BEGIN();
  if (pStream == nullptr) {
    ORVA_LOG_ERROR("File stream is NULL!");
    return ORVA_E_BAD_INPUT;
  }
  SignSource src;
  src.pStream = pStream;
  uint32_t hr = VerifySource(pDevice, src, strUserId, strSign, strCert);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVADeviceHelper::VerifyDigest(const DevicePtr& pDevice, uint32_t ulDigestAlg, const std::string& strDigest,
                                         const std::string& strSign, const std::string& strCert) {
  ORVA_LOG_BEGIN();
  std::vector<uint8_t> digest;
  uint32_t hr = CStringConvert::Base64StringToBinary(strDigest, digest);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
    return hr;
  }
  VerifyInputs in;
  hr = LoadVerifyInputs(strSign, strCert, ulDigestAlg, in, true);
  if (hr != ORVA_OK) return hr;
  // Without a device, the digest is checked in software from the DER certificate and the settled
  // digest algorithm; no user ID is passed.
  if (!pDevice) {
    COpenSSLDigestVerify verifier;
    hr = verifier.verify(digest.data(), static_cast<uint32_t>(digest.size()), in.ulDigestAlg, in.signature.data(),
                         static_cast<uint32_t>(in.signature.size()), in.certDer.data(),
                         static_cast<uint32_t>(in.certDer.size()));
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("COpenSSLDigestVerify::verify() failed! hr=0x%x", hr);
      return hr;
    }
    ORVA_LOG_END();
    return ORVA_OK;
  }
  // As in VerifySource, only a session is opened and no login is made.
  CSessionHolder session(pDevice, in.ulKeyAlg);
  hr = session.Open(KEY_USAGE_SIGN);
  if (hr != ORVA_OK) return hr;
  hr = session->VerifyDigest(in.ulKeyAlg | in.ulDigestAlg, digest.data(), static_cast<uint32_t>(digest.size()),
                             in.ulDigestAlg, in.signature.data(), static_cast<uint32_t>(in.signature.size()),
                             in.ulSignType, &in.cert);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pVerifyMsg->Final() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
