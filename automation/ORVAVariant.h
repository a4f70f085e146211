#pragma once
// The automation value: one number, boolean, text, error or object together with its type
// number (foundation/ORVAVarType.h), as arguments and results travel through IDispatch.
// Texts are UTF-16 as on the wire (BSTR); objects are shared references (the interface's
// reference count). A null BSTR and an empty one are the same value.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/ORVAVarType.h"

class CORVAUnknown;
using ORVAUnknownPtr = std::shared_ptr<CORVAUnknown>;

// VARIANT_BOOL: true is -1, false 0.
using ORVA_VARIANT_BOOL = int16_t;
inline constexpr ORVA_VARIANT_BOOL ORVA_VARIANT_TRUE = -1;
inline constexpr ORVA_VARIANT_BOOL ORVA_VARIANT_FALSE = 0;

class CORVAVariant {
 public:
  CORVAVariant() = default;  // VT_EMPTY

  static CORVAVariant Null();
  // Any integer type (VT_I1 ... VT_UINT); the value is kept as given, the type says how
  // it is read.
  static CORVAVariant Integer(uint32_t vt, int64_t llValue);
  static CORVAVariant UI4(uint32_t ulValue) { return Integer(ORVA_VT_UI4, ulValue); }
  static CORVAVariant I4(int32_t lValue) { return Integer(ORVA_VT_I4, lValue); }
  static CORVAVariant Double(double dblValue);
  static CORVAVariant Bool(bool bValue);
  static CORVAVariant Bstr(std::u16string strValue);
  static CORVAVariant Text(std::string_view utf8);  // VT_BSTR from UTF-8
  static CORVAVariant Error(uint32_t scode);
  // VT_UNKNOWN or VT_DISPATCH; the pointer may be null ("Nothing").
  static CORVAVariant Object(ORVAUnknownPtr pUnk, uint32_t vt = ORVA_VT_UNKNOWN);

  uint32_t vt() const { return m_vt; }
  bool IsInteger() const;
  bool IsObject() const { return m_vt == ORVA_VT_UNKNOWN || m_vt == ORVA_VT_DISPATCH; }

  // Readers of the held value; each answers its own type only (0, false, "" or null
  // otherwise). Convert with OrvaChangeType first.
  int64_t IntValue() const { return IsInteger() ? m_llVal : 0; }
  uint32_t UI4Value() const { return m_vt == ORVA_VT_UI4 ? static_cast<uint32_t>(m_llVal) : 0; }
  double DoubleValue() const { return m_vt == ORVA_VT_R8 || m_vt == ORVA_VT_R4 ? m_dblVal : 0; }
  ORVA_VARIANT_BOOL BoolValue() const {
    return m_vt == ORVA_VT_BOOL ? static_cast<ORVA_VARIANT_BOOL>(m_llVal) : ORVA_VARIANT_FALSE;
  }
  const std::u16string& BstrValue() const;
  std::string TextValue() const;  // the BSTR as UTF-8
  uint32_t ErrorValue() const { return m_vt == ORVA_VT_ERROR ? static_cast<uint32_t>(m_llVal) : 0; }
  const ORVAUnknownPtr& ObjectValue() const;

  bool operator==(const CORVAVariant& o) const;

 private:
  uint32_t m_vt = ORVA_VT_EMPTY;
  int64_t m_llVal = 0;
  double m_dblVal = 0;
  std::u16string m_bstrVal;
  ORVAUnknownPtr m_punkVal;
};

// The platform's VariantChangeType for the types members declare: to VT_UI4, VT_I4,
// VT_BOOL, VT_BSTR, VT_UNKNOWN and VT_DISPATCH (VT_VARIANT takes the value as it is).
// 0, or 0x80020005 (DISP_E_TYPEMISMATCH) when the value cannot become that type,
// 0x8002000A (DISP_E_OVERFLOW) when it does not fit, 0x80020008 (DISP_E_BADVARTYPE) for
// another target.
//   - numbers: integers in range; a double is rounded half to even; a text is read as a
//     decimal number ("  42 ", "+7", "1.5"); true is -1, false 0;
//   - booleans: any non-zero number; "True"/"False" in any case or a number as text;
//   - texts: decimal numbers, "True"/"False";
//   - objects: the object as it is; VT_EMPTY and VT_NULL give a null object;
//   - VT_EMPTY is 0, false or ""; VT_NULL, errors and objects become nothing else.
uint32_t OrvaChangeType(const CORVAVariant& in, uint32_t vtTarget, CORVAVariant& out);
