#pragma once
// Owning types for what the PKCS#11 back end opens in a library: a session of its own, a
// login, a find operation, a session object, and the attribute reads every caller needs
// (bounded, with CK_UNAVAILABLE_INFORMATION taken as "absent"). Each closes, logs out, ends or
// destroys what it holds when it goes, through the module's call wrapper.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/pkcs11/PKCS11Module.h"

// Largest attribute value read (certificates, moduli, labels).
inline constexpr CK_ULONG ORVA_P11_MAX_ATTRIBUTE = 64 * 1024;
// Most objects one search hands back.
inline constexpr size_t ORVA_P11_MAX_OBJECTS = 4096;

// A session opened for one piece of work (its own operation state), closed when it goes.
class CP11Session {
 public:
  explicit CP11Session(P11ModulePtr pModule) : m_pModule(std::move(pModule)) {}
  ~CP11Session() { Close(); }
  CP11Session(const CP11Session&) = delete;
  CP11Session& operator=(const CP11Session&) = delete;

  uint32_t Open(CK_SLOT_ID ulSlot, CK_FLAGS flags = CKF_SERIAL_SESSION);
  void Close();
  CK_SESSION_HANDLE get() const { return m_hSession; }

 private:
  P11ModulePtr m_pModule;
  CK_SESSION_HANDLE m_hSession = 0;
};

// A login made for one piece of work (administrator work, a PIN change), logged out when it
// goes. A user already logged in (CKR_USER_ALREADY_LOGGED_IN) is logged out and in again.
class CP11Login {
 public:
  CP11Login(P11ModulePtr pModule, CK_SESSION_HANDLE hSession) : m_pModule(std::move(pModule)), m_hSession(hSession) {}
  ~CP11Login() { Logout(); }
  CP11Login(const CP11Login&) = delete;
  CP11Login& operator=(const CP11Login&) = delete;

  uint32_t Login(CK_USER_TYPE ulUserType, const char* lpcsPIN);
  void Logout();
  // Keeps the login when the guard goes.
  void Keep() { m_bLoggedIn = false; }

 private:
  P11ModulePtr m_pModule;
  CK_SESSION_HANDLE m_hSession;
  bool m_bLoggedIn = false;
};

// The user login of a session, as PKCS#11 calls it: CKR_USER_ALREADY_LOGGED_IN leads to a
// logout and a second login. The result of the last C_Login, translated.
uint32_t OrvaP11Login(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_USER_TYPE ulUserType,
                      const char* lpcsPIN);

// A find operation, ended (C_FindObjectsFinal) when it goes.
class CP11Find {
 public:
  CP11Find(P11ModulePtr pModule, CK_SESSION_HANDLE hSession) : m_pModule(std::move(pModule)), m_hSession(hSession) {}
  ~CP11Find() { End(); }
  CP11Find(const CP11Find&) = delete;
  CP11Find& operator=(const CP11Find&) = delete;

  uint32_t Init(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // The next object, or `bFound` false at the end.
  uint32_t Next(CK_OBJECT_HANDLE& hObject, bool& bFound);
  void End();

 private:
  P11ModulePtr m_pModule;
  CK_SESSION_HANDLE m_hSession;
  bool m_bActive = false;
};

// Every object matching a template (at most ORVA_P11_MAX_OBJECTS).
uint32_t OrvaP11FindAll(const P11ModulePtr& pModule, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::vector<CK_OBJECT_HANDLE>& objects);

// A session object made for one piece of work, destroyed when it goes.
class CP11SessionObject {
 public:
  CP11SessionObject(P11ModulePtr pModule, CK_SESSION_HANDLE hSession)
      : m_pModule(std::move(pModule)), m_hSession(hSession) {}
  ~CP11SessionObject();
  CP11SessionObject(const CP11SessionObject&) = delete;
  CP11SessionObject& operator=(const CP11SessionObject&) = delete;

  uint32_t Create(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  CK_OBJECT_HANDLE get() const { return m_hObject; }

 private:
  P11ModulePtr m_pModule;
  CK_SESSION_HANDLE m_hSession;
  CK_OBJECT_HANDLE m_hObject = 0;
};

// One attribute of an object: its size first, then its bytes (at most `ulMaxLen`, else
// 0x8100000A). An attribute the object does not have (CKR_ATTRIBUTE_TYPE_INVALID,
// CKR_ATTRIBUTE_SENSITIVE, or a length of CK_UNAVAILABLE_INFORMATION) gives 0 with
// `bPresent` false and `value` empty.
uint32_t OrvaP11GetAttribute(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE_TYPE ulType, std::vector<uint8_t>& value, bool& bPresent,
                             CK_ULONG ulMaxLen = ORVA_P11_MAX_ATTRIBUTE);
// A text attribute (a label, a container name): absent reads as "", at most `ulMaxLen` bytes,
// invalid UTF-8 replaced.
uint32_t OrvaP11GetText(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_TYPE ulType, std::string& text, CK_ULONG ulMaxLen = 256);
// A CK_BBOOL attribute; absent reads as false.
uint32_t OrvaP11GetBool(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_TYPE ulType, bool& bValue);

// One CKM_RSA_PKCS signature over `pbData` with a private key (C_SignInit, then C_Sign for
// the length and the value).
uint32_t OrvaP11SignRsa(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                        const uint8_t* pbData, CK_ULONG ulLen, std::vector<uint8_t>& sig);
// One CKM_RSA_PKCS decryption of a block with a private key; the result is wiped on failure.
uint32_t OrvaP11DecryptRsa(const CPKCS11Module& module, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                           const uint8_t* pbCipher, CK_ULONG ulLen, std::vector<uint8_t>& plain);
// A modulus as the token or a certificate gives it, without leading zero bytes.
std::vector<uint8_t> OrvaTrimModulus(const uint8_t* pb, size_t n);
