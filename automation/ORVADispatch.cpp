/*
 * Implements the dispatch core: braced identifier text, interface answers for plain, stream and
 * dispatch objects, lookups in member tables, the join of a table with bound member functions, and
 * IDispatch and IObjectSafety on dispatch objects. A call through Invoke goes from Find (DISPID
 * and flags) to the map's binding, then converts each in argument to its declared type or fills
 * its default. It then runs the invoker inside a try block and spreads the out slots into the
 * result and the out list. Every dispatch object shares one atomic live count. Each object holds
 * its map by reference, so the map must outlive the objects built on it.
 */
#include "automation/ORVADispatch.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "automation/ORVATypeLib.h"
#include "foundation/StringConvert.h"
#include "foundation/LogFile.h"
#include "foundation/Stream.h"

namespace {

// Counts dispatch objects constructed and not yet destroyed; it is atomic so that objects made and
// destroyed on different threads keep the count exact.
std::atomic<size_t> g_liveObjects{0};

// The shape a declared parameter needs from the bound function.
OrvaArgShape ShapeOfDeclared(const ORVA_PARAM_DESC& p) {
  uint32_t vt = OrvaVarTypeOfDeclared(p.type);
  // A parameter counts as out whenever its OUT flag is set, so a retval is out only through that
  // flag.
  bool bOut = !p.IsIn();
  switch (vt) {
    case ORVA_VT_UI4:
      return bOut ? OrvaArgShape::kUI4Out : OrvaArgShape::kUI4;
    case ORVA_VT_BOOL:
      return bOut ? OrvaArgShape::kBoolOut : OrvaArgShape::kBool;
    case ORVA_VT_BSTR:
      return bOut ? OrvaArgShape::kBstrOut : OrvaArgShape::kBstr;
    case ORVA_VT_VARIANT:
      return bOut ? OrvaArgShape::kVariantOut : OrvaArgShape::kVariant;
    // VT_UNKNOWN and VT_DISPATCH both land here, so IStream*, IUnknown* and library interfaces
    // share the object shape.
    default:
      return bOut ? OrvaArgShape::kObjectOut : OrvaArgShape::kObject;
  }
}

// The value an out slot starts with, so that a member that writes nothing still gives a
// value of the declared type.
CORVAVariant EmptyOfDeclared(const ORVA_PARAM_DESC& p) {
  switch (OrvaVarTypeOfDeclared(p.type)) {
    case ORVA_VT_UI4:
      return CORVAVariant::UI4(0);
    case ORVA_VT_BOOL:
      return CORVAVariant::Bool(false);
    case ORVA_VT_BSTR:
      return CORVAVariant::Bstr(u"");
    case ORVA_VT_VARIANT:
      return CORVAVariant();
    default:
      return CORVAVariant::Object(nullptr);
  }
}

// The default of an optional parameter as a value of its type.
CORVAVariant DefaultOf(const ORVA_PARAM_DESC& p) {
  // A null default is read as empty text.
  std::string text = p.defaultValue ? p.defaultValue : "";
  CORVAVariant v = CORVAVariant::Text(text), out;
  if (OrvaVarTypeOfDeclared(p.type) == ORVA_VT_BSTR) return v;
  // A default that does not convert gives the type's empty value rather than failing the call.
  if (OrvaChangeType(v, OrvaVarTypeOfDeclared(p.type), out) != ORVA_OK) return EmptyOfDeclared(p);
  return out;
}

}  // namespace

// ---- identifiers ---------------------------------------------------------------------------

std::string OrvaGuidToString(const ORVA_GUID& g) {
  // 38 characters and the terminator fit in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool OrvaGuidFromString(std::string_view text, ORVA_GUID& g) {
  // Exactly 38 characters: two braces, 32 hex digits and four dashes.
  if (text.size() != 38) return false;
  // OrvaGuid takes a terminated char array of 39, so the text is copied into one.
  char buf[39];
  std::memcpy(buf, text.data(), 38);
  buf[38] = 0;
  // Checking dashes and hex digits here means OrvaGuid's throwing branches are never reached at
  // run time.
  for (int i = 1; i < 37; ++i) {
    bool bDash = i == 9 || i == 14 || i == 19 || i == 24;
    if (bDash ? buf[i] != '-' : !std::isxdigit(static_cast<unsigned char>(buf[i]))) return false;
  }
  if (buf[0] != '{' || buf[37] != '}') return false;
  g = OrvaGuid(buf);
  return true;
}

// ---- objects -------------------------------------------------------------------------------

uint32_t CORVAUnknown::QueryInterface(const ORVA_GUID& riid, ORVAUnknownPtr* ppv) {
  if (ppv == nullptr) return ORVA_E_POINTER;
  if (!SupportsInterface(riid)) {
    // The output is cleared on failure so no earlier pointer survives.
    ppv->reset();
    return ORVA_E_NOINTERFACE;
  }
  *ppv = shared_from_this();
  return ORVA_OK;
}

bool CORVAStreamObject::SupportsInterface(const ORVA_GUID& riid) const {
  return riid == ORVA_IID_IUnknown || riid == ORVA_IID_IStream || riid == ORVA_IID_ISequentialStream;
}

std::shared_ptr<IStream> OrvaStreamOf(const ORVAUnknownPtr& pUnk) {
  // An object that claims IStream but is not a CORVAStreamObject still gives null through the
  // cast.
  if (!pUnk || !pUnk->SupportsInterface(ORVA_IID_IStream)) return nullptr;
  auto* pObj = dynamic_cast<CORVAStreamObject*>(pUnk.get());
  return pObj ? pObj->Stream() : nullptr;
}

// ---- member tables -------------------------------------------------------------------------

std::string ORVA_MEMBER_DESC::VtableName() const {
  // For example, a get named Count gives "get_Count".
  if (kind == ORVA_DISPATCH_PROPERTYGET) return std::string("get_") + name;
  if (kind == ORVA_DISPATCH_PROPERTYPUT) return std::string("put_") + name;
  return name;
}

size_t ORVA_MEMBER_DESC::InCount() const {
  size_t n = 0;
  for (const auto& p : params)
    if (p.IsIn()) ++n;
  return n;
}

const ORVA_PARAM_DESC* ORVA_MEMBER_DESC::Retval() const {
  for (const auto& p : params)
    if (p.IsRetval()) return &p;
  return nullptr;
}

// With the put bit set, only puts are considered, so flags 0x6 find the put. Otherwise the first
// non-put member whose kind shares a bit with the flags wins; flags 0x3 find either a get or a
// method.
const ORVA_MEMBER_DESC* ORVA_INTERFACE_DESC::Find(int32_t dispid, uint16_t wFlags) const {
  const ORVA_MEMBER_DESC* pFound = nullptr;
  for (const auto& m : members) {
    if (m.dispid != dispid) continue;
    if (wFlags & ORVA_DISPATCH_PROPERTYPUT) {
      if (m.kind == ORVA_DISPATCH_PROPERTYPUT) return &m;
      continue;
    }
    if ((m.kind & wFlags) != 0 && m.kind != ORVA_DISPATCH_PROPERTYPUT && !pFound) pFound = &m;
  }
  return pFound;
}

int32_t ORVA_INTERFACE_DESC::DispIdOf(std::string_view name) const {
  // The first member in table order with that name wins, whatever its kind.
  for (const auto& m : members)
    if (CStringConvert::EqualsNoCase(name, m.name)) return m.dispid;
  return ORVA_DISPID_UNKNOWN;
}

uint32_t OrvaVarTypeOfDeclared(const char* type) {
  // A null type is read as empty, and any unrecognised text, empty included, maps to VT_DISPATCH.
  std::string_view t = type ? type : "";
  if (t == "ULONG") return ORVA_VT_UI4;
  if (t == "BSTR") return ORVA_VT_BSTR;
  if (t == "VARIANT_BOOL") return ORVA_VT_BOOL;
  if (t == "VARIANT") return ORVA_VT_VARIANT;
  if (t == "IStream*" || t == "IUnknown*") return ORVA_VT_UNKNOWN;
  return ORVA_VT_DISPATCH;
}

bool OrvaInterfaceOfDeclared(const char* type, ORVA_GUID& iid) {
  std::string_view t = type ? type : "";
  // Needs a trailing '*' after at least one character, so "BSTR" and "*" give false.
  if (t.size() < 2 || t.back() != '*') return false;
  std::string_view name = t.substr(0, t.size() - 1);
  if (name == "IUnknown") {
    iid = ORVA_IID_IUnknown;
    return true;
  }
  if (name == "IDispatch") {
    iid = ORVA_IID_IDispatch;
    return true;
  }
  if (name == "IStream") {
    iid = ORVA_IID_IStream;
    return true;
  }
  // Names other than the three platform ones are looked up among the library's own interfaces.
  if (const ORVA_INTERFACE_DESC* d = OrvaFindInterface(name)) {
    iid = d->iid;
    return true;
  }
  return false;
}

CORVADispatchMap::CORVADispatchMap(const ORVA_INTERFACE_DESC& desc, std::vector<ORVA_BINDING> bindings)
    : m_desc(desc) {
  // Each table member is matched to bindings of the same DISPID and kind; exactly one match is
  // required.
  for (const ORVA_MEMBER_DESC& m : desc.members) {
    const ORVA_BINDING* pFound = nullptr;
    size_t count = 0;
    for (const ORVA_BINDING& b : bindings)
      if (b.dispid == m.dispid && b.kind == m.kind) {
        pFound = &b;
        ++count;
      }
    if (count != 1) {
      // Only the first problem is kept.
      if (m_problem.empty())
        m_problem = std::string(desc.name) + "::" + m.VtableName() + (count ? " is bound twice" : " is not bound");
      // An empty binding keeps m_bindings index-aligned with the table, so Binding can index by
      // member position.
      m_bindings.push_back({m.dispid, m.kind, nullptr, {}});
      continue;
    }
    std::vector<OrvaArgShape> want;
    for (const auto& p : m.params) want.push_back(ShapeOfDeclared(p));
    // A shape mismatch is reported, but the binding is still kept.
    if (want != pFound->shapes && m_problem.empty())
      m_problem = std::string(desc.name) + "::" + m.VtableName() + " takes parameters of other types";
    // The binding is copied here before the local vector it points into goes away.
    m_bindings.push_back(*pFound);
  }
  // Once every member matched exactly once, a size difference can only mean bindings that match no
  // member.
  if (bindings.size() != desc.members.size() && m_problem.empty())
    m_problem = std::string(desc.name) + " binds members it does not have";
}

const ORVA_BINDING* CORVADispatchMap::Binding(const ORVA_MEMBER_DESC& member) const {
  // The member must be an element of this map's own table, as Find returns, because its position
  // is found by pointer subtraction.
  size_t i = static_cast<size_t>(&member - m_desc.members.data());
  // Unbound members give null, so a map with problems still dispatches the members it did bind.
  if (i >= m_bindings.size() || !m_bindings[i].invoke) return nullptr;
  return &m_bindings[i];
}

// ---- dispatch objects ----------------------------------------------------------------------

CORVADispatchObject::CORVADispatchObject(const CORVADispatchMap& map) : m_map(map) { ++g_liveObjects; }

CORVADispatchObject::~CORVADispatchObject() { --g_liveObjects; }

size_t CORVADispatchObject::LiveObjects() { return g_liveObjects.load(); }

bool CORVADispatchObject::SupportsInterface(const ORVA_GUID& riid) const {
  return riid == ORVA_IID_IUnknown || riid == ORVA_IID_IDispatch || riid == Interface().iid ||
         riid == ORVA_IID_IObjectSafety;
}

uint32_t CORVADispatchObject::GetIDsOfNames(const std::vector<std::string>& names,
                                            std::vector<int32_t>& dispids) const {
  // Every entry starts at -1, so entries left unresolved read as unknown.
  dispids.assign(names.size(), ORVA_DISPID_UNKNOWN);
  if (names.empty()) return ORVA_OK;
  const ORVA_MEMBER_DESC* pMember = nullptr;
  for (const auto& m : Interface().members)
    if (CStringConvert::EqualsNoCase(names[0], m.name)) {
      pMember = &m;
      break;
    }
  if (!pMember) return ORVA_DISP_E_UNKNOWNNAME;
  dispids[0] = pMember->dispid;
  uint32_t hr = ORVA_OK;
  // Each further name is searched among the parameters of every member with that DISPID, in table
  // order. The position k counts all parameters, out ones included.
  for (size_t i = 1; i < names.size(); ++i) {
    // A name a put and a get share: the get's parameters are searched first, then the put's.
    bool bFound = false;
    for (const auto& m : Interface().members) {
      if (m.dispid != pMember->dispid) continue;
      for (size_t k = 0; k < m.params.size() && !bFound; ++k)
        if (m.params[k].name[0] && CStringConvert::EqualsNoCase(names[i], m.params[k].name)) {
          dispids[i] = static_cast<int32_t>(k);
          bFound = true;
        }
      if (bFound) break;
    }
    // An unknown name does not stop the search; the names that resolve still get their positions.
    if (!bFound) hr = ORVA_DISP_E_UNKNOWNNAME;
  }
  return hr;
}

uint32_t CORVADispatchObject::Invoke(int32_t dispid, uint16_t wFlags, const std::vector<CORVAVariant>& args,
                                     CORVAVariant* pResult, std::vector<CORVAVariant>* pOut, uint32_t* puArgErr) {
  // Outputs are reset first so early failures leave them empty.
  if (pResult) *pResult = CORVAVariant();
  if (pOut) pOut->clear();
  const ORVA_MEMBER_DESC* pMember = Interface().Find(dispid, wFlags);
  const ORVA_BINDING* pBinding = pMember ? m_map.Binding(*pMember) : nullptr;
  if (!pBinding) return ORVA_DISP_E_MEMBERNOTFOUND;

  ORVA_CALL call;
  size_t iArg = 0;
  size_t nIn = pMember->InCount();
  // Extra arguments fail before any conversion.
  if (args.size() > nIn) return ORVA_DISP_E_BADPARAMCOUNT;
  for (const ORVA_PARAM_DESC& p : pMember->params) {
    if (!p.IsIn()) continue;
    size_t index = iArg++;
    // For example, with in parameters (a, optional b) and args {x}, b is missing and takes its
    // default.
    bool bMissing = index >= args.size() ||
                    (args[index].vt() == ORVA_VT_ERROR && args[index].ErrorValue() == ORVA_DISP_E_PARAMNOTFOUND);
    if (bMissing) {
      if (!p.IsOptional()) {
        if (puArgErr) *puArgErr = static_cast<uint32_t>(index);
        // Running out of arguments is a count error; an explicit missing marker for a required
        // parameter is PARAMNOTOPTIONAL.
        return index >= args.size() ? ORVA_DISP_E_BADPARAMCOUNT : ORVA_DISP_E_PARAMNOTOPTIONAL;
      }
      call.in.push_back(DefaultOf(p));
      continue;
    }
    CORVAVariant converted;
    uint32_t hr = OrvaChangeType(args[index], OrvaVarTypeOfDeclared(p.type), converted);
    ORVA_GUID iid;
    // A null object passes; only a non-null object must answer the declared interface.
    if (hr == ORVA_OK && converted.IsObject() && converted.ObjectValue() && OrvaInterfaceOfDeclared(p.type, iid) &&
        !converted.ObjectValue()->SupportsInterface(iid))
      hr = ORVA_DISP_E_TYPEMISMATCH;
    if (hr != ORVA_OK) {
      // The index reported counts in parameters only.
      if (puArgErr) *puArgErr = static_cast<uint32_t>(index);
      return hr;
    }
    call.in.push_back(std::move(converted));
  }

  uint32_t hr = ORVA_OK;
  // Exceptions not derived from std::exception are not caught here.
  try {
    hr = pBinding->invoke(*this, call);
  } catch (const std::bad_alloc&) {
    ORVA_LOG_ERROR("%s::%s() ran out of memory!", Interface().name, pMember->name);
    hr = ORVA_E_MEMORY;
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("%s::%s() failed! %s", Interface().name, pMember->name, e.what());
    hr = ORVA_E_FAIL;
  }

  // Out slots are spread even when the member failed or threw.
  size_t iOut = 0;
  for (const ORVA_PARAM_DESC& p : pMember->params) {
    if (p.IsIn()) continue;
    // A slot the invoker never filled takes the declared type's empty value.
    CORVAVariant v = iOut < call.out.size() ? std::move(call.out[iOut]) : EmptyOfDeclared(p);
    ++iOut;
    if (p.IsRetval()) {
      if (pResult) *pResult = std::move(v);
    } else if (pOut) {
      pOut->push_back(std::move(v));
    }
  }
  // The member's own result is returned unchanged.
  return hr;
}

uint32_t CORVADispatchObject::InvokeByName(std::string_view name, uint16_t wFlags,
                                           const std::vector<CORVAVariant>& args, CORVAVariant* pResult,
                                           std::vector<CORVAVariant>* pOut) {
  std::vector<int32_t> ids;
  // The name only chooses the DISPID; wFlags then choose the kind. puArgErr is not passed on.
  uint32_t hr = GetIDsOfNames({std::string(name)}, ids);
  if (hr != ORVA_OK) return hr;
  return Invoke(ids[0], wFlags, args, pResult, pOut);
}

uint32_t CORVADispatchObject::GetInterfaceSafetyOptions(const ORVA_GUID& riid, uint32_t* pdwSupportedOptions,
                                                        uint32_t* pdwEnabledOptions) const {
  // Null outputs are checked before the interface.
  if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return ORVA_E_POINTER;
  if (!SupportsInterface(riid)) {
    *pdwSupportedOptions = 0;
    *pdwEnabledOptions = 0;
    return ORVA_E_NOINTERFACE;
  }
  *pdwSupportedOptions = ORVA_INTERFACESAFE_FOR_UNTRUSTED_CALLER | ORVA_INTERFACESAFE_FOR_UNTRUSTED_DATA;
  *pdwEnabledOptions = m_dwSafetyOptions;
  return ORVA_OK;
}

uint32_t CORVADispatchObject::SetInterfaceSafetyOptions(const ORVA_GUID& riid, uint32_t dwOptionSetMask,
                                                        uint32_t dwEnabledOptions) {
  if (!SupportsInterface(riid)) return ORVA_E_NOINTERFACE;
  constexpr uint32_t kSupported = ORVA_INTERFACESAFE_FOR_UNTRUSTED_CALLER | ORVA_INTERFACESAFE_FOR_UNTRUSTED_DATA;
  if (dwOptionSetMask & ~kSupported) return ORVA_E_GENERIC_FAIL;
  // Only bits in the mask change. For example, enabled 1, mask 2 and options 3 give (1 & ~2) | (3
  // & 2) = 3.
  m_dwSafetyOptions = (m_dwSafetyOptions & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
  return ORVA_OK;
}

void CORVADispatchObject::SetEventSink(EventSink sink) {
  std::lock_guard<std::mutex> g(m_sinkLock);
  m_eventSink = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a sink may call SetEventSink without
// deadlock, and a concurrent replacement does not cut short a delivery in progress.
void CORVADispatchObject::FireEvent(const std::string& strEvent, const std::vector<CORVAVariant>& args) const {
  EventSink sink;
  {
    std::lock_guard<std::mutex> g(m_sinkLock);
    sink = m_eventSink;
  }
  if (sink) sink(strEvent, args);
}
