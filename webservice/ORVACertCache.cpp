/*
 * Keeps parsed certificates in a map from random handles to entries that record each certificate's
 * owner and DER size. A second map holds per-owner totals, which Add and Remove keep in step. Add
 * checks the four limits and then draws a free handle. Use and Remove succeed only when the handle
 * exists and belongs to the same owner. Every method, the destructor included, takes
 * CORVAHttpHandler::SharedLock, and Use keeps it held while its callback runs.
 */
#include "webservice/ORVACertCache.h"

#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "certificates/X509Certificate.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "webservice/ORVAHttpHandler.h"

namespace {

// A random handle in 1..2^31-1. The table is far smaller than the number space, so a free
// one is found at once.
int32_t RandomHandle() {
  uint32_t v = 0;
  // A failed draw gives 0, the value Add treats as having no handle.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return 0;
  // Clearing the top bit keeps the handle non-negative; 0 can still come out, and Add draws again.
  return static_cast<int32_t>(v & 0x7FFFFFFFu);
}

}  // namespace

CORVACertCache::CORVACertCache(size_t ulMaxObjects, size_t ulMaxBytes, size_t ulMaxObjectsPerOwner,
                               size_t ulMaxBytesPerOwner)
    : m_ulMaxObjects(ulMaxObjects),
      m_ulMaxBytes(ulMaxBytes),
      m_ulMaxObjectsPerOwner(ulMaxObjectsPerOwner),
      m_ulMaxBytesPerOwner(ulMaxBytesPerOwner) {}

CORVACertCache::~CORVACertCache() {
  // The objects go under the lock: a handler that is still running (an abandoned
  // connection) never sees one half destroyed.
  std::map<int32_t, Entry> objects;
  {
    std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
    // The table is emptied under the lock, but the certificates are destroyed when the local map
    // leaves scope, after the lock is released.
    objects.swap(m_objects);
    m_shares.clear();
    m_ulBytes = 0;
  }
}

uint32_t CORVACertCache::Add(const std::string& strOwner, std::unique_ptr<CX509Certificate> pCert,
                             int32_t* plHandle) {
  if (plHandle == nullptr || pCert == nullptr) {
    ORVA_LOG_ERROR("pCert or plHandle is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> der;
  // The DER length is what the byte limits count.
  if (pCert->ToBuffer(der) != ORVA_OK || der.empty()) {
    ORVA_LOG_ERROR("The certificate object holds no certificate!");
    return ORVA_E_INVALID_PARAM;
  }
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  // operator[] creates an empty share for a new owner. The failure paths erase it again when it
  // holds no objects, so a refused caller leaves no entry behind.
  Share& share = m_shares[strOwner];
  // Written as subtractions so nothing overflows, since the totals never exceed their limits. With
  // 64 MiB allowed and 63.5 MiB used, a 1 MiB certificate exceeds the 0.5 MiB left and is refused.
  if (m_objects.size() >= m_ulMaxObjects || der.size() > m_ulMaxBytes - m_ulBytes ||
      share.ulObjects >= m_ulMaxObjectsPerOwner ||
      der.size() > m_ulMaxBytesPerOwner - share.ulBytes) {
    ORVA_LOG_ERROR("The certificate cache is full! Count = 0x%x, Bytes = 0x%x, caller's Count = "
                   "0x%x, caller's Bytes = 0x%x",
                   static_cast<uint32_t>(m_objects.size()), static_cast<uint32_t>(m_ulBytes),
                   static_cast<uint32_t>(share.ulObjects), static_cast<uint32_t>(share.ulBytes));
    if (share.ulObjects == 0) m_shares.erase(strOwner);
    return ORVA_E_DATA_TOO_LONG;
  }
  int32_t h = 0;
  // Up to 64 draws, stopping at the first non-zero handle that is not in use.
  for (int tries = 0; tries < 64 && (h == 0 || m_objects.count(h) != 0); ++tries) h = RandomHandle();
  if (h == 0 || m_objects.count(h) != 0) {
    ORVA_LOG_ERROR("RAND_bytes() failed!");
    if (share.ulObjects == 0) m_shares.erase(strOwner);
    return ORVA_E_CALL_FAILED;
  }
  m_objects.emplace(h, Entry{std::move(pCert), der.size(), strOwner});
  m_ulBytes += der.size();
  share.ulObjects++;
  share.ulBytes += der.size();
  *plHandle = h;
  return ORVA_OK;
}

bool CORVACertCache::Use(const std::string& strOwner, int32_t lHandle,
                         const std::function<void(CX509Certificate&)>& fn) {
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  auto it = m_objects.find(lHandle);
  // An unknown handle and another owner's handle both give false, so a caller cannot tell them
  // apart.
  if (it == m_objects.end() || it->second.strOwner != strOwner) return false;
  // The callback runs under the non-recursive shared lock, so it must not call anything that takes
  // that lock again.
  fn(*it->second.pCert);
  return true;
}

bool CORVACertCache::Remove(const std::string& strOwner, int32_t lHandle) {
  // Declared before the guard, so the certificate is destroyed after the lock is released.
  std::unique_ptr<CX509Certificate> pDead;
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  auto it = m_objects.find(lHandle);
  if (it == m_objects.end() || it->second.strOwner != strOwner) return false;
  pDead = std::move(it->second.pCert);
  m_ulBytes -= it->second.ulBytes;
  auto share = m_shares.find(strOwner);
  if (share != m_shares.end()) {
    share->second.ulObjects--;
    share->second.ulBytes -= it->second.ulBytes;
    // A share with no objects left is erased, so CountOf reports 0 for that owner and the map does
    // not grow.
    if (share->second.ulObjects == 0) m_shares.erase(share);
  }
  m_objects.erase(it);
  return true;
}

size_t CORVACertCache::Count() const {
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  return m_objects.size();
}

size_t CORVACertCache::Bytes() const {
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  return m_ulBytes;
}

size_t CORVACertCache::CountOf(const std::string& strOwner) const {
  std::lock_guard<std::mutex> g(CORVAHttpHandler::SharedLock());
  auto it = m_shares.find(strOwner);
  return it == m_shares.end() ? 0 : it->second.ulObjects;
}
