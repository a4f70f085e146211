#pragma once
// The automation type numbers (the platform's VARTYPE values) that values carry wherever a
// number, a text or an object travels with its type: extension values of certificates and
// every argument and result of the automation objects.
#include <cstdint>

inline constexpr uint32_t ORVA_VT_EMPTY = 0;
inline constexpr uint32_t ORVA_VT_NULL = 1;
inline constexpr uint32_t ORVA_VT_I2 = 2;
inline constexpr uint32_t ORVA_VT_I4 = 3;
inline constexpr uint32_t ORVA_VT_R4 = 4;
inline constexpr uint32_t ORVA_VT_R8 = 5;
inline constexpr uint32_t ORVA_VT_BSTR = 8;
inline constexpr uint32_t ORVA_VT_DISPATCH = 9;
inline constexpr uint32_t ORVA_VT_ERROR = 10;
inline constexpr uint32_t ORVA_VT_BOOL = 11;
inline constexpr uint32_t ORVA_VT_VARIANT = 12;
inline constexpr uint32_t ORVA_VT_UNKNOWN = 13;
inline constexpr uint32_t ORVA_VT_I1 = 16;
inline constexpr uint32_t ORVA_VT_UI1 = 17;
inline constexpr uint32_t ORVA_VT_UI2 = 18;
inline constexpr uint32_t ORVA_VT_UI4 = 19;
inline constexpr uint32_t ORVA_VT_I8 = 20;
inline constexpr uint32_t ORVA_VT_UI8 = 21;
inline constexpr uint32_t ORVA_VT_INT = 22;
inline constexpr uint32_t ORVA_VT_UINT = 23;
