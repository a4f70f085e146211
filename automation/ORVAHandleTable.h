#pragma once
// Handles by which automation objects hand internal objects to each other (a device to a
// certificate object, a certificate to another certificate object, a new signature to a
// signed-data object): 32-bit entries of one table, never addresses.
//
//   - A handle is non-zero, unique among the live entries and names one object of one type;
//     the same object registered again by the same client gets the same handle.
//   - The table does not keep objects alive: an entry lives while some owner (a device, an
//     automation object) holds the object, and a handle whose object is gone names nothing.
//   - Handles belong to a client (ORVA_CALLER::ulClientId): another client's handle names
//     nothing, so one script cannot reach the objects of another through guessed numbers.
//   - Every look-up checks the type: a certificate's handle given where a device's is wanted
//     names nothing.
// Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

enum class OrvaHandleType : uint8_t { kDevice = 1, kCertificate = 2, kSignedData = 3 };

class CDevice;
class CX509Certificate;
class CSignedData;

template <class T>
struct OrvaHandleTypeOf;
template <>
struct OrvaHandleTypeOf<CDevice> {
  static constexpr OrvaHandleType kType = OrvaHandleType::kDevice;
};
template <>
struct OrvaHandleTypeOf<CX509Certificate> {
  static constexpr OrvaHandleType kType = OrvaHandleType::kCertificate;
};
template <>
struct OrvaHandleTypeOf<CSignedData> {
  static constexpr OrvaHandleType kType = OrvaHandleType::kSignedData;
};

class CORVAHandleTable {
 public:
  static CORVAHandleTable& Instance();

  // The handle of the object for the client (0 for a null object).
  template <class T>
  uint32_t Register(uint64_t ulClientId, const std::shared_ptr<T>& pObj) {
    return _Register(ulClientId, OrvaHandleTypeOf<T>::kType, std::static_pointer_cast<void>(pObj), pObj.get());
  }
  // The live object of that type named by the client's handle, or null.
  template <class T>
  std::shared_ptr<T> Lookup(uint64_t ulClientId, uint32_t ulHandle) {
    return std::static_pointer_cast<T>(_Lookup(ulClientId, OrvaHandleTypeOf<T>::kType, ulHandle));
  }
  // Forgets every entry of a client (it left).
  void ForgetClient(uint64_t ulClientId);

  size_t LiveEntries();

 private:
  struct Entry {
    uint64_t ulClientId;
    OrvaHandleType type;
    const void* pAddress;
    std::weak_ptr<void> pObj;
  };
  CORVAHandleTable() = default;
  uint32_t _Register(uint64_t ulClientId, OrvaHandleType type, std::shared_ptr<void> pObj, const void* pAddress);
  std::shared_ptr<void> _Lookup(uint64_t ulClientId, OrvaHandleType type, uint32_t ulHandle);
  void _Prune();

  using ObjectKey = std::tuple<uint64_t, OrvaHandleType, const void*>;
  void _Erase(std::map<uint32_t, Entry>::iterator it);

  std::mutex m_lock;
  uint32_t m_ulNext = 1;
  std::map<uint32_t, Entry> m_entries;
  std::map<ObjectKey, uint32_t> m_byObject;
  size_t m_ulPruneAt = 64;
};
