/*
 * Wraps one shared CX509Certificate in m_pCertObject and exposes it to dispatch callers. A
 * certificate is bound either by SetCertObj, from a handle-table entry of the calling client, or
 * by FromString, from Base64 DER. Map() ties dispatch IDs 1–30 to the members, marking each as a
 * method or a property get. Most members follow one path: log the start, require a bound
 * certificate, require a non-null output, call the matching CX509Certificate reader, then either
 * log and return its error code or widen the text into UTF-16. GetCertObj goes the other way and
 * registers the held certificate back into the handle table.
 */
#include "automation/ORVACertificate.h"

#include <cstdio>
#include <vector>

#include "automation/ORVAHandleTable.h"
#include "automation/ORVAMemberChecks.h"
#include "automation/ORVATypeLib.h"
#include "certificates/CertificateStore.h"
#include "certificates/ORVACertHelper.h"
#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"

namespace {

// get_ValidType always checks time, chain and CRL together; IsVaild passes the caller's own flags
// instead.
constexpr uint32_t kAllChecks = ORVA_CERT_CHECK_TIME | ORVA_CERT_CHECK_CHAIN | ORVA_CERT_CHECK_CRL;


// Uses only the local calendar date and drops the time of day, zero-padding each part; for example
// year 2024, month 3, day 5 becomes "2024-03-05".
std::u16string DateText(const ORVA_CERT_TIME& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.stLocal.wYear, t.stLocal.wMonth, t.stLocal.wDay);
  return OrvaWide(buf);
}

}  // namespace

// Every member but the handle pair and FromString needs a certificate first, then a
// non-null output.
#define ORVA_NEED_CERT() ORVA_NEED_MEMBER(m_pCertObject, "m_pCertObject")
// The argument's own spelling is passed along as its name, so the log names the pointer that was
// null.
#define ORVA_NEED_OUT(p) ORVA_NEED_OUTPUT(p, #p)

// Every instance shares the single static map built by Map().
CORVACertificate::CORVACertificate() : CORVADispatchObject(Map()) {}

CORVACertificate::~CORVACertificate() = default;

// The map is a function-local static, so it is built once on the first call and the same object is
// returned afterwards. M entries are callable methods and G entries are property reads. The three
// get_ members that take a name argument (24, 26, 27) are bound as methods, not property gets.
const CORVADispatchMap& CORVACertificate::Map() {
  using C = CORVACertificate;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD, G = ORVA_DISPATCH_PROPERTYGET;
  static const CORVADispatchMap map(g_IORVACertificate, {
                                                            OrvaBind(1, M, &C::SetCertObj),
                                                            OrvaBind(2, M, &C::GetCertObj),
                                                            OrvaBind(3, G, &C::get_SN),
                                                            OrvaBind(4, G, &C::get_KeyType),
                                                            OrvaBind(5, G, &C::get_KeyUsage),
                                                            OrvaBind(6, G, &C::get_Issuer),
                                                            OrvaBind(7, G, &C::get_ValidFrom),
                                                            OrvaBind(8, G, &C::get_ValidUntil),
                                                            OrvaBind(9, G, &C::get_Subject),
                                                            OrvaBind(10, G, &C::get_KeyIdentifier),
                                                            OrvaBind(11, G, &C::get_OrgCode),
                                                            OrvaBind(12, G, &C::get_Container),
                                                            OrvaBind(13, G, &C::get_IsRegisted),
                                                            OrvaBind(14, M, &C::RegistToIE),
                                                            OrvaBind(15, M, &C::UnregistFromIE),
                                                            OrvaBind(16, G, &C::get_ValidType),
                                                            OrvaBind(17, M, &C::FromString),
                                                            OrvaBind(18, M, &C::ToString),
                                                            OrvaBind(19, M, &C::OpenViewDialog),
                                                            OrvaBind(20, G, &C::get_CertType),
                                                            OrvaBind(21, G, &C::get_BrNo),
                                                            OrvaBind(22, G, &C::get_SSNo),
                                                            OrvaBind(23, G, &C::get_IDCardNo),
                                                            OrvaBind(24, M, &C::get_ExtensionByOid),
                                                            OrvaBind(25, M, &C::IsVaild),
                                                            OrvaBind(26, M, &C::get_IssuerNode),
                                                            OrvaBind(27, M, &C::get_UserNode),
                                                            OrvaBind(28, G, &C::get_TaxCode),
                                                            OrvaBind(29, G, &C::get_DigestAlg),
                                                            OrvaBind(30, G, &C::get_USCCode),
                                                        });
  return map;
}

// Drops any earlier certificate before checking the input, so a zero or unknown handle leaves the
// object with no certificate at all.
uint32_t CORVACertificate::SetCertObj(uint32_t ulHandle) {
  ORVA_LOG_BEGIN();
  m_pCertObject.reset();
  if (ulHandle == 0) {
    ORVA_LOG_ERROR("ulHandle is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // A handle is an entry of the handle table: one that names no live certificate of this
  // client binds nothing.
  m_pCertObject = CORVAHandleTable::Instance().Lookup<CX509Certificate>(Caller().ulClientId, ulHandle);
  // The lookup is keyed by the caller's client id as well as the handle, so a handle registered
  // for another client finds nothing here.
  if (!m_pCertObject) {
    ORVA_LOG_ERROR("ulHandle is invalid! ulHandle=0x%x", ulHandle);
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Registers the held certificate under the caller's client id and returns whatever handle the
// table gives back. No certificate check is made here, unlike the other readers.
uint32_t CORVACertificate::GetCertObj(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_OUT(pVal);
  *pVal = CORVAHandleTable::Instance().Register(Caller().ulClientId, m_pCertObject);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_SN(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  uint32_t hr = m_pCertObject->get_SN(text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_SN() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The reader writes straight into the caller's output, with no local copy in between.
uint32_t CORVACertificate::get_KeyType(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  uint32_t hr = m_pCertObject->get_KeyType(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_KeyType() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_KeyUsage(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  *pVal = 0;  // a certificate without the key-usage extension leaves it as it is
  // If the reader fails, this still returns its error; any value already written to *pVal stays
  // there.
  uint32_t hr = m_pCertObject->get_KeyUsage(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_KeyUsage() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_Issuer(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  // get_IssuerNode calls this same reader with a node name from the caller; here the node name is
  // null.
  uint32_t hr = m_pCertObject->get_IssuerName(nullptr, text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_IssuerName() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_ValidFrom(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  ORVA_CERT_TIME t;
  // Only the start pointer is given; get_ValidUntil passes the end pointer instead, and the same
  // DateText formatting applies to both.
  uint32_t hr = m_pCertObject->get_ValidDate(&t, nullptr);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_ValidDate() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = DateText(t);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_ValidUntil(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  ORVA_CERT_TIME t;
  uint32_t hr = m_pCertObject->get_ValidDate(nullptr, &t);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_ValidDate() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = DateText(t);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_Subject(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  uint32_t hr = m_pCertObject->get_SubjectName(nullptr, text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_SubjectName() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_KeyIdentifier(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  uint32_t hr = m_pCertObject->get_KeyIdentifier(text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_KeyIdentifier() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

// This is the shared path for the org-code, BrNo, SSNo, ID-card, tax and USC getters. These
// helpers return text directly, with no status. Empty text leaves *pVal untouched and still yields
// ORVA_OK. Nothing is logged here, so each caller logs the end only when the result is ORVA_OK.
uint32_t CORVACertificate::_HelperText(std::string (*get)(CX509Certificate*), std::u16string* pVal) {
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text = get(m_pCertObject.get());
  if (!text.empty()) *pVal = OrvaWide(text);
  return ORVA_OK;
}

uint32_t CORVACertificate::get_OrgCode(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertOrgCode, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

uint32_t CORVACertificate::get_Container(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  uint32_t hr = m_pCertObject->get_Container(text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_Container() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

// The output is set to false before any lookup. Any failure after that point therefore reports
// "not registered" along with the error code.
uint32_t CORVACertificate::get_IsRegisted(ORVA_VARIANT_BOOL* pvbIsRegisted) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pvbIsRegisted);
  *pvbIsRegisted = ORVA_VARIANT_FALSE;
  std::string sn;
  uint32_t hr = m_pCertObject->get_SN(sn);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_SN() failed! hr=0x%x", hr);
    return hr;
  }
  CCertificateStore certStore;
  // If Open fails, the method returns at once and Close is never reached.
  hr = certStore.Open();
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("certStore.Open() failed! hr=0x%x", hr);
    return hr;
  }
  // The store is searched by the certificate's serial number alone. The result is true only when a
  // match is found.
  if (certStore.FindCertificateBySN(sn.c_str())) *pvbIsRegisted = ORVA_VARIANT_TRUE;
  certStore.Close();
  ORVA_LOG_END();
  return ORVA_OK;
}

// These take no output pointer and only pass on the certificate's own result code.
uint32_t CORVACertificate::RegistToIE() {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  uint32_t hr = m_pCertObject->RegistToIE();
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("RegistToIE() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::UnregistFromIE() {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  uint32_t hr = m_pCertObject->UnregistrFromIE();
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("UnregistrFromIE() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// The caller must already have checked the certificate and the output. CRL-unchecked is written
// first, so a failed check leaves that status, and the real status is copied over only on success.
uint32_t CORVACertificate::_ValidType(uint32_t ulFlags, uint32_t* pulStatus) {
  *pulStatus = ORVA_CERT_STATUS_CRL_UNCHECKED;
  uint32_t ulStatus = 0;
  uint32_t hr = m_pCertObject->get_ValidType(ulFlags, &ulStatus);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_ValidType() failed! hr = 0x%x", hr);
    return hr;
  }
  *pulStatus = ulStatus;
  return ORVA_OK;
}

uint32_t CORVACertificate::get_ValidType(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  uint32_t hr = _ValidType(kAllChecks, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

// For example, passing only ORVA_CERT_CHECK_TIME asks the certificate for a time check alone,
// while get_ValidType would ask for all three.
uint32_t CORVACertificate::IsVaild(uint32_t ulVerifyFlags, uint32_t* pulStatus) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pulStatus);
  uint32_t hr = _ValidType(ulVerifyFlags, pulStatus);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

// Empty input is rejected before the reset, so the current certificate survives that case. Once
// decoding starts, any failure in Base64 or in parsing leaves no certificate, because the new
// object is stored only after FromBuffer succeeds.
uint32_t CORVACertificate::FromString(const std::u16string& bstrCert) {
  ORVA_LOG_BEGIN();
  if (bstrCert.empty()) {
    ORVA_LOG_ERROR("bstrCert is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  m_pCertObject.reset();
  std::vector<uint8_t> der;
  // The UTF-16 text is narrowed before Base64 decoding.
  uint32_t hr = CStringConvert::Base64StringToBinary(OrvaNarrow(bstrCert), der);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
    return hr;
  }
  auto pCert = std::make_shared<CX509Certificate>();
  hr = pCert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("FromBuffer() failed! hr=0x%x", hr);
    return hr;
  }
  m_pCertObject = std::move(pCert);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::ToString(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::vector<uint8_t> der;
  uint32_t hr = m_pCertObject->ToBuffer(der);
  // A successful call that yields no bytes is still treated as failure and becomes
  // ORVA_E_INVALID_CALL.
  if (hr != ORVA_OK || der.empty()) {
    ORVA_LOG_ERROR("ToBuffer() failed! hr=0x%x", hr);
    return hr != ORVA_OK ? hr : ORVA_E_INVALID_CALL;
  }
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(der, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::OpenViewDialog(uint32_t hwndParent) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  // The parent window value is passed through unchanged.
  uint32_t hr = m_pCertObject->OpenViewDialog(hwndParent);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("OpenViewDialog() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// There is no error path here; the helper's value is written as it is.
uint32_t CORVACertificate::get_CertType(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  *pVal = CORVACertHelper::GetCertUserType(m_pCertObject.get());
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_BrNo(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertBrNo, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

uint32_t CORVACertificate::get_SSNo(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertSSNo, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

uint32_t CORVACertificate::get_IDCardNo(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertIDCardNo, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

uint32_t CORVACertificate::get_ExtensionByOid(const std::u16string& bstrID, CORVAVariant* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  // A missing OID and a null output are reported as one and the same error.
  if (bstrID.empty() || pVal == nullptr) {
    ORVA_LOG_ERROR("bstrID or pVal is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_EXT_VALUE value;
  uint32_t hr = m_pCertObject->get_ExtensionByOid(OrvaNarrow(bstrID).c_str(), &value);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_ExtensionByOid() failed! hr = 0x%x", hr);
    return hr;
  }
  // Only text and 32-bit unsigned values are converted. Any other value type returns
  // ORVA_E_CALL_FAILED and leaves *pVal as it was.
  if (value.vt == ORVA_VT_BSTR) {
    *pVal = CORVAVariant::Text(value.strVal);
  } else if (value.vt == ORVA_VT_UI4) {
    *pVal = CORVAVariant::UI4(value.ulVal);
  } else {
    ORVA_LOG_ERROR("Value type is unknown! VT = 0x%x", value.vt);
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_IssuerNode(const std::u16string& bstrNodeName, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  // An empty node name is passed as an empty C string, not as null, so it takes a different path
  // from get_Issuer.
  uint32_t hr = m_pCertObject->get_IssuerName(OrvaNarrow(bstrNodeName).c_str(), text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_IssuerName() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_UserNode(const std::u16string& bstrNodeName, std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  std::string text;
  // Like get_IssuerNode, but it reads the subject name instead of the issuer.
  uint32_t hr = m_pCertObject->get_SubjectName(OrvaNarrow(bstrNodeName).c_str(), text);
  if (hr != ORVA_OK || text.empty()) {
    ORVA_LOG_ERROR("get_SubjectName() failed! hr=0x%x", hr);
    return hr;
  }
  *pVal = OrvaWide(text);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_TaxCode(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertTaxCode, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

uint32_t CORVACertificate::get_DigestAlg(uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  ORVA_NEED_CERT();
  ORVA_NEED_OUT(pVal);
  uint32_t hr = m_pCertObject->get_DigestAlg(pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("get_DigestAlg() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVACertificate::get_USCCode(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _HelperText(&CORVACertHelper::GetCertUscCode, pVal);
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}
