#pragma once
// References on the server process. Every automation object holds one for as long as it
// lives; the server module (the program's entry) is told of each lock and unlock and ends
// a process that only scripts keep alive once the last one has gone.
#include <cstdint>

class IORVAServerModule {
 public:
  virtual ~IORVAServerModule() = default;
  // Both return the count after the change.
  virtual int32_t Lock() = 0;
  virtual int32_t Unlock() = 0;
  virtual int32_t GetLockCount() = 0;
};

// The module in force; null restores the plain counter (tests, tools). The module must
// outlive every object created while it was set.
void OrvaSetServerModule(IORVAServerModule* pModule);
IORVAServerModule& OrvaServerModule();

// One reference, held by a member for the lifetime of its owner (a copy is one more).
class CORVAServerRef {
 public:
  CORVAServerRef() { OrvaServerModule().Lock(); }
  CORVAServerRef(const CORVAServerRef&) : CORVAServerRef() {}
  CORVAServerRef& operator=(const CORVAServerRef&) { return *this; }
  ~CORVAServerRef() { OrvaServerModule().Unlock(); }
};
