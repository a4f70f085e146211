// Fuzz entry point: any bytes as an update configuration (after its origin was checked, the
// first byte choosing a server's or a package's rules), through the readers of the version,
// the forced flag and the file list, and any bytes as two versions to compare. Nothing may
// crash, hang or read out of bounds, and a listed name is always a safe relative name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "updater/UpdateManager.h"

namespace {
std::string g_dir;
void RemoveDir() { orva::platform::RemoveTree(g_dir); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Settings of a fresh empty folder, never the user's own.
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-fuzz-upd-XXXXXX";
  if (const char* d = mkdtemp(tmpl.data())) {
    setenv("ORVADESK_USER_DIR", d, 1);
    setenv("ORVADESK_MACHINE_DIR", d, 1);
    g_dir = d;
    std::atexit(RemoveDir);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool bPackage = data[0] & 1;
  CUpdateManager m;
  if (m.LoadCheckedDocument(doc, bPackage, 0x8100001C) == 0) {
    std::vector<UPDATE_FILE_INFO> list;
    m.GetUpdateFilesInfo(list);
    for (const UPDATE_FILE_INFO& f : list)
      if (!CUpdateManager::IsSafeRelativeName(f.strFileName) || (!bPackage && f.strSha256.size() != 64)) std::abort();
    // The package's rules never write the accepted-version mark, so this stays in memory.
    if (bPackage) {
      uint32_t available = 0, forced = 0;
      m.UpdateIsAvailable("1.0.16.0", &available, &forced);
      if (forced && !available) std::abort();
    }
  }
  size_t half = doc.size() / 2;
  ORVA_VERSION a, b;
  if (CUpdateManager::ParseVersion(doc.substr(0, half), a) && CUpdateManager::ParseVersion(doc.substr(half), b)) {
    // A strict order: never both older than each other.
    if (CUpdateManager::IsOlderVersion(a, b) && CUpdateManager::IsOlderVersion(b, a)) std::abort();
    if (CUpdateManager::IsOlderVersion(a, a)) std::abort();
  }
  return 0;
}
