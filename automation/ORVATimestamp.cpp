/*
 * Exposes a time-stamp token, held in m_pTS, to scripts through the dispatch ids bound in Map.
 * FromString loads a token from Base64 DER text, and signWithDigest or signWithMessage make a new
 * one. The getters return the token's time, imprint, certificate and signature, the verify members
 * check it, and ToString writes it back as Base64. Binary data crosses the script boundary as
 * Base64 text, and an empty optional certificate string reaches CTimestamp as a null pointer with
 * length 0. Every member that reads the token first checks that m_pTS is held.
 */
#include "automation/ORVATimestamp.h"

#include <cstdio>

#include "automation/ORVAMemberChecks.h"
#include "automation/ORVATypeLib.h"
#include "crypto/Timestamp.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVAFileAccess.h"

namespace {

// The imprint buffer: the longest digest (SHA-512) fits.
constexpr uint32_t kImprintBufferLen = 64;

// DataOrNull lets an empty optional input reach CTimestamp as a null pointer, and Len narrows the
// vector size to the 32-bit lengths CTimestamp takes.
const uint8_t* DataOrNull(const std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }
uint32_t Len(const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); }

}  // namespace

// Each member uses these before it dereferences m_pTS or writes through pVal.
#define ORVA_NEED_TS() ORVA_NEED_MEMBER(m_pTS, "m_pTS")
#define ORVA_NEED_OUT(p) ORVA_NEED_OUTPUT(p, "pVal")

// The base gets the shared map, so calls by dispatch id are routed to the members bound there.
CORVATimestamp::CORVATimestamp() : CORVADispatchObject(Map()) {}

CORVATimestamp::~CORVATimestamp() = default;

const CORVADispatchMap& CORVATimestamp::Map() {
  using C = CORVATimestamp;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD, G = ORVA_DISPATCH_PROPERTYGET;
  // Built once, on the first call, and shared by every instance. Scripts reach each member by its
  // number, so renumbering changes the interface. M marks a callable method and G a property read.
  static const CORVADispatchMap map(g_IORVATimestamp, {
                                                          OrvaBind(1, M, &C::FromString),
                                                          OrvaBind(2, G, &C::get_LocalTime),
                                                          OrvaBind(3, G, &C::get_messageImprint),
                                                          OrvaBind(4, G, &C::get_messageImprintAlg),
                                                          OrvaBind(5, G, &C::get_certificate),
                                                          OrvaBind(6, G, &C::get_signature),
                                                          OrvaBind(7, M, &C::Verify),
                                                          OrvaBind(8, M, &C::verifyWithDigest),
                                                          OrvaBind(9, M, &C::verifyWithMessage),
                                                          OrvaBind(10, M, &C::verifyWithFile),
                                                          OrvaBind(11, M, &C::signWithDigest),
                                                          OrvaBind(12, M, &C::signWithMessage),
                                                          OrvaBind(13, M, &C::signWithFile),
                                                          OrvaBind(14, M, &C::ToString),
                                                      });
  return map;
}

// An empty string is not an error: it leaves bytes empty and returns ORVA_OK, so an omitted
// certificate becomes null and 0 through DataOrNull. bytes is cleared first, so a reused vector
// never carries old content.
uint32_t CORVATimestamp::_DecodeOptional(const std::u16string& bstrB64, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (bstrB64.empty()) return ORVA_OK;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrB64), bytes);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("Base64StringToBinary() failed! hr = 0x%x", hr);
  return hr;
}

// Replaces the held token with one decoded from Base64 DER. An empty string is refused with
// ORVA_E_INVALID_PARAM.
uint32_t CORVATimestamp::FromString(const std::u16string& bstrTimeStamp) {
  ORVA_LOG_BEGIN();
  if (bstrTimeStamp.empty()) {
    ORVA_LOG_ERROR("bstrTimeStamp is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> lpbtTimeStamp;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrTimeStamp), lpbtTimeStamp);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr = 0x%x", hr);
    return hr;
  }
  // Text that passes Base64 decoding but yields no bytes is reported as ORVA_E_BASE64 and is never
  // handed to decode.
  if (lpbtTimeStamp.empty()) {
    ORVA_LOG_ERROR("lpbtTimeStamp is NULL!");
    return ORVA_E_BASE64;
  }
  // The previously held token is released here, before decoding, so a failed FromString loses it.
  m_pTS = std::make_unique<CTimestamp>();
  hr = m_pTS->decode(lpbtTimeStamp.data(), Len(lpbtTimeStamp));
  if (hr != ORVA_OK) {
    // The new, empty object stays held: later members fail on its emptiness.
    ORVA_LOG_ERROR("m_pTS->decode() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Uses the usual two-call sizing: first the length, then the bytes, then Base64.
uint32_t CORVATimestamp::ToString(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_TS();
  ORVA_NEED_OUT(pVal);
  uint32_t ulLen = 0;
  // The first call only asks for the length. If it fails, der stays empty and the error below is
  // returned without a second call.
  uint32_t hr = m_pTS->get_timestamp(nullptr, &ulLen);
  std::vector<uint8_t> der(ulLen);
  if (hr == ORVA_OK) hr = m_pTS->get_timestamp(der.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_timestamp() failed! hr = 0x%x", hr);
    return hr;
  }
  // Trims der to the length reported by the second call, in case it is shorter than the first
  // answer.
  der.resize(ulLen);
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(der, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr = 0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATimestamp::get_LocalTime(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  ORVA_NEED_TS();
  ORVA_SYSTEMTIME st;
  uint32_t hr = m_pTS->get_localTime(&st);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_localTime() failed!");
    return hr;
  }
  char text[64];
  // Month, day, hour, minute and second are padded to two digits, and the year is printed as it
  // is, giving text of the form year-MM-DD hh:mm:ss.
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATimestamp::get_messageImprint(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  ORVA_NEED_TS();
  uint8_t imprint[kImprintBufferLen];
  uint32_t ulLen = sizeof imprint, ulAlg = 0;
  // ulLen goes in as the buffer size (64) and comes back as the imprint length, so only those
  // bytes are encoded. A 32-byte imprint becomes 44 Base64 characters.
  uint32_t hr = m_pTS->get_msgImprint(&ulAlg, imprint, &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_msgImprint() failed! hr = 0x%x", hr);
    return hr;
  }
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(imprint, ulLen, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr = 0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

// Reuses get_msgImprint and writes the algorithm straight into *pVal. A full-sized buffer is
// passed, and the imprint bytes in it are then dropped.
uint32_t CORVATimestamp::get_messageImprintAlg(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  ORVA_NEED_TS();
  uint8_t imprint[kImprintBufferLen];
  uint32_t ulLen = sizeof imprint;
  uint32_t hr = m_pTS->get_msgImprint(pVal, imprint, &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_msgImprint() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATimestamp::get_certificate(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  ORVA_NEED_TS();
  uint32_t ulLen = 0;
  // A missing certificate is not an error: when the length query fails or reports 0, the property
  // reads as an empty string with ORVA_OK.
  if (m_pTS->get_cert(nullptr, &ulLen) != ORVA_OK || ulLen == 0) {
    ORVA_LOG_INFO("No certificate in TS!");
    pVal->clear();
    ORVA_LOG_END();
    return ORVA_OK;
  }
  std::vector<uint8_t> der(ulLen);
  uint32_t hr = m_pTS->get_cert(der.data(), &ulLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_cert() failed! hr = 0x%x", hr);
    return hr;
  }
  der.resize(ulLen);
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(der, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->BinaryToBase64String() failed! hr = 0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATimestamp::get_signature(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  ORVA_NEED_TS();
  uint32_t ulSigLen = 0;
  uint32_t hr = m_pTS->get_signature(nullptr, &ulSigLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_signature() failed! hr = 0x%x", hr);
    return hr;
  }
  // Unlike the certificate, a signature must be present: a zero length gives ORVA_E_CALL_FAILED.
  if (ulSigLen == 0) {
    ORVA_LOG_ERROR("ulSigLen is 0!");
    return ORVA_E_CALL_FAILED;
  }
  std::vector<uint8_t> sig(ulSigLen);
  hr = m_pTS->get_signature(sig.data(), &ulSigLen);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->get_signature() failed! hr = 0x%x", hr);
    return hr;
  }
  sig.resize(ulSigLen);
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(sig, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr = 0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

// Checks the held token on its own. An empty bstrSrvCert passes null and 0 as the server
// certificate.
uint32_t CORVATimestamp::Verify(const std::u16string& bstrSrvCert) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_TS();
  std::vector<uint8_t> srvCert;
  uint32_t hr = _DecodeOptional(bstrSrvCert, srvCert);
  if (hr != ORVA_OK) return hr;
  hr = m_pTS->verify(DataOrNull(srvCert), Len(srvCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->verify() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVATimestamp::verifyWithDigest(const std::u16string& bstrDigest, uint32_t ulDigestAlg,
                                          const std::u16string& bstrSrvCert) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_TS();
  if (bstrDigest.empty()) {
    ORVA_LOG_ERROR("bstrDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The imprint is compared byte for byte: the digest algorithm is not needed.
  std::vector<uint8_t> digest, srvCert;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrDigest), digest);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr = 0x%x", hr);
    return hr;
  }
  hr = _DecodeOptional(bstrSrvCert, srvCert);
  if (hr != ORVA_OK) return hr;
  // Passes the decoded digest bytes together with the optional server certificate.
  hr = m_pTS->verify(digest.data(), Len(digest), DataOrNull(srvCert), Len(srvCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->verify() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The message, charset and certificates are checked and converted before ORVA_NEED_TS. A bad
// argument is therefore reported even when no token is held.
uint32_t CORVATimestamp::verifyWithMessage(const std::u16string& bstrMessage, uint32_t ulCharset,
                                           uint32_t ulDigestAlg, const std::u16string& bstrSrvCert,
                                           const std::u16string& bstrUsrID, const std::u16string& bstrUsrCert) {
  ORVA_LOG_BEGIN();
  if (bstrMessage.empty()) {
    ORVA_LOG_ERROR("bstrMessage is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Only charset values 0 to 3 are accepted. For example, 4 is refused before any conversion.
  if (ulCharset > 3) {
    ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulCharset);
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> message, srvCert, usrCert;
  uint32_t hr = CStringConvert::StringToBinaryByCharset(ulCharset, OrvaNarrow(bstrMessage), message);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("StringToBinaryByCharset() failed! hr = 0x%x", hr);
    return hr;
  }
  hr = _DecodeOptional(bstrSrvCert, srvCert);
  // The user certificate is decoded only if the server certificate decoded. The first failure is
  // the one returned.
  if (hr == ORVA_OK) hr = _DecodeOptional(bstrUsrCert, usrCert);
  if (hr != ORVA_OK) return hr;
  ORVA_NEED_TS();
  hr = m_pTS->verify(message.data(), Len(message), ulDigestAlg, DataOrNull(srvCert), Len(srvCert),
                     OrvaNarrow(bstrUsrID), DataOrNull(usrCert), Len(usrCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->verify() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Verifies the token against a file. Arguments are checked first, then the token, then the path
// for the caller.
uint32_t CORVATimestamp::verifyWithFile(const std::u16string& bstrFilePath, uint32_t ulDigestAlg,
                                        const std::u16string& bstrSrvCert, const std::u16string& bstrUsrID,
                                        const std::u16string& bstrUsrCert) {
  ORVA_LOG_BEGIN();
  if (bstrFilePath.empty()) {
    ORVA_LOG_ERROR("bstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strPath = OrvaNarrow(bstrFilePath);
  // The test runs on the narrowed path. A path holding a zero character is refused before any
  // certificate decoding or access check.
  if (strPath.find('\0') != std::string::npos) {
    ORVA_LOG_ERROR("bstrFilePath holds a zero character!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> srvCert, usrCert;
  uint32_t hr = _DecodeOptional(bstrSrvCert, srvCert);
  if (hr == ORVA_OK) hr = _DecodeOptional(bstrUsrCert, usrCert);
  if (hr != ORVA_OK) return hr;
  ORVA_NEED_TS();
  std::string strUse;
  // The check uses the caller's origin and the kTarget use. A refusal returns its code unchanged,
  // and verify gets strUse, the path the check returns, rather than the caller's string.
  hr = CORVAFileAccess::Instance().CheckPath(Caller().origin, strPath, OrvaPathUse::kTarget, strUse);
  if (hr != ORVA_OK) return hr;
  hr = m_pTS->verify(strUse, ulDigestAlg, DataOrNull(srvCert), Len(srvCert), OrvaNarrow(bstrUsrID), DataOrNull(usrCert),
                     Len(usrCert));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->verify() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Starts a new token from a Base64 digest. An empty digest is refused with ORVA_E_INVALID_PARAM.
uint32_t CORVATimestamp::signWithDigest(const std::u16string& bstrService, const std::u16string& bstrDigest,
                                        uint32_t ulDigestAlg) {
  ORVA_LOG_BEGIN();
  if (bstrDigest.empty()) {
    ORVA_LOG_ERROR("bstrDigest is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> digest;
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrDigest), digest);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr = 0x%x", hr);
    return hr;
  }
  // Any previously held token is released here, before signing.
  m_pTS = std::make_unique<CTimestamp>();
  hr = m_pTS->sign(digest.data(), Len(digest));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->sign() failed! hr = 0x%x", hr);
    // On failure no token is left held, so later members fail on ORVA_NEED_TS instead of working
    // on the unsigned object.
    m_pTS.reset();
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Converts the message by charset under the same 0-to-3 rule as verifyWithMessage, then signs it
// into a new token with the given digest algorithm.
uint32_t CORVATimestamp::signWithMessage(const std::u16string& bstrService, const std::u16string& bstrMessage,
                                         uint32_t ulCharset, uint32_t ulDigestAlg, const std::u16string& bstrUsrID,
                                         const std::u16string& bstrUsrCert) {
  ORVA_LOG_BEGIN();
  if (bstrMessage.empty()) {
    ORVA_LOG_ERROR("bstrMessage is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulCharset > 3) {
    ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulCharset);
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> message;
  uint32_t hr = CStringConvert::StringToBinaryByCharset(ulCharset, OrvaNarrow(bstrMessage), message);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("StringToBinaryByCharset() failed! hr = 0x%x", hr);
    return hr;
  }
  m_pTS = std::make_unique<CTimestamp>();
  hr = m_pTS->sign(message.data(), Len(message), ulDigestAlg);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->sign() failed! hr = 0x%x", hr);
    // As in signWithDigest, a failed sign leaves no token held.
    m_pTS.reset();
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Unlike the other sign members, this one needs a token already held. On failure that token is
// kept, not reset.
uint32_t CORVATimestamp::signWithFile(const std::u16string& bstrService, const std::u16string& bstrFilePath,
                                      uint32_t ulDigestAlg, const std::u16string& bstrUsrID,
                                      const std::u16string& bstrUsrCert) {
  ORVA_LOG_BEGIN();
  if (bstrFilePath.empty()) {
    ORVA_LOG_ERROR("bstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_NEED_TS();
  // Nothing is read: creating time-stamps is not offered, and the held token is kept.
  uint32_t hr = m_pTS->sign(OrvaNarrow(bstrFilePath), ulDigestAlg);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("m_pTS->sign() failed! hr = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
