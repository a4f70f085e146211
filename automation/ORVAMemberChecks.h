#pragma once
// What every member of the automation classes does first: its checks with their log lines
// (a missing internal object: 0x8100000B; a missing output: 0x81000004), and the text
// conversions between BSTRs and the program's UTF-8.
#include <string>
#include <string_view>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

// Fails the member with "<text> is NULL!" and 0x8100000B when the object it needs is missing.
#define ORVA_NEED_MEMBER(member, text)   \
  do {                                   \
    if (!(member)) {                     \
      ORVA_LOG_ERROR(text " is NULL!");  \
      return ORVA_E_INVALID_CALL;        \
    }                                    \
  } while (0)

// Fails the member with "<text> is NULL!" and 0x81000004 for a null output.
#define ORVA_NEED_OUTPUT(p, text)        \
  do {                                   \
    if ((p) == nullptr) {                \
      ORVA_LOG_ERROR(text " is NULL!");  \
      return ORVA_E_INVALID_PARAM;       \
    }                                    \
  } while (0)

inline std::u16string OrvaWide(std::string_view utf8) { return CStringConvert::Utf8ToUtf16(utf8); }
inline std::string OrvaNarrow(std::u16string_view bstr) { return CStringConvert::Utf16ToUtf8(bstr); }
