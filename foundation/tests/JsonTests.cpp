#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/ORVAJson.h"

namespace {

// What every reply was written with before: the builder's compact UTF-8 form.
std::string BuilderCompact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

Json::Value Str(std::string_view s) { return Json::Value(s.data(), s.data() + s.size()); }

Json::Value Arr(std::initializer_list<Json::Value> items) {
  Json::Value a(Json::arrayValue);
  for (const auto& i : items) a.append(i);
  return a;
}

}  // namespace

// The writer must give the builder's bytes for every shape a reply can take.
TEST(Json, CompactWriterGivesTheBuilderBytes) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  Json::Value obj(Json::objectValue);
  // Keys that sort by bytes and length: a prefix, upper case, bytes above 0x7F, an empty key.
  for (const char* k : {"b", "ab", "a", "A", "", "\xC3\xA9t\xC3\xA9", "a\"b", "z\n"}) obj[k] = k;
  obj[std::string("nul\0key", 7)] = Str(std::string("v\0w", 3));
  Json::Value longArray(Json::arrayValue);  // long enough for the builder's multi-line path
  for (int i = 0; i < 40; ++i) longArray.append(i * 1000003);
  Json::Value nested(Json::objectValue);
  nested["list"] = Arr({Arr({}), Json::Value(Json::objectValue), Arr({1, Arr({2, 3})}), obj});
  nested["long"] = longArray;
  nested["text"] = "a long text that goes past the builder's right margin of seventy-four characters";

  const Json::Value rows[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(-1),
      Json::Value(0.1),
      Json::Value(3.0),
      Json::Value(-0.0),
      Json::Value(1e300),
      Json::Value(1.0 / 3),
      Json::Value(std::nan("")),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(""),
      Str(everyByte),
      Json::Value("中文 \xF0\x9F\x94\x91 </script>"),
      Str(std::string("\0", 1)),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      Arr({1, "x", Json::Value(), true, 2.5}),
      obj,
      longArray,
      nested,
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
    EXPECT_EQ(OrvaJsonWriteCompact(rows[i]), BuilderCompact(rows[i])) << "row " << i;
}

// Parsed requests round-trip to the same bytes, and the kept reader forgets a failed parse.
TEST(Json, ParseKeepsNothingBetweenCalls) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {R"({"msgType":"get_version"})", true},
      {R"({"a":[1,2,{"b":null}],"c":"\u00e9\n"} // comment)", true},
      {R"({"a":)", false},
      {R"({"a":1,})", true},  // the reader has always taken a trailing comma
      {R"({"a" 1})", false},
      {"", false},
      {R"([1,2,3])", true},
      {R"({"a":"\ud800"})", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : rows) {
      Json::Value mine, theirs;
      std::string errs;
      bool ok = OrvaJsonParse(r.text, mine, &errs);
      EXPECT_EQ(ok, r.ok) << r.text;
      EXPECT_EQ(errs.empty(), r.ok) << r.text;
      if (!ok) continue;
      Json::CharReaderBuilder b;
      b["collectComments"] = false;
      std::unique_ptr<Json::CharReader> reader(b.newCharReader());
      ASSERT_TRUE(reader->parse(r.text, r.text + std::strlen(r.text), &theirs, nullptr));
      EXPECT_EQ(mine, theirs) << r.text;
      EXPECT_EQ(OrvaJsonWriteCompact(mine), BuilderCompact(theirs)) << r.text;
    }
  }
}

// Each thread has its own reader: parses on several threads at once do not mix.
TEST(Json, ParseOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        Json::Value v;
        if (!OrvaJsonParse(text, v) || v["t"].asInt() != t || v["i"].asInt() != i) bad++;
        if (OrvaJsonParse("{\"broken\":", v)) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Nesting past the reader's depth limit makes jsoncpp throw; the parse answers false instead,
// on a thread that has no handler for it.
TEST(Json, TooDeepIsFalseNotAThrow) {
  for (size_t depth : {10u, 5000u}) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    Json::Value v;
    std::string errs;
    bool ok = true;
    EXPECT_NO_THROW(ok = OrvaJsonParse(text, v, &errs));
    EXPECT_EQ(ok, depth < 1000) << depth;
    EXPECT_EQ(errs.empty(), depth < 1000) << depth;
  }
}

// The kept files: one line or indented, non-ASCII kept as UTF-8, a final line feed, and the
// reader gives back the same value.
TEST(Json, FileFormRoundTrips) {
  Json::Value v(Json::objectValue);
  v["b"] = "\xE4\xB8\xAD\"\n";
  v["a"] = 7;
  struct Row {
    const char* indentation;
    const char* text;
  } rows[] = {
      {"", "{\"a\":7,\"b\":\"\xE4\xB8\xAD\\\"\\n\"}\n"},
      {"  ", "{\n  \"a\" : 7,\n  \"b\" : \"\xE4\xB8\xAD\\\"\\n\"\n}\n"},
  };
  for (const Row& r : rows) {
    std::string text = OrvaJsonWriteFile(v, r.indentation);
    EXPECT_EQ(text, r.text);
    Json::Value back;
    ASSERT_TRUE(OrvaJsonParse(text, back));
    EXPECT_EQ(back, v);
  }
}

// The shortcut for flat commands gives jsoncpp's tree, member types included, or leaves the
// text to jsoncpp; either way OrvaJsonParse answers as jsoncpp does.
TEST(Json, FlatShortcutGivesJsoncppsTree) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  struct Row {
    std::string text;
    bool flat;  // taken by the shortcut
  } rows[] = {
      {R"({"msgType":"verify_message","keyIndex":-1,"text":"t","sign":"QUJD"})", true},
      {" \t\r\n{ \"a\" : \"b\" , \"n\" : 0 }\n", true},
      {"{}", true},
      {" { } ", true},
      {R"({"":""})", true},
      {R"({"a":1,"a":"x","a":true})", true},
      {R"({"b":null,"a":false,"c":true})", true},
      {R"({"n":-0,"m":007,"k":999999999999999999,"j":-999999999999999999})", true},
      {std::string("{\"nul\0key\":\"v\0w\",\"ctl\":\"a\nb\tc\x01\"}", 32), true},
      {"{\"utf8\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"bad\":\"\xC3\x28\xFF\"}", true},
      {R"({"a":1}{"b":2})", true},
      {R"({"a":1} trailing words)", true},
      {R"({"a":1})" + std::string("\0x", 2), true},
      // Left to jsoncpp.
      {R"({"a":"x\"y"})", false},
      {R"({"a\n":1})", false},
      {R"({"a":"\u4e2d"})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":-})", false},
      {R"({"a":1000000000000000000})", false},
      {R"({"a":99999999999999999999999})", false},
      {R"({"a":[1]})", false},
      {R"({"a":{}})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 /* c */})", false},
      {"// c\n{\"a\":1}", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":truex})", false},
      {R"({"a":nul})", false},
      {R"({"a":12x})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a" 1})", false},
      {R"({"a":"unterminated})", false},
      {R"({"a":1)", false},
      {R"({a:1})", false},
      {R"({'a':1})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {"", false},
      {"{", false},
      {std::string("{\"a\":1\0}", 8), false},
  };
  for (const auto& r : rows) {
    Json::Value flat("untouched");
    EXPECT_EQ(OrvaJsonParseFlat(r.text, flat), r.flat) << r.text;
    Json::Value want;
    std::string errs;
    bool ok = reader->parse(r.text.data(), r.text.data() + r.text.size(), &want, &errs);
    if (r.flat) {
      ASSERT_TRUE(ok) << r.text;
      EXPECT_EQ(flat, want) << r.text;
      EXPECT_EQ(OrvaJsonWriteCompact(flat), OrvaJsonWriteCompact(want)) << r.text;
    } else {
      EXPECT_EQ(flat, Json::Value("untouched")) << r.text;
    }
    Json::Value got;
    std::string gotErrs = "stale";
    EXPECT_EQ(OrvaJsonParse(r.text, got, &gotErrs), ok) << r.text;
    if (ok) {
      EXPECT_EQ(got, want) << r.text;
      EXPECT_EQ(gotErrs, "") << r.text;
    }
  }
}
