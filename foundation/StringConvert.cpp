/*
 * Converts between UTF-8 text and byte forms: Base64, hex and bit strings, GB18030 via iconv,
 * UTF-16LE and UTF-8, plus percent-encoding and an ASCII case-insensitive compare. Every UTF-8
 * path goes through DecodeUtf8, which turns each invalid sequence into U+FFFD, so IsValidUtf8,
 * SanitizeUtf8 and Utf8ToUtf16 share one notion of validity. The charset dispatchers map a number
 * to one of three encodings. Most entry points reject null or empty input with
 * ORVA_E_INVALID_PARAM and assign `out` only on success.
 */
#include "foundation/StringConvert.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iconv.h>

#include "foundation/ResultCodes.h"

namespace {

constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1: ends the input, -2: skipped (CR, LF), 0..63: value.
struct B64Table {
  // Built at compile time. Every byte starts as -1 (end of input), alphabet characters get their
  // index, and CR and LF get -2 so line-wrapped Base64 still decodes. '=' stays -1, so padding
  // ends decoding.
  int8_t v[256];
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
    v[static_cast<unsigned char>('\r')] = -2;
    v[static_cast<unsigned char>('\n')] = -2;
  }
};
constexpr B64Table kB64;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; invalid sequences give U+FFFD and advance
// past the maximal invalid subpart (as the Unicode standard recommends).
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5..FF would only begin overlong forms or values above U+10FFFF. They fall to the
  // last branch, which gives one replacement per byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Narrowing the first continuation range rejects overlong forms (E0 and F0), UTF-16 surrogates
    // (ED allows only 80..9F) and values above U+10FFFF (F4 allows at most 8F).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    // A missing or out-of-range continuation returns without consuming that byte, so the next call
    // decodes it on its own. Example: E2 28 A1 gives U+FFFD (one byte consumed), then '(' and then
    // U+FFFD for A1.
    if (i >= s.size()) return kReplacement;
    unsigned char t = b(i);
    if (t < lo || t > hi) return kReplacement;
    // Only the first continuation byte has a narrowed range; the rest use 80..BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
    ++i;
  }
  return cp;
}

// Nothing is checked here. Every caller passes a value from DecodeUtf8 or Utf16ToUtf8, which never
// yield a lone surrogate or anything above U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One iconv pass between UTF-8 and GB18030. GB18030 covers all of Unicode, so only
// invalid input can fail; the input is valid UTF-8 or the conversion stops with EILSEQ.
bool IconvConvert(const char* to, const char* from, std::string_view in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The buffer starts at four bytes per input byte plus 16. On E2BIG it doubles, and dst is
  // recomputed from the written length because resize can move the storage.
  out.assign(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  bool ok = true;
  while (srcLeft > 0) {
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      size_t used = out.size() - dstLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
      continue;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      // An undecodable GB18030 byte: emit U+FFFD (when writing UTF-8) and skip it.
      if (std::string_view(to) == "UTF-8") {
        // Room for the three replacement bytes is ensured first; doubling plus 3 covers even a
        // small buffer.
        if (dstLeft < 3) {
          size_t used = out.size() - dstLeft;
          out.resize(out.size() * 2 + 3);
          dst = out.data() + used;
          dstLeft = out.size() - used;
        }
        *dst++ = '\xEF';
        *dst++ = '\xBF';
        *dst++ = '\xBD';
        dstLeft -= 3;
        // Exactly one source byte is skipped, so a bad multi-byte GB18030 sequence, or an
        // incomplete one at the end (EINVAL), can yield several U+FFFD.
        ++src;
        --srcLeft;
        continue;
      }
      // Toward GB18030, any invalid or incomplete input fails the whole conversion.
      ok = false;
      break;
    }
    ok = false;
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  // Trims the unused tail of the buffer.
  out.resize(out.size() - dstLeft);
  return true;
}

}  // namespace

uint32_t CStringConvert::BinaryToBase64String(const uint8_t* pbData, size_t ulLen,
                                              std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  std::string r;
  // Four characters for each started group of three bytes. Example: 5 bytes give 4*((5+2)/3) = 8
  // characters, and "Ma" gives "TWE=".
  r.resize(4 * ((ulLen + 2) / 3));
  size_t o = 0, i = 0;
  for (; i + 3 <= ulLen; i += 3) {
    uint32_t v = (uint32_t(pbData[i]) << 16) | (uint32_t(pbData[i + 1]) << 8) | pbData[i + 2];
    r[o++] = kB64Alphabet[(v >> 18) & 63];
    r[o++] = kB64Alphabet[(v >> 12) & 63];
    r[o++] = kB64Alphabet[(v >> 6) & 63];
    r[o++] = kB64Alphabet[v & 63];
  }
  size_t rest = ulLen - i;
  if (rest == 1) {
    uint32_t v = uint32_t(pbData[i]) << 16;
    r[o++] = kB64Alphabet[(v >> 18) & 63];
    r[o++] = kB64Alphabet[(v >> 12) & 63];
    r[o++] = '=';
    r[o++] = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(pbData[i]) << 16) | (uint32_t(pbData[i + 1]) << 8);
    r[o++] = kB64Alphabet[(v >> 18) & 63];
    r[o++] = kB64Alphabet[(v >> 12) & 63];
    r[o++] = kB64Alphabet[(v >> 6) & 63];
    r[o++] = '=';
  }
  out = std::move(r);
  return ORVA_OK;
}

uint32_t CStringConvert::Base64StringToBinary(std::string_view text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> r;
  r.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;
  // '=' and any character outside the alphabet other than CR or LF stop decoding silently. Only
  // what was decoded before that point is kept.
  for (char ch : text) {
    int8_t v = kB64.v[static_cast<unsigned char>(ch)];
    if (v == -2) continue;
    if (v < 0) break;  // "=" or a foreign character ends the input
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      r.push_back(static_cast<uint8_t>(acc >> 16));
      r.push_back(static_cast<uint8_t>(acc >> 8));
      r.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two characters carry 12 bits and yield one byte; three carry 18 bits and yield two. A single
  // leftover character carries only 6 bits and is dropped. Example: "TWE=" stops at '=' with n ==
  // 3 and yields 'M','a'.
  if (n == 2) {
    r.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (n == 3) {
    r.push_back(static_cast<uint8_t>(acc >> 10));
    r.push_back(static_cast<uint8_t>(acc >> 2));
  }
  // Empty input, or input that yields no byte, gives ORVA_E_BASE64 and leaves `out` untouched.
  if (r.empty()) return ORVA_E_BASE64;
  out = std::move(r);
  return ORVA_OK;
}

uint32_t CStringConvert::BinaryToHexString(const uint8_t* pbData, size_t ulLen, std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  out = HexText(pbData, ulLen);
  return ORVA_OK;
}

// Two digits per byte, with the separator only between bytes: {0xAB, 0x01} with ':' and upper case
// give "AB:01". sep 0 means no separator, and null or empty input gives an empty string.
std::string CStringConvert::HexText(const uint8_t* pbData, size_t ulLen, bool bUpper, char sep) {
  const char* digits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string r;
  if (pbData == nullptr || ulLen == 0) return r;
  r.reserve(ulLen * (sep ? 3 : 2));
  for (size_t i = 0; i < ulLen; ++i) {
    if (sep && i > 0) r += sep;
    r += digits[pbData[i] >> 4];
    r += digits[pbData[i] & 15];
  }
  return r;
}

bool CStringConvert::EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A..Z are folded; every other byte, including UTF-8 multi-byte text, must match exactly.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

uint32_t CStringConvert::BinaryToBitString(const uint8_t* pbData, size_t ulLen, std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  std::string r(ulLen * 8, '0');
  for (size_t i = 0; i < ulLen; ++i)
    for (int b = 0; b < 8; ++b)
      if (pbData[i] & (0x80 >> b)) r[i * 8 + b] = '1';
  out = std::move(r);
  return ORVA_OK;
}

uint32_t CStringConvert::StringToBinary(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return ORVA_E_INVALID_PARAM;
  // Invalid UTF-8 is turned into U+FFFD before encoding, so bad input does not make iconv fail.
  std::string clean = SanitizeUtf8(text);
  std::string gb;
  if (!IconvConvert("GB18030", "UTF-8", clean, gb)) return ORVA_E_CALL_FAILED;
  out.assign(gb.begin(), gb.end());
  return ORVA_OK;
}

uint32_t CStringConvert::StringToBinaryInUnicode(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return ORVA_E_INVALID_PARAM;
  std::u16string w = Utf8ToUtf16(text);
  // UTF-16 little-endian with no BOM: "A" gives 41 00, and a character above U+FFFF gives four
  // bytes from its surrogate pair.
  std::vector<uint8_t> r(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    r[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
    r[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  out = std::move(r);
  return ORVA_OK;
}

uint32_t CStringConvert::StringToBinaryInUTF8(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return ORVA_E_INVALID_PARAM;
  // Valid text is copied byte for byte. Otherwise each invalid subpart becomes EF BF BD.
  if (IsValidUtf8(text)) {
    out.assign(text.begin(), text.end());
  } else {
    std::string clean = SanitizeUtf8(text);
    out.assign(clean.begin(), clean.end());
  }
  return ORVA_OK;
}

uint32_t CStringConvert::BinaryToString(const uint8_t* pbData, size_t ulLen, std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  std::string r;
  if (!IconvConvert("UTF-8", "GB18030",
                    std::string_view(reinterpret_cast<const char*>(pbData), ulLen), r))
    return ORVA_E_CALL_FAILED;
  out = std::move(r);
  return ORVA_OK;
}

uint32_t CStringConvert::BinaryToStringInUnicode(const uint8_t* pbData, size_t ulLen,
                                                 std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  // An odd length leaves half a character, completed by a zero byte.
  std::u16string w((ulLen + 1) / 2, u'\0');
  for (size_t i = 0; i < ulLen; ++i) {
    if (i % 2 == 0) w[i / 2] = pbData[i];
    else w[i / 2] = static_cast<char16_t>(w[i / 2] | (pbData[i] << 8));
  }
  out = Utf16ToUtf8(w);
  return ORVA_OK;
}

uint32_t CStringConvert::BinaryToStringInUTF8(const uint8_t* pbData, size_t ulLen,
                                              std::string& out) {
  if (pbData == nullptr || ulLen == 0) return ORVA_E_INVALID_PARAM;
  out = SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(pbData), ulLen));
  return ORVA_OK;
}

// Charset numbers: 0 and 3 mean UTF-8, 1 means GB18030 and 2 means UTF-16LE. Any other number
// gives ORVA_E_INVALID_PARAM.
uint32_t CStringConvert::StringToBinaryByCharset(uint32_t ulCharset, std::string_view text,
                                                 std::vector<uint8_t>& out) {
  switch (ulCharset) {
    case 0:
    case 3:
      return StringToBinaryInUTF8(text, out);
    case 1:
      return StringToBinary(text, out);
    case 2:
      return StringToBinaryInUnicode(text, out);
    default:
      return ORVA_E_INVALID_PARAM;
  }
}

// Uses the same numbering as StringToBinaryByCharset.
uint32_t CStringConvert::BinaryToStringByCharset(uint32_t ulCharset, const uint8_t* pbData,
                                                 size_t ulLen, std::string& out) {
  switch (ulCharset) {
    case 0:
    case 3:
      return BinaryToStringInUTF8(pbData, ulLen, out);
    case 1:
      return BinaryToString(pbData, ulLen, out);
    case 2:
      return BinaryToStringInUnicode(pbData, ulLen, out);
    default:
      return ORVA_E_INVALID_PARAM;
  }
}

bool CStringConvert::IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII (a request is mostly Base64) eight bytes at a time.
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // The mask tests the high bit of each of eight bytes; if all are clear, the eight are ASCII.
      // memcpy avoids an unaligned load.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = DecodeUtf8(text, i);
    if (cp == kReplacement) {
      // A genuine U+FFFD is EF BF BD.
      if (!(i - before == 3 && static_cast<unsigned char>(text[before]) == 0xEF)) return false;
    }
  }
  return true;
}

std::string CStringConvert::SanitizeUtf8(std::string_view text) {
  // Valid text is returned as a copy. Otherwise each code point is re-encoded, which replaces
  // every invalid subpart with EF BF BD.
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) AppendUtf8(out, DecodeUtf8(text, i));
  return out;
}

std::u16string CStringConvert::Utf8ToUtf16(std::string_view text) {
  // A run of ASCII (all of a Base64 text, most paths) is widened in one pass.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // The leading ASCII run is widened through the iterator constructor. After it, each invalid
  // sequence becomes U+FFFD.
  std::u16string out(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i));
  if (i == text.size()) return out;
  out.reserve(text.size());
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    char32_t cp = DecodeUtf8(text, i);
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives D800+0x3D = D83D and DC00+0x200 =
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string CStringConvert::Utf16ToUtf8(std::u16string_view text) {
  size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t k = 0; k < ascii; ++k) out[k] = static_cast<char>(text[k]);
  if (ascii == text.size()) return out;
  out.reserve(ascii + (text.size() - ascii) * 3);
  for (size_t i = ascii; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combine into one code point. Any other surrogate
    // becomes U+FFFD, so the output is valid UTF-8.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string CStringConvert::PercentEncode(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    // Letters, digits and - . _ ~ are kept, and so is any byte in `keep` except NUL. Every other
    // byte, including each UTF-8 byte, becomes %XX in upper case. Example: "a b/c" with keep "/"
    // gives "a%20b/c".
    if (unreserved || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
