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

// The form of the files the program keeps (settings, certificate properties, records, the
// test token's state): members sorted, each on its own line indented by `indentation` ("" for
// one line), UTF-8 kept, ending in a line feed.
std::string OrvaJsonWriteFile(const Json::Value& value, const char* indentation = "  ");

// jsoncpp's reader with comments not collected; the reader is kept per thread, since making one
// costs more than parsing a small command.
// A text jsoncpp refuses (including one nested past its depth limit) is false, never an
// exception.
bool OrvaJsonParse(std::string_view text, Json::Value& root, std::string* pErrors = nullptr);

// The shortcut OrvaJsonParse takes for the common shape of a command: one flat object whose
// names and texts hold no escape and whose other values are integers of at most 18 digits,
// true, false or null, with blanks between the tokens. It gives the tree jsoncpp gives; for
// any other text it is false with `root` untouched, and jsoncpp reads that text. (jsoncpp
// decodes a long text a character at a time: most of a small command's cost.)
bool OrvaJsonParseFlat(std::string_view text, Json::Value& root);
