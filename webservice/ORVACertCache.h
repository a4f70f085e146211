#pragma once
// The certificate cache of the loopback service: certificates that pages parsed with
// "decode_cert", named by integer handles until "release_cert" or the service stops. The
// listener owns it; the handlers of every connection share it.
//
// Handles are entries of a table, never addresses: random, non-zero, positive 32-bit
// numbers, unique among the live objects. Each object belongs to the caller that made it
// (a web origin, or "" for local programs): to every other caller its handle is unknown,
// so one page can neither read nor release another's certificates, nor guess them. The
// cache is bounded in objects and in certificate bytes, overall and per caller, so that a
// page that never releases cannot exhaust the agent or lock other callers out.
//
// Every access (add, find, remove, and the use of a found object) runs under the one lock
// that all handlers of the process share (CORVAHttpHandler::SharedLock), so a release on
// one connection never destroys an object that another connection is reading.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CX509Certificate;

class CORVACertCache {
 public:
  static constexpr size_t kDefaultMaxObjects = 4096;
  static constexpr size_t kDefaultMaxBytes = 64u << 20;
  static constexpr size_t kDefaultMaxObjectsPerOwner = 512;
  static constexpr size_t kDefaultMaxBytesPerOwner = 8u << 20;

  explicit CORVACertCache(size_t ulMaxObjects = kDefaultMaxObjects,
                          size_t ulMaxBytes = kDefaultMaxBytes,
                          size_t ulMaxObjectsPerOwner = kDefaultMaxObjectsPerOwner,
                          size_t ulMaxBytesPerOwner = kDefaultMaxBytesPerOwner);
  ~CORVACertCache();
  CORVACertCache(const CORVACertCache&) = delete;
  CORVACertCache& operator=(const CORVACertCache&) = delete;

  // Takes the object for `strOwner` and gives its new handle: 0, 0x81000004 for a null or
  // empty object, 0x8100000A when the cache or the owner's share of it is full.
  uint32_t Add(const std::string& strOwner, std::unique_ptr<CX509Certificate> pCert,
               int32_t* plHandle);
  // Runs `fn` on the object of `lHandle` with the shared lock held; false (and `fn` not
  // run) when `strOwner` has no live object of that handle.
  bool Use(const std::string& strOwner, int32_t lHandle,
           const std::function<void(CX509Certificate&)>& fn);
  // Removes and destroys the object; false when `strOwner` has none of that handle.
  bool Remove(const std::string& strOwner, int32_t lHandle);

  size_t Count() const;
  size_t Bytes() const;
  size_t CountOf(const std::string& strOwner) const;

 private:
  struct Entry {
    std::unique_ptr<CX509Certificate> pCert;
    size_t ulBytes = 0;
    std::string strOwner;
  };
  struct Share {
    size_t ulObjects = 0;
    size_t ulBytes = 0;
  };

  size_t m_ulMaxObjects;
  size_t m_ulMaxBytes;
  size_t m_ulMaxObjectsPerOwner;
  size_t m_ulMaxBytesPerOwner;
  size_t m_ulBytes = 0;
  std::map<int32_t, Entry> m_objects;
  std::map<std::string, Share> m_shares;
};
