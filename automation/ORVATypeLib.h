#pragma once
// The type library OrvaDeskLib: its identity, the eight classes with their identifiers,
// ProgIDs and registry scripts, and the member table of each class's default interface.
// These identifiers, names, DISPIDs and parameter names are what clients compile and
// script against; they never change.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ORVADispatch.h"

struct ORVA_TYPELIB_DESC {
  const char* name;
  const char* helpString;
  ORVA_GUID libid;
  uint16_t wMajorVersion;
  uint16_t wMinorVersion;
  uint32_t lcid;
};

struct ORVA_CLASS_DESC {
  const char* name;  // "ORVAVersion"
  ORVA_GUID clsid;
  const ORVA_INTERFACE_DESC* pInterface;
  const char* helpString;  // null: none
  uint32_t ulRegistryScript;

  std::string ProgId() const { return std::string("OrvaDesk.") + name; }          // version-independent
  std::string VersionedProgId() const { return ProgId() + ".1"; }
};

const ORVA_TYPELIB_DESC& OrvaTypeLib();

// The interfaces and classes in the library's order.
const std::vector<const ORVA_INTERFACE_DESC*>& OrvaInterfaces();
const std::vector<ORVA_CLASS_DESC>& OrvaClasses();

const ORVA_INTERFACE_DESC* OrvaFindInterface(const ORVA_GUID& iid);
const ORVA_INTERFACE_DESC* OrvaFindInterface(std::string_view name);
// A class by ProgID ("OrvaDesk.ORVAVersion" or "OrvaDesk.ORVAVersion.1", any case) or by
// its braced class identifier (either case); null when none.
const ORVA_CLASS_DESC* OrvaFindClass(std::string_view progIdOrClsid);

// The default interfaces.
extern const ORVA_INTERFACE_DESC g_IORVADeviceEnum;
extern const ORVA_INTERFACE_DESC g_IORVADevice;
extern const ORVA_INTERFACE_DESC g_IORVACertificate;
extern const ORVA_INTERFACE_DESC g_IORVAEnvelopedData;
extern const ORVA_INTERFACE_DESC g_IORVASignedData;
extern const ORVA_INTERFACE_DESC g_IORVAStreamFactory;
extern const ORVA_INTERFACE_DESC g_IORVAVersion;
extern const ORVA_INTERFACE_DESC g_IORVATimestamp;
