/*
 * Implements the variant's factories and type-checked readers, and OrvaChangeType, which picks a
 * helper by target type: ToRangedInteger for VT_I4/VT_UI4, ToBool, ToText, or an object copy. The
 * helpers share ReadInteger, which reads a stored 64-bit value at the width and signedness of its
 * type, and ParseNumber, which decides whether a text is a decimal number. Each factory starts
 * from an empty variant and sets only the fields of its type. The other fields stay zero or empty,
 * and operator== relies on that.
 */
#include "automation/ORVAVariant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "automation/ORVADispatch.h"
#include "foundation/StringConvert.h"

namespace {

// Shared empty values so BstrValue and ObjectValue can return a reference even when the variant
// holds another type.
const std::u16string kEmptyBstr;
const ORVAUnknownPtr kNullObject;

// The value of an integer variant as a signed 128-bit-safe pair: unsigned 64-bit types
// above INT64_MAX are kept apart so range checks stay exact.
struct IntValue {
  bool bHuge = false;  // an unsigned 64-bit value above INT64_MAX
  int64_t llValue = 0;
};

// Truncates raw to the width of vt and then sign- or zero-extends it: VT_UI1 with raw -1 gives
// 255, VT_I1 with raw 200 gives -56. For VT_UI8 a negative raw stands for an unsigned value above
// INT64_MAX and is flagged bHuge; VT_I8 and any other type pass raw through.
IntValue ReadInteger(uint32_t vt, int64_t raw) {
  switch (vt) {
    case ORVA_VT_I1:
      return {false, static_cast<int8_t>(raw)};
    case ORVA_VT_I2:
      return {false, static_cast<int16_t>(raw)};
    case ORVA_VT_I4:
    case ORVA_VT_INT:
      return {false, static_cast<int32_t>(raw)};
    case ORVA_VT_UI1:
      return {false, static_cast<uint8_t>(raw)};
    case ORVA_VT_UI2:
      return {false, static_cast<uint16_t>(raw)};
    case ORVA_VT_UI4:
    case ORVA_VT_UINT:
      return {false, static_cast<uint32_t>(raw)};
    case ORVA_VT_UI8:
      return {raw < 0, raw};
    default:
      return {false, raw};
  }
}

// A decimal number written as text: optional blanks, a sign, digits with an optional
// fraction. Nothing else is a number.
std::optional<double> ParseNumber(const std::string& text) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (i == n) return std::nullopt;
  std::string core = text.substr(i, n - i);
  size_t p = 0;
  // A single leading sign, then only digits and at most one dot: "1.", ".5" and "-3" pass, "." and
  // "-" fail the digit count, and exponents, commas or inner blanks are rejected. strtod therefore
  // reads exactly the checked core, so "  -2.5 " gives -2.5.
  if (core[p] == '+' || core[p] == '-') ++p;
  size_t digits = 0, dots = 0;
  for (size_t k = p; k < core.size(); ++k) {
    if (core[k] >= '0' && core[k] <= '9')
      ++digits;
    else if (core[k] == '.' && dots == 0)
      ++dots;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return std::strtod(core.c_str(), nullptr);
}

std::string Trimmed(const std::string& s) {
  // Only spaces and tabs are trimmed; a newline stays and makes ParseNumber reject the text.
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(i, n - i);
}

// Rounds half to even, as the platform's conversions from floating point do.
std::optional<int64_t> RoundHalfEven(double d, double lo, double hi) {
  if (std::isnan(d)) return std::nullopt;
  double r = std::nearbyint(d);  // the default rounding mode is to nearest, ties to even
  // The check is made on the rounded value: 4294967295.5 rounds to the even 4294967296, which
  // exceeds the VT_UI4 maximum and fails; infinities fail here too.
  if (r < lo || r > hi) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Any source as a number in [lo, hi]: 0 with the value, or the conversion's failure.
uint32_t ToRangedInteger(const CORVAVariant& in, int64_t lo, int64_t hi, int64_t& value) {
  uint32_t vt = in.vt();
  if (vt == ORVA_VT_EMPTY) {
    value = 0;
    return ORVA_OK;
  }
  if (in.IsInteger()) {
    IntValue v = ReadInteger(vt, in.IntValue());
    // A huge value fails any range. Negative values fail an unsigned target: VT_I4 -1 converted to
    // VT_UI4 is an overflow, not a wrap to 4294967295.
    if (v.bHuge || v.llValue < lo || v.llValue > hi) return ORVA_DISP_E_OVERFLOW;
    value = v.llValue;
    return ORVA_OK;
  }
  if (vt == ORVA_VT_BOOL) {
    // True counts as -1, so true becomes -1 for VT_I4 but overflows for VT_UI4, whose lower bound
    // is 0.
    int64_t b = in.BoolValue() != 0 ? -1 : 0;
    if (b < lo || b > hi) return ORVA_DISP_E_OVERFLOW;
    value = b;
    return ORVA_OK;
  }
  std::optional<double> d;
  if (vt == ORVA_VT_R8 || vt == ORVA_VT_R4) d = in.DoubleValue();
  if (vt == ORVA_VT_BSTR) {
    d = ParseNumber(in.TextValue());
    // Text that is not a number is a type mismatch, whereas a number out of range is an overflow.
    if (!d) return ORVA_DISP_E_TYPEMISMATCH;
  }
  // VT_NULL, VT_ERROR and objects reach here with no number and fail as mismatches.
  if (!d) return ORVA_DISP_E_TYPEMISMATCH;
  // Ties go to even: "2.5" gives 2 and "3.5" gives 4.
  std::optional<int64_t> r = RoundHalfEven(*d, static_cast<double>(lo), static_cast<double>(hi));
  if (!r) return ORVA_DISP_E_OVERFLOW;
  value = *r;
  return ORVA_OK;
}

uint32_t ToBool(const CORVAVariant& in, bool& value) {
  uint32_t vt = in.vt();
  if (vt == ORVA_VT_EMPTY) {
    value = false;
    return ORVA_OK;
  }
  if (vt == ORVA_VT_BOOL) {
    value = in.BoolValue() != 0;
    return ORVA_OK;
  }
  if (in.IsInteger()) {
    // Any non-zero stored value is true; it is already normalized by Integer, so the type need not
    // be read again.
    value = in.IntValue() != 0;
    return ORVA_OK;
  }
  if (vt == ORVA_VT_R8 || vt == ORVA_VT_R4) {
    value = in.DoubleValue() != 0;
    return ORVA_OK;
  }
  if (vt == ORVA_VT_BSTR) {
    // After "true"/"false" in any case, a numeric text decides by its value: " 0.0 " is false, "2"
    // is true; any other text is a mismatch.
    std::string text = Trimmed(in.TextValue());
    if (CStringConvert::EqualsNoCase(text, "true")) {
      value = true;
      return ORVA_OK;
    }
    if (CStringConvert::EqualsNoCase(text, "false")) {
      value = false;
      return ORVA_OK;
    }
    std::optional<double> d = ParseNumber(text);
    if (!d) return ORVA_DISP_E_TYPEMISMATCH;
    value = *d != 0;
    return ORVA_OK;
  }
  return ORVA_DISP_E_TYPEMISMATCH;
}

uint32_t ToText(const CORVAVariant& in, std::string& value) {
  uint32_t vt = in.vt();
  if (vt == ORVA_VT_EMPTY) {
    value.clear();
    return ORVA_OK;
  }
  if (vt == ORVA_VT_BSTR) {
    value = in.TextValue();
    return ORVA_OK;
  }
  if (vt == ORVA_VT_BOOL) {
    // The capitalized forms are written here, and ToBool reads them back in any case.
    value = in.BoolValue() != 0 ? "True" : "False";
    return ORVA_OK;
  }
  if (in.IsInteger()) {
    IntValue v = ReadInteger(vt, in.IntValue());
    // A huge value is printed through its unsigned bits, so a VT_UI8 stored as -1 prints as
    // "18446744073709551615".
    value = v.bHuge ? std::to_string(static_cast<uint64_t>(v.llValue)) : std::to_string(v.llValue);
    return ORVA_OK;
  }
  if (vt == ORVA_VT_R8 || vt == ORVA_VT_R4) {
    char buf[64];
    // Fifteen significant digits: 0.1 prints as "0.1" and 1e20 as "1e+20".
    std::snprintf(buf, sizeof buf, "%.15g", in.DoubleValue());
    value = buf;
    return ORVA_OK;
  }
  return ORVA_DISP_E_TYPEMISMATCH;
}

}  // namespace

CORVAVariant CORVAVariant::Null() {
  CORVAVariant v;
  v.m_vt = ORVA_VT_NULL;
  return v;
}

CORVAVariant CORVAVariant::Integer(uint32_t vt, int64_t llValue) {
  CORVAVariant v;
  v.m_vt = vt;
  // The value is stored normalized by ReadInteger, so IntValue returns it as the type reads it:
  // Integer(VT_UI1, 256) holds 0.
  v.m_llVal = ReadInteger(vt, llValue).llValue;
  return v;
}

CORVAVariant CORVAVariant::Double(double dblValue) {
  CORVAVariant v;
  v.m_vt = ORVA_VT_R8;
  v.m_dblVal = dblValue;
  return v;
}

CORVAVariant CORVAVariant::Bool(bool bValue) {
  CORVAVariant v;
  v.m_vt = ORVA_VT_BOOL;
  // VARIANT_BOOL form: -1 for true, 0 for false, held in the integer field.
  v.m_llVal = bValue ? ORVA_VARIANT_TRUE : ORVA_VARIANT_FALSE;
  return v;
}

CORVAVariant CORVAVariant::Bstr(std::u16string strValue) {
  CORVAVariant v;
  v.m_vt = ORVA_VT_BSTR;
  v.m_bstrVal = std::move(strValue);
  return v;
}

CORVAVariant CORVAVariant::Text(std::string_view utf8) { return Bstr(CStringConvert::Utf8ToUtf16(utf8)); }

CORVAVariant CORVAVariant::Error(uint32_t scode) {
  CORVAVariant v;
  v.m_vt = ORVA_VT_ERROR;
  v.m_llVal = scode;
  return v;
}

CORVAVariant CORVAVariant::Object(ORVAUnknownPtr pUnk, uint32_t vt) {
  CORVAVariant v;
  // Any vt other than VT_DISPATCH gives VT_UNKNOWN.
  v.m_vt = vt == ORVA_VT_DISPATCH ? ORVA_VT_DISPATCH : ORVA_VT_UNKNOWN;
  v.m_punkVal = std::move(pUnk);
  return v;
}

bool CORVAVariant::IsInteger() const {
  switch (m_vt) {
    case ORVA_VT_I1:
    case ORVA_VT_I2:
    case ORVA_VT_I4:
    case ORVA_VT_I8:
    case ORVA_VT_INT:
    case ORVA_VT_UI1:
    case ORVA_VT_UI2:
    case ORVA_VT_UI4:
    case ORVA_VT_UI8:
    case ORVA_VT_UINT:
      return true;
    default:
      return false;
  }
}

const std::u16string& CORVAVariant::BstrValue() const { return m_vt == ORVA_VT_BSTR ? m_bstrVal : kEmptyBstr; }

std::string CORVAVariant::TextValue() const {
  return m_vt == ORVA_VT_BSTR ? CStringConvert::Utf16ToUtf8(m_bstrVal) : std::string();
}

const ORVAUnknownPtr& CORVAVariant::ObjectValue() const { return IsObject() ? m_punkVal : kNullObject; }

bool CORVAVariant::operator==(const CORVAVariant& o) const {
  // Every field is compared, which is exact because factories leave unused fields at their
  // defaults; a NaN double is never equal to itself.
  return m_vt == o.m_vt && m_llVal == o.m_llVal && m_dblVal == o.m_dblVal && m_bstrVal == o.m_bstrVal &&
         m_punkVal == o.m_punkVal;
}

uint32_t OrvaChangeType(const CORVAVariant& in, uint32_t vtTarget, CORVAVariant& out) {
  switch (vtTarget) {
    case ORVA_VT_VARIANT:
      out = in;
      return ORVA_OK;
    case ORVA_VT_UI4:
    case ORVA_VT_I4: {
      int64_t value = 0;
      uint32_t hr = vtTarget == ORVA_VT_UI4 ? ToRangedInteger(in, 0, std::numeric_limits<uint32_t>::max(), value)
                                            : ToRangedInteger(in, std::numeric_limits<int32_t>::min(),
                                                              std::numeric_limits<int32_t>::max(), value);
      if (hr != ORVA_OK) return hr;
      out = CORVAVariant::Integer(vtTarget, value);
      return ORVA_OK;
    }
    case ORVA_VT_BOOL: {
      bool value = false;
      uint32_t hr = ToBool(in, value);
      if (hr != ORVA_OK) return hr;
      out = CORVAVariant::Bool(value);
      return ORVA_OK;
    }
    case ORVA_VT_BSTR: {
      // A BSTR source is copied as is, with no UTF-8 round trip.
      if (in.vt() == ORVA_VT_BSTR) {
        out = in;
        return ORVA_OK;
      }
      std::string value;
      uint32_t hr = ToText(in, value);
      if (hr != ORVA_OK) return hr;
      out = CORVAVariant::Text(value);
      return ORVA_OK;
    }
    case ORVA_VT_UNKNOWN:
    case ORVA_VT_DISPATCH:
      if (in.IsObject()) {
        out = CORVAVariant::Object(in.ObjectValue(), vtTarget);
        return ORVA_OK;
      }
      // VT_EMPTY and VT_NULL become a null object of the requested type; numbers and texts are
      // mismatches.
      if (in.vt() == ORVA_VT_EMPTY || in.vt() == ORVA_VT_NULL) {
        out = CORVAVariant::Object(nullptr, vtTarget);
        return ORVA_OK;
      }
      return ORVA_DISP_E_TYPEMISMATCH;
    default:
      // Every target not listed above is refused, including VT_EMPTY and VT_R8.
      return ORVA_DISP_E_BADVARTYPE;
  }
}
