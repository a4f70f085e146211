/*
 * Turns page-supplied paths into absolute, link-resolved forms and decides whether a page origin
 * may use them, either through files or folders granted while running or through directory roots
 * set machine-wide. CheckPath is the entry: it resolves the path with ResolvePath, then asks
 * _IsCovered, which scans the grants under m_lock and then re-reads the roots. GrantChosen adds
 * grants and ResetRunGrants drops them all. IsProtectedFolder marks "/", top-level folders, the
 * home folder and its ancestors.
 */
#include "webservice/ORVAFileAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "certificates/CertUtil.h"
#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "platform/Paths.h"
#include "webservice/server/ORVAAccessPolicy.h"

namespace {

// Passed as the length limit to ReadString, so the list is read however long it is.
constexpr size_t kMaxRootsChars = SIZE_MAX;  // a list of any length

// Empty names are dropped, while "." and ".." are kept; for example "/a//b/" gives {"a","b"}.
std::vector<std::string> SplitNames(const std::string& path) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    if (next > i) names.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return names;
}

// Joins the first n names. For example {"a","b","c"} with n=2 gives "/a/b", and n=0 gives "/".
std::string JoinNames(const std::vector<std::string>& names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + names[i];
  return out.empty() ? "/" : out;
}

// Keeps the root from producing "//name".
std::string Append(const std::string& base, const std::string& name) {
  return base == "/" ? "/" + name : base + "/" + name;
}

// True when `path` lies strictly below `root` (both resolved).
bool IsBelow(const std::string& path, const std::string& root) {
  // Below "/" means any absolute path except "/" itself. Otherwise "/ab" is not below "/a",
  // because the character after root must be '/' and followed by at least one more character.
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

bool RealPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  // realpath follows links and ".."; it fails and sets errno when any part is missing.
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

// Only spaces and tabs are trimmed, and an all-blank string gives an empty one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

CORVAFileAccess& CORVAFileAccess::Instance() {
  static CORVAFileAccess access;
  return access;
}

bool CORVAFileAccess::ResolvePath(const std::string& strPath, OrvaPathUse use, std::string& strOut) {
  // An embedded NUL would cut the path at c_str(), so such paths are refused along with empty and
  // overlong ones.
  if (strPath.empty() || strPath.find('\0') != std::string::npos || strPath.size() >= PATH_MAX)
    return false;
  std::string abs = strPath;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    abs = Append(cwd, abs);
  }
  std::vector<std::string> names = SplitNames(abs);
  std::string keep;
  // For uses other than kTarget, the last name stays unresolved, so a link itself is named rather
  // than what it points to; a trailing "." or ".." is resolved instead.
  if (use != OrvaPathUse::kTarget && !names.empty() && names.back() != "." && names.back() != "..") {
    keep = names.back();
    names.pop_back();
  }
  // The deepest leading part that exists; each name after it must be missing itself
  // (lstat fails), so that a dangling link is never taken for a new name.
  size_t n = names.size();
  std::string base;
  // Example: for "/a/b/c" where only /a exists, n falls from 3 to 1, and b and c are then appended
  // to the resolved /a.
  for (;; --n) {
    std::string prefix = JoinNames(names, n);
    if (RealPath(prefix, base)) break;
    // Any error other than ENOENT fails the whole resolution, as does failing even at "/".
    if (errno != ENOENT || n == 0) return false;
    struct stat st {};
    // If lstat finds an entry that realpath could not resolve, it is a dangling link and is
    // refused.
    if (::lstat(prefix.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  for (size_t i = n; i < names.size(); ++i) {
    // "." and ".." cannot be walked through a folder that does not exist, so they are refused
    // here.
    if (names[i] == "." || names[i] == "..") return false;
    base = Append(base, names[i]);
  }
  if (!keep.empty()) base = Append(base, keep);
  if (base.size() >= PATH_MAX) return false;
  strOut = std::move(base);
  return true;
}

bool CORVAFileAccess::IsProtectedFolder(const std::string& strResolved) {
  std::vector<std::string> names = SplitNames(strResolved);
  if (names.size() <= 1) return true;  // "/" and every top-level folder
  std::string home = orva::platform::HomeDir();
  std::string realHome;
  for (const std::string& h : {home, RealPath(home, realHome) ? realHome : home}) {
    if (h.empty() || h[0] != '/') continue;
    // Rebuilding from names strips repeated and trailing slashes from h.
    std::string trimmed = JoinNames(SplitNames(h), SplitNames(h).size());
    // A path is protected when it is the home folder itself or one of its ancestors.
    if (strResolved == trimmed || IsBelow(trimmed, strResolved)) return true;
  }
  return false;
}

std::vector<std::string> CORVAFileAccess::_ReadRoots() {
  std::vector<std::string> roots;
  std::string list;
  if (!CRegOptions::ReadString(SettingsScope::Machine, "FileAccessRoots", list, kMaxRootsChars))
    return roots;
  size_t start = 0;
  // Using <= visits an empty item after a trailing ';'. Such an item is skipped as blank.
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    std::string item =
        Trim(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    std::string resolved;
    // Only absolute entries that resolve to existing directories are kept, and they are stored in
    // resolved form.
    if (!item.empty() && item[0] == '/' && RealPath(item, resolved)) {
      struct stat st {};
      if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(resolved);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return roots;
}

void CORVAFileAccess::GrantChosen(const std::string& strOrigin, const std::string& strPath,
                                  bool bFolder) {
  // An origin that normalises to empty gets no grant.
  std::string origin = CORVAAccessPolicy::NormaliseOrigin(strOrigin);
  if (origin.empty()) return;
  std::string target, entry;
  bool bTarget = ResolvePath(strPath, OrvaPathUse::kTarget, target);
  // A chosen file that is a link may be deleted as the link too.
  bool bEntry = !bFolder && ResolvePath(strPath, OrvaPathUse::kEntry, entry);
  // Paths are resolved before the lock is taken, so filesystem calls run without holding it.
  std::lock_guard<std::mutex> g(m_lock);
  if (bTarget) m_grants.insert({origin, target, bFolder});
  // The entry form is added as a file grant only when it differs from the target, that is when the
  // chosen name is a link.
  if (bEntry && entry != target) m_grants.insert({origin, entry, false});
  if (bTarget)
    ORVA_LOG_INFO("%s granted to %s: %s", bFolder ? "Folder" : "File", orva::cert::CutUtf8(origin, 256).c_str(),
                  orva::cert::CutUtf8(target, 256).c_str());
}

void CORVAFileAccess::ResetRunGrants() {
  std::lock_guard<std::mutex> g(m_lock);
  m_grants.clear();
}

bool CORVAFileAccess::_IsCovered(const std::string& strOrigin, const std::string& strResolved,
                                 bool bDelete) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The scan starts at the smallest key for this origin and stops at the first grant with
    // another origin.
    for (auto it = m_grants.lower_bound({strOrigin, std::string(), false});
         it != m_grants.end() && it->origin == strOrigin; ++it) {
      if (!it->bFolder) {
        if (it->path == strResolved) return true;
      } else if (IsBelow(strResolved, it->path) || (!bDelete && strResolved == it->path)) {
        return true;
      }
    }
  }
  // Roots are re-read on every check, outside the lock, and follow the same rule as folder grants.
  for (const std::string& root : _ReadRoots())
    if (IsBelow(strResolved, root) || (!bDelete && strResolved == root)) return true;
  return false;
}

uint32_t CORVAFileAccess::CheckPath(const std::optional<std::string>& origin,
                                    const std::string& strPath, OrvaPathUse use,
                                    std::string& strUse) {
  // Without an origin, the path is used exactly as given and nothing is checked.
  if (!origin) {
    strUse = strPath;
    return ORVA_OK;
  }
  std::string caller = CORVAAccessPolicy::NormaliseOrigin(*origin);
  std::string resolved;
  if (!ResolvePath(strPath, use, resolved)) {
    ORVA_LOG_ERROR("The path can't be resolved! origin: %s, path: %s", orva::cert::CutUtf8(caller, 256).c_str(),
                   orva::cert::CutUtf8(strPath, 256).c_str());
    return ORVA_E_INVALID_CALL;
  }
  if (caller.empty() || !_IsCovered(caller, resolved, use == OrvaPathUse::kDelete)) {
    ORVA_LOG_ERROR("The path is not granted to the page! origin: %s, path: %s", orva::cert::CutUtf8(caller, 256).c_str(),
                   orva::cert::CutUtf8(resolved, 256).c_str());
    return ORVA_E_INVALID_CALL;
  }
  // The caller gets the resolved path, so it acts on what was checked rather than on the original
  // string.
  strUse = std::move(resolved);
  return ORVA_OK;
}
