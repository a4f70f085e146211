#pragma once
// Files kept in their decoded form while they are unchanged: the certificates of the stores,
// the cached revocation lists and the machine settings that name the accepted keys are read
// and decoded once, and a repeated check reads no file.
//
// A file counts as unchanged while its stamp (device, inode, size, modification and change
// time) is the one seen when it was read. File times have the resolution of the kernel's
// clock tick, so a file that was changed less than kRacySeconds before it was read could be
// written again without a new stamp: such a file is read again at its next use and its bytes
// compared (by digest) with what was decoded; the decoded form is kept when they are equal. A
// changed file is therefore always seen at the next check.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "certificates/ORVAParsedCache.h"

namespace orva::cert {

struct FileStamp {
  bool bExists = false;
  bool bRegular = false;
  bool bDirectory = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  static constexpr int64_t kRacySeconds = 2;

  // stat() of the path (links followed); bExists false when it cannot be seen.
  static FileStamp Of(const std::string& path);
  // Whether the stamp may hide a later write: changed within kRacySeconds of `nowNs` (either
  // way, should the clock have been set back).
  bool Racy(int64_t nowNs) const;
  bool operator==(const FileStamp& o) const {
    return bExists == o.bExists && bRegular == o.bRegular && bDirectory == o.bDirectory && dev == o.dev &&
           ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// Nanoseconds of the real-time clock, as file times count them.
int64_t RealTimeNs();

// Makes every file cache read and decode its files afresh at their next use (benchmarks of the
// first check, tests). Each cache compares the generation it filled a slot in with this one.
void ForgetKeptFiles();
uint64_t KeptFilesGeneration();

// Decoded values of files, one slot per path. T is the decoded form; Decode turns a file's
// bytes into it (null for bytes that do not decode; that outcome is kept too).
template <class T>
class CFileValueCache {
 public:
  using ValuePtr = std::shared_ptr<const T>;
  using Decode = std::function<ValuePtr(const std::string& bytes)>;

  static constexpr size_t kMaxSlots = 1024;

  // The decoded contents of the file. Null with *pErr set to the errno value when it cannot
  // be read (ENOENT when missing), or null with *pErr 0 when Decode gave null. *pbEmpty (when
  // given) tells an empty file.
  ValuePtr Get(const std::string& path, uint64_t maxBytes, const Decode& decode, int* pErr = nullptr,
               bool* pbEmpty = nullptr) {
    int64_t now = RealTimeNs();
    const uint64_t generation = KeptFilesGeneration();
    FileStamp stamp = FileStamp::Of(path);
    if (pErr) *pErr = 0;
    if (pbEmpty) *pbEmpty = false;
    Sha256Digest oldDigest{};
    ValuePtr oldValue;
    bool bHadSlot = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_slots.find(path);
      if (it != m_slots.end() && it->second.generation == generation) {
        const Slot& s = it->second;
        if (s.bTrusted && s.stamp == stamp && stamp.bRegular) {
          if (pbEmpty) *pbEmpty = s.bEmpty;
          return s.value;
        }
        bHadSlot = true;
        oldDigest = s.digest;
        oldValue = s.value;
      }
    }
    std::string bytes;
    int err = stamp.bExists ? ReadFile(path, bytes, maxBytes) : ENOENT;
    if (err != 0) {
      Forget(path);
      if (pErr) *pErr = err;
      return nullptr;
    }
    Slot slot;
    slot.generation = generation;
    slot.stamp = stamp;
    slot.bTrusted = !stamp.Racy(now);
    slot.bEmpty = bytes.empty();
    slot.digest = Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    slot.value = bHadSlot && slot.digest == oldDigest ? oldValue : decode(bytes);
    if (pbEmpty) *pbEmpty = slot.bEmpty;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_slots.size() >= kMaxSlots && m_slots.find(path) == m_slots.end()) m_slots.clear();
    m_slots[path] = slot;
    return slot.value;
  }

  // A value for bytes just written to the file: its next read keeps this value when the
  // bytes are still the same.
  void Put(const std::string& path, const std::string& bytes, ValuePtr value) {
    Slot slot;
    slot.generation = KeptFilesGeneration();
    slot.bTrusted = false;  // the stamp is taken, and the bytes compared, at the next Get
    slot.bEmpty = bytes.empty();
    slot.digest = Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    slot.value = std::move(value);
    std::lock_guard<std::mutex> g(m_lock);
    if (m_slots.size() >= kMaxSlots && m_slots.find(path) == m_slots.end()) m_slots.clear();
    m_slots[path] = slot;
  }

  void Forget(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    m_slots.erase(path);
  }

  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_slots.clear();
  }

 private:
  struct Slot {
    uint64_t generation = 0;
    FileStamp stamp;
    bool bTrusted = false;
    bool bEmpty = false;
    Sha256Digest digest{};
    ValuePtr value;
  };
  static int ReadFile(const std::string& path, std::string& bytes, uint64_t maxBytes);

  std::mutex m_lock;
  std::unordered_map<std::string, Slot> m_slots;
};

// The whole-file read the caches use (platform's ReadWholeFile).
int ReadCachedFile(const std::string& path, std::string& bytes, uint64_t maxBytes);

template <class T>
int CFileValueCache<T>::ReadFile(const std::string& path, std::string& bytes, uint64_t maxBytes) {
  return ReadCachedFile(path, bytes, maxBytes);
}

}  // namespace orva::cert
