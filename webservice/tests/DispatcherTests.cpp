#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "testing/TestEnv.h"
#include "webservice/ORVAErrorTexts.h"
#include "webservice/ORVAHttpHandler.h"
#include "webservice/ORVAJsonScan.h"

namespace {

std::string Dispatch(const std::string& body) {
  CORVAHttpHandler h(nullptr, nullptr);
  std::string reply;
  EXPECT_EQ(h.ProcessHttpMsg(reply, body), 0u);
  return reply;
}

}  // namespace

TEST(Dispatcher, ExamplesByteForByte) {
  struct Row {
    std::string body, reply;
  } rows[] = {
      {R"({"msgType":"init"})", "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"init_resp\"}\n"},
      {R"({"msgType":"get_version"})",
       "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"get_version_resp\",\"version\":\"" ORVA_VERSION_TEXT "\"}\n"},
      {R"({"msgType":"GET_VERSION"})", "{\"msg\":\"功能不支持\",\"res\":-2130706427}\n"},
      {R"({})", "{\"msg\":\"功能不支持\",\"res\":-2130706427}\n"},
      {"not json", "{\"msg\":\"输入数据有误\",\"res\":-2130706418}\n"},
      {"", "{\"msg\":\"参数错误\",\"res\":-2130706428}\n"},
      // Its reply type is empty; without a device manager the handler refuses the call.
      {R"({"msgType":"sign_digest"})", "{\"msg\":\"非法调用\",\"res\":-2130706421,\"respType\":\"\"}\n"},
      {R"({"msgType":"read_file"})", "{\"msg\":\"参数错误\",\"res\":-2130706428,\"respType\":\"read_file\"}\n"},
      // The lenient reader accepts comments.
      {"/* c */ {\"msgType\":\"init\"} // t", "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"init_resp\"}\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(Dispatch(r.body), r.reply) << r.body;
}

TEST(Dispatcher, CommandTableIsCompleteAndConsistent) {
  size_t n = 0;
  const ORVA_COMMAND* cmds = OrvaCommandTable(&n);
  ASSERT_EQ(n, 54u);
  std::set<uint32_t> codes;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(CORVAHttpHandler::MsgTypeToCode(cmds[i].msgType), cmds[i].code);
    EXPECT_EQ(cmds[i].code, 1000 + i);
    EXPECT_EQ(CORVAHttpHandler::CodeToRespType(cmds[i].respCode), cmds[i].respType);
    codes.insert(cmds[i].respCode);
    EXPECT_NE(cmds[i].handler, nullptr);
  }
  EXPECT_EQ(codes.size(), 54u);
  struct Row {
    const char* name;
    uint32_t code, resp;
    const char* respType;
  } rows[] = {{"get_filename", 1026, 2031, "get_filename_resp"},
              {"get_pathname", 1027, 2032, "get_pathname"},
              {"delete_file", 1030, 2035, "delete_file"},
              {"timestamp_attrs", 1034, 2026, "timestamp_attrs_resp"},
              {"change_pin", 1049, 2050, "change_pin_resp"},
              {"verify_pin", 1050, 2049, "verify_pin_resp"},
              {"verify_digest", 1019, 2019, ""},
              {"test_randrom", 1053, 2053, "test_randrom_resp"}};
  for (const auto& r : rows) {
    EXPECT_EQ(CORVAHttpHandler::MsgTypeToCode(r.name), r.code);
    EXPECT_EQ(CORVAHttpHandler::CodeToRespType(r.resp), r.respType);
  }
  EXPECT_EQ(CORVAHttpHandler::CodeToRespType(2054), "device_event_resp");
  EXPECT_EQ(CORVAHttpHandler::MsgTypeToCode(""), 0u);
  EXPECT_EQ(CORVAHttpHandler::MsgTypeToCode("init "), 0u);
  EXPECT_EQ(CORVAHttpHandler::CodeToRespType(2999), "");
}

TEST(Dispatcher, ResultTexts) {
  size_t n = 0;
  const ORVA_ERROR_TEXT* texts = OrvaErrorTexts(&n);
  ASSERT_EQ(n, 145u);
  std::set<uint32_t> codes;
  for (size_t i = 0; i < n; ++i) codes.insert(texts[i].code);
  EXPECT_EQ(codes.size(), 145u);
  struct Row {
    uint32_t code;
    const char* text;
  } rows[] = {{0, "执行成功"},
              {0x81000001, "未知错误"},
              {0x8100001B, "未知错误"},
              {0x83000001, "未知错误"},
              {0x81000002, "未初始化"},
              {0x8100001F, "创建文件失败"},
              {0x81000054, "证书PIN码为缺省值，建议立即修改"},
              {0x81000066, "操作超时"},
              {0x81000083, "该属性为“只读”属性"},
              {0x810000B7, "自定义错误"},
              {0x8100010C, "OpenSSL库验证签名失败"},
              {0x82000007, "验证证书失败"}};
  for (const auto& r : rows) EXPECT_EQ(CORVAHttpHandler::GetErrorText(r.code), r.text) << std::hex << r.code;
  Json::Value v;
  CORVAHttpHandler::SetResult(0x81000001, v);
  EXPECT_EQ(CORVAHttpHandler::WriteCompact(v), "{\"msg\":\"未知错误\",\"res\":-2130706431}\n");
}

TEST(Dispatcher, ParameterReadersFollowTheConversions) {
  Json::Value req;
  Json::Reader().parse(R"({"s":"x","i":5,"neg":-3,"b":true,"f":false,"d":1.5,"n":null,
                           "big":4294967296,"arr":[1],"obj":{},"num":"7"})", req);
  struct TextRow {
    const char* name;
    const char* value;
  } texts[] = {{"s", "x"}, {"i", "5"}, {"b", "true"}, {"f", "false"}, {"n", ""}, {"missing", ""}};
  for (const auto& r : texts) EXPECT_EQ(CORVAHttpHandler::ParamText(req, r.name), r.value) << r.name;
  EXPECT_THROW(CORVAHttpHandler::ParamText(req, "arr"), CORVAParamError);
  EXPECT_THROW(CORVAHttpHandler::ParamText(req, "obj"), CORVAParamError);
  struct IntRow {
    const char* name;
    int32_t value;
  } ints[] = {{"i", 5}, {"neg", -3}, {"b", 1}, {"f", 0}, {"n", 0}, {"missing", 0}, {"d", 1}};
  for (const auto& r : ints) EXPECT_EQ(CORVAHttpHandler::ParamInt(req, r.name), r.value) << r.name;
  for (const char* bad : {"big", "arr", "obj", "num", "s"})
    EXPECT_THROW(CORVAHttpHandler::ParamInt(req, bad), CORVAParamError) << bad;
}

TEST(Dispatcher, HostileBodiesGetErrorReplies) {
  const std::string bad = "{\"msg\":\"输入数据有误\",\"res\":-2130706418}\n";
  const std::string unknown = "{\"msg\":\"功能不支持\",\"res\":-2130706427}\n";
  struct Row {
    std::string body, reply;
  } rows[] = {
      {"[1,2,3]", bad},
      {"42", bad},
      {"\"init\"", bad},
      {"null", bad},
      {R"({"msgType":["init"]})", bad},
      {R"({"msgType":{"a":1}})", bad},
      {R"({"msgType":5})", unknown},
      {R"({"msgType":true})", unknown},
      {R"({"msgType":null})", unknown},
      {std::string("{\"msgType\":\"init\0\"}", 19), unknown},  // a raw NUL stays in the name
      {R"({"msgType":"init\u0000"})", unknown},
      {std::string(5000, '['), bad},  // deeper than the reader's limit
      {"{\"msgType\":\"\xFF\xFE\"}", unknown},  // invalid UTF-8 becomes U+FFFD
      {"{\"msgType\":\"init\",\"msgType\":\"get_version\"}", ""},
  };
  for (const auto& r : rows) {
    std::string reply = Dispatch(r.body);
    if (!r.reply.empty()) {
      EXPECT_EQ(reply, r.reply) << r.body.substr(0, 40);
    }
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
  }
  // A 100 MiB body is answered (here: a long string member, unknown type).
  std::string huge = "{\"msgType\":\"x\",\"pad\":\"" + std::string(100u << 20, 'a') + "\"}";
  EXPECT_EQ(Dispatch(huge), unknown);
}

// Peak resident memory of this process since the last reset, in KiB.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Zeros(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out + "]";
}

// Bodies are measured before a tree is built: many small values, deep nesting, or a large
// body for a command that carries no data are refused without the reader's hundredfold
// cost in memory; commands that carry data keep the 100 MiB.
TEST(Dispatcher, RequestsAreBoundedBeforeTheTreeIsBuilt) {
  const std::string tooLarge = "{\"msg\":\"数据长度超出限制\",\"res\":-2130706422}\n";
  std::string zeros = "{\"msgType\":\"init\",\"x\":[0";
  while (zeros.size() < (10u << 20)) zeros += ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  zeros += "]}";
  std::string pad(100 * 1024, 'a');
  struct Row {
    const char* name;
    std::string body, reply;
  } rows[] = {
      {"10 MB of zeros", zeros, tooLarge},
      {"4096 values and the array", Zeros(4096), tooLarge},
      {"33 levels", std::string(33, '[') + std::string(33, ']'), "{\"msg\":\"输入数据有误\",\"res\":-2130706418}\n"},
      {"a small command with 100 KB",
       R"({"msgType":"get_version","pad":")" + pad + "\"}",
       "{\"msg\":\"数据长度超出限制\",\"res\":-2130706422,\"respType\":\"get_version_resp\"}\n"},
      {"its name escaped",
       R"({"msgType":"get_\u0076ersion","pad":")" + pad + "\"}",
       "{\"msg\":\"数据长度超出限制\",\"res\":-2130706422,\"respType\":\"get_version_resp\"}\n"},
      // Signing carries data: past the size check to the handler, which needs a device manager.
      {"a data command with 100 KB", R"({"msgType":"sign_message","msg":")" + pad + "\"}",
       "{\"msg\":\"非法调用\",\"res\":-2130706421,\"respType\":\"sign_message_resp\"}\n"},
      {"1000 values", "{\"msgType\":\"init\",\"x\":" + Zeros(1000) + "}",
       "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"init_resp\"}\n"},
  };
  for (const auto& r : rows) {
    ResetPeakRss();
    long before = PeakRssKb();
    EXPECT_EQ(Dispatch(r.body), r.reply) << r.name;
    long grown = PeakRssKb() - before;
    // The body itself and a copy or two; never the reader's tree of ten million values.
    EXPECT_LT(grown, 4 * static_cast<long>(r.body.size() / 1024) + 8 * 1024) << r.name;
  }
}

// The service scans a body once, where it decides whether the body runs at once, and hands
// that scan to the dispatcher: the reply is the one the dispatcher gives scanning itself.
TEST(Dispatcher, AScanHandedOnAnswersLikeTheDispatchersOwn) {
  struct Row {
    const char* name;
    std::string body;
    bool quick;
  } rows[] = {
      {"get_version", R"({"msgType":"get_version"})", true},
      {"init between comments", "/* c */ {\"msgType\":\"init\"} // t", true},
      {"a later name wins", R"({"msgType":"init","msgType":"sign_message"})", false},
      {"a command that is not quick", R"({"msgType":"sign_message","msg":"x"})", false},
      {"unknown command", R"({"msgType":"GET_VERSION"})", false},
      {"33 levels", std::string(33, '[') + std::string(33, ']'), false},
      {"4096 values", Zeros(4096), false},
      {"not json", "not json", false},
      {"empty", "", false},
      {"too long to look at where it is read",
       R"({"msgType":"get_version","pad":")" + std::string(5000, 'a') + "\"}", false},
  };
  for (const auto& r : rows) {
    ORVA_MESSAGE_SCAN scan;
    EXPECT_EQ(CORVAHttpHandler::IsQuickMessage(r.body, scan), r.quick) << r.name;
    EXPECT_EQ(CORVAHttpHandler::IsQuickMessage(r.body), r.quick) << r.name;
    CORVAHttpHandler h(nullptr, nullptr);
    std::string reply;
    EXPECT_EQ(h.ProcessHttpMsg(reply, r.body, scan), 0u);
    EXPECT_EQ(reply, Dispatch(r.body)) << r.name;
  }
}

// The count before parsing: brackets and commas inside strings and comments are not
// structure; keys are not values; the root's last "msgType" is the command.
TEST(Dispatcher, ScanCountsLikeTheReader) {
  struct Row {
    std::string text;
    size_t values, depth;
    bool hasType;
    std::string type;
  } rows[] = {
      {R"({"msgType":"init"})", 2, 1, true, "init"},
      {R"({"a":"[[[,,,]]]","msgType":"get_version"})", 3, 1, true, "get_version"},
      {"/* [[[ */ {\"msgType\":\"init\" // ]]]\n}", 2, 1, true, "init"},
      {R"({"msgType":"x\"y"})", 2, 1, true, "x\"y"},
      {R"({"msgType":"\u4e2d\ud83d\ude00"})", 2, 1, true, "中😀"},
      {R"({"msgType":"init","msgType":"get_version"})", 3, 1, true, "get_version"},
      {R"({"msgType":"init","msgType":5})", 3, 1, false, ""},
      {R"({"x":{"msgType":"init"}})", 3, 2, false, ""},
      {R"(["msgType","init"])", 3, 1, false, ""},
      {R"({"a":[1,2,{"b":null}],"c":true})", 7, 3, false, ""},
  };
  for (const auto& r : rows) {
    ORVA_JSON_SCAN scan;
    EXPECT_TRUE(OrvaScanJson(r.text, 100, 10, scan)) << r.text;
    EXPECT_EQ(scan.ulValues, r.values) << r.text;
    EXPECT_EQ(scan.ulDepth, r.depth) << r.text;
    EXPECT_EQ(scan.bHasMsgType, r.hasType) << r.text;
    EXPECT_EQ(scan.strMsgType, r.type) << r.text;
  }
  ORVA_JSON_SCAN scan;
  EXPECT_FALSE(OrvaScanJson("[[[[1]]]]", 100, 3, scan));
  EXPECT_FALSE(OrvaScanJson("[1,2,3,4]", 4, 10, scan));
  EXPECT_TRUE(OrvaScanJson("[1,2,3]", 4, 10, scan));
}

// The root's last "keyIndex" is kept when it is a plain integer: it tells a software
// verification (-1) from one on a token.
TEST(Dispatcher, ScanKeepsTheTokenIndex) {
  struct Row {
    std::string text;
    bool has;
    long long index;
  } rows[] = {
      {R"({"msgType":"verify_message","keyIndex":-1})", true, -1},
      {R"({"keyIndex":3,"msgType":"verify_digest"})", true, 3},
      {R"({"keyIndex" : -1 , "x":1})", true, -1},
      {"{\"keyIndex\":/* c */-1// t\n}", true, -1},
      {R"({"keyIndex":-1.0})", false, 0},
      {R"({"keyIndex":-1e0})", false, 0},
      {R"({"keyIndex":"-1"})", false, 0},
      {R"({"keyIndex":null})", false, 0},
      {R"({"keyIndex":[-1]})", false, 0},
      {R"({"keyIndex":-1,"keyIndex":0})", true, 0},
      {R"({"keyIndex":-1,"keyIndex":"0"})", false, 0},
      {R"({"keyIndex":-1,"keyIndex":{}})", false, 0},
      {R"({"keyIndex":0,"keyIndex":-1})", true, -1},
      {R"({"x":{"keyIndex":-1}})", false, 0},
      {R"({"keyIndex":99999999999999999999})", false, 0},
      {R"({"keyIndex":-1x})", false, 0},
      {R"({"key\u0049ndex":-1})", true, -1},
  };
  for (const auto& r : rows) {
    ORVA_JSON_SCAN scan;
    EXPECT_TRUE(OrvaScanJson(r.text, 100, 10, scan)) << r.text;
    EXPECT_EQ(scan.bHasKeyIndex, r.has) << r.text;
    EXPECT_EQ(scan.llKeyIndex, r.index) << r.text;
  }
}

// A software verification of a small body may run where it was read. The scan picks it;
// the dispatcher runs it there only when the parsed request agrees, and otherwise runs
// nothing and writes nothing, so the service hands it on as any other command.
TEST(Dispatcher, ShortVerificationsRunWhereReadOnlyWhenTheRequestAgrees) {
  const std::string kSig = R"(,"sign":"AAAA","cert":"AAAA","text":"t")";
  struct Row {
    const char* name;
    std::string body;
    bool shortOne;  // IsShortVerification
    bool runs;      // answered with bSoftwareOnly set
  } rows[] = {
      {"verify_message in software", R"({"msgType":"verify_message","keyIndex":-1)" + kSig + "}", true, true},
      {"verify_digest in software", R"({"msgType":"verify_digest","keyIndex":-1)" + kSig + "}", true, true},
      {"on a token", R"({"msgType":"verify_message","keyIndex":0)" + kSig + "}", false, false},
      {"no index (token 0)", R"({"msgType":"verify_message")" + kSig + "}", false, false},
      {"index as text", R"({"msgType":"verify_message","keyIndex":"-1")" + kSig + "}", false, false},
      {"index as -1.0 (still -1 to the reader)", R"({"msgType":"verify_message","keyIndex":-1.0)" + kSig + "}",
       false, true},
      {"verify_file reads a file", R"({"msgType":"verify_file","keyIndex":-1,"file":"/etc/passwd"})", false,
       false},
      {"sign_message", R"({"msgType":"sign_message","keyIndex":-1)" + kSig + "}", false, false},
      {"a later name wins", R"({"msgType":"verify_message","keyIndex":-1,"msgType":"sign_message"})", false,
       false},
      {"too long to look at where it is read",
       R"({"msgType":"verify_message","keyIndex":-1,"text":")" + std::string(5000, 'a') + "\"}", false, true},
      {"get_version is quick, not a verification", R"({"msgType":"get_version","keyIndex":-1})", false, false},
  };
  for (const auto& r : rows) {
    ORVA_MESSAGE_SCAN scan;
    CORVAHttpHandler::IsQuickMessage(r.body, scan);
    EXPECT_EQ(CORVAHttpHandler::IsShortVerification(scan), r.shortOne) << r.name;
    // Forced, whatever the scan said: the parsed request decides.
    ORVA_MESSAGE_SCAN forced = scan;
    forced.bSoftwareOnly = true;
    CORVAHttpHandler h(nullptr, nullptr);
    std::string reply = "untouched";
    uint32_t res = h.ProcessHttpMsg(reply, r.body, forced);
    if (r.runs) {
      EXPECT_EQ(res, 0u) << r.name;
      EXPECT_EQ(reply, Dispatch(r.body)) << r.name;
    } else {
      EXPECT_EQ(res, CORVAHttpHandler::kRunElsewhere) << r.name;
      EXPECT_EQ(reply, "untouched") << r.name;
    }
  }
}

// Texts from a request reach the log cut to a few hundred characters.
TEST(Dispatcher, LoggedTextsAreCut) {
  std::string dir = orva::testing::MakeTempDir("log");
  CLogFile::Instance().Init(true, 0, dir);
  std::string file = CLogFile::Instance().GetFileName();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  off_t before = st.st_size;
  std::string name(1u << 20, 'n');
  EXPECT_EQ(Dispatch(R"({"msgType":")" + name + "\"}"), "{\"msg\":\"功能不支持\",\"res\":-2130706427}\n");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  CLogFile::Instance().Init(false, 0, dir);
  EXPECT_GT(st.st_size, before);
  EXPECT_LT(st.st_size - before, 8 * 1024);  // UTF-16: a cut name and the usual lines
}

// With the log off, commands whose reply never varies are answered from the reply their
// first run made (and a bare {"msgType":...} body is not parsed into a tree): every body
// gets the reply the full path gives, which is the path taken while the log is on.
TEST(Dispatcher, FixedRepliesMatchTheFullPath) {
  const std::string bodies[] = {
      R"({"msgType":"get_version"})",
      R"({"msgType":"init"})",
      R"( {"msgType":"get_version"})",
      R"({ "msgType" : "init" })",
      R"({"msgType":"get_version","keyIndex":1})",
      R"({"msgType":"get\u005fversion"})",
      R"({"msgType":"init","x":"a\u0000b"})",
      std::string("{\"msgType\":\"init\",\"x\":\"a\0b\"}", 28),
      R"({"msgType":"get_version"}})",
      R"({"msgType":"get_version")",
      R"({"msgType":"init","msgType":"get_version"})",
      R"({"msgType":"get_version","msgType":"init"})",
      "{\"msgType\":\"init\",\"t\":\"\xFF\"}",
      R"({"msgType":"init_x"})",
      R"({"msgType":"get_version"}/* c */)",
  };
  std::vector<std::string> fast;
  for (const auto& b : bodies) fast.push_back(Dispatch(b));
  std::string dir = orva::testing::MakeTempDir("log");
  CLogFile::Instance().Init(true, 0, dir);
  for (size_t i = 0; i < std::size(bodies); ++i) EXPECT_EQ(fast[i], Dispatch(bodies[i])) << bodies[i];
  CLogFile::Instance().Init(false, 0, dir);
  EXPECT_EQ(fast[0], "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"get_version_resp\",\"version\":\"" ORVA_VERSION_TEXT "\"}\n");
  EXPECT_EQ(fast[6], "{\"msg\":\"参数错误\",\"res\":-2130706428,\"respType\":\"init_resp\"}\n");
}

// A text with a NUL inside would be cut at it by every reader below (a PIN "demo1234", NUL,
// "tail" verified as "demo1234"): refused before the command runs.
TEST(Dispatcher, TextsWithANulAreRefused) {
  const std::string refused = "{\"msg\":\"参数错误\",\"res\":-2130706428,\"respType\":";
  struct Row {
    std::string body, reply;
  } rows[] = {
      {R"({"msgType":"verify_pin","keyIndex":0,"pin":"demo1234\u0000tail"})", refused + "\"verify_pin_resp\"}\n"},
      {R"({"msgType":"sign_message","keyIndex":0,"msg":"a\u0000b"})", refused + "\"sign_message_resp\"}\n"},
      {std::string("{\"msgType\":\"verify_pin\",\"pin\":\"demo1234\0tail\"}", 46), refused + "\"verify_pin_resp\"}\n"},
      // Other control characters are the handler's to judge (here: no device manager).
      {R"({"msgType":"verify_pin","keyIndex":0,"pin":"demo1234\u0001"})",
       "{\"msg\":\"非法调用\",\"res\":-2130706421,\"respType\":\"verify_pin_resp\"}\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(Dispatch(r.body), r.reply) << r.body;
}

TEST(Dispatcher, ParameterErrorsKeepTheReplyType) {
  EXPECT_EQ(Dispatch(R"({"msgType":"decode_cert","cert":[1]})"),
            "{\"msg\":\"参数错误\",\"res\":-2130706428,\"respType\":\"decode_cert_resp\"}\n");
}

TEST(Dispatcher, ReplyWriterSortsAndKeepsUtf8) {
  Json::Value v;
  v["b"] = 1;
  v["B"] = 2;
  v["a"] = "中\"\\\n";
  v["arr"].append(Json::Value());
  EXPECT_EQ(CORVAHttpHandler::WriteCompact(v), "{\"B\":2,\"a\":\"中\\\"\\\\\\n\",\"arr\":[null],\"b\":1}\n");
  EXPECT_EQ(CORVAHttpHandler::toUtf8(""), "");
  EXPECT_EQ(CORVAHttpHandler::toUtf8("中"), "中");
}
