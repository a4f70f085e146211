#pragma once
// CP11Token: one token (one slot of a loaded module) as the PKCS#11 view, its sessions, the
// provider containers and their handlers share it. It holds the device session (read-write)
// and serialises the work on it: PKCS#11 lets one thread at a time use a session, while the
// agent's connections enumerate certificates, sign and decrypt on the same token from several
// threads. Handlers that keep an operation open across calls (hashing) use sessions of their
// own. The lock is never held while the user is asked for a PIN.
//
// It also knows the token maker's conventions: the attribute that names a certificate's or
// key's provider container, and the platform identifier used for SM1.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/pkcs11/PKCS11Module.h"

// Attribute holding the provider container name, by manufacturer.
inline constexpr CK_ATTRIBUTE_TYPE ORVA_CKA_CONTAINER_FEITIAN = 0x80455053;
inline constexpr CK_ATTRIBUTE_TYPE ORVA_CKA_CONTAINER_HAITAI = 107;
inline constexpr CK_ATTRIBUTE_TYPE ORVA_CKA_CONTAINER_LONGMAI = 0x80000066;

class CP11Token {
 public:
  CP11Token(P11ModulePtr pModule, CK_SLOT_ID ulSlot);
  ~CP11Token();
  CP11Token(const CP11Token&) = delete;
  CP11Token& operator=(const CP11Token&) = delete;

  const P11ModulePtr& Module() const { return m_pModule; }
  CK_SLOT_ID Slot() const { return m_ulSlot; }

  // Opens the device session when none is open (also after Close).
  uint32_t OpenSession();
  // Ends the device session (its login with it, when it was the last session).
  void CloseSession();
  bool HasSession();

  // Runs `fn(hSession)` on the device session (opened when needed), one sequence at a time.
  template <class F>
  uint32_t Use(F&& fn) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    uint32_t ulRes = _OpenSessionLocked();
    if (ulRes != 0) return ulRes;
    return fn(m_hSession);
  }

  // The maker's conventions from the token's manufacturer ID (first match of "Feitian",
  // "Haitai", "Longmai"; else CKA_LABEL and 0).
  void SetManufacturer(const std::string& strManufacturer);
  CK_ATTRIBUTE_TYPE GetContainerNameCKA() const { return m_ulContainerAttr; }
  uint32_t GetExtendedAlgID() const { return m_ulExtAlgId; }
  static CK_ATTRIBUTE_TYPE ContainerNameCKAOf(const std::string& strManufacturer);
  static uint32_t ExtendedAlgIDOf(const std::string& strManufacturer);

  // Whether the user is logged in on the token (the state of the device session).
  bool IsUserLoggedIn();
  // C_Login on the device session (a login already there is replaced).
  uint32_t Login(CK_USER_TYPE ulUserType, const char* lpcsPIN);
  // C_Logout when anyone is logged in; 0.
  uint32_t Logout();
  // Work with the user's private keys: nothing to do when the user is logged in, else the
  // login the caller of the operation provides (OrvaRequestLogin): 0 when logged in after.
  uint32_t EnsureUserLogin();

 private:
  uint32_t _OpenSessionLocked();

  P11ModulePtr m_pModule;
  CK_SLOT_ID m_ulSlot;
  std::recursive_mutex m_lock;
  CK_SESSION_HANDLE m_hSession = 0;
  CK_ATTRIBUTE_TYPE m_ulContainerAttr = CKA_LABEL;
  uint32_t m_ulExtAlgId = 0;
};

using P11TokenPtr = std::shared_ptr<CP11Token>;
