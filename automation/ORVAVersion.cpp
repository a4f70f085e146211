/*
 * Serves the version object through a dispatch map whose method ids 1 to 3 route to GetVersion,
 * GetUserOption and SetUserOption. GetVersion and GetUserOption refuse a null out pointer with
 * ORVA_E_INVALID_PARAM. Option reads and writes go straight to CRegOptions, and any failure there
 * is logged with the store's own code and then reported as ORVA_E_CALL_FAILED.
 */
#include "automation/ORVAVersion.h"

#include <cstring>

#include "automation/ORVATypeLib.h"
#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/StringConvert.h"

namespace {
// What a program without a readable version reports.
constexpr const char* kUnknownVersion = "255.255.255.255";
}  // namespace

CORVAVersion::CORVAVersion() : CORVADispatchObject(Map()) {}

const CORVADispatchMap& CORVAVersion::Map() {
  // Built once on first use as a function-local static and shared by every instance; the numbers
  // bound here are the dispids a caller passes to Invoke.
  static const CORVADispatchMap map(g_IORVAVersion, {
                                                        OrvaBind(1, ORVA_DISPATCH_METHOD, &CORVAVersion::GetVersion),
                                                        OrvaBind(2, ORVA_DISPATCH_METHOD, &CORVAVersion::GetUserOption),
                                                        OrvaBind(3, ORVA_DISPATCH_METHOD, &CORVAVersion::SetUserOption),
                                                    });
  return map;
}

uint32_t CORVAVersion::GetVersion(std::u16string* pVal) {
  ORVA_LOG_BEGIN();
  if (pVal == nullptr) {
    ORVA_LOG_ERROR("pVal is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The product version of this build (the version resource of the executable).
  const char* version = ORVA_VERSION_TEXT;
  *pVal = CStringConvert::Utf8ToUtf16(std::strlen(version) > 0 ? version : kUnknownVersion);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAVersion::GetUserOption(uint32_t ulType, uint32_t* pVal) {
  ORVA_LOG_BEGIN();
  if (pVal == nullptr) {
    ORVA_LOG_ERROR("pVal is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // The store's own code is only logged; the caller sees ORVA_E_CALL_FAILED whatever that code
  // was.
  uint32_t hr = CRegOptions::GetUserOption(ulType, pVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetUserOption() failed! hr = 0x%x", hr);
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAVersion::SetUserOption(uint32_t ulType, uint32_t ulVal) {
  ORVA_LOG_BEGIN();
  // No range check on ulType or ulVal is made here; CRegOptions decides what it accepts.
  uint32_t hr = CRegOptions::SetUserOption(ulType, ulVal);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("SetUserOption() failed! hr = 0x%x", hr);
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
