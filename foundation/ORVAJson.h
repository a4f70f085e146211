// JSON text in and out for the program's wire formats, on top of jsoncpp.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

// The compact form jsoncpp's StreamWriterBuilder gives with indentation "" and emitUTF8 on
// (members sorted, no blanks, UTF-8 kept, control characters as \u00xx), byte for byte,
// written directly: the builder's writer costs more than the rest of a small reply.
void OrvaJsonWriteCompact(const Json::Value& value, std::string& out);
std::string OrvaJsonWriteCompact(const Json::Value& value);

// jsoncpp's reader with comments not collected; the reader is kept per thread, since making one
// costs more than parsing a small command.
bool OrvaJsonParse(std::string_view text, Json::Value& root, std::string* pErrors = nullptr);
