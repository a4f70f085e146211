/*
 * Checks CStringConvert's text helpers against fixed tables: Base64 both ways, hex and bit
 * strings, hex text with case and separator, ASCII-only case-insensitive comparison, percent
 * encoding, charset conversion picked by a numeric selector, UTF-16 decoding and UTF-8 validation
 * and repair. Conversions that return a result code give 0 on success and ORVA_E_INVALID_PARAM for
 * null or empty input. Base64 decoding must also leave its output untouched when it fails.
 */
#include <gtest/gtest.h>

#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace {
// Convert between text and byte vectors so rows can be written as string literals, embedded NULs
// included.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
}  // namespace

TEST(StringConvert, Base64EncodeTable) {
  struct Row {
    std::string in, out;
  } rows[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
              {std::string("\x00\xFF\xFE", 3), "AP/+"}};
  for (const auto& r : rows) {
    std::string out;
    ASSERT_EQ(CStringConvert::BinaryToBase64String(B(r.in), out), 0u);
    EXPECT_EQ(out, r.out);
  }
  std::string big(3000, 'x'), out;
  ASSERT_EQ(CStringConvert::BinaryToBase64String(B(big), out), 0u);
  // 3000 bytes are 1000 groups of three, each giving four characters, so 4000, with no line breaks
  // however long the output.
  EXPECT_EQ(out.size(), 4000u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // A null pointer and a zero length are both refused; there is no empty Base64 output.
  EXPECT_EQ(CStringConvert::BinaryToBase64String(nullptr, 3, out), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CStringConvert::BinaryToBase64String(reinterpret_cast<const uint8_t*>("a"), 0, out),
            ORVA_E_INVALID_PARAM);
}

TEST(StringConvert, Base64DecodeTable) {
  struct Row {
    std::string in;
    uint32_t res;
    std::string out;
  } rows[] = {
      {"Zm9vYg==", 0, "foob"},
      {"Zm9v", 0, "foo"},
      {"Zm8", 0, "fo"},           // final partial group of 3 gives 2 bytes
      {"Zg", 0, "f"},             // of 2 gives 1 byte
      {"Zm9vY", 0, "foo"},        // a single leftover character gives nothing
      {"Zm 9v", 0, "f"},          // a blank ends the input after two characters
      {"Zm9v\r\nYmFy", 0, "foobar"},
      {"====", ORVA_E_BASE64, ""},
      {"", ORVA_E_BASE64, ""},
      {"!!!", ORVA_E_BASE64, ""},
      {"Z", ORVA_E_BASE64, ""},
  };
  for (const auto& r : rows) {
    // The output starts as "sentinel" so a failed decode can be seen to have written nothing.
    std::vector<uint8_t> out = B("sentinel");
    EXPECT_EQ(CStringConvert::Base64StringToBinary(r.in, out), r.res) << r.in;
    if (r.res == 0) EXPECT_EQ(S(out), r.out) << r.in;
    else EXPECT_EQ(S(out), "sentinel") << "output untouched on failure";
  }
  // 64-character lines with CR LF decode like the unbroken text.
  std::string data(300, '\0');
  // Multiplying by 7 and truncating to char spreads the 300 bytes over many values, including zero
  // and bytes with the high bit set.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string b64;
  ASSERT_EQ(CStringConvert::BinaryToBase64String(B(data), b64), 0u);
  std::string wrapped;
  // Splits the encoded text into 64-character lines ending in CR LF; the decoder must skip the
  // line ends and rebuild all 300 bytes.
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
  std::vector<uint8_t> out;
  ASSERT_EQ(CStringConvert::Base64StringToBinary(wrapped, out), 0u);
  EXPECT_EQ(S(out), data);
}

TEST(StringConvert, HexAndBits) {
  std::string out;
  const uint8_t hex[] = {0x0A, 0xFF};
  ASSERT_EQ(CStringConvert::BinaryToHexString(hex, 2, out), 0u);
  // Two upper-case hex digits per byte, no separator: 0x0A, 0xFF gives "0AFF".
  EXPECT_EQ(out, "0AFF");
  const uint8_t bits[] = {0x05, 0x80};
  ASSERT_EQ(CStringConvert::BinaryToBitString(bits, 2, out), 0u);
  // Eight bits per byte, most significant first: 0x05 is 00000101 and 0x80 is 10000000.
  EXPECT_EQ(out, "0000010110000000");
  EXPECT_EQ(CStringConvert::BinaryToHexString(hex, 0, out), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CStringConvert::BinaryToBitString(nullptr, 1, out), ORVA_E_INVALID_PARAM);
}

TEST(StringConvert, HexTextTable) {
  struct Row {
    std::vector<uint8_t> bytes;
    bool bUpper;
    char sep;
    const char* text;
  } rows[] = {
      {{}, true, 0, ""},
      {{0x00}, true, 0, "00"},
      {{0x0A, 0xFF, 0x5c}, true, 0, "0AFF5C"},
      {{0x0A, 0xFF, 0x5c}, false, 0, "0aff5c"},
      {{0x0A, 0xFF, 0x5c}, true, ' ', "0A FF 5C"},
      {{0xde, 0xad}, false, ':', "de:ad"},
  };
  // HexText returns the text directly, with no result code; an empty input gives an empty string,
  // and the separator only goes between bytes, never at the end.
  for (const Row& r : rows) EXPECT_EQ(CStringConvert::HexText(r.bytes.data(), r.bytes.size(), r.bUpper, r.sep), r.text) << r.text;
  // Null data gives an empty string even with a nonzero length.
  EXPECT_EQ(CStringConvert::HexText(nullptr, 4), "");
}

TEST(StringConvert, EqualsNoCaseTable) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"", "", true},
      {"SOFTWARE\\ORVA", "software\\orva", true},
      {"0a1B", "0A1b", true},
      {"abc", "abcd", false},      // a prefix is not equal
      {"[", "{", false},           // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},  // only ASCII letters fold
      {"My", "MY", true},
  };
  for (const Row& r : rows) {
    // Each pair is also compared the other way round, so the result cannot depend on which side is
    // longer or holds the upper-case letter.
    EXPECT_EQ(CStringConvert::EqualsNoCase(r.a, r.b), r.equal) << r.a << " ~ " << r.b;
    EXPECT_EQ(CStringConvert::EqualsNoCase(r.b, r.a), r.equal) << r.b << " ~ " << r.a;
  }
}

TEST(StringConvert, PercentEncodeTable) {
  struct Row {
    std::string text, keep, encoded;
  } rows[] = {
      {"1.0.16.0", "", "1.0.16.0"},
      {"ORVA_kit-~", "", "ORVA_kit-~"},
      {"a b&c=d", "", "a%20b%26c%3Dd"},
      {"100%+#?", "", "100%25%2B%23%3F"},
      {"/home/u/a b", "/", "/home/u/a%20b"},
      {"/home/u/a b", "", "%2Fhome%2Fu%2Fa%20b"},
      {"中", "", "%E4%B8%AD"},
      {std::string("a\0b\r\n", 5), "", "a%00b%0D%0A"},
      {"", "", ""},
  };
  // Letters, digits and . _ - ~ pass unchanged; everything else, % itself and each byte of a
  // multi-byte character included, becomes %XX in upper-case hex, and the second argument lists
  // extra characters to keep, such as "/".
  for (const Row& r : rows) EXPECT_EQ(CStringConvert::PercentEncode(r.text, r.keep), r.encoded) << r.text;
}

TEST(StringConvert, CharsetSelectorTable) {
  // "中文A": UTF-8 E4 B8 AD E6 96 87 41, GB18030 D6 D0 CE C4 41, UTF-16LE 2D 4E 87 65 41 00.
  const std::string text = "中文A";
  struct Row {
    uint32_t charset;
    std::string bytes;
  } rows[] = {
      {0, "\xE4\xB8\xAD\xE6\x96\x87" "A"},
      {3, "\xE4\xB8\xAD\xE6\x96\x87" "A"},
      {1, "\xD6\xD0\xCE\xC4" "A"},
      {2, std::string("\x2D\x4E\x87\x65\x41\x00", 6)},
  };
  // Selectors 0 and 3 both give UTF-8, 1 gives GB18030 and 2 UTF-16LE; each encoding must also
  // decode back to the same text.
  for (const auto& r : rows) {
    std::vector<uint8_t> out;
    ASSERT_EQ(CStringConvert::StringToBinaryByCharset(r.charset, text, out), 0u) << r.charset;
    EXPECT_EQ(S(out), r.bytes) << r.charset;
    std::string back;
    ASSERT_EQ(CStringConvert::BinaryToStringByCharset(r.charset, out.data(), out.size(), back), 0u);
    EXPECT_EQ(back, text) << r.charset;
  }
  std::vector<uint8_t> out;
  // 4 is outside the known selectors, and every encoder refuses empty text instead of returning an
  // empty buffer.
  EXPECT_EQ(CStringConvert::StringToBinaryByCharset(4, text, out), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CStringConvert::StringToBinaryInUTF8("", out), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CStringConvert::StringToBinary("", out), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CStringConvert::StringToBinaryInUnicode("", out), ORVA_E_INVALID_PARAM);
  std::string s;
  // A null buffer is refused even with a zero length.
  EXPECT_EQ(CStringConvert::BinaryToString(nullptr, 0, s), ORVA_E_INVALID_PARAM);
  // Characters outside the BMP: GB18030 four-byte form and a UTF-16 surrogate pair.
  ASSERT_EQ(CStringConvert::StringToBinary("\xF0\x9F\x98\x80", out), 0u);
  EXPECT_EQ(S(out), "\x94\x39\xFC\x36");
  ASSERT_EQ(CStringConvert::StringToBinaryInUnicode("\xF0\x9F\x98\x80", out), 0u);
  EXPECT_EQ(S(out), std::string("\x3D\xD8\x00\xDE", 4));
}

TEST(StringConvert, UnicodeOddLengthAndInvalidUtf8) {
  std::string s;
  const uint8_t odd[] = {0x41, 0x00, 0x42};  // "A" and half of "B"
  ASSERT_EQ(CStringConvert::BinaryToStringInUnicode(odd, 3, s), 0u);
  // The lone last byte 0x42 still comes back as "B" instead of being dropped.
  EXPECT_EQ(s, "AB");
  struct Row {
    std::string in, out;
  } rows[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD"},                            // truncated
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                        // a real U+FFFD stays
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& r : rows) {
    // SanitizeUtf8 turns each bad byte or truncated sequence into U+FFFD, and IsValidUtf8 must be
    // true exactly for the rows the sanitizer leaves unchanged; an embedded NUL is valid and kept.
    EXPECT_EQ(CStringConvert::SanitizeUtf8(r.in), r.out);
    EXPECT_EQ(CStringConvert::IsValidUtf8(r.in), r.in == r.out);
  }
  // Long ASCII runs are checked in blocks: a bad or good sequence anywhere in or across
  // one is seen.
  for (size_t at = 0; at <= 24; ++at) {
    // Offsets run from 0 to 24, both ends included, so the odd bytes land at every position of a
    // 24-byte ASCII run.
    std::string ascii(24, 'A');
    EXPECT_FALSE(CStringConvert::IsValidUtf8(std::string(ascii).insert(at, "\xFF"))) << at;
    EXPECT_FALSE(CStringConvert::IsValidUtf8(std::string(ascii).insert(at, "\xE4\xB8"))) << at;
    EXPECT_TRUE(CStringConvert::IsValidUtf8(std::string(ascii).insert(at, "\xE4\xB8\xAD"))) << at;
    // A lone continuation byte inside ASCII becomes one U+FFFD without touching its neighbours.
    EXPECT_EQ(CStringConvert::SanitizeUtf8(std::string(ascii).insert(at, "\x80")),
              std::string(ascii).insert(at, "\xEF\xBF\xBD")) << at;
  }
  // Invalid GB18030 bytes become U+FFFD instead of failing.
  const uint8_t badGb[] = {0x41, 0xFF, 0x42};
  // The default conversion decodes the invalid byte 0xFF to U+FFFD and keeps going, still
  // returning 0.
  ASSERT_EQ(CStringConvert::BinaryToString(badGb, 3, s), 0u);
  EXPECT_EQ(s, "A\xEF\xBF\xBD" "B");
}
