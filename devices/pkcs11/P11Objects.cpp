/*
 * Wraps PKCS#11 handles and operations in small owning guards and bounded helper calls, all going
 * through the module's call wrapper and returning translated result codes. Each guard resets its
 * own state before a new open, login or search, and releases what it holds when destroyed. A zero
 * handle or a false flag marks "nothing held". Attribute reads use the two-call pattern (length
 * first, then bytes) and feed the text and boolean readers. The RSA helpers send an init call,
 * then one single-part operation into a buffer sized up front.
 */
#include "devices/pkcs11/P11Objects.h"

#include <cstring>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace {

// PKCS#11 takes the PIN as a non-const UTF-8 pointer; the cast only adapts the type, and a null
// PIN stays null.
CK_UTF8CHAR_PTR PinBytes(const char* lpcsPIN) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(lpcsPIN));
}

}  // namespace

uint32_t CP11Session::Open(CK_SLOT_ID ulSlot, CK_FLAGS flags) {
  // Closing first makes a second Open replace the earlier session instead of losing its handle.
  Close();
  CK_SESSION_HANDLE h = 0;
  // CKF_SERIAL_SESSION is or-ed into whatever the caller passes, since PKCS#11 requires it for
  // every session.
  uint32_t ulRes = P11_CALL(m_pModule, C_OpenSession, ulSlot, flags | CKF_SERIAL_SESSION, static_cast<CK_VOID_PTR>(nullptr),
                            static_cast<CK_NOTIFY>(nullptr), &h);
  // The handle is kept only on success, so a failed Open leaves the object with no session (zero).
  if (ulRes == ORVA_OK) m_hSession = h;
  return ulRes;
}

void CP11Session::Close() {
  if (m_hSession == 0) return;
  // CKR_DEVICE_REMOVED is passed as a handled code, since a token pulled out has already lost its
  // sessions.
  P11_CALL_HANDLED(m_pModule, CKR_DEVICE_REMOVED, C_CloseSession, m_hSession);
  m_hSession = 0;
}

uint32_t OrvaP11Login(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_USER_TYPE ulUserType,
                      const char* lpcsPIN) {
  CK_ULONG ulLen = lpcsPIN ? std::strlen(lpcsPIN) : 0;
  uint32_t ulRes =
      P11_CALL_HANDLED(&module, CKR_USER_ALREADY_LOGGED_IN, C_Login, hSession, ulUserType, PinBytes(lpcsPIN), ulLen);
  // One logout and one retry follow an existing login; the retry's result is returned as it is.
  if (ulRes == ORVA_E_USER_LOGGED_IN) {
    ORVA_LOG_INFO("User has logged, log out then try again!");
    // The logout result is not checked; a failed logout shows up as the retried login's error.
    P11_CALL(&module, C_Logout, hSession);
    ulRes = P11_CALL(&module, C_Login, hSession, ulUserType, PinBytes(lpcsPIN), ulLen);
  }
  return ulRes;
}

uint32_t CP11Login::Login(CK_USER_TYPE ulUserType, const char* lpcsPIN) {
  Logout();
  uint32_t ulRes = OrvaP11Login(*m_pModule, m_hSession, ulUserType, lpcsPIN);
  // Only a successful login is remembered, so Logout and the destructor undo only what this guard
  // made.
  m_bLoggedIn = ulRes == ORVA_OK;
  return ulRes;
}

void CP11Login::Logout() {
  if (!m_bLoggedIn) return;
  P11_CALL_HANDLED(m_pModule, CKR_USER_NOT_LOGGED_IN, C_Logout, m_hSession);
  m_bLoggedIn = false;
}

uint32_t CP11Find::Init(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  // PKCS#11 allows one active find per session; ending an earlier one first lets Init be called
  // again.
  End();
  uint32_t ulRes = P11_CALL(m_pModule, C_FindObjectsInit, m_hSession, pTemplate, ulCount);
  m_bActive = ulRes == ORVA_OK;
  return ulRes;
}

uint32_t CP11Find::Next(CK_OBJECT_HANDLE& hObject, bool& bFound) {
  bFound = false;
  if (!m_bActive) return ORVA_E_INVALID_CALL;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE h = 0;
  // One handle per call: n comes back 1 for a match and 0 when the search is exhausted.
  uint32_t ulRes = P11_CALL(m_pModule, C_FindObjects, m_hSession, &h, static_cast<CK_ULONG>(1), &n);
  if (ulRes != ORVA_OK) return ulRes;
  if (n == 1) {
    hObject = h;
    bFound = true;
  }
  return ORVA_OK;
}

void CP11Find::End() {
  if (!m_bActive) return;
  P11_CALL(m_pModule, C_FindObjectsFinal, m_hSession);
  m_bActive = false;
}

uint32_t OrvaP11FindAll(const P11ModulePtr& pModule, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::vector<CK_OBJECT_HANDLE>& objects) {
  // The output is cleared first; a failure part-way returns with the handles found before it.
  objects.clear();
  CP11Find find(pModule, hSession);
  uint32_t ulRes = find.Init(pTemplate, ulCount);
  if (ulRes != ORVA_OK) return ulRes;
  // The loop stops at ORVA_P11_MAX_OBJECTS handles even when more objects match; the guard then
  // ends the find.
  while (objects.size() < ORVA_P11_MAX_OBJECTS) {
    CK_OBJECT_HANDLE h = 0;
    bool bFound = false;
    ulRes = find.Next(h, bFound);
    if (ulRes != ORVA_OK) return ulRes;
    if (!bFound) break;
    objects.push_back(h);
  }
  return ORVA_OK;
}

CP11SessionObject::~CP11SessionObject() {
  if (m_hObject != 0) P11_CALL_HANDLED(m_pModule, CKR_DEVICE_REMOVED, C_DestroyObject, m_hSession, m_hObject);
}

uint32_t CP11SessionObject::Create(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  // One object per guard: a second Create is refused so the first handle is not lost.
  if (m_hObject != 0) return ORVA_E_INVALID_CALL;
  CK_OBJECT_HANDLE h = 0;
  uint32_t ulRes = P11_CALL(m_pModule, C_CreateObject, m_hSession, pTemplate, ulCount, &h);
  if (ulRes == ORVA_OK) m_hObject = h;
  return ulRes;
}

uint32_t OrvaP11GetAttribute(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE_TYPE ulType, std::vector<uint8_t>& value, bool& bPresent, CK_ULONG ulMaxLen) {
  value.clear();
  bPresent = false;
  // The first call has a null buffer, which asks the library only for the length.
  CK_ATTRIBUTE attr = {ulType, nullptr, 0};
  uint32_t ulRes = P11_CALL_HANDLED(&module, CKR_ATTRIBUTE_TYPE_INVALID, C_GetAttributeValue, hSession, hObject, &attr,
                                    static_cast<CK_ULONG>(1));
  if (ulRes == ORVA_E_P11_ATTRIBUTE_TYPE_INVALID || ulRes == ORVA_E_P11_ATTRIBUTE_SENSITIVE) return ORVA_OK;
  if (ulRes != ORVA_OK) return ulRes;
  // CK_UNAVAILABLE_INFORMATION is the length a library reports for an attribute it cannot give; it
  // counts as absent.
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return ORVA_OK;
  // The bound is checked before allocating: a 70000-byte value against the 65536 default fails
  // with ORVA_E_DATA_TOO_LONG.
  if (attr.ulValueLen > ulMaxLen) {
    ORVA_LOG_ERROR("Attribute 0x%lx is too long! ulValueLen=0x%lx", static_cast<unsigned long>(ulType),
                   static_cast<unsigned long>(attr.ulValueLen));
    return ORVA_E_DATA_TOO_LONG;
  }
  value.resize(attr.ulValueLen);
  attr.pValue = value.empty() ? nullptr : value.data();
  // A zero-length attribute skips the second call and comes back present with an empty value.
  if (!value.empty()) {
    ulRes = P11_CALL(&module, C_GetAttributeValue, hSession, hObject, &attr, static_cast<CK_ULONG>(1));
    if (ulRes != ORVA_OK) {
      value.clear();
      return ulRes;
    }
    // A library may shrink the length; it may never grow it past the buffer.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > value.size()) {
      value.clear();
      return ORVA_OK;
    }
    value.resize(attr.ulValueLen);
  }
  bPresent = true;
  return ORVA_OK;
}

uint32_t OrvaP11GetText(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_TYPE ulType, std::string& text, CK_ULONG ulMaxLen) {
  text.clear();
  std::vector<uint8_t> v;
  bool bPresent = false;
  uint32_t ulRes = OrvaP11GetAttribute(module, hSession, hObject, ulType, v, bPresent, ulMaxLen);
  if (ulRes != ORVA_OK || !bPresent || v.empty()) return ulRes;
  text = CStringConvert::SanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(v.data()), strnlen(reinterpret_cast<const char*>(v.data()), v.size())));
  return ORVA_OK;
}

uint32_t OrvaP11GetBool(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_TYPE ulType, bool& bValue) {
  bValue = false;
  std::vector<uint8_t> v;
  bool bPresent = false;
  uint32_t ulRes = OrvaP11GetAttribute(module, hSession, hObject, ulType, v, bPresent, 16);
  if (ulRes != ORVA_OK) return ulRes;
  // Only a one-byte value counts; any non-zero byte is true, while a missing or wrong-sized value
  // is false.
  bValue = bPresent && v.size() == sizeof(CK_BBOOL) && v[0] != 0;
  return ORVA_OK;
}

uint32_t OrvaP11SignRsa(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                        const uint8_t* pbData, CK_ULONG ulLen, std::vector<uint8_t>& sig) {
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  uint32_t ulRes = P11_CALL(&module, C_SignInit, hSession, &mech, hKey);
  if (ulRes != ORVA_OK) return ulRes;
  // The signature is as long as the modulus: at most 1024 bytes are taken from a library.
  std::vector<uint8_t> out(1024);
  // n carries the buffer size in and the signature length out.
  CK_ULONG n = out.size();
  ulRes = P11_CALL(&module, C_Sign, hSession, const_cast<CK_BYTE_PTR>(pbData), ulLen, out.data(), &n);
  if (ulRes != ORVA_OK) return ulRes;
  if (n == 0 || n > out.size()) {
    ORVA_LOG_ERROR("C_Sign() length is wrong! ulLen=0x%lx", static_cast<unsigned long>(n));
    return ORVA_E_CALL_FAILED;
  }
  out.resize(n);
  sig = std::move(out);
  return ORVA_OK;
}

uint32_t OrvaP11DecryptRsa(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                           const uint8_t* pbCipher, CK_ULONG ulLen, std::vector<uint8_t>& plain) {
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  uint32_t ulRes = P11_CALL(&module, C_DecryptInit, hSession, &mech, hKey);
  if (ulRes != ORVA_OK) return ulRes;
  // The plain block is never longer than the cipher block.
  std::vector<uint8_t> out(ulLen);
  CK_ULONG n = out.size();
  ulRes = P11_CALL(&module, C_Decrypt, hSession, const_cast<CK_BYTE_PTR>(pbCipher), ulLen, out.data(), &n);
  // A reported length beyond the buffer is rejected like a failed call; either way the buffer is
  // wiped before returning.
  if (ulRes != ORVA_OK || n > out.size()) {
    OrvaSecureZero(out);
    return ulRes != ORVA_OK ? ulRes : ORVA_E_CALL_FAILED;
  }
  out.resize(n);
  plain = std::move(out);
  return ORVA_OK;
}

std::vector<uint8_t> OrvaTrimModulus(const uint8_t* pb, size_t n) {
  // Skips leading zero bytes: 00 00 01 00 01 gives 01 00 01, and an all-zero or empty input gives
  // an empty vector.
  size_t i = 0;
  while (i < n && pb[i] == 0) ++i;
  return std::vector<uint8_t>(pb + i, pb + n);
}
