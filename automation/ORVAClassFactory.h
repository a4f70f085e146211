#pragma once
// The class factory: an object of a class named by ProgID (plain or ".1", any case) or by
// its braced class identifier, created for one caller.
#include <cstdint>
#include <string_view>

#include "automation/ORVADispatch.h"
#include "automation/ORVATypeLib.h"

// 0 with the new object; 0x80040154 (REGDB_E_CLASSNOTREG) for a name that names no class
// of the library or a class this program does not serve; 0x80004003 for a null output.
uint32_t OrvaCreateObject(std::string_view progIdOrClsid, const ORVA_CALLER& caller, ORVADispatchPtr* ppObj);

// Whether the program serves the class (the others are in the library only).
bool OrvaIsClassServed(const ORVA_CLASS_DESC& cls);
