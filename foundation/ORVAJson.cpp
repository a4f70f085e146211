/*
 * Writes jsoncpp trees as compact JSON text by hand. Reads JSON text first through a small reader
 * for flat objects, and falls back to a jsoncpp reader kept per thread. Write recurses over the
 * tree: AppendQuoted escapes names and texts, and AppendInteger prints integers through to_chars.
 * OrvaJsonParseFlat builds its object apart and moves it into root only on success, so a false
 * return leaves root as it was and OrvaJsonParse can hand the same text to jsoncpp. The file form
 * goes through jsoncpp's StreamWriterBuilder instead.
 */
#include "foundation/ORVAJson.h"

#include <charconv>
#include <cstring>
#include <memory>

namespace {

// Only the quote, the backslash and bytes below 0x20 are escaped; bytes from 0x80 up pass through
// unchanged, so UTF-8 text is kept as it is.
bool NeedsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// `start` marks the first byte not yet copied, so each unescaped run is copied in one append and a
// text with no escapes costs a single append after the loop.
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
  // 24 bytes cover the longest 64-bit integer: 20 digits unsigned, or a sign and 19 digits signed.
  // to_chars therefore always has room, and r.ptr ends the digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Write(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: AppendInteger(v.asLargestInt(), out); break;
    case Json::uintValue: AppendInteger(v.asLargestUInt(), out); break;
    // Reals go through jsoncpp's own number formatting, so their digits come out as that library
    // prints them.
    case Json::realValue: out += Json::valueToString(v.asDouble()); break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      // When getString reports no storage, the value is written as an empty quoted text rather
      // than skipped, so the output stays valid JSON.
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
        // The name comes with its end pointer, so its length is taken from the pointers rather
        // than from a terminating zero.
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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(std::string_view t, size_t& i) {
  while (i < t.size() && IsBlank(t[i])) ++i;
}

// The text after an opening quote at `i`, up to its closing quote; false when it holds an
// escape or never ends.
bool PlainText(std::string_view t, size_t& i, std::string_view& out) {
  // Precondition: i is just past an opening quote. The search covers the rest of the text. A
  // backslash anywhere before the closing quote sends the whole text to jsoncpp, because this path
  // decodes no escapes. On success i ends just past the closing quote.
  const char* b = t.data() + i;
  const void* q = std::memchr(b, '"', t.size() - i);
  if (q == nullptr) return false;
  size_t n = static_cast<size_t>(static_cast<const char*>(q) - b);
  if (std::memchr(b, '\\', n) != nullptr) return false;
  out = std::string_view(b, n);
  i += n + 1;
  return true;
}

// Where a number or literal may end for the shortcut: anything else is left to jsoncpp.
bool EndsValue(std::string_view t, size_t i) {
  return i == t.size() || IsBlank(t[i]) || t[i] == ',' || t[i] == '}';
}

bool Literal(std::string_view t, size_t& i, std::string_view word) {
  // The word must be followed by a value end: "true," matches, while "trueish" or "nullx" fail
  // here and are left to jsoncpp.
  if (t.substr(i, word.size()) != word || !EndsValue(t, i + word.size())) return false;
  i += word.size();
  return true;
}

}  // namespace

bool OrvaJsonParseFlat(std::string_view text, Json::Value& root) {
  size_t i = 0;
  SkipBlanks(text, i);
  // Anything but an object, such as an array or a bare number, returns false before root is
  // touched.
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  Json::Value object(Json::objectValue);
  SkipBlanks(text, i);
  if (i < text.size() && text[i] == '}') {
    root = std::move(object);
    return true;
  }
  for (;;) {
    SkipBlanks(text, i);
    std::string_view name;
    // ++i steps over the opening quote only after the quote test has passed, because || stops at
    // the first true condition.
    if (i >= text.size() || text[i] != '"' || !PlainText(text, ++i, name)) return false;
    SkipBlanks(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    SkipBlanks(text, i);
    if (i >= text.size()) return false;
    Json::Value value;
    char c = text[i];
    if (c == '"') {
      std::string_view s;
      if (!PlainText(text, ++i, s)) return false;
      // The begin/end form keeps the text's exact length, including any zero byte.
      value = Json::Value(s.data(), s.data() + s.size());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      if (c == '-') ++i;
      // `digits` marks the first digit after an optional minus, so "-" alone or "-x" has no digits
      // and fails.
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      // With at most 18 digits the value stays under 10^18, below the long long limit, so
      // from_chars cannot overflow and its result needs no check. "1.5" or "1e3" stops on '.' or
      // 'e', which EndsValue rejects, so jsoncpp reads those.
      if (i == digits || i - digits > 18 || !EndsValue(text, i)) return false;
      long long n = 0;
      std::from_chars(text.data() + start, text.data() + i, n);
      value = Json::Value(static_cast<Json::Int64>(n));
    } else if (Literal(text, i, "true")) {
      value = Json::Value(true);
    } else if (Literal(text, i, "false")) {
      value = Json::Value(false);
    } else if (!Literal(text, i, "null")) {
      return false;
    }
    // A later member of the same name replaces an earlier one, as in jsoncpp.
    object[std::string(name)] = std::move(value);
    SkipBlanks(text, i);
    // Text ending before '}' is refused. After a ',' the loop expects a quote, so {"a":1,} is
    // refused as well.
    if (i >= text.size()) return false;
    if (text[i] == '}') break;
    if (text[i] != ',') return false;
    ++i;
  }
  // What follows the object is not read: jsoncpp, as configured, ignores it too.
  root = std::move(object);
  return true;
}

void OrvaJsonWriteCompact(const Json::Value& value, std::string& out) { Write(value, out); }

std::string OrvaJsonWriteCompact(const Json::Value& value) {
  std::string out;
  Write(value, out);
  return out;
}

bool OrvaJsonParse(std::string_view text, Json::Value& root, std::string* pErrors) {
  // Built once, on the first call, through a function-local static.
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  if (OrvaJsonParseFlat(text, root)) {
    if (pErrors) pErrors->clear();
    return true;
  }
  // Each thread creates its reader on its first fallback parse and reuses it afterwards, so no
  // reader is shared between threads.
  thread_local std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // jsoncpp writes its messages through the pointer it is given, so `errs` takes them when the
  // caller passed none.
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
  // A null indentation is treated like "", which gives a single line.
  w["indentation"] = indentation ? indentation : "";
  w["emitUTF8"] = true;
  return Json::writeString(w, value) + "\n";
}
