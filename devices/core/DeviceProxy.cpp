/*
 * Holds the part every back-end binding shares: the limits on the provider name and library path,
 * the argument checks at the start of Load, and a lock-guarded map from each kind to the factory
 * that builds its binding.
 */
#include "devices/core/DeviceProxy.h"

#include <map>
#include <mutex>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}

std::map<uint32_t, CDeviceProxy::Factory>& Factories() {
  static std::map<uint32_t, CDeviceProxy::Factory> factories;
  return factories;
}

}  // namespace

// Names longer than 255 characters are cut: a 300-character name keeps its first 255.
CDeviceProxy::CDeviceProxy(const std::string& csCspName) : m_csCspName(csCspName.substr(0, 255)) {}

CDeviceProxy::~CDeviceProxy() = default;

uint32_t CDeviceProxy::_BeginLoad(const std::string& csDllName, const ORVA_PROXY_START_ARGS* pInitArgs, bool bLoaded) {
  // The path is cut to 259 characters before the empty check, so a path too long is kept
  // shortened, not refused.
  m_csDllName = csDllName.substr(0, 259);
  if (m_csDllName.empty()) {
    ORVA_LOG_ERROR("m_csDllName is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pInitArgs == nullptr) {
    ORVA_LOG_ERROR("pInitArgs is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (bLoaded) {
    // The new path is saved and restored around Unload, so whatever Unload does to m_csDllName the
    // new path stays.
    std::string keep = m_csDllName;
    Unload();
    m_csDllName = keep;
  }
  return ORVA_OK;
}

void CDeviceProxy::RegisterFactory(uint32_t ulSdkType, Factory factory) {
  std::lock_guard<std::mutex> g(FactoryLock());
  // A later registration for a kind replaces the earlier one.
  if (factory) Factories()[ulSdkType] = std::move(factory);
  else Factories().erase(ulSdkType);
}

std::shared_ptr<CDeviceProxy> CDeviceProxy::Create(uint32_t ulSdkType, const std::string& csCspName) {
  Factory factory;
  {
    std::lock_guard<std::mutex> g(FactoryLock());
    auto it = Factories().find(ulSdkType);
    if (it == Factories().end()) return nullptr;
    // The factory is copied under the lock and called outside it, so it may call RegisterFactory
    // itself without deadlock on the non-recursive mutex, and a concurrent replacement does not
    // affect this call.
    factory = it->second;
  }
  return factory(csCspName);
}
