/*
 * Supplies the stat-based file stamps, the real-time clock and the process-wide generation counter
 * that the file caches compare, plus the whole-file read they use.
 */
#include "certificates/ORVAFileCache.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "platform/AtomicFile.h"

namespace orva::cert {

FileStamp FileStamp::Of(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.bExists = true;
  s.bRegular = S_ISREG(st.st_mode);
  s.bDirectory = S_ISDIR(st.st_mode);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are folded into one nanosecond count, so stamps compare as plain
  // integers and match RealTimeNs.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

bool FileStamp::Racy(int64_t nowNs) const {
  const int64_t window = kRacySeconds * 1000000000LL;
  auto near = [&](int64_t t) { return t > nowNs - window && t < nowNs + window; };
  return near(mtimeNs) || near(ctimeNs);
}

int64_t RealTimeNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {
// Starts at 1 and only grows, so a slot left at the default generation 0 never passes as current.
std::atomic<uint64_t> g_generation{1};
}  // namespace

void ForgetKeptFiles() { g_generation.fetch_add(1); }
uint64_t KeptFilesGeneration() { return g_generation.load(); }

int ReadCachedFile(const std::string& path, std::string& bytes, uint64_t maxBytes) {
  return orva::platform::ReadWholeFile(path, bytes, maxBytes);
}

}  // namespace orva::cert
