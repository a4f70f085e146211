#include "webservice/server/ORVAAccessPolicy.h"

#include <cstdint>
#include <string_view>

#include "foundation/LogFile.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/RegOptions.h"
#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"

namespace {

// Lists of any length (a registry string once stopped at 32,767 characters).
constexpr size_t kMaxListChars = SIZE_MAX;

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void AddList(const std::string& list, std::set<std::string>& out) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    std::string item = CORVAAccessPolicy::NormaliseOrigin(
        list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (!item.empty() && item != "null") out.insert(item);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

}  // namespace

CORVAAccessPolicy& CORVAAccessPolicy::Instance() {
  static CORVAAccessPolicy policy;
  return policy;
}

void CORVAAccessPolicy::SetConsentProvider(ConsentFn fn) {
  std::lock_guard<std::mutex> g(m_lock);
  m_consent = std::move(fn);
}

void CORVAAccessPolicy::ResetRunAnswers() {
  std::lock_guard<std::mutex> g(m_lock);
  m_allowedThisRun.clear();
  m_refusedThisRun.clear();
}

void CORVAAccessPolicy::SetTrustedSiteOrigins(std::set<std::string> origins) {
  std::set<std::string> normalised;
  for (const auto& o : origins) {
    std::string n = NormaliseOrigin(o);
    if (n.rfind("https://", 0) == 0 && n.size() > 8) normalised.insert(n);
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_trustedSites = std::move(normalised);
}

std::string CORVAAccessPolicy::NormaliseOrigin(const std::string& origin) {
  return LowerAscii(std::string(Trim(origin)));
}

bool CORVAAccessPolicy::IsHostAllowed(const std::string* pHost) {
  if (pHost == nullptr) return true;
  // Read in place: every request of a page comes through here.
  std::string_view host = Trim(*pHost);
  // "[::1]:6368" has colons inside brackets; the listener is IPv4 only, so such a name
  // is simply not one of ours.
  if (!host.empty() && host.front() != '[') {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (host.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return false;
      host = host.substr(0, colon);
    }
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // "orvadesk.localhost."
  return CStringConvert::EqualsNoCase(host, ORVA_SERVICE_HOST) || host == "127.0.0.1" ||
         CStringConvert::EqualsNoCase(host, "localhost");
}

void CORVAAccessPolicy::_RefreshLists() {
  using orva::cert::FileStamp;
  FileStamp machine = FileStamp::Of(CSettingsStore::FilePath(SettingsScope::Machine));
  FileStamp user = FileStamp::Of(CSettingsStore::FilePath(SettingsScope::User));
  // A file written within the clock's resolution of the last read may not show a new stamp.
  const int64_t now = orva::cert::RealTimeNs();
  if (m_machineStamp == machine && m_userStamp == user && !machine.Racy(now) && !user.Racy(now)) return;
  std::set<std::string> listed;
  std::string text;
  if (CRegOptions::ReadString(SettingsScope::Machine, "AllowedOrigins", text, kMaxListChars))
    AddList(text, listed);
  text.clear();
  if (CRegOptions::ReadString(SettingsScope::User, "ApprovedOrigins", text, kMaxListChars))
    AddList(text, listed);
  m_listed = std::move(listed);
  m_machineStamp = machine;
  m_userStamp = user;
}

bool CORVAAccessPolicy::_IsListed(const std::string& origin) {
  _RefreshLists();
  return m_listed.count(origin) != 0;
}

CORVAAccessPolicy::Standing CORVAAccessPolicy::CheckOrigin(const std::string& rawOrigin) {
  std::string origin = NormaliseOrigin(rawOrigin);
  if (origin.empty() || origin == "null") return kRefused;
  std::lock_guard<std::mutex> g(m_lock);
  if (_IsListed(origin) || m_allowedThisRun.count(origin)) return kAllowed;
  if (m_refusedThisRun.count(origin) || !m_consent) return kRefused;
  return kUnknown;
}

// "Always" adds the origin to the per-user list. The list is read and written under one
// lock, and a list that cannot be read is never replaced.
void CORVAAccessPolicy::_AppendApproved(const std::string& origin) {
  static std::mutex appendLock;
  std::lock_guard<std::mutex> g(appendLock);
  SettingValue v;
  uint32_t res = CSettingsStore::Instance().ReadValue(SettingsScope::User, kOrvaSettingsKey,
                                                      "ApprovedOrigins", v);
  std::string list;
  if (res == 0 && v.type == ORVA_REG_SZ) {
    list = v.text;
  } else if (res != 2) {
    ORVA_LOG_ERROR("ApprovedOrigins can't be read (0x%x); %s is allowed for this run only.", res,
                   origin.c_str());
    return;
  }
  std::set<std::string> present;
  AddList(list, present);
  if (present.count(origin)) return;
  if (!list.empty() && list.back() != ';') list += ';';
  list += origin;
  res = CRegOptions::SetRegSetting(SettingsScope::User, kOrvaSettingsKey, "ApprovedOrigins",
                                   ORVA_REG_SZ, list.data(), static_cast<uint32_t>(list.size()));
  if (res != 0) ORVA_LOG_ERROR("SetRegSetting() failed! ulRes = 0x%x", res);
}

bool CORVAAccessPolicy::IsOriginAllowed(const std::string& rawOrigin) {
  std::string origin = NormaliseOrigin(rawOrigin);
  if (origin.empty() || origin == "null") return false;

  std::unique_lock<std::mutex> lk(m_lock);
  if (_IsListed(origin) || m_allowedThisRun.count(origin) || m_trustedSites.count(origin)) return true;
  if (m_refusedThisRun.count(origin) || !m_consent) return false;
  auto it = m_pending.find(origin);
  if (it != m_pending.end()) {
    // Someone is asking already: share that answer.
    std::shared_future<Decision> answer = it->second;
    lk.unlock();
    return answer.get() != kRefuse;
  }
  std::promise<Decision> promise;
  m_pending.emplace(origin, promise.get_future().share());
  ConsentFn consent = m_consent;
  lk.unlock();  // other origins and listed requests go on while the user thinks

  Decision d = kRefuse;
  try {
    d = consent(origin);
  } catch (...) {
    d = kRefuse;
  }
  if (d == kAllowAlways) _AppendApproved(origin);
  // A question closed because the page went away is no answer of the user's: the origin
  // is asked again next time.
  OrvaDialogCancelPtr cancel = OrvaCurrentDialogCancel();
  bool bGone = d == kRefuse && cancel && cancel->IsCancelled();
  lk.lock();
  if (d != kRefuse)
    m_allowedThisRun.insert(origin);
  else if (!bGone)
    m_refusedThisRun.insert(origin);
  m_pending.erase(origin);
  lk.unlock();
  promise.set_value(d);
  return d != kRefuse;
}
