#pragma once
// ORVAVersion: the installed program's version, and the three user options of the
// settings store (1 start when the user logs on, 2 check for updates automatically,
// 3 show online). It holds no state.
#include <cstdint>
#include <string>

#include "automation/ORVADispatch.h"

class CORVAVersion : public CORVADispatchObject {
 public:
  CORVAVersion();
  static const CORVADispatchMap& Map();

  uint32_t GetVersion(std::u16string* pVal);
  uint32_t GetUserOption(uint32_t ulType, uint32_t* pVal);
  uint32_t SetUserOption(uint32_t ulType, uint32_t ulVal);
};
