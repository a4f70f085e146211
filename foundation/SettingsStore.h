#pragma once
// The two settings scopes: one JSON file each, machine-wide
// ($ORVADESK_MACHINE_DIR/settings.json) and per-user ($ORVADESK_USER_DIR/settings.json).
// A file is one object whose members are full key paths written as in the registry
// ("SOFTWARE\\ORVA\\OrvaDesk"), each an object of named values: numbers are 32-bit values,
// strings are string values. Key paths and value names compare case-insensitively.
// A missing or unreadable file is an empty scope; writes replace the file atomically.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class SettingsScope { User, Machine };

// Registry value types as the settings readers report them.
inline constexpr uint32_t ORVA_REG_SZ = 1;
inline constexpr uint32_t ORVA_REG_DWORD = 4;

// The key every setting of the program lives under, and its token-kit sub-keys.
inline constexpr const char* kOrvaSettingsKey = "SOFTWARE\\ORVA\\OrvaDesk";
// The classes key: class, ProgID, AppID and type-library registrations, in each scope
// (machine-wide for every user, per-user for one).
inline constexpr const char* kOrvaClassesKey = "SOFTWARE\\Classes";

struct SettingValue {
  uint32_t type = 0;  // ORVA_REG_SZ or ORVA_REG_DWORD
  uint32_t dword = 0;
  std::string text;
};

// One change of a batch (CSettingsStore::ApplyEdits). A key exists when it is written in
// the file, even with no values; the empty value name is the key's default value.
struct SettingsEdit {
  enum class Op {
    CreateKey,    // the key, empty, unless it exists
    SetValue,     // the value (the key created when missing)
    DeleteValue,  // the value, when present
    DeleteTree,   // the key and every key below it, when present
  };
  Op op = Op::CreateKey;
  std::string keyPath;
  std::string name;
  SettingValue value;

  static SettingsEdit Create(std::string key) { return {Op::CreateKey, std::move(key), {}, {}}; }
  static SettingsEdit Text(std::string key, std::string name, std::string text) {
    return {Op::SetValue, std::move(key), std::move(name), {ORVA_REG_SZ, 0, std::move(text)}};
  }
  static SettingsEdit Erase(std::string key, std::string name) {
    return {Op::DeleteValue, std::move(key), std::move(name), {}};
  }
  static SettingsEdit EraseTree(std::string key) { return {Op::DeleteTree, std::move(key), {}, {}}; }
};

class CSettingsStore {
 public:
  static CSettingsStore& Instance();

  // Path of a scope's file (from the environment at each call).
  static std::string FilePath(SettingsScope scope);

  // Reads one value. Returns 0, or a Windows error number: 2 when the key or value is
  // missing (or the file cannot be read), 13 when the stored member is neither a 32-bit
  // number nor a string.
  uint32_t ReadValue(SettingsScope scope, const std::string& keyPath, const std::string& name,
                     SettingValue& out);
  // Writes one value, creating the key. Returns 0 or a Windows error number.
  uint32_t WriteValue(SettingsScope scope, const std::string& keyPath, const std::string& name,
                      const SettingValue& value);
  uint32_t DeleteValue(SettingsScope scope, const std::string& keyPath, const std::string& name);
  // Removes the temporary files of writes that a killed process never finished (run at
  // start). Returns how many were removed.
  int RemoveInterruptedWrites(SettingsScope scope);
  // Names of the direct sub-keys of `keyPath`, as written in the file.
  uint32_t EnumSubKeys(SettingsScope scope, const std::string& keyPath,
                       std::vector<std::string>& names);
  // Names of the values of `keyPath`.
  uint32_t EnumValues(SettingsScope scope, const std::string& keyPath,
                      std::vector<std::string>& names);
  // Whether the key is written in the scope (with or without values).
  bool KeyExists(SettingsScope scope, const std::string& keyPath);
  // Applies the edits in order and writes the file once: all of them or, on failure, none.
  // Returns 0 or a Windows error number (87 for an edit without a key path).
  uint32_t ApplyEdits(SettingsScope scope, const std::vector<SettingsEdit>& edits);

 private:
  CSettingsStore() = default;
  std::mutex m_writeLock;
};
