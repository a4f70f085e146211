/*
 * Wraps one directory session over a client library resolved on demand into a table of function
 * pointers. Connect checks the host and port, gets the table, opens the handle, sets the protocol,
 * referral and timeout options and connects. BindAnonymous and FindFirstValue then run on that
 * handle, and Close unbinds it. Failing library calls leave their code in m_iLastCode and are
 * translated by ConvertLdapCode.
 */
#include "certificates/ORVALdapSession.h"

#include <ldap.h>
#include <sys/time.h>

#include <cctype>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "platform/DynamicLibrary.h"

// The client library is loaded at the first lookup: an agent that never asks a directory maps
// neither it nor the libraries it brings (GnuTLS, SASL...). Every call goes through this table
// (ber_free is liblber's, found through libldap).
#define ORVA_LDAP_FUNCTIONS(X)             \
  X(initialize, ldap_initialize)           \
  X(set_option, ldap_set_option)           \
  X(connect, ldap_connect)                 \
  X(sasl_bind_s, ldap_sasl_bind_s)         \
  X(search_ext_s, ldap_search_ext_s)       \
  X(msgfree, ldap_msgfree)                 \
  X(first_entry, ldap_first_entry)         \
  X(next_entry, ldap_next_entry)           \
  X(first_attribute, ldap_first_attribute) \
  X(next_attribute, ldap_next_attribute)   \
  X(memfree, ldap_memfree)                 \
  X(get_values_len, ldap_get_values_len)   \
  X(value_free_len, ldap_value_free_len)   \
  X(ber_free, ber_free)                    \
  X(unbind_ext_s, ldap_unbind_ext_s)

// Each list entry expands to a null function-pointer member typed from the library's own
// declaration, so calls are checked against the real signature.
struct LdapFunctions {
#define ORVA_LDAP_ENTRY(member, symbol) decltype(&::symbol) member = nullptr;
  ORVA_LDAP_FUNCTIONS(ORVA_LDAP_ENTRY)
#undef ORVA_LDAP_ENTRY
};

namespace {

bool ResolveLdap(const orva::platform::CDynamicLibrary& lib, LdapFunctions& t, std::string& why) {
#define ORVA_LDAP_ENTRY(member, symbol) ORVA_RESOLVE_ENTRY(lib, t, why, member, symbol)
  ORVA_LDAP_FUNCTIONS(ORVA_LDAP_ENTRY)
#undef ORVA_LDAP_ENTRY
  return true;
}

// The table, or null with the reason when the library cannot be used.
const LdapFunctions* Ldap(std::string& why) {
  // A function-local static, so the library object is constructed once, thread-safely, at the
  // first call.
  static orva::platform::COnDemandLibrary<LdapFunctions> library(ORVA_LIBLDAP_PATH, ResolveLdap);
  return library.Get(why);
}

bool PlainHost(const std::string& host) {
  // Only letters, digits, '.' and '-', 1 to 127 characters, so the name cannot add a port, path or
  // scheme to the URI: "dir.example" passes, "dir:389" does not.
  if (host.empty() || host.size() > 127) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

bool CORVALdapSession::LibraryReady(std::string& strWhy) { return Ldap(strWhy) != nullptr; }

uint32_t CORVALdapSession::ConvertLdapCode(int iCode) {
  static const struct {
    int ldap;
    uint32_t orva;
  } kTable[] = {
      {LDAP_SUCCESS, ORVA_OK},
      {LDAP_TIMEOUT, ORVA_E_TIMEOUT},
      {LDAP_TIMELIMIT_EXCEEDED, ORVA_E_TIMEOUT},
      {LDAP_NO_MEMORY, ORVA_E_MEMORY},
      {LDAP_PARAM_ERROR, ORVA_E_INVALID_PARAM},
      {LDAP_INVALID_DN_SYNTAX, ORVA_E_INVALID_PARAM},
      {LDAP_FILTER_ERROR, ORVA_E_INVALID_PARAM},
      {LDAP_NO_SUCH_OBJECT, ORVA_E_DOWNLOAD_MISSING},
      {LDAP_SERVER_DOWN, ORVA_E_DOWNLOAD_MISSING},
      {LDAP_CONNECT_ERROR, ORVA_E_DOWNLOAD_MISSING},
  };
  // Any code not listed falls through to ORVA_E_CALL_FAILED; LDAP_TIMELIMIT_EXCEEDED, for one,
  // maps to ORVA_E_TIMEOUT.
  for (const auto& row : kTable)
    if (row.ldap == iCode) return row.orva;
  return ORVA_E_CALL_FAILED;
}

uint32_t CORVALdapSession::Connect(const std::string& strHost, uint32_t ulPort, uint32_t ulConnectTimeoutSec,
                                   uint32_t ulOpTimeoutSec) {
  ORVA_LOG_BEGIN();
  // Dropping any earlier session first lets one object connect again without keeping the old
  // handle open.
  Close();
  if (!PlainHost(strHost) || ulPort == 0 || ulPort > 65535) {
    ORVA_LOG_ERROR("ldap_init() failed! ulRes = 0x%x", static_cast<uint32_t>(LDAP_PARAM_ERROR));
    m_iLastCode = LDAP_PARAM_ERROR;
    return ORVA_E_INVALID_PARAM;
  }
  std::string why;
  const LdapFunctions* api = Ldap(why);
  if (!api) {
    ORVA_LOG_ERROR("The directory client library cannot be used: %s", why.c_str());
    m_iLastCode = LDAP_NOT_SUPPORTED;
    return ORVA_E_DOWNLOAD_MISSING;
  }
  m_api = api;
  std::string uri = "ldap://" + strHost + ":" + std::to_string(ulPort);
  LDAP* ld = nullptr;
  int rc = api->initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    m_iLastCode = rc;
    ORVA_LOG_ERROR("ldap_init() failed! ulRes = 0x%x", static_cast<uint32_t>(rc));
    return ConvertLdapCode(rc);
  }
  // The handle is stored now, so the Close calls on the option and connect failures below unbind
  // it.
  m_ld = ld;
  m_ulOpTimeoutSec = ulOpTimeoutSec;
  int version = LDAP_VERSION3;
  struct timeval connectTv = {static_cast<time_t>(ulConnectTimeoutSec), 0};
  struct timeval opTv = {static_cast<time_t>(ulOpTimeoutSec), 0};
  // A directory answer may name other servers; none of them is asked.
  if ((rc = m_api->set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS ||
      (rc = m_api->set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF)) != LDAP_OPT_SUCCESS ||
      (rc = m_api->set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTv)) != LDAP_OPT_SUCCESS ||
      (rc = m_api->set_option(ld, LDAP_OPT_TIMEOUT, &opTv)) != LDAP_OPT_SUCCESS) {
    m_iLastCode = rc;
    ORVA_LOG_ERROR("ldap_set_option() failed! ulRes = 0x%x", static_cast<uint32_t>(rc));
    Close();
    return ORVA_E_CALL_FAILED;
  }
  // ldap_initialize only prepares the handle; the connection opens here within the network
  // timeout, so an unreachable server fails now rather than at the bind.
  rc = m_api->connect(ld);
  if (rc != LDAP_SUCCESS) {
    m_iLastCode = rc;
    ORVA_LOG_ERROR("ldap_connect() failed! ulRes = 0x%x", static_cast<uint32_t>(rc));
    Close();
    return ConvertLdapCode(rc);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVALdapSession::BindAnonymous() {
  ORVA_LOG_BEGIN();
  if (m_ld == nullptr) {
    ORVA_LOG_ERROR("m_ld is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  struct berval cred = {0, nullptr};
  // An empty DN with an empty simple credential makes this an anonymous bind.
  int rc = m_api->sasl_bind_s(m_ld, "", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    m_iLastCode = rc;
    ORVA_LOG_ERROR("ldap_simple_bind_s() failed! ulRes = 0x%x", static_cast<uint32_t>(rc));
    return ConvertLdapCode(rc);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVALdapSession::FindFirstValue(const std::string& strBase, const std::string& strFilter,
                                          const std::function<bool(const std::string&)>& fnWanted,
                                          size_t ulMaxValueBytes, std::vector<uint8_t>& value, std::string& strAttr,
                                          bool* pbFound) {
  ORVA_LOG_BEGIN();
  *pbFound = false;
  // *pbFound is written before this check, so pbFound must not be null even when no session is
  // open.
  if (m_ld == nullptr) {
    ORVA_LOG_ERROR("m_ld is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  struct timeval tv = {static_cast<time_t>(m_ulOpTimeoutSec), 0};
  LDAPMessage* res = nullptr;
  // Base scope with a size limit of 1 reads only the entry named by strBase; null attributes and
  // attrsonly 0 ask for every attribute with values.
  int rc = m_api->search_ext_s(m_ld, strBase.c_str(), LDAP_SCOPE_BASE, strFilter.c_str(), nullptr, 0, nullptr, nullptr,
                             &tv, 1, &res);
  // res is freed on every return, including a failed search that still produced a message.
  ScopeGuard freeRes([this, &res] {
    if (res) m_api->msgfree(res);
  });
  if (rc != LDAP_SUCCESS) {
    m_iLastCode = rc;
    ORVA_LOG_ERROR("ldap_search_s() failed! ulRes = 0x%x", static_cast<uint32_t>(rc));
    return ConvertLdapCode(rc);
  }
  for (LDAPMessage* e = m_api->first_entry(m_ld, res); e != nullptr; e = m_api->next_entry(m_ld, e)) {
    BerElement* ber = nullptr;
    ScopeGuard freeBer([this, &ber] {
      if (ber) m_api->ber_free(ber, 0);
    });
    for (char* a = m_api->first_attribute(m_ld, e, &ber); a != nullptr; a = m_api->next_attribute(m_ld, e, ber)) {
      std::string name = a;
      // The name is copied before the library's string is freed, so it can still go to fnWanted
      // and get_values_len.
      m_api->memfree(a);
      if (!fnWanted(name)) continue;
      *pbFound = true;
      strAttr = name;
      struct berval** vals = m_api->get_values_len(m_ld, e, name.c_str());
      ScopeGuard freeVals([this, vals] {
        if (vals) m_api->value_free_len(vals);
      });
      // *pbFound and strAttr are already set here, so a wanted attribute whose values cannot be
      // read comes back as found with a failing result.
      if (vals == nullptr || vals[0] == nullptr) {
        m_iLastCode = LDAP_NO_RESULTS_RETURNED;
        ORVA_LOG_ERROR("ldap_get_values_len() failed! ulRes = 0x%x", static_cast<uint32_t>(LDAP_NO_RESULTS_RETURNED));
        return ORVA_E_CALL_FAILED;
      }
      // An oversized value leaves `value` untouched and ends the search with ORVA_E_DATA_TOO_LONG.
      if (vals[0]->bv_len > ulMaxValueBytes) {
        ORVA_LOG_ERROR("The value is too large! ulLen = 0x%lx", static_cast<unsigned long>(vals[0]->bv_len));
        return ORVA_E_DATA_TOO_LONG;
      }
      const uint8_t* p = reinterpret_cast<const uint8_t*>(vals[0]->bv_val);
      value.assign(p, p + vals[0]->bv_len);
      ORVA_LOG_END();
      return ORVA_OK;
    }
  }
  // With no wanted attribute, the result is success with *pbFound false and value and strAttr
  // unchanged.
  ORVA_LOG_END();
  return ORVA_OK;
}

void CORVALdapSession::Close() {
  // m_api is set whenever m_ld is, and clearing m_ld makes a second Close, or the destructor after
  // Close, do nothing.
  if (m_ld) m_api->unbind_ext_s(m_ld, nullptr, nullptr);
  m_ld = nullptr;
}
