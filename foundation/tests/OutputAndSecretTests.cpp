// The size-query convention of every writer into a caller's buffer, and the secrets that
// carry PINs.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/ORVAJson.h"
#include "foundation/ORVASecret.h"
#include "foundation/ResultCodes.h"

TEST(OutputConvention, NullBufferAsksShortBufferRefusedOtherwiseWritten) {
  const std::string text = "abcdef";
  struct Row {
    const char* what;
    bool bBuffer;      // a buffer is given
    uint32_t ulCap;    // its length as the caller says
    bool bNullLen;     // no length at all
    uint32_t ulRes, ulLenAfter;
    bool bWritten;
  } rows[] = {
      {"null buffer: the length with the zero", false, 0, false, ORVA_OK, 7, false},
      {"null buffer with any stated length", false, 99, false, ORVA_OK, 7, false},
      {"one byte short (no room for the zero)", true, 6, false, ORVA_E_BUFFER_TOO_SMALL, 6, false},
      {"empty buffer", true, 0, false, ORVA_E_BUFFER_TOO_SMALL, 0, false},
      {"exactly enough: the length without the zero", true, 7, false, ORVA_OK, 6, true},
      {"larger than needed", true, 64, false, ORVA_OK, 6, true},
      {"no length pointer", true, 64, true, ORVA_E_INVALID_PARAM, 64, false},
  };
  for (const auto& r : rows) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    uint32_t ulLen = r.ulCap;
    uint32_t ulRes = OrvaCopyTextOut(ORVA_CALL_SITE, text, r.bBuffer ? buf : nullptr, r.bNullLen ? nullptr : &ulLen);
    EXPECT_EQ(ulRes, r.ulRes) << r.what;
    EXPECT_EQ(ulLen, r.ulLenAfter) << r.what;
    if (r.bWritten)
      EXPECT_STREQ(buf, "abcdef") << r.what;
    else
      EXPECT_EQ(buf[0], 'x') << r.what << ": a refused buffer is left untouched";
  }
  // Bytes: the length is the bytes' count in every case; a need beyond 32 bits is refused
  // before anything is looked at.
  const std::vector<uint8_t> bytes = {1, 2, 3};
  uint8_t out[3] = {};
  uint32_t ulLen = 0;
  EXPECT_EQ(OrvaCopyOut(ORVA_CALL_SITE, bytes, nullptr, &ulLen), ORVA_OK);
  EXPECT_EQ(ulLen, 3u);
  ulLen = 2;
  EXPECT_EQ(OrvaCopyOut(ORVA_CALL_SITE, bytes, out, &ulLen), ORVA_E_BUFFER_TOO_SMALL);
  ulLen = 3;
  EXPECT_EQ(OrvaCopyOut(ORVA_CALL_SITE, bytes, out, &ulLen), ORVA_OK);
  EXPECT_EQ(out[2], 3);
  const OrvaOutCheck huge = OrvaCheckOut(ORVA_CALL_SITE, out, &ulLen, 0x100000000ull);
  EXPECT_FALSE(huge.bWrite);
  EXPECT_EQ(huge.ulRes, ORVA_E_DATA_TOO_LONG);
}

TEST(Secret, CarriesTextAndLeavesNothingBehind) {
  // Taking a string's text wipes all of its buffer, also what lies beyond its length.
  std::string s = "a PIN that is longer than the inline buffer";
  s.resize(5);  // "a PIN" stays; the rest is spare capacity holding the old characters
  const char* p = s.data();
  const size_t cap = s.capacity();
  COrvaSecret taken = OrvaTakeSecret(s);
  EXPECT_EQ(taken, "a PIN");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p) << "the same buffer, wiped in place";
  EXPECT_EQ(std::string(p, cap), std::string(cap, '\0'));

  // A move hands the buffer over; the source is empty.
  COrvaSecret moved = std::move(taken);
  EXPECT_EQ(moved, "a PIN");
  EXPECT_TRUE(taken.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_STREQ(taken.c_str(), "");
  // Assigning a secret's own text keeps it.
  moved.Assign(moved.view().substr(2));
  EXPECT_EQ(moved, "PIN");
  COrvaSecret copy = moved;
  moved.Wipe();
  EXPECT_EQ(copy, "PIN");
  EXPECT_TRUE(moved.empty());

  // A parsed request's texts are wiped in place, member names and shape kept.
  Json::Value root;
  ASSERT_TRUE(OrvaJsonParse(R"({"pin":"demo1234","list":["x1y2",{"old":"abc"}],"n":5})", root));
  OrvaWipeJson(root);
  EXPECT_EQ(root["pin"].asString(), std::string(8, '\0'));
  EXPECT_EQ(root["list"][0].asString(), std::string(4, '\0'));
  EXPECT_EQ(root["list"][1]["old"].asString(), std::string(3, '\0'));
  EXPECT_EQ(root["n"].asInt(), 5);
}
