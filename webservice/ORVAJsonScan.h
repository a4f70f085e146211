#pragma once
// A look at a request body before any tree is built: how many values it holds, how deep it
// nests, and the name of its command. The JSON reader spends about a hundred bytes per
// value, so a body of small values ("[0,0,0,...]") must be refused by count, never parsed.
// The command's name and its token index decide where the service runs it.
// The scan follows the reader's lenient syntax (comments allowed) closely enough to count;
// it does not validate: what it passes, the reader still parses and may refuse.
#include <cstddef>
#include <string>
#include <string_view>

struct ORVA_JSON_SCAN {
  size_t ulValues = 0;  // values of every kind, arrays and objects included
  size_t ulDepth = 0;   // deepest nesting of arrays and objects
  // The root object's "msgType" when it is a plain string member (escapes decoded).
  bool bHasMsgType = false;
  std::string strMsgType;
  // The root object's "keyIndex" when it is a plain integer number ("-1", not "-1.0").
  bool bHasKeyIndex = false;
  long long llKeyIndex = 0;
};

// Scans `text`. False as soon as it holds more than `ulMaxValues` values or nests deeper
// than `ulMaxDepth` (the counts then stop where the limit was passed).
bool OrvaScanJson(std::string_view text, size_t ulMaxValues, size_t ulMaxDepth,
                  ORVA_JSON_SCAN& out);
