/*
 * Creates script objects by name for one caller. OrvaCreateObject clears the output, resolves the
 * ProgID or class identifier through OrvaFindClass, then asks CreatorOf for a maker from kServed.
 * CreatorOf matches the descriptor's name exactly and case-sensitively. A class that the library
 * describes but kServed lacks is reported the same way as an unknown name. The new object receives
 * the caller before it is handed back.
 */
#include "automation/ORVAClassFactory.h"

#include <cstring>

#include "automation/ORVACertificate.h"
#include "automation/ORVADevice.h"
#include "automation/ORVADeviceEnum.h"
#include "automation/ORVAEnvelopedData.h"
#include "automation/ORVASignedData.h"
#include "automation/ORVAStreamFactory.h"
#include "automation/ORVATimestamp.h"
#include "automation/ORVAVersion.h"
#include "foundation/LogFile.h"

namespace {

using Creator = ORVADispatchPtr (*)();

template <class T>
ORVADispatchPtr Make() {
  return std::make_shared<T>();
}

struct ServedClass {
  const char* name;
  Creator create;
};

// Each name must equal the descriptor name exactly. A class without a row here cannot be created
// even though OrvaFindClass knows it.
constexpr ServedClass kServed[] = {
    {"ORVADeviceEnum", &Make<CORVADeviceEnum>},
    {"ORVADevice", &Make<CORVADevice>},
    {"ORVAEnvelopedData", &Make<CORVAEnvelopedData>},
    {"ORVASignedData", &Make<CORVASignedData>},
    {"ORVACertificate", &Make<CORVACertificate>},
    {"ORVAStreamFactory", &Make<CORVAStreamFactory>},
    {"ORVAVersion", &Make<CORVAVersion>},
    {"ORVATimestamp", &Make<CORVATimestamp>},
};

Creator CreatorOf(const ORVA_CLASS_DESC& cls) {
  for (const ServedClass& s : kServed)
    if (std::strcmp(s.name, cls.name) == 0) return s.create;
  return nullptr;
}

}  // namespace

bool OrvaIsClassServed(const ORVA_CLASS_DESC& cls) { return CreatorOf(cls) != nullptr; }

uint32_t OrvaCreateObject(std::string_view progIdOrClsid, const ORVA_CALLER& caller, ORVADispatchPtr* ppObj) {
  if (ppObj == nullptr) return ORVA_E_POINTER;
  // Cleared first, so every failure below leaves a null output.
  ppObj->reset();
  const ORVA_CLASS_DESC* pClass = OrvaFindClass(progIdOrClsid);
  Creator create = pClass ? CreatorOf(*pClass) : nullptr;
  if (!create) return ORVA_REGDB_E_CLASSNOTREG;
  ORVADispatchPtr pObj = create();
  // The caller is set before the object is returned, so the object's members can read it from
  // their first call.
  pObj->SetCaller(caller);
  *ppObj = std::move(pObj);
  return ORVA_OK;
}
