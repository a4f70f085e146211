// Fuzz entry point: the flat-object shortcut of the JSON reader against jsoncpp itself. A
// text the shortcut takes must be one jsoncpp parses to the same tree (member types and
// bytes included); a text it leaves must leave the root untouched.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/ORVAJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json::Value flat("untouched");
  if (!OrvaJsonParseFlat(text, flat)) {
    if (flat != Json::Value("untouched")) std::abort();
    return 0;
  }
  Json::Value want;
  std::string errs;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &want, &errs);
  } catch (const std::exception&) {
    std::abort();  // jsoncpp refused what the shortcut took
  }
  if (!ok || !(flat == want) || OrvaJsonWriteCompact(flat) != OrvaJsonWriteCompact(want)) std::abort();
  return 0;
}
