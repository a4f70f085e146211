#pragma once
// The dispatch core of the automation objects, without a platform component model:
//   - CORVAUnknown: a reference-counted object (std::shared_ptr stands for AddRef/Release)
//     that answers QueryInterface by interface identifier;
//   - member tables: for every interface the DISPID, kind, name and parameters (names,
//     types, optional ones with their defaults) of each member, as the type library states
//     them. One table drives GetIDsOfNames, Invoke, the bus door's introspection and the
//     tests that hold it against the published tables;
//   - CORVADispatchObject: IDispatch (GetIDsOfNames, Invoke by DISPID with the platform's
//     argument conversions) and IObjectSafety, for every class;
//   - the caller: who an object serves (a local program, or a web origin) and the client
//     whose handles it may use.
//
// Invoke takes the arguments in declaration order (the bus order, not the reversed order
// of DISPPARAMS); optional ones may be left off and take their defaults. The member's own
// HRESULT is returned unchanged (0 or the program's result code); the dispatch layer
// adds only the platform's DISP_E_* codes for calls that never reach a member.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "automation/ORVAServerLock.h"
#include "automation/ORVAVariant.h"
#include "foundation/ResultCodes.h"

// HRESULTs of the dispatch layer and the class factory (the platform's numbers).
inline constexpr uint32_t ORVA_E_POINTER = 0x80004003;
inline constexpr uint32_t ORVA_E_GENERIC_FAIL = 0x80004005;  // E_FAIL
inline constexpr uint32_t ORVA_E_INVALIDARG = 0x80070057;
inline constexpr uint32_t ORVA_DISP_E_UNKNOWNINTERFACE = 0x80020001;
inline constexpr uint32_t ORVA_DISP_E_MEMBERNOTFOUND = 0x80020003;
inline constexpr uint32_t ORVA_DISP_E_PARAMNOTFOUND = 0x80020004;
inline constexpr uint32_t ORVA_DISP_E_TYPEMISMATCH = 0x80020005;
inline constexpr uint32_t ORVA_DISP_E_UNKNOWNNAME = 0x80020006;
inline constexpr uint32_t ORVA_DISP_E_BADVARTYPE = 0x80020008;
inline constexpr uint32_t ORVA_DISP_E_OVERFLOW = 0x8002000A;
inline constexpr uint32_t ORVA_DISP_E_BADPARAMCOUNT = 0x8002000E;
inline constexpr uint32_t ORVA_DISP_E_PARAMNOTOPTIONAL = 0x8002000F;
inline constexpr uint32_t ORVA_CLASS_E_NOAGGREGATION = 0x80040110;
inline constexpr uint32_t ORVA_REGDB_E_CLASSNOTREG = 0x80040154;

inline constexpr int32_t ORVA_DISPID_UNKNOWN = -1;

// Invoke flags, which are also the kinds of members.
inline constexpr uint16_t ORVA_DISPATCH_METHOD = 0x1;
inline constexpr uint16_t ORVA_DISPATCH_PROPERTYGET = 0x2;
inline constexpr uint16_t ORVA_DISPATCH_PROPERTYPUT = 0x4;

// IObjectSafety options.
inline constexpr uint32_t ORVA_INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
inline constexpr uint32_t ORVA_INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

// ---- identifiers ---------------------------------------------------------------------------

struct ORVA_GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const ORVA_GUID&) const = default;
};

namespace orva::automation_detail {
constexpr uint32_t HexDigit(char c) {
  return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
         : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                : throw "not a hexadecimal digit";
}
constexpr uint32_t Hex(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace orva::automation_detail

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile time.
constexpr ORVA_GUID OrvaGuid(const char (&s)[39]) {
  using namespace orva::automation_detail;
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw "not a braced GUID";
  ORVA_GUID g;
  g.Data1 = Hex(s + 1, 8);
  g.Data2 = static_cast<uint16_t>(Hex(s + 10, 4));
  g.Data3 = static_cast<uint16_t>(Hex(s + 15, 4));
  g.Data4[0] = static_cast<uint8_t>(Hex(s + 20, 2));
  g.Data4[1] = static_cast<uint8_t>(Hex(s + 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(Hex(s + 25 + 2 * i, 2));
  return g;
}

// Upper-case braced text of an identifier.
std::string OrvaGuidToString(const ORVA_GUID& g);
// Parses a braced identifier in either case; false for anything else.
bool OrvaGuidFromString(std::string_view text, ORVA_GUID& g);

inline constexpr ORVA_GUID ORVA_IID_IUnknown = OrvaGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr ORVA_GUID ORVA_IID_IDispatch = OrvaGuid("{00020400-0000-0000-C000-000000000046}");
inline constexpr ORVA_GUID ORVA_IID_ISequentialStream = OrvaGuid("{0C733A30-2A1C-11CE-ADE5-00AA0044773D}");
inline constexpr ORVA_GUID ORVA_IID_IStream = OrvaGuid("{0000000C-0000-0000-C000-000000000046}");
inline constexpr ORVA_GUID ORVA_IID_IObjectSafety = OrvaGuid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
inline constexpr ORVA_GUID ORVA_GUID_NULL = {};

// ---- objects -------------------------------------------------------------------------------

class CORVAUnknown : public std::enable_shared_from_this<CORVAUnknown> {
 public:
  virtual ~CORVAUnknown() = default;
  // 0 with this object when it supports the interface; 0x80004002 (E_NOINTERFACE) and a
  // null pointer otherwise; 0x80004003 for a null output.
  uint32_t QueryInterface(const ORVA_GUID& riid, ORVAUnknownPtr* ppv);
  // IUnknown always.
  virtual bool SupportsInterface(const ORVA_GUID& riid) const { return riid == ORVA_IID_IUnknown; }

 private:
  CORVAServerRef m_serverRef;  // the object keeps the server process alive
};

// A file or memory stream as an object (IStream, ISequentialStream).
class IStream;
class CORVAStreamObject : public CORVAUnknown {
 public:
  explicit CORVAStreamObject(std::shared_ptr<IStream> pStream) : m_pStream(std::move(pStream)) {}
  bool SupportsInterface(const ORVA_GUID& riid) const override;
  const std::shared_ptr<IStream>& Stream() const { return m_pStream; }

 private:
  std::shared_ptr<IStream> m_pStream;
};

// The stream of an object that answers IStream, else null.
std::shared_ptr<IStream> OrvaStreamOf(const ORVAUnknownPtr& pUnk);

// ---- member tables -------------------------------------------------------------------------

inline constexpr uint16_t ORVA_PARAM_IN = 0x1;
inline constexpr uint16_t ORVA_PARAM_OUT = 0x2;
inline constexpr uint16_t ORVA_PARAM_RETVAL = 0x8;
inline constexpr uint16_t ORVA_PARAM_OPT = 0x10;

// One parameter. `type` is the declared type as the type library writes it: "ULONG",
// "BSTR", "VARIANT_BOOL", "VARIANT", "IStream*", "IDispatch*" or an interface of the
// library ("IORVACertificate*"); an out parameter names the type it points to (BSTR for a
// BSTR*). `defaultValue` is set for optional parameters ("0", "" for empty text).
struct ORVA_PARAM_DESC {
  const char* name;
  const char* type;
  uint16_t flags = ORVA_PARAM_IN;
  const char* defaultValue = nullptr;

  bool IsIn() const { return (flags & ORVA_PARAM_OUT) == 0; }
  bool IsRetval() const { return (flags & ORVA_PARAM_RETVAL) != 0; }
  bool IsOptional() const { return (flags & ORVA_PARAM_OPT) != 0; }
};

struct ORVA_MEMBER_DESC {
  int32_t dispid;
  uint16_t kind;  // ORVA_DISPATCH_METHOD, _PROPERTYGET or _PROPERTYPUT
  const char* name;
  std::vector<ORVA_PARAM_DESC> params;

  // The function's name in the interface's function table: get_X / put_X for properties.
  std::string VtableName() const;
  size_t InCount() const;
  const ORVA_PARAM_DESC* Retval() const;
};

struct ORVA_INTERFACE_DESC {
  const char* name;
  ORVA_GUID iid;
  const char* helpString;  // null: none
  std::vector<ORVA_MEMBER_DESC> members;  // in function-table order

  // The member of that DISPID whose kind matches the flags (a put for a put flag, else a
  // get or a method); null when none.
  const ORVA_MEMBER_DESC* Find(int32_t dispid, uint16_t wFlags) const;
  // The DISPID of a name, ignoring case; ORVA_DISPID_UNKNOWN when none.
  int32_t DispIdOf(std::string_view name) const;
};

// The VT that arguments of a declared type are converted to (VT_VARIANT: as they are).
uint32_t OrvaVarTypeOfDeclared(const char* type);
// The interface identifier an object argument of that type must answer (IUnknown for
// "IUnknown*"); false for types that are not objects.
bool OrvaInterfaceOfDeclared(const char* type, ORVA_GUID& iid);

// ---- callers -------------------------------------------------------------------------------

// Who an object serves. A caller with an origin is a web page: the paths it names follow
// the file access rule of the web door. Handles an object gives out or takes belong to its
// client: another client's handles name nothing.
struct ORVA_CALLER {
  uint64_t ulClientId = 0;
  std::optional<std::string> origin;
  // The local program that called (its executable), which PIN dialogs name.
  std::string strProgram;
};

// ---- dispatch objects ----------------------------------------------------------------------

class CORVADispatchObject;

// The arguments of one member call after conversion: the in parameters in declaration
// order (defaults filled in), and one slot per out parameter in declaration order.
struct ORVA_CALL {
  std::vector<CORVAVariant> in;
  std::vector<CORVAVariant> out;
};

using ORVA_INVOKER = std::function<uint32_t(CORVADispatchObject&, ORVA_CALL&)>;

// The C++ shapes of parameters a bound member function takes, checked against the table.
enum class OrvaArgShape : uint8_t {
  kUI4, kBool, kBstr, kVariant, kObject,            // in
  kUI4Out, kBoolOut, kBstrOut, kVariantOut, kObjectOut  // out
};

struct ORVA_BINDING {
  int32_t dispid;
  uint16_t kind;
  ORVA_INVOKER invoke;
  std::vector<OrvaArgShape> shapes;
};

// The member table of a class's default interface joined with its member functions.
class CORVADispatchMap {
 public:
  CORVADispatchMap(const ORVA_INTERFACE_DESC& desc, std::vector<ORVA_BINDING> bindings);
  const ORVA_INTERFACE_DESC& Interface() const { return m_desc; }
  // The function bound to a member; null when none.
  const ORVA_BINDING* Binding(const ORVA_MEMBER_DESC& member) const;
  // Every member bound exactly once, with parameters of the declared shapes; the first
  // problem otherwise ("" when none).
  const std::string& Problem() const { return m_problem; }

 private:
  const ORVA_INTERFACE_DESC& m_desc;
  std::vector<ORVA_BINDING> m_bindings;  // in member order
  std::string m_problem;
};

class CORVADispatchObject : public CORVAUnknown {
 public:
  explicit CORVADispatchObject(const CORVADispatchMap& map);
  ~CORVADispatchObject() override;
  CORVADispatchObject(const CORVADispatchObject&) = delete;
  CORVADispatchObject& operator=(const CORVADispatchObject&) = delete;

  const CORVADispatchMap& DispatchMap() const { return m_map; }
  const ORVA_INTERFACE_DESC& Interface() const { return m_map.Interface(); }

  // IUnknown, IDispatch, the default interface and IObjectSafety.
  bool SupportsInterface(const ORVA_GUID& riid) const override;

  // IDispatch::GetIDsOfNames: the member's DISPID for the first name (any case), then the
  // position of each further name among that member's parameters. Unknown names give -1
  // and 0x80020006 (DISP_E_UNKNOWNNAME).
  uint32_t GetIDsOfNames(const std::vector<std::string>& names, std::vector<int32_t>& dispids) const;

  // IDispatch::Invoke. `pResult` receives the return value (VT_EMPTY for members without
  // one) and `pOut` the out parameters that are not the return value, in declaration
  // order; both are written even when the member fails. `puArgErr` names the argument
  // (declaration index) that could not be converted.
  //   0x80020003 no member of that DISPID and kind;
  //   0x8002000E more arguments than in parameters, or fewer than the required ones;
  //   0x8002000F a required argument passed as missing (VT_ERROR 0x80020004);
  //   0x80020005 / 0x8002000A an argument that does not convert / does not fit; an object
  //              that does not answer the declared interface is a type mismatch.
  uint32_t Invoke(int32_t dispid, uint16_t wFlags, const std::vector<CORVAVariant>& args,
                  CORVAVariant* pResult = nullptr, std::vector<CORVAVariant>* pOut = nullptr,
                  uint32_t* puArgErr = nullptr);
  // GetIDsOfNames for one name, then Invoke.
  uint32_t InvokeByName(std::string_view name, uint16_t wFlags, const std::vector<CORVAVariant>& args,
                        CORVAVariant* pResult = nullptr, std::vector<CORVAVariant>* pOut = nullptr);

  // IObjectSafety: supported 3 (safe for untrusted callers and data), enabled as set.
  // Another interface than the object's: 0x80004002. Options outside 3 in the mask:
  // 0x80004005 and nothing changes.
  uint32_t GetInterfaceSafetyOptions(const ORVA_GUID& riid, uint32_t* pdwSupportedOptions,
                                     uint32_t* pdwEnabledOptions) const;
  uint32_t SetInterfaceSafetyOptions(const ORVA_GUID& riid, uint32_t dwOptionSetMask, uint32_t dwEnabledOptions);

  const ORVA_CALLER& Caller() const { return m_caller; }
  void SetCaller(ORVA_CALLER caller) { m_caller = std::move(caller); }

  // Events of the object (device events of the enumerator): delivered to the sink the
  // door installed, if any, with the event's name and arguments.
  using EventSink = std::function<void(const std::string& strEvent, const std::vector<CORVAVariant>& args)>;
  void SetEventSink(EventSink sink);
  void FireEvent(const std::string& strEvent, const std::vector<CORVAVariant>& args) const;

  // Automation objects alive in the process (the server's lock count).
  static size_t LiveObjects();

 private:
  const CORVADispatchMap& m_map;
  uint32_t m_dwSafetyOptions = 0;
  ORVA_CALLER m_caller;
  mutable std::mutex m_sinkLock;  // events may come from another thread than the calls
  EventSink m_eventSink;
};

using ORVADispatchPtr = std::shared_ptr<CORVADispatchObject>;

// ---- binding member functions --------------------------------------------------------------
//
// OrvaBind(&CClass::Member) makes the invoker of a member function whose parameters are,
// in declaration order, any of
//   in:  uint32_t (ULONG), ORVA_VARIANT_BOOL, const std::u16string& (BSTR),
//        const CORVAVariant& (VARIANT), const ORVAUnknownPtr& (object)
//   out: uint32_t*, ORVA_VARIANT_BOOL*, std::u16string*, CORVAVariant*, ORVAUnknownPtr*
// and which returns the HRESULT as uint32_t.

namespace orva::automation_detail {

template <class T>
struct Arg;

template <>
struct Arg<uint32_t> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kUI4;
  static constexpr bool kOut = false;
  uint32_t v = 0;
  void Load(const CORVAVariant& in) { v = in.UI4Value(); }
  uint32_t Pass() { return v; }
};
template <>
struct Arg<ORVA_VARIANT_BOOL> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kBool;
  static constexpr bool kOut = false;
  ORVA_VARIANT_BOOL v = 0;
  void Load(const CORVAVariant& in) { v = in.BoolValue(); }
  ORVA_VARIANT_BOOL Pass() { return v; }
};
template <>
struct Arg<const std::u16string&> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kBstr;
  static constexpr bool kOut = false;
  std::u16string v;
  void Load(const CORVAVariant& in) { v = in.BstrValue(); }
  const std::u16string& Pass() { return v; }
};
template <>
struct Arg<const CORVAVariant&> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kVariant;
  static constexpr bool kOut = false;
  CORVAVariant v;
  void Load(const CORVAVariant& in) { v = in; }
  const CORVAVariant& Pass() { return v; }
};
template <>
struct Arg<const ORVAUnknownPtr&> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kObject;
  static constexpr bool kOut = false;
  ORVAUnknownPtr v;
  void Load(const CORVAVariant& in) { v = in.ObjectValue(); }
  const ORVAUnknownPtr& Pass() { return v; }
};
template <>
struct Arg<uint32_t*> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kUI4Out;
  static constexpr bool kOut = true;
  uint32_t v = 0;
  uint32_t* Pass() { return &v; }
  CORVAVariant Store() const { return CORVAVariant::UI4(v); }
};
template <>
struct Arg<ORVA_VARIANT_BOOL*> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kBoolOut;
  static constexpr bool kOut = true;
  ORVA_VARIANT_BOOL v = 0;
  ORVA_VARIANT_BOOL* Pass() { return &v; }
  CORVAVariant Store() const { return CORVAVariant::Bool(v != 0); }
};
template <>
struct Arg<std::u16string*> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kBstrOut;
  static constexpr bool kOut = true;
  std::u16string v;
  std::u16string* Pass() { return &v; }
  CORVAVariant Store() { return CORVAVariant::Bstr(std::move(v)); }
};
template <>
struct Arg<CORVAVariant*> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kVariantOut;
  static constexpr bool kOut = true;
  CORVAVariant v;
  CORVAVariant* Pass() { return &v; }
  CORVAVariant Store() { return std::move(v); }
};
template <>
struct Arg<ORVAUnknownPtr*> {
  static constexpr OrvaArgShape kShape = OrvaArgShape::kObjectOut;
  static constexpr bool kOut = true;
  ORVAUnknownPtr v;
  ORVAUnknownPtr* Pass() { return &v; }
  CORVAVariant Store() { return CORVAVariant::Object(std::move(v)); }
};

template <class C, class... A, size_t... I>
uint32_t CallBound(uint32_t (C::*fn)(A...), C& obj, ORVA_CALL& call, std::index_sequence<I...>) {
  std::tuple<Arg<A>...> args;
  [[maybe_unused]] size_t nIn = 0;
  // Load the inputs in order; outputs start empty.
  (
      [&] {
        auto& a = std::get<I>(args);
        if constexpr (!std::remove_reference_t<decltype(a)>::kOut) a.Load(call.in.at(nIn++));
      }(),
      ...);
  uint32_t hr = (obj.*fn)(std::get<I>(args).Pass()...);
  call.out.clear();
  (
      [&] {
        auto& a = std::get<I>(args);
        if constexpr (std::remove_reference_t<decltype(a)>::kOut) {
          call.out.push_back(a.Store());
        }
      }(),
      ...);
  return hr;
}

}  // namespace orva::automation_detail

template <class C, class... A>
ORVA_BINDING OrvaBind(int32_t dispid, uint16_t kind, uint32_t (C::*fn)(A...)) {
  using namespace orva::automation_detail;
  ORVA_BINDING b;
  b.dispid = dispid;
  b.kind = kind;
  b.shapes = {Arg<A>::kShape...};
  b.invoke = [fn](CORVADispatchObject& obj, ORVA_CALL& call) -> uint32_t {
    return CallBound(fn, static_cast<C&>(obj), call, std::index_sequence_for<A...>{});
  };
  return b;
}
