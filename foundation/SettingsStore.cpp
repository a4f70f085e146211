/*
 * Keeps registry-style settings in one JSON file per scope: an object whose members are key paths
 * and whose values are objects of named strings or numbers. Lookups of key and value names ignore
 * case, and key lookups also ignore redundant separators. Writers reuse the spelling already
 * stored, so a name with different case never adds a duplicate. Writers serialize on m_writeLock
 * within the process and on a ".lock" file across processes, then load, change and rewrite the
 * whole file; readers load it without either lock.
 */
#include "foundation/SettingsStore.h"

#include "foundation/ORVAJson.h"
#include "foundation/StringConvert.h"
#include <sys/stat.h>

#include <memory>

#include "platform/AtomicFile.h"
#include "platform/ErrnoMap.h"
#include "platform/Paths.h"

namespace {

constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrInvalidData = 13;

// Key paths are compared without regard to case or to doubled or trailing separators.
std::string NormalizeKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    // Slashes count as backslashes, and a separator is dropped at the start or after another one:
    // "/SOFTWARE//ORVA\OrvaDesk\" becomes "SOFTWARE\ORVA\OrvaDesk".
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool LoadScope(SettingsScope scope, Json::Value& root) {
  std::string text;
  // A failed read, text that does not parse, or a top-level value that is not an object all give
  // false. Readers report that as not found; writers start from an empty object.
  if (orva::platform::ReadWholeFile(CSettingsStore::FilePath(scope), text, 16u << 20) != 0)
    return false;
  return OrvaJsonParse(text, root) && root.isObject();
}

const Json::Value* FindMember(const Json::Value& obj, const std::string& name,
                              std::string* actualName = nullptr) {
  if (!obj.isObject()) return nullptr;
  // Takes the first match in the object's iteration order. `actualName` receives the stored
  // spelling so a writer overwrites that member instead of adding another.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (CStringConvert::EqualsNoCase(it.name(), name)) {
      if (actualName) *actualName = it.name();
      return &*it;
    }
  }
  return nullptr;
}

const Json::Value* FindKey(const Json::Value& root, const std::string& keyPath,
                           std::string* actualName = nullptr) {
  std::string want = NormalizeKey(keyPath);
  // Compares normalized forms, so "software\orva" finds a stored "SOFTWARE/ORVA/".
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (CStringConvert::EqualsNoCase(NormalizeKey(it.name()), want)) {
      if (actualName) *actualName = it.name();
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

CSettingsStore& CSettingsStore::Instance() {
  // A function-local static, built once on first use; C++11 makes that initialization thread-safe.
  static CSettingsStore store;
  return store;
}

std::string CSettingsStore::FilePath(SettingsScope scope) {
  return orva::platform::JoinPath(scope == SettingsScope::Machine
                                      ? orva::platform::MachineSettingsDir()
                                      : orva::platform::UserSettingsDir(),
                                  "settings.json");
}

uint32_t CSettingsStore::ReadValue(SettingsScope scope, const std::string& keyPath,
                                   const std::string& name, SettingValue& out) {
  Json::Value root;
  if (!LoadScope(scope, root)) return kErrFileNotFound;
  const Json::Value* key = FindKey(root, keyPath);
  if (key == nullptr || !key->isObject()) return kErrFileNotFound;
  const Json::Value* v = FindMember(*key, name);
  if (v == nullptr) return kErrFileNotFound;
  if (v->isString()) {
    out.type = ORVA_REG_SZ;
    out.text = v->asString();
    out.dword = 0;
    return 0;
  }
  if (v->isIntegral() && (v->isUInt() || v->isInt())) {
    int64_t n = v->asInt64();
    // Whole numbers from INT32_MIN to UINT32_MAX are accepted; a negative one wraps, so -1 reads
    // as 0xFFFFFFFF.
    if (n < INT32_MIN || n > static_cast<int64_t>(UINT32_MAX)) return kErrInvalidData;
    out.type = ORVA_REG_DWORD;
    out.dword = static_cast<uint32_t>(n);
    out.text.clear();
    return 0;
  }
  // Any other JSON value, such as an array, an object or an out-of-range number, gives 13.
  return kErrInvalidData;
}

uint32_t CSettingsStore::WriteValue(SettingsScope scope, const std::string& keyPath,
                                    const std::string& name, const SettingValue& value) {
  // An empty key path or name is refused with 87 before any lock is taken.
  if (keyPath.empty() || name.empty()) return 87;
  std::lock_guard<std::mutex> g(m_writeLock);
  std::string path = FilePath(scope);
  // The file lock is held until return, so the load, change and rewrite below form one step
  // against other processes as well as other threads.
  orva::platform::FileLock lock(path + ".lock");
  Json::Value root(Json::objectValue);
  // A missing or unparsable file starts from an empty object, so the rewritten file holds only
  // what this call adds.
  if (!LoadScope(scope, root)) root = Json::Value(Json::objectValue);
  std::string keyName = keyPath;
  // When a key is found, keyName takes its stored spelling; otherwise the key is created under
  // `keyPath` exactly as given, without normalizing.
  FindKey(root, keyPath, &keyName);
  Json::Value& key = root[keyName];
  if (!key.isObject()) key = Json::Value(Json::objectValue);
  std::string valueName = name;
  FindMember(key, name, &valueName);
  // Numbers are stored as unsigned JSON integers, so a DWORD reads back unchanged through
  // ReadValue.
  if (value.type == ORVA_REG_DWORD) key[valueName] = Json::Value(static_cast<Json::UInt>(value.dword));
  else key[valueName] = Json::Value(value.text);

  std::string text = OrvaJsonWriteFile(root);
  int e = orva::platform::WriteFileAtomic(path, text, 0644);
  return e == 0 ? 0 : orva::platform::WinErrorFromErrno(e, path);
}

int CSettingsStore::RemoveInterruptedWrites(SettingsScope scope) {
  std::lock_guard<std::mutex> g(m_writeLock);
  std::string path = FilePath(scope);
  struct stat st {};
  if (::stat(orva::platform::ParentPath(path).c_str(), &st) != 0) return 0;  // nothing written yet
  // Writers hold the lock file for the whole write, so nothing removed here is in use.
  orva::platform::FileLock lock(path + ".lock");
  // If the lock is not obtained, nothing is removed and 0 is returned.
  if (!lock.locked()) return 0;
  return orva::platform::RemoveInterruptedWrites(path);
}

uint32_t CSettingsStore::DeleteValue(SettingsScope scope, const std::string& keyPath,
                                     const std::string& name) {
  std::lock_guard<std::mutex> g(m_writeLock);
  std::string path = FilePath(scope);
  orva::platform::FileLock lock(path + ".lock");
  Json::Value root;
  // Unlike WriteValue, a missing or unparsable file fails as not found and nothing is written.
  if (!LoadScope(scope, root)) return kErrFileNotFound;
  std::string keyName;
  if (FindKey(root, keyPath, &keyName) == nullptr) return kErrFileNotFound;
  Json::Value& key = root[keyName];
  std::string valueName;
  if (FindMember(key, name, &valueName) == nullptr) return kErrFileNotFound;
  key.removeMember(valueName);
  int e = orva::platform::WriteFileAtomic(path, OrvaJsonWriteFile(root), 0644);
  return e == 0 ? 0 : orva::platform::WinErrorFromErrno(e, path);
}

uint32_t CSettingsStore::EnumSubKeys(SettingsScope scope, const std::string& keyPath,
                                     std::vector<std::string>& names) {
  names.clear();
  Json::Value root;
  if (!LoadScope(scope, root)) return kErrFileNotFound;
  // Children are found by prefix: for keyPath "A\B", a stored "a\b\C" yields "C", "A\B\C\D" is
  // skipped as a grandchild, and "A\BC" misses because of the added separator.
  std::string parent = NormalizeKey(keyPath) + "\\";
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::string k = NormalizeKey(it.name());
    if (k.size() <= parent.size() || !CStringConvert::EqualsNoCase(k.substr(0, parent.size()), parent)) continue;
    std::string rest = k.substr(parent.size());
    if (rest.find('\\') != std::string::npos) continue;
    bool seen = false;
    // Stored keys that differ only in case or separators yield one child name, in the first
    // spelling seen.
    for (const auto& n : names) seen = seen || CStringConvert::EqualsNoCase(n, rest);
    if (!seen) names.push_back(rest);
  }
  return 0;
}

uint32_t CSettingsStore::EnumValues(SettingsScope scope, const std::string& keyPath,
                                    std::vector<std::string>& names) {
  names.clear();
  Json::Value root;
  if (!LoadScope(scope, root)) return kErrFileNotFound;
  const Json::Value* key = FindKey(root, keyPath);
  if (key == nullptr || !key->isObject()) return kErrFileNotFound;
  // Names are listed as stored, in the object's iteration order.
  for (auto it = key->begin(); it != key->end(); ++it) names.push_back(it.name());
  return 0;
}

bool CSettingsStore::KeyExists(SettingsScope scope, const std::string& keyPath) {
  Json::Value root;
  if (!LoadScope(scope, root)) return false;
  const Json::Value* key = FindKey(root, keyPath);
  return key != nullptr && key->isObject();
}

uint32_t CSettingsStore::ApplyEdits(SettingsScope scope, const std::vector<SettingsEdit>& edits) {
  // The whole batch is checked before anything is locked or written; one key path that normalizes
  // to empty, such as "\\", rejects every edit with 87.
  for (const SettingsEdit& e : edits)
    if (NormalizeKey(e.keyPath).empty()) return 87;
  std::lock_guard<std::mutex> g(m_writeLock);
  std::string path = FilePath(scope);
  // The settings directory is created first: 0755 for machine-wide settings, 0700 for per-user
  // ones.
  int made = orva::platform::MakeDirs(orva::platform::ParentPath(path), scope == SettingsScope::Machine ? 0755 : 0700);
  if (made != 0) return orva::platform::WinErrorFromErrno(made, path);
  orva::platform::FileLock lock(path + ".lock");
  Json::Value root(Json::objectValue);
  if (!LoadScope(scope, root)) root = Json::Value(Json::objectValue);
  bool changed = false;
  for (const SettingsEdit& e : edits) {
    std::string keyName;
    // Each edit sees the results of the edits before it, because every lookup runs on the same
    // in-memory root.
    const Json::Value* key = FindKey(root, e.keyPath, &keyName);
    switch (e.op) {
      case SettingsEdit::Op::CreateKey:
      case SettingsEdit::Op::SetValue: {
        if (key == nullptr || !key->isObject()) {
          // New keys are stored under their normalized path.
          keyName = NormalizeKey(e.keyPath);
          root[keyName] = Json::Value(Json::objectValue);
          changed = true;
        }
        // CreateKey stops here, so creating a key that already exists changes nothing.
        if (e.op == SettingsEdit::Op::CreateKey) break;
        Json::Value& k = root[keyName];
        std::string valueName = e.name;
        FindMember(k, e.name, &valueName);
        Json::Value v = e.value.type == ORVA_REG_DWORD ? Json::Value(static_cast<Json::UInt>(e.value.dword))
                                                       : Json::Value(e.value.text);
        // Setting a value to what it already holds leaves `changed` false; a missing member reads
        // as null here, so it always differs.
        if (k[valueName] != v) {
          k[valueName] = v;
          changed = true;
        }
        break;
      }
      case SettingsEdit::Op::DeleteValue: {
        // Deleting from a missing key, or deleting a missing value, is no error and changes
        // nothing.
        if (key == nullptr || !key->isObject()) break;
        std::string valueName;
        if (FindMember(*key, e.name, &valueName) == nullptr) break;
        root[keyName].removeMember(valueName);
        changed = true;
        break;
      }
      case SettingsEdit::Op::DeleteTree: {
        std::string want = NormalizeKey(e.keyPath);
        std::vector<std::string> doomed;
        for (auto it = root.begin(); it != root.end(); ++it) {
          std::string k = NormalizeKey(it.name());
          // The separator check keeps siblings out: deleting "A\B" removes "A\B" and "A\B\C" but
          // not "A\BC".
          if (CStringConvert::EqualsNoCase(k, want) ||
              (k.size() > want.size() && k[want.size()] == '\\' && CStringConvert::EqualsNoCase(k.substr(0, want.size()), want)))
            doomed.push_back(it.name());
        }
        // Names are collected first and removed afterwards, so the loop above never walks an
        // object that is being changed.
        for (const std::string& d : doomed) root.removeMember(d);
        changed = changed || !doomed.empty();
        break;
      }
    }
  }
  // When no edit changed anything, the file is not rewritten and the call returns 0.
  if (!changed) return 0;
  int e = orva::platform::WriteFileAtomic(path, OrvaJsonWriteFile(root), 0644);
  return e == 0 ? 0 : orva::platform::WinErrorFromErrno(e, path);
}
