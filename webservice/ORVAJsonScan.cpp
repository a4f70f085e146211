/*
 * Walks a JSON body once, without building a tree, to count every value and the deepest nesting
 * and to pick out two members of a root object. A stack of Level entries records whether each open
 * container is an object and whether its next string is a key. Commas re-arm that expectation and
 * colons are skipped. Only keys and values of the root object are decoded. The scan returns false
 * as soon as a limit is passed, and otherwise returns true even for unbalanced or malformed text.
 */
#include "webservice/ORVAJsonScan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/StringConvert.h"

namespace {

// A msgType value longer than this many decoded bytes is not captured.
constexpr size_t kMaxCapturedName = 256;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a string (between its quotes). False when it is longer than `max`
// decoded bytes or holds an escape the reader would refuse.
bool Decode(std::string_view s, size_t max, std::string& out) {
  out.clear();
  std::u16string units;  // a run of \u escapes, converted together (surrogate pairs)
  auto flush = [&] {
    if (units.empty()) return;
    out += CStringConvert::Utf16ToUtf8(units);
    units.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Pending UTF-16 units count as one byte each here, so this is an early cut; the final check
    // uses the exact UTF-8 length. With max 16, "msgType" (7 bytes) passes.
    if (out.size() + units.size() > max) return false;
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
      if (i + 6 > s.size()) return false;
      char16_t v = 0;
      for (size_t k = 2; k < 6; ++k) {
        int h = Hex(s[i + k]);
        if (h < 0) return false;
        v = static_cast<char16_t>(v * 16 + h);
      }
      units += v;
      i += 5;
      continue;
    }
    flush();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    static const char kFrom[] = "\"\\/bfnrt";
    static const char kTo[] = "\"\\/\b\f\n\r\t";
    const char* at = std::strchr(kFrom, s[i]);
    // strchr also matches the terminating NUL of kFrom, so a NUL after the backslash must be
    // refused here. Otherwise the offset indexes kTo, e.g. 'n' at 5 gives '\n'.
    if (at == nullptr || *at == '\0') return false;
    out += kTo[at - kFrom];
  }
  flush();
  return out.size() <= max;
}

// One open container: objects start out expecting a key, arrays never do.
struct Level {
  bool bObject;
  bool bExpectKey;
};

}  // namespace

bool OrvaScanJson(std::string_view text, size_t ulMaxValues, size_t ulMaxDepth,
                  ORVA_JSON_SCAN& out) {
  out = ORVA_JSON_SCAN{};
  std::vector<Level> stack;
  bool bRootObject = false;
  // The last key of the root object, when it is one the scan keeps.
  enum class Kept { kNone, kMsgType, kKeyIndex } kept = Kept::kNone;
  std::string key;
  const size_t n = text.size();
  // This counts a value and fails once the count passes the limit. With ulMaxValues 3, "[0,0,0]"
  // fails at its third 0, the fourth value.
  auto value = [&]() { return ++out.ulValues <= ulMaxValues; };
  // A later member of the same name replaces an earlier one, whatever its kind.
  auto forget = [&]() {
    if (kept == Kept::kMsgType) {
      out.bHasMsgType = false;
      out.strMsgType.clear();
    } else if (kept == Kept::kKeyIndex) {
      out.bHasKeyIndex = false;
      out.llKeyIndex = 0;
    }
    kept = Kept::kNone;
  };

  for (size_t i = 0; i < n;) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      size_t e = text.find('\n', i + 2);
      // An unterminated comment consumes the rest of the text.
      i = e == std::string_view::npos ? n : e + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t e = text.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      std::string_view body = text.substr(i + 1, std::min(j, n) - (i + 1));
      i = j + 1;
      bool bKey = !stack.empty() && stack.back().bObject && stack.back().bExpectKey;
      if (bKey) {
        stack.back().bExpectKey = false;
        // Keys are decoded only for members of a root object. A key over 16 bytes, or any other
        // name, leaves kept at kNone.
        if (stack.size() == 1 && bRootObject) {
          kept = Kept::kNone;
          if (Decode(body, 16, key)) {
            if (key == "msgType") kept = Kept::kMsgType;
            if (key == "keyIndex") kept = Kept::kKeyIndex;
          }
        }
        continue;
      }
      if (!value()) return false;
      if (stack.size() == 1 && bRootObject && kept == Kept::kMsgType) {
        // A value that is too long or has a bad escape clears the capture instead of keeping a
        // partial name.
        out.bHasMsgType = Decode(body, kMaxCapturedName, out.strMsgType);
        if (!out.bHasMsgType) out.strMsgType.clear();
        kept = Kept::kNone;
      }
      // A root value of another kind for a kept key clears an earlier capture:
      // {"msgType":"a","msgType":1} ends with no msgType.
      if (stack.size() == 1 && bRootObject) forget();
      continue;
    }
    if (c == '{' || c == '[') {
      if (!value()) return false;
      if (stack.size() == 1 && bRootObject) forget();
      // The first value fixes the root kind, so a top-level array never yields captures.
      if (stack.empty() && out.ulValues == 1) bRootObject = c == '{';
      // The depth that would be passed is recorded before failing: with ulMaxDepth 2, "[[[" stops
      // with ulDepth 3.
      if (stack.size() + 1 > ulMaxDepth) {
        out.ulDepth = stack.size() + 1;
        return false;
      }
      stack.push_back({c == '{', c == '{'});
      out.ulDepth = std::max(out.ulDepth, stack.size());
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      // Closers pop without matching their kind, and a stray one at the top level is ignored.
      if (!stack.empty()) stack.pop_back();
      ++i;
      continue;
    }
    if (c == ',') {
      if (!stack.empty() && stack.back().bObject) stack.back().bExpectKey = true;
      ++i;
      continue;
    }
    if (c == ':') {
      ++i;
      continue;
    }
    // A number, true, false, null, or something the reader will refuse.
    if (!value()) return false;
    const size_t start = i;
    while (i < n) {
      char d = text[i];
      if (d == ',' || d == ']' || d == '}' || d == ':' || d == '"' || d == ' ' || d == '\t' ||
          d == '\r' || d == '\n' || d == '/' || d == '[' || d == '{')
        break;
      ++i;
    }
    if (stack.size() == 1 && bRootObject && kept == Kept::kKeyIndex) {
      const char* first = text.data() + start;
      const char* last = text.data() + i;
      long long v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      // The whole token must parse as a long long, so "-1.0", "+1" and out-of-range values all
      // give no keyIndex.
      bool bInteger = ec == std::errc{} && end == last;
      out.bHasKeyIndex = bInteger;
      out.llKeyIndex = bInteger ? v : 0;
      kept = Kept::kNone;
    }
    if (stack.size() == 1 && bRootObject) forget();
  }
  return true;
}
