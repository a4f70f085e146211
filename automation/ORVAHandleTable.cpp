/*
 * Implements the handle table behind one mutex. m_entries maps each handle to its client, type,
 * address and weak reference, and m_byObject maps the same client, type and address back to the
 * handle. That reverse map lets _Register find an existing handle, and it is why every erase must
 * update both maps.
 */
#include "automation/ORVAHandleTable.h"

#include <algorithm>

CORVAHandleTable& CORVAHandleTable::Instance() {
  static CORVAHandleTable* s_table = new CORVAHandleTable();  // lives until the process ends
  return *s_table;
}

void CORVAHandleTable::_Erase(std::map<uint32_t, Entry>::iterator it) {
  m_byObject.erase(ObjectKey{it->second.ulClientId, it->second.type, it->second.pAddress});
  m_entries.erase(it);
}

uint32_t CORVAHandleTable::_Register(uint64_t ulClientId, OrvaHandleType type, std::shared_ptr<void> pObj,
                                     const void* pAddress) {
  if (!pObj) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  auto known = m_byObject.find(ObjectKey{ulClientId, type, pAddress});
  if (known != m_byObject.end()) {
    auto it = m_entries.find(known->second);
    // A live object at that address is the same object; a dead entry at a reused address
    // is replaced by a new handle.
    if (!it->second.pObj.expired()) return it->first;
    _Erase(it);
  }
  // Pruning runs only once the table reaches the threshold _Prune last set, so dead entries are
  // cleared in batches rather than on every register.
  if (m_entries.size() >= m_ulPruneAt) _Prune();
  // The next number that is not zero and names no entry.
  uint32_t handle = m_ulNext;
  while (handle == 0 || m_entries.count(handle)) ++handle;
  m_ulNext = handle + 1;
  m_entries[handle] = Entry{ulClientId, type, pAddress, pObj};
  m_byObject[ObjectKey{ulClientId, type, pAddress}] = handle;
  return handle;
}

std::shared_ptr<void> CORVAHandleTable::_Lookup(uint64_t ulClientId, OrvaHandleType type, uint32_t ulHandle) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_entries.find(ulHandle);
  if (it == m_entries.end() || it->second.ulClientId != ulClientId || it->second.type != type) return nullptr;
  std::shared_ptr<void> p = it->second.pObj.lock();
  // A dead entry found by a look-up is erased on the spot and null is returned.
  if (!p) _Erase(it);
  return p;
}

void CORVAHandleTable::ForgetClient(uint64_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    // The successor is taken before _Erase invalidates the current iterator.
    auto next = std::next(it);
    if (it->second.ulClientId == ulClientId) _Erase(it);
    it = next;
  }
}

size_t CORVAHandleTable::LiveEntries() {
  std::lock_guard<std::mutex> lock(m_lock);
  _Prune();
  return m_entries.size();
}

void CORVAHandleTable::_Prune() {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if (it->second.pObj.expired()) _Erase(it);
    it = next;
  }
  // The next threshold is twice the live count with a floor of 64: 100 survivors set it to 200,
  // while 10 survivors leave it at 64.
  m_ulPruneAt = std::max<size_t>(64, m_entries.size() * 2);
}
