#include "foundation/ORVAJson.h"

#include <charconv>
#include <memory>

namespace {

bool NeedsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

void AppendQuoted(const char* p, size_t n, std::string& out) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!NeedsEscape(c)) continue;
    out.append(p + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(p + start, n - start);
  out += '"';
}

template <typename T>
void AppendInteger(T v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Write(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: AppendInteger(v.asLargestInt(), out); break;
    case Json::uintValue: AppendInteger(v.asLargestUInt(), out); break;
    case Json::realValue: out += Json::valueToString(v.asDouble()); break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      if (v.getString(&b, &e)) AppendQuoted(b, static_cast<size_t>(e - b), out);
      else out += "\"\"";
      break;
    }
    case Json::arrayValue: {
      out += '[';
      Json::ArrayIndex n = v.size();
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        Write(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      // The map's order is the order of the builder's sorted member names.
      for (auto it = v.begin(), end = v.end(); it != end; ++it) {
        if (!first) out += ',';
        first = false;
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        AppendQuoted(name, static_cast<size_t>(nameEnd - name), out);
        out += ':';
        Write(*it, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void OrvaJsonWriteCompact(const Json::Value& value, std::string& out) { Write(value, out); }

std::string OrvaJsonWriteCompact(const Json::Value& value) {
  std::string out;
  Write(value, out);
  return out;
}

bool OrvaJsonParse(std::string_view text, Json::Value& root, std::string* pErrors) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  thread_local std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, pErrors ? pErrors : &errs);
  } catch (const std::exception& e) {
    if (pErrors) *pErrors = e.what();
    return false;
  }
}

std::string OrvaJsonWriteFile(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder w;
  w["indentation"] = indentation ? indentation : "";
  w["emitUTF8"] = true;
  return Json::writeString(w, value) + "\n";
}
