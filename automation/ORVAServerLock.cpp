/*
 * Keeps the server module in force behind an atomic pointer. Without a module set, a process-wide
 * atomic counter takes the locks, and OrvaServerModule always returns whichever module is current.
 */
#include "automation/ORVAServerLock.h"

#include <atomic>

namespace {

class CPlainCounter : public IORVAServerModule {
 public:
  int32_t Lock() override { return ++m_count; }
  int32_t Unlock() override { return --m_count; }
  int32_t GetLockCount() override { return m_count.load(); }

 private:
  std::atomic<int32_t> m_count{0};
};

CPlainCounter g_plain;
std::atomic<IORVAServerModule*> g_module{&g_plain};

}  // namespace

void OrvaSetServerModule(IORVAServerModule* pModule) { g_module = pModule ? pModule : &g_plain; }

IORVAServerModule& OrvaServerModule() { return *g_module.load(); }
