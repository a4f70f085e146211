/*
 * Keeps one read-write device session per token behind a recursive lock; the session is opened on
 * demand and closed on destruction. A small ordered table maps the token's manufacturer ID to the
 * container-name attribute and extended algorithm identifier. Login state is read from
 * C_GetSessionInfo rather than stored, so it follows logins made by any code on the same session.
 * EnsureUserLogin asks for the PIN outside the lock, and each attempt logs in through Use, which
 * takes the lock itself.
 */
#include "devices/pkcs11/P11Token.h"

#include <cstring>

#include "devices/pkcs11/P11Objects.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAPinLogin.h"
#include "foundation/ResultCodes.h"

namespace {

// One row per maker: the substring to look for, the attribute holding container names, and an
// extended algorithm identifier.
struct VendorEntry {
  const char* lpcsMaker;
  CK_ATTRIBUTE_TYPE ulContainerAttr;
  uint32_t ulExtAlgId;
};

// Searched in order, case-sensitively, as a substring of the manufacturer ID.
constexpr VendorEntry kVendors[] = {
    {"Feitian", ORVA_CKA_CONTAINER_FEITIAN, 0x6666},
    {"Haitai", ORVA_CKA_CONTAINER_HAITAI, 0x6666},
    {"Longmai", ORVA_CKA_CONTAINER_LONGMAI, 0x10},
};

// The first match wins, so an ID containing two listed names gets the earlier row; no match gives
// null.
const VendorEntry* FindVendor(const std::string& strManufacturer) {
  for (const auto& v : kVendors)
    if (strManufacturer.find(v.lpcsMaker) != std::string::npos) return &v;
  return nullptr;
}

}  // namespace

CP11Token::CP11Token(P11ModulePtr pModule, CK_SLOT_ID ulSlot) : m_pModule(std::move(pModule)), m_ulSlot(ulSlot) {}

CP11Token::~CP11Token() { CloseSession(); }

CK_ATTRIBUTE_TYPE CP11Token::ContainerNameCKAOf(const std::string& strManufacturer) {
  const VendorEntry* v = FindVendor(strManufacturer);
  // Without a match, CKA_LABEL names the container.
  CK_ATTRIBUTE_TYPE ulAttr = v ? v->ulContainerAttr : CKA_LABEL;
  ORVA_LOG_INFO("manufacturerID:%s, CKA_CONTAINER_NAME=0x%lx!", strManufacturer.c_str(), static_cast<unsigned long>(ulAttr));
  return ulAttr;
}

uint32_t CP11Token::ExtendedAlgIDOf(const std::string& strManufacturer) {
  const VendorEntry* v = FindVendor(strManufacturer);
  uint32_t ulExt = v ? v->ulExtAlgId : 0;
  ORVA_LOG_INFO("manufacturerID:%s, ulAlgID=0x%x, ulExtAlgID = 0x%x!", strManufacturer.c_str(), 0x10u, ulExt);
  return ulExt;
}

void CP11Token::SetManufacturer(const std::string& strManufacturer) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_ulContainerAttr = ContainerNameCKAOf(strManufacturer);
  m_ulExtAlgId = ExtendedAlgIDOf(strManufacturer);
}

// Callers hold m_lock; an open session is reused, so repeated calls open at most one.
uint32_t CP11Token::_OpenSessionLocked() {
  if (m_hSession != 0) return ORVA_OK;
  if (!m_pModule) {
    ORVA_LOG_ERROR("m_pPKCS11Proxy is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  CK_SESSION_HANDLE h = 0;
  // CKF_RW_SESSION lets the shared session create and destroy objects, not only read them.
  uint32_t ulRes = P11_CALL(m_pModule, C_OpenSession, m_ulSlot, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                            static_cast<CK_VOID_PTR>(nullptr), static_cast<CK_NOTIFY>(nullptr), &h);
  if (ulRes != ORVA_OK) return ulRes;
  m_hSession = h;
  return ORVA_OK;
}

uint32_t CP11Token::OpenSession() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return _OpenSessionLocked();
}

void CP11Token::CloseSession() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_hSession == 0) return;
  P11_CALL_HANDLED(m_pModule, CKR_DEVICE_REMOVED, C_CloseSession, m_hSession);
  m_hSession = 0;
}

bool CP11Token::HasSession() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_hSession != 0;
}

bool CP11Token::IsUserLoggedIn() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // With no session nobody can be logged in through it, so the answer is false without calling the
  // library.
  if (m_hSession == 0) return false;
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof info);
  // A failed query counts as not logged in.
  if (P11_CALL(m_pModule, C_GetSessionInfo, m_hSession, &info) != ORVA_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

uint32_t CP11Token::Login(CK_USER_TYPE ulUserType, const char* lpcsPIN) {
  // Running inside Use puts the login on the device session under the lock, opening the session
  // first when needed.
  return Use([&](CK_SESSION_HANDLE h) { return OrvaP11Login(*m_pModule, h, ulUserType, lpcsPIN); });
}

uint32_t CP11Token::Logout() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_hSession == 0) return ORVA_OK;
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof info);
  // Success is reported in every case; a failed query or a public session state returns before any
  // logout.
  if (P11_CALL(m_pModule, C_GetSessionInfo, m_hSession, &info) != ORVA_OK) return ORVA_OK;
  if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION) return ORVA_OK;
  P11_CALL_HANDLED(m_pModule, CKR_USER_NOT_LOGGED_IN, C_Logout, m_hSession);
  return ORVA_OK;
}

uint32_t CP11Token::EnsureUserLogin() {
  if (IsUserLoggedIn()) return ORVA_OK;
  ORVA_LOG_INFO("The token is not logged in; the user is asked for the PIN.");
  // No lock here: the dialog may stay open for minutes.
  uint32_t ulRes = OrvaRequestLogin([this](const COrvaSecret& strPin, uint32_t* pulLeft) {
    if (pulLeft) *pulLeft = 0;
    return Login(CKU_USER, strPin.c_str());
  });
  if (ulRes != ORVA_OK) ORVA_LOG_ERROR("The login for the key failed! ulRes=0x%x", ulRes);
  return ulRes;
}
