/*
 * Builds the accepted authority keys as lower-case hexadecimal, from the machine-wide
 * AuthorityKeys setting or, when that setting is absent, from the compiled-in lists.
 * AcceptedAuthorityKeys keeps the built list behind a mutex. It rebuilds the list only when the
 * settings path, the file's stamp or the kept-files generation has changed, or when the stamp it
 * was built under was too recent to trust.
 */
#include "certificates/ORVAAuthorityKeys.h"

#include <cctype>
#include <mutex>

#include "certificates/ORVAFileCache.h"
#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/SettingsStore.h"

namespace orva::cert {

namespace {

#include ORVA_AUTHORITY_KEYS_INC

// Room for a few dozen RSA-4096 keys.
constexpr size_t kMaxSettingChars = 64 * 1024;

bool IsHexKey(const std::string& s) {
  // An odd length cannot be whole bytes, so "abc" is refused as well as "" and non-hexadecimal
  // text.
  if (s.empty() || s.size() % 2) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> ReadAcceptedKeys() {
  std::vector<std::string> keys;
  std::string setting;
  if (CRegOptions::ReadString(SettingsScope::Machine, "AuthorityKeys", setting, kMaxSettingChars)) {
    size_t start = 0;
    // Splits on ';' and trims blanks. The <= bound lets the piece after the last ';' be read, and
    // empty pieces, such as one after a trailing ';', are dropped without a log line.
    while (start <= setting.size()) {
      size_t end = setting.find(';', start);
      if (end == std::string::npos) end = setting.size();
      std::string item = setting.substr(start, end - start);
      size_t b = item.find_first_not_of(" \t\r\n");
      size_t e = item.find_last_not_of(" \t\r\n");
      item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
      if (IsHexKey(item))
        keys.push_back(Lower(item));
      else if (!item.empty())
        ORVA_LOG_ERROR("AuthorityKeys entry is not a hexadecimal key! entry=%.40s", item.c_str());
      start = end + 1;
    }
    // A present setting replaces the compiled-in lists even when none of its entries is usable,
    // which gives an empty list.
    return keys;
  }
  for (const auto& list : kAuthorityKeyLists)
    for (const char* key : list)
      if (key != nullptr && IsHexKey(key)) keys.push_back(Lower(key));
  return keys;
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> AcceptedAuthorityKeys() {
  static std::mutex lock;
  static std::string cachedPath;
  static FileStamp cachedStamp;
  static bool bTrusted = false;
  static uint64_t generation = 0;
  static std::shared_ptr<const std::vector<std::string>> cached;
  const std::string path = CSettingsStore::FilePath(SettingsScope::Machine);
  const int64_t now = RealTimeNs();
  // The stamp is taken before the read: a write after it changes the stamp for the next call.
  FileStamp stamp = FileStamp::Of(path);
  std::lock_guard<std::mutex> g(lock);
  if (cached && bTrusted && path == cachedPath && stamp == cachedStamp && generation == KeptFilesGeneration())
    return cached;
  cached = std::make_shared<const std::vector<std::string>>(ReadAcceptedKeys());
  cachedPath = path;
  cachedStamp = stamp;
  bTrusted = !stamp.Racy(now);
  generation = KeptFilesGeneration();
  return cached;
}

}  // namespace orva::cert
