#pragma once
// The data arguments of type VARIANT that the signing, verification and envelope members
// take: a text (turned into bytes later with the member's character-set selector) or an
// object that answers IStream, read from its start in pieces of 1 MiB.
#include <cstdint>
#include <memory>
#include <string>

#include "automation/ORVADispatch.h"
#include "foundation/Stream.h"

struct ORVA_DATA_ARG {
  bool bText = false;
  std::string strText;  // UTF-8
  StreamPtr pStream;
};

// 0 with the text or the stream (logged "Plain text is BSTR!" / "Plain text is file
// stream!"); an object without a stream: "File stream is NULL!", 0x8100000E; anything else:
// "Input data type is wrong!", 0x8100000E.
uint32_t OrvaReadDataArg(const CORVAVariant& data, ORVA_DATA_ARG& arg);

// "%04d-%02d-%02d %02d:%02d:%02d"-style texts are built by the callers; the date-time of a
// signature uses this one.
std::u16string OrvaDateTimeText(uint16_t wYear, uint16_t wMonth, uint16_t wDay, uint16_t wHour, uint16_t wMinute,
                                uint16_t wSecond);
