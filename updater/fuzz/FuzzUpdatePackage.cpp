// Fuzz entry point: any bytes as a downloaded zip package, unpacked into a fresh folder.
// Nothing may crash or hang, and nothing may appear beside the target folder.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/AtomicFile.h"
#include "updater/ZipArchive.h"

namespace {
std::string g_work;
void RemoveWork() { orva::platform::RemoveTree(g_work); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-fuzz-zip-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_work = tmpl;
  std::atexit(RemoveWork);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string zip = g_work + "/in.zip";
  std::string out = g_work + "/out/";
  {
    std::ofstream f(zip, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  UnZipToDirectory(zip, out, 16u << 20);
  // Only the archive and the target folder may exist in the work folder.
  DIR* d = opendir(g_work.c_str());
  if (d == nullptr) std::abort();
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "in.zip") ||
        !strcmp(e->d_name, "out"))
      continue;
    std::abort();
  }
  closedir(d);
  orva::platform::RemoveTree(g_work + "/out");
  return 0;
}
