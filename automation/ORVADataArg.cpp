/*
 * Turns a script VARIANT argument into either a text or a stream, and formats a date-time as
 * zero-padded text.
 */
#include "automation/ORVADataArg.h"

#include <cstdio>

#include "automation/ORVAMemberChecks.h"
#include "foundation/LogFile.h"

uint32_t OrvaReadDataArg(const CORVAVariant& data, ORVA_DATA_ARG& arg) {
  arg = ORVA_DATA_ARG();
  // Only a string counts as text. An object must yield a stream. A null object, a number or an
  // empty variant all fall to the final error.
  if (data.vt() == ORVA_VT_BSTR) {
    ORVA_LOG_INFO("Plain text is BSTR!");
    arg.bText = true;
    arg.strText = data.TextValue();
    return ORVA_OK;
  }
  if (data.IsObject() && data.ObjectValue()) {
    ORVA_LOG_INFO("Plain text is file stream!");
    arg.pStream = OrvaStreamOf(data.ObjectValue());
    if (!arg.pStream) {
      ORVA_LOG_ERROR("File stream is NULL!");
      return ORVA_E_BAD_INPUT;
    }
    return ORVA_OK;
  }
  ORVA_LOG_ERROR("Input data type is wrong!");
  return ORVA_E_BAD_INPUT;
}

std::u16string OrvaDateTimeText(uint16_t wYear, uint16_t wMonth, uint16_t wDay, uint16_t wHour, uint16_t wMinute,
                                uint16_t wSecond) {
  char buf[48];
  // The year is padded to four digits and every other field to two, so a single-digit month or
  // hour gets a leading zero.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", wYear, wMonth, wDay, wHour, wMinute, wSecond);
  return OrvaWide(buf);
}
