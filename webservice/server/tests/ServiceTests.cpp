// The service in this process on a free loopback port, driven by a raw TLS client that
// sends exact bytes: request flows, framing errors, who may call, WebSocket frames and
// events, hostile peers, the connection cap, time-outs and the life cycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/ORVAScriptedUI.h"
#include "foundation/SettingsStore.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVATlsIdentity.h"
#include "webservice/server/ORVAWebSocket.h"
#include "webservice/tests/TlsTestClient.h"

namespace {

// Runs the server in this process on a port the system picks and drives it through a client that
// writes exact bytes over TLS or plain TCP. Each test compares whole replies, frames and server
// counters with what it expects. The fixture starts the server with default limits before every
// test, and stops it after. Tests that need other limits stop it and start it again through
// StartWith. The server is reached only through static calls, so its limits and peer method
// outlive a test unless they are reset. The constants below are the exact reply bodies that
// several tests compare against.
const std::string kInitBody = "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"init_resp\"}\n";
const std::string kNoBody = "{\"msg\":\"参数错误\",\"res\":-2130706428}\n";
const std::string kUnknown = "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706428}\n";
const std::string kRefused = "{\"msg\":\"非法调用\",\"res\":-2130706421}\n";
const std::string kAllowed = "https://page.example";

// Removes the whole Date line, including its CRLF, so that a reply head can be compared byte for
// byte. For "A\r\nDate: x\r\nB", d is 1 and e is 10, so erase(3, 9) leaves "A\r\nB". A head with
// no Date line comes back unchanged.
std::string WithoutDate(std::string head) {
  size_t d = head.find("\r\nDate: ");
  if (d == std::string::npos) return head;
  size_t e = head.find("\r\n", d + 2);
  return head.erase(d + 2, e - d);
}

// Exact head of a successful reply as the server writes it: an HTTP/1.0 status, and no blank after
// "Content-Length:" or after "Access-Control-Allow-Origin:". len must be the byte size of the
// body, so the multi-byte UTF-8 text in the bodies counts in bytes.
std::string OkHead(size_t len) {
  return "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin:*\r\n"
         "Content-Length:" + std::to_string(len) +
         "\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n\r\n";
}

// Builds a WebSocket upgrade request with a fixed key. Any extra header lines go in before the
// closing blank line, so each one must end in CRLF.
std::string Upgrade(const std::string& extra = "") {
  return "GET / HTTP/1.1\r\nHost: orvadesk.localhost:6368\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

// Exact 101 reply to Upgrade(). The Accept value is the one the WebSocket handshake derives from
// the fixed key in Upgrade, so the two must change together.
const std::string k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Zero-fills the event and then copies the label with snprintf, which cuts it to fit szLabel and
// always ends it with a NUL.
DEVICE_EVENT_INFO Event(uint32_t type, uint32_t index, const char* label) {
  DEVICE_EVENT_INFO e{};
  e.ulEventType = type;
  e.ulIndex = index;
  std::snprintf(e.szLabel, sizeof e.szLabel, "%s", label);
  return e;
}

// Polls f every 20 ms until it returns true or ms milliseconds pass. It then calls f one more
// time, so a condition that turns true just at the deadline still counts.
template <class F>
bool WaitFor(F f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Fixture shared by every test: a running server on a free loopback port, plus helpers that
// restart it with other limits.
class Service : public ::testing::Test {
 protected:
  // Writes the machine settings before Start, so the new server instance sees kAllowed as its
  // allowed origin. The limits are also set before Start for the same reason.
  void StartWith(const ORVA_SERVICE_LIMITS& limits) {
    orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                             R"({"SOFTWARE\\ORVA\\OrvaDesk":{"AllowedOrigins":")" + kAllowed + R"("}})");
    CORVAHttpServer::SetLimits(limits);
    // Port 0 lets the system pick a free port, which GetPort then reads back. An ASSERT here ends
    // only this helper, and gtest skips the body when SetUp fails.
    ASSERT_TRUE(CORVAHttpServer::Start(0, nullptr));
    port = CORVAHttpServer::GetPort();
    ASSERT_NE(port, 0);
  }
  void SetUp() override { StartWith(ORVA_SERVICE_LIMITS{}); }
  // Resets the limits to their defaults after Stop, because SetLimits is static and one test's
  // limits would otherwise carry into the next.
  void TearDown() override {
    CORVAHttpServer::Stop();
    CORVAHttpServer::SetLimits(ORVA_SERVICE_LIMITS{});
  }
  // Count of commands the server has run. Tests take it before a request and compare afterwards,
  // to prove whether a request reached a command.
  uint64_t Messages() { return CORVAHttpServer::Stats().ullMessages.load(); }

  uint16_t port = 0;
};

}  // namespace

// All rows share one keep-alive connection. So each row also proves that the one before it, errors
// included, left the connection open and its input fully consumed.
TEST_F(Service, RequestFlowOnOneKeepAliveConnection) {
  TlsTestClient c;
  ASSERT_TRUE(c.Connect(port));
  struct Row {
    const char* name;
    // The 30 ms pause makes it likely that each piece reaches the server in its own read, so
    // parsing has to resume across reads.
    std::vector<std::string> sends;  // written one after another, 30 ms apart
    std::vector<std::string> bodies;  // replies expected, in order
    bool bContinue = false;           // a 100 Continue comes first
  } rows[] = {
      {"init", {HttpPost(R"({"msgType":"init"})")}, {kInitBody}},
      {"get_version",
       {HttpPost(R"({"msgType":"get_version"})", "Content-Type: application/json\r\n")},
       {"{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"get_version_resp\",\"version\":\"" ORVA_VERSION_TEXT "\"}\n"}},
      {"body in three writes",
       {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18\r\n\r\n{\"msgT", "ype\":\"in", "it\"}"},
       {kInitBody}},
      {"two pipelined", {HttpPost(R"({"msgType":"init"})") + HttpPost("not json")},
       {kInitBody, "{\"msg\":\"输入数据有误\",\"res\":-2130706418}\n"}},
      {"header names in any case",
       {"POST / HTTP/1.1\r\nhOST: 127.0.0.1\r\ncontent-length: 18\r\n\r\n{\"msgType\":\"init\"}"},
       {kInitBody}},
      {"a command whose text says websocket",
       {HttpPost(R"({"msgType":"init","text":"Upgrade: websocket"})", "Upgrade: websocket\r\n")},
       {kInitBody}},
      {"GET has no body", {"GET /?x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, {kNoBody}},
      {"GET upgrade without key is a GET", {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"}, {kNoBody}},
      {"GET body is URL-decoded",
       {"GET / HTTP/1.1\r\nContent-Length: 32\r\n\r\n%7B%22msgType%22%3A%22init%22%7D"}, {kInitBody}},
      {"OPTIONS without origin", {"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, {kUnknown}},
      {"PUT", {"PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}, {kUnknown}},
      {"Expect: 100-continue",
       {"POST / HTTP/1.1\r\nContent-Length: 18\r\nExpect: 100-continue\r\n\r\n", "{\"msgType\":\"init\"}"},
       {kInitBody}, true},
      {"empty body", {HttpPost("")}, {kNoBody}},
  };
  // Each row's replies are read only after all of its writes, so pipelined requests must be
  // answered in the order they were sent.
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.sends.size(); ++i) {
      ASSERT_TRUE(c.Send(r.sends[i])) << r.name;
      // The 100 Continue line is 25 bytes. It is read before the body is sent, which proves the
      // server sends it as soon as the headers arrive. It is then erased so that ReadResponse sees
      // the final reply.
      if (i == 0 && r.bContinue) {
        ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.size() >= 25; })) << r.name;
        EXPECT_EQ(c.Buffer().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << r.name;
        c.Buffer().erase(0, 25);
      }
      if (i + 1 < r.sends.size()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (const auto& want : r.bodies) {
      std::string head, body;
      ASSERT_TRUE(c.ReadResponse(head, body)) << r.name;
      EXPECT_EQ(WithoutDate(head), OkHead(want.size())) << r.name;
      EXPECT_EQ(body, want) << r.name;
    }
  }
  // No stray bytes may follow the last reply: every request drew exactly the replies expected.
  EXPECT_TRUE(c.Buffer().empty());
}

// Each row uses a fresh connection, because every framing error is answered and then the
// connection is closed. Only the first row has a non-200 status; the others report the error in
// the JSON body.
TEST_F(Service, FramingErrorsAreAnsweredAndClosed) {
  struct Row {
    const char* name;
    std::string request;
    std::string body;
    // Default status. Most framing errors are still reported under 200 OK, with the error in the
    // body.
    const char* status = "HTTP/1.0 200 OK\r\n";
  } rows[] = {
      {"blank before the colon",
       "POST / HTTP/1.1\r\nOrigin : https://evil.example\r\nContent-Length: 18\r\n\r\n{\"msgType\":\"init\"}",
       kUnknown, "HTTP/1.0 400 Bad Request\r\n"},
      {"100 MiB + 1", "POST / HTTP/1.1\r\nContent-Length: 104857601\r\n\r\n",
       "{\"msg\":\"Data length is too large!\",\"res\":-2130706422}\n"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706417}\n"},
      {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n",
       "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706417}\n"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706417}\n"},
      {"200 KB header line", "POST / HTTP/1.1\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706417}\n"},
      {"200 KB without a line break", std::string(200 * 1024, 'G'),
       "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706417}\n"},
      {"blank request line", "\r\nHost: a\r\n\r\n", kUnknown},
  };
  // The request for the size rows is headers only, so the server has to answer from the declared
  // length alone. 104857601 is one byte over 100 × 1,048,576. The overflowing row is 10 × 2^64,
  // which does not fit in 64 bits.
  for (const auto& r : rows) {
    TlsTestClient c;
    ASSERT_TRUE(c.Connect(port)) << r.name;
    ASSERT_TRUE(c.Send(r.request)) << r.name;
    std::string head, body;
    ASSERT_TRUE(c.ReadResponse(head, body)) << r.name;
    // Only the status line is compared, because the rest of an error head is not fixed here.
    EXPECT_EQ(head.substr(0, strlen(r.status)), r.status) << r.name;
    EXPECT_EQ(body, r.body) << r.name;
    EXPECT_TRUE(c.WaitClosed()) << r.name;
  }
}

// Each row opens its own connection and records the message and refusal counters first. A refused
// row must then leave the message count unchanged and add exactly one refusal.
TEST_F(Service, WhoMayCall) {
  struct Row {
    const char* name;
    std::string request;
    bool served;
  } rows[] = {
      {"local program", HttpPost(R"({"msgType":"init"})"), true},
      {"allowed origin", HttpPost(R"({"msgType":"init"})", "Origin: " + kAllowed + "\r\n"), true},
      {"allowed origin, other case", HttpPost(R"({"msgType":"init"})", "Origin: HTTPS://Page.Example\r\n"), true},
      {"other origin", HttpPost(R"({"msgType":"init"})", "Origin: https://evil.example\r\n"), false},
      {"null origin", HttpPost(R"({"msgType":"init"})", "Origin: null\r\n"), false},
      {"rebound host name", "POST / HTTP/1.1\r\nHost: evil.example:6368\r\nContent-Length: 2\r\n\r\n{}", false},
      {"preflight of another origin",
       "OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n", false},
      {"upgrade from another origin", Upgrade("Origin: https://evil.example\r\n"), false},
      {"upgrade through a rebound name", "GET / HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
  };
  // The counters are read before the connection is made, so any change belongs to this row alone.
  for (const auto& r : rows) {
    uint64_t before = Messages();
    uint64_t refusedBefore = CORVAHttpServer::Stats().ullRefused.load();
    TlsTestClient c;
    ASSERT_TRUE(c.Connect(port)) << r.name;
    ASSERT_TRUE(c.Send(r.request)) << r.name;
    std::string head, body;
    ASSERT_TRUE(c.ReadResponse(head, body)) << r.name;
    // A served row must run exactly one command. The origin check ignores case, as the "other
    // case" row shows.
    if (r.served) {
      EXPECT_EQ(body, kInitBody) << r.name;
      EXPECT_EQ(Messages(), before + 1) << r.name;
      continue;
    }
    // "HTTP/1.0 403 Forbidden\r\n" is 24 bytes. A refusal carries no CORS headers, so a browser
    // page cannot read it.
    EXPECT_EQ(head.substr(0, 24), "HTTP/1.0 403 Forbidden\r\n") << r.name;
    EXPECT_EQ(head.find("Access-Control"), std::string::npos) << r.name;
    EXPECT_EQ(body, kRefused) << r.name;
    EXPECT_TRUE(c.WaitClosed()) << r.name;
    EXPECT_EQ(Messages(), before) << r.name << ": a refused request ran a command";
    EXPECT_EQ(CORVAHttpServer::Stats().ullRefused.load(), refusedBefore + 1) << r.name;
  }

  // The preflight of an allowed origin lets a page POST application/json.
  TlsTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send("OPTIONS / HTTP/1.1\r\nHost: orvadesk.localhost:6368\r\nOrigin: " + kAllowed +
                     "\r\nAccess-Control-Request-Method: POST\r\n"
                     "Access-Control-Request-Headers: content-type\r\n"
                     "Access-Control-Request-Private-Network: true\r\n\r\n"));
  std::string head, body;
  ASSERT_TRUE(c.ReadResponse(head, body));
  // Allow-Headers repeats the requested content-type, and the private-network header is granted
  // because it was asked for.
  EXPECT_EQ(WithoutDate(head),
            "HTTP/1.0 204 No Content\r\nAccess-Control-Allow-Origin: " + kAllowed +
                "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                "Access-Control-Allow-Headers: content-type\r\n"
                "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n"
                "Vary: Origin\r\nContent-Length:0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(body.empty());
  // ... and the connection goes on with the POST itself.
  ASSERT_TRUE(c.Send(HttpPost(R"({"msgType":"init"})", "Origin: " + kAllowed +
                                                         "\r\nContent-Type: application/json\r\n")));
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);
}

// One WebSocket and one plain keep-alive connection are open side by side. Device events must
// reach only the WebSocket, and the HTTP connection must go on serving requests.
TEST_F(Service, WebSocketFramesAndEvents) {
  TlsTestClient ws;
  ASSERT_TRUE(ws.Connect(port));
  ASSERT_TRUE(ws.Send(Upgrade("Origin: " + kAllowed + "\r\n")));
  ASSERT_TRUE(ws.ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
  EXPECT_EQ(ws.Buffer().substr(0, k101.size()), k101);
  ws.Buffer().erase(0, k101.size());
  // The open-WebSocket count can change after the 101 is sent, so it is polled rather than read
  // once.
  ASSERT_TRUE(WaitFor([] { return CORVAHttpServer::Stats().llOpenWebSockets.load() == 1; }));

  // A plain keep-alive connection alongside: it never sees a frame.
  TlsTestClient http;
  ASSERT_TRUE(http.Connect(port));
  std::string head, body;
  ASSERT_TRUE(http.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(http.ReadResponse(head, body));

  // With a null manager the event is pushed as one text frame holding the JSON line.
  CORVAHttpServer::HandleKeyEvent(Event(1, 0, "Token A"), nullptr);
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ws.ReadFrame(op, payload));
  EXPECT_EQ(op, ORVA_WS_OP_TEXT);
  EXPECT_EQ(payload, "{\"eventType\":1,\"keyIndex\":0,\"keyName\":\"Token A\",\"respType\":\"device_event_resp\"}\n");
  // An event of another device manager is not ours to push.
  CORVAHttpServer::HandleKeyEvent(Event(2, 1, "Other"), reinterpret_cast<CDeviceManager*>(&op));

  // The page's own frames: a ping is answered, a message is read and let go.
  ASSERT_TRUE(ws.Send(OrvaWsClientFrame(ORVA_WS_OP_PING, "are you there")));
  ASSERT_TRUE(ws.ReadFrame(op, payload));
  EXPECT_EQ(op, ORVA_WS_OP_PONG);
  EXPECT_EQ(payload, "are you there");
  // The page's text frame draws no reply: the next frame read is the event pushed below.
  ASSERT_TRUE(ws.Send(OrvaWsClientFrame(ORVA_WS_OP_TEXT, R"({"msgType":"init"})")));
  // A 127-character label must arrive in the frame whole.
  std::string longLabel(127, 'x');
  CORVAHttpServer::HandleKeyEvent(Event(2, 3, longLabel.c_str()), nullptr);
  ASSERT_TRUE(ws.ReadFrame(op, payload));
  EXPECT_EQ(payload, "{\"eventType\":2,\"keyIndex\":3,\"keyName\":\"" + longLabel +
                         "\",\"respType\":\"device_event_resp\"}\n");
  // The buffer is empty, which confirms that the ignored event and the page's message produced
  // nothing extra.
  EXPECT_TRUE(ws.Buffer().empty());

  ASSERT_TRUE(http.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(http.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);
  EXPECT_TRUE(http.Buffer().empty());

  // A close is echoed with its code, then the connection ends.
  ASSERT_TRUE(ws.Send(OrvaWsClientFrame(ORVA_WS_OP_CLOSE, std::string("\x03\xE8", 2))));
  ASSERT_TRUE(ws.ReadFrame(op, payload));
  EXPECT_EQ(op, ORVA_WS_OP_CLOSE);
  EXPECT_EQ(payload, std::string("\x03\xE8", 2));
  EXPECT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(WaitFor([] { return CORVAHttpServer::Stats().llOpenWebSockets.load() == 0; }));

  // Bad frames close with the code RFC 6455 gives them.
  struct Row {
    const char* name;
    std::string frame;
    uint16_t code;
  } rows[] = {{"unmasked", OrvaWsFrame(ORVA_WS_OP_TEXT, "hi"), ORVA_WS_CLOSE_PROTOCOL},
              {"oversized", std::string("\x82\xFF\x00\x00\x00\x00\x40\x00\x00\x00\x01\x02\x03\x04", 14), ORVA_WS_CLOSE_TOO_BIG},
              {"not UTF-8", OrvaWsClientFrame(ORVA_WS_OP_TEXT, "\xFF"), ORVA_WS_CLOSE_BAD_DATA}};
  for (const auto& r : rows) {
    TlsTestClient bad;
    ASSERT_TRUE(bad.Connect(port));
    ASSERT_TRUE(bad.Send(Upgrade() + r.frame)) << r.name;
    ASSERT_TRUE(bad.ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
    bad.Buffer().erase(0, k101.size());
    ASSERT_TRUE(bad.ReadFrame(op, payload)) << r.name;
    EXPECT_EQ(op, ORVA_WS_OP_CLOSE) << r.name;
    // substr(2) drops the two-byte header of the server's close frame, leaving the code bytes.
    // This holds because a close payload is shorter than 126 bytes.
    EXPECT_EQ(payload, OrvaWsCloseFrame(r.code).substr(2)) << r.name;
    EXPECT_TRUE(bad.WaitClosed()) << r.name;
  }
}

// A connection that falls quiet gives its TLS buffers back; whatever it was doing then (waiting
// for a hello, between requests, half-way through one, an upgraded socket) goes on afterwards
// as before.
TEST_F(Service, QuietConnectionsGiveBackTheirBuffersAndGoOn) {
  // SetUp already started the server, so it must be stopped before it can start again with other
  // limits.
  CORVAHttpServer::Stop();
  ORVA_SERVICE_LIMITS limits;
  // The handshake time-out must outlast the 600 ms quiet spell. Otherwise the hello connection
  // would be ended by it, not merely have its buffers released.
  limits.nHandshakeTimeoutMs = 2500;  // still long after the release
  StartWith(limits);
  const auto quiet = std::chrono::milliseconds(600);  // well past the release
  TlsTestClient http, half, ws, hello;
  std::string head, body;
  // Four connections go quiet, one each of hello, http, half and ws, so at least four releases are
  // expected. GE allows for other releases as well.
  uint64_t released = CORVAHttpServer::Stats().ullBuffersReleased.load();
  ASSERT_TRUE(hello.ConnectTcp(port));
  for (TlsTestClient* c : {&http, &half, &ws}) ASSERT_TRUE(c->Connect(port));
  ASSERT_TRUE(http.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(http.ReadResponse(head, body));
  const std::string request = HttpPost(R"({"msgType":"get_version"})");
  // Only the first 20 bytes of the request are sent, so this connection goes quiet half-way
  // through a request.
  ASSERT_TRUE(half.Send(request.substr(0, 20)));
  ASSERT_TRUE(ws.Send(Upgrade()));
  ASSERT_TRUE(ws.ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
  ws.Buffer().erase(0, k101.size());

  std::this_thread::sleep_for(quiet);
  EXPECT_GE(CORVAHttpServer::Stats().ullBuffersReleased.load(), released + 4);

  // Each round ends with another quiet spell, so the second round checks that each connection
  // still works after a second release.
  for (int round = 0; round < 2; ++round) {
    // Two requests in one write, then the rest of the one begun before the quiet spell.
    ASSERT_TRUE(http.Send(HttpPost(R"({"msgType":"init"})") + HttpPost(R"({"msgType":"init"})")));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(http.ReadResponse(head, body)) << round;
      EXPECT_EQ(body, kInitBody) << round;
    }
    ASSERT_TRUE(half.Send(request.substr(20)));
    ASSERT_TRUE(half.ReadResponse(head, body)) << round;
    EXPECT_EQ(body, "{\"msg\":\"执行成功\",\"res\":0,\"respType\":\"get_version_resp\",\"version\":\"" ORVA_VERSION_TEXT "\"}\n") << round;
    // Starts the next request again, leaving it half-sent across the coming quiet spell.
    ASSERT_TRUE(half.Send(request.substr(0, 20)));

    CORVAHttpServer::HandleKeyEvent(Event(1, round, "Token A"), nullptr);
    uint8_t op = 0;
    std::string payload;
    ASSERT_TRUE(ws.ReadFrame(op, payload)) << round;
    EXPECT_EQ(op, ORVA_WS_OP_TEXT);
    EXPECT_NE(payload.find("device_event_resp"), std::string::npos);
    ASSERT_TRUE(ws.Send(OrvaWsClientFrame(ORVA_WS_OP_PING, "still there")));
    ASSERT_TRUE(ws.ReadFrame(op, payload)) << round;
    EXPECT_EQ(op, ORVA_WS_OP_PONG);
    EXPECT_EQ(payload, "still there");
    std::this_thread::sleep_for(quiet);
  }
  EXPECT_TRUE(http.Buffer().empty());
  EXPECT_TRUE(ws.Buffer().empty());
  // The hello never came: the handshake time-out still ends it.
  EXPECT_TRUE(hello.WaitClosed(5000));
}

// The stalled handshakes stay open while others connect, so handshakes must not block the rest of
// the service.
TEST_F(Service, HostilePeersDoNotStallOthers) {
  // A silent TCP peer and one that stops half-way through its hello.
  TlsTestClient silent, half;
  ASSERT_TRUE(silent.ConnectTcp(port));
  ASSERT_TRUE(half.ConnectTcp(port));
  // The client stops part-way through its first TLS record and sends nothing more.
  ASSERT_TRUE(half.SendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  // A peer that speaks plain HTTP fails its handshake alone.
  TlsTestClient plain;
  ASSERT_TRUE(plain.ConnectTcp(port));
  ASSERT_TRUE(plain.SendRaw("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(plain.WaitClosed());
  {
    TlsTestClient c;
    // The short time-outs make a stall caused by the two hostile peers show up as a failure.
    ASSERT_TRUE(c.Connect(port, "", 2000));
    ASSERT_TRUE(c.Send(HttpPost(R"({"msgType":"init"})")));
    std::string head, body;
    ASSERT_TRUE(c.ReadResponse(head, body, 2000));
    EXPECT_EQ(body, kInitBody);
  }
  // Clients that go away in the middle of their replies.
  for (int i = 0; i < 5; ++i) {
    TlsTestClient gone;
    ASSERT_TRUE(gone.Connect(port));
    std::string many;
    for (int k = 0; k < 200; ++k) many += HttpPost(R"({"msgType":"get_version"})");
    ASSERT_TRUE(gone.Send(many));
    gone.Abort();
  }
  // 200 connections at once, every one answered.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // The threads share only the atomic good count. A thread that fails to connect or send just
  // leaves it short of 200.
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&] {
      TlsTestClient c;
      if (!c.Connect(port, "", 10000)) return;
      if (!c.Send(HttpPost(R"({"msgType":"init"})"))) return;
      std::string head, body;
      if (c.ReadResponse(head, body, 10000) && body == kInitBody) good++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  // Every finished connection is reaped without waiting for a new one (the two hostile
  // peers are let go here: on a loaded machine their handshake time-out may already have).
  silent.Close();
  half.Close();
  EXPECT_TRUE(WaitFor([] { return CORVAHttpServer::WorkerCount() == 0; }))
      << CORVAHttpServer::WorkerCount();
}

// Every kind of silence ends: no one holds a connection without using it.
TEST_F(Service, TimeOutsEndEverySilence) {
  // Every time-out is set to a few hundred milliseconds, so each silence ends well within the 3000
  // ms the waits allow.
  CORVAHttpServer::Stop();
  ORVA_SERVICE_LIMITS limits;
  limits.nHandshakeTimeoutMs = 300;
  limits.nFirstRequestTimeoutMs = 400;
  limits.nHeaderTimeoutMs = 300;
  limits.nIdleTimeoutMs = 300;
  limits.nWsPingIntervalMs = 300;
  limits.nWsPongTimeoutMs = 300;
  StartWith(limits);

  // A silent TCP peer, a TLS peer that never asks, a header that stops half-way, and a
  // keep-alive connection that goes quiet after its first request.
  TlsTestClient silent, mute, slow, idle;
  ASSERT_TRUE(silent.ConnectTcp(port));
  ASSERT_TRUE(mute.Connect(port));
  ASSERT_TRUE(slow.Connect(port));
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nContent-Le"));
  ASSERT_TRUE(idle.Connect(port));
  // idle completes one request before going quiet, so the idle time-out applies to it rather than
  // the first-request time-out.
  ASSERT_TRUE(idle.Send(HttpPost(R"({"msgType":"init"})")));
  std::string head, body;
  ASSERT_TRUE(idle.ReadResponse(head, body));
  for (TlsTestClient* c : {&silent, &mute, &slow, &idle}) EXPECT_TRUE(c->WaitClosed(3000));

  // A WebSocket that answers pings stays and hears events; one that does not is dropped.
  TlsTestClient alive, dead;
  for (TlsTestClient* ws : {&alive, &dead}) {
    ASSERT_TRUE(ws->Connect(port));
    ASSERT_TRUE(ws->Send(Upgrade()));
    ASSERT_TRUE(ws->ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
    ws->Buffer().erase(0, k101.size());
  }
  uint8_t op = 0;
  std::string payload;
  // With a 300 ms ping interval, three rounds take about a second. That is longer than the pong
  // time-out, which shows that a peer that answers pings is kept.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(alive.ReadFrame(op, payload, 3000)) << round;
    ASSERT_EQ(op, ORVA_WS_OP_PING);
    ASSERT_TRUE(alive.Send(OrvaWsClientFrame(ORVA_WS_OP_PONG, payload)));
  }
  ASSERT_TRUE(dead.ReadFrame(op, payload, 3000));
  EXPECT_EQ(op, ORVA_WS_OP_PING);
  EXPECT_TRUE(dead.WaitClosed(3000));
  CORVAHttpServer::HandleKeyEvent(Event(3, 0, ""), nullptr);
  // ReadUntil scans the raw buffer rather than taking the next frame, because a ping may arrive
  // before the event.
  ASSERT_TRUE(alive.ReadUntil([](const std::string& b) { return b.find("device_event_resp") != std::string::npos; }));
}

// At the cap, an idle keep-alive connection gives way to a new one; WebSockets take at most
// their share, so requests always have room; a process over its cap loses its newest
// connections; with nothing to give way, new peers wait in the backlog.
TEST_F(Service, CapsThatNoCallerCanHold) {
  // The caps are set to three connections in all, of which one may be a WebSocket.
  CORVAHttpServer::Stop();
  ORVA_SERVICE_LIMITS limits;
  limits.ulMaxConnections = 3;
  limits.ulMaxWebSockets = 1;
  StartWith(limits);
  std::string head, body;
  uint64_t evicted = CORVAHttpServer::Stats().ullEvicted.load();

  TlsTestClient k1, k2, k3;
  for (TlsTestClient* c : {&k1, &k2, &k3}) {
    ASSERT_TRUE(c->Connect(port));
    ASSERT_TRUE(c->Send(HttpPost(R"({"msgType":"init"})")));
    ASSERT_TRUE(c->ReadResponse(head, body));
    // The 20 ms sleeps make the connections' idle times differ, so k1 is clearly the one idle
    // longest when k4 arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TlsTestClient k4;
  ASSERT_TRUE(k4.Connect(port));
  ASSERT_TRUE(k4.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(k4.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);
  EXPECT_TRUE(k1.WaitClosed());  // the one idle longest
  EXPECT_EQ(CORVAHttpServer::Stats().ullEvicted.load(), evicted + 1);

  TlsTestClient ws1, ws2;
  ASSERT_TRUE(ws1.Connect(port));
  ASSERT_TRUE(ws1.Send(Upgrade()));
  ASSERT_TRUE(ws1.ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
  EXPECT_EQ(ws1.Buffer().substr(0, k101.size()), k101);
  ASSERT_TRUE(ws2.Connect(port));
  ASSERT_TRUE(ws2.Send(Upgrade()));
  // The WebSocket slot is taken, so the 503 head is read up to its blank line. rfind(..., 0) == 0
  // checks that the buffer starts with the status.
  ASSERT_TRUE(ws2.ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(ws2.Buffer().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << ws2.Buffer();
  EXPECT_TRUE(ws2.WaitClosed());
  // k4 is still served, so a refused upgrade leaves room for requests.
  ASSERT_TRUE(k4.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(k4.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);

  // ws1 and two peers in their handshakes: nothing may give way, the next one waits.
  k2.Close();
  k3.Close();
  k4.Close();
  // Only ws1 is left, so the two bare TCP peers that follow bring the count to the cap of 3.
  ASSERT_TRUE(WaitFor([] { return CORVAHttpServer::WorkerCount() == 1; }));
  TlsTestClient h1, h2, waiting;
  ASSERT_TRUE(h1.ConnectTcp(port));
  ASSERT_TRUE(h2.ConnectTcp(port));
  ASSERT_TRUE(WaitFor([] { return CORVAHttpServer::WorkerCount() == 3; }));
  // The TCP connect still succeeds because the kernel queues it in the listen backlog. The worker
  // count staying at 3 shows that no handshaking peer was made to give way.
  ASSERT_TRUE(waiting.ConnectTcp(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CORVAHttpServer::WorkerCount(), 3u);
  ws1.Close();
  h1.Close();
  h2.Close();
  waiting.Close();
  // Once the others close, the queued peer is let go and a new client is served within 5000 ms.
  TlsTestClient next;
  ASSERT_TRUE(next.Connect(port, "", 5000));
  ASSERT_TRUE(next.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(next.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);
}

// Six connections all come from this process, which is more than the crowded figure of 2. Against
// the per-process cap of 3, the three newest are expected to close and the first three to stay
// usable.
TEST_F(Service, ProcessOverItsCapLosesItsNewestConnections) {
  CORVAHttpServer::Stop();
  ORVA_SERVICE_LIMITS limits;
  limits.ulCrowdedConnections = 2;
  limits.ulMaxPerProcess = 3;
  StartWith(limits);
  std::vector<std::unique_ptr<TlsTestClient>> mine;
  std::string head, body;
  for (int i = 0; i < 6; ++i) {
    mine.push_back(std::make_unique<TlsTestClient>());
    ASSERT_TRUE(mine.back()->Connect(port));
    ASSERT_TRUE(mine.back()->Send(HttpPost(R"({"msgType":"init"})")));
    ASSERT_TRUE(mine.back()->ReadResponse(head, body));
  }
  // This test's process holds all six: the three newest go.
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(mine[i]->WaitClosed()) << i;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mine[i]->Send(HttpPost(R"({"msgType":"init"})"))) << i;
    ASSERT_TRUE(mine[i]->ReadResponse(head, body)) << i;
    EXPECT_EQ(body, kInitBody);
  }
}

// Only this user's programs are served: another user's connection ends before TLS, both
// when the kernel is asked over netlink and when /proc/net/tcp is read.
TEST_F(Service, OtherUsersAreRefusedBeforeTls) {
  std::string out;
  // Acting as a second user needs root and setpriv, so without them the test is skipped instead of
  // failing.
  if (geteuid() != 0 || orva::testing::RunProgram({"setpriv", "--version"}, out) != 0)
    GTEST_SKIP() << "needs root and setpriv to act as a second user";
  // The server is restarted for each method because SetPeerMethod is set before Start.
  for (auto method : {CORVAPeerCredentials::kSockDiag, CORVAPeerCredentials::kProcNetTcp}) {
    CORVAHttpServer::Stop();
    CORVAHttpServer::SetPeerMethod(method);
    StartWith(ORVA_SERVICE_LIMITS{});
    // -k skips certificate checks and -d makes the request a POST with the init command as its
    // body. --max-time keeps a refused run from hanging.
    std::vector<std::string> curl = {"curl", "-q", "-sk", "--max-time", "5",
                                     "https://127.0.0.1:" + std::to_string(port) + "/",
                                     "-H", "Host: localhost", "-d", R"({"msgType":"init"})"};
    struct Row {
      const char* who;
      std::vector<std::string> prefix;
      bool served;
    } rows[] = {{"this user", {}, true},
                {"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, false}};
    for (const auto& r : rows) {
      std::vector<std::string> argv = r.prefix;
      argv.insert(argv.end(), curl.begin(), curl.end());
      uint64_t before = Messages(), refused = CORVAHttpServer::Stats().ullPeersRefused.load();
      // HOME=/ gives both runs the same environment whichever user curl runs as.
      int rc = orva::testing::RunProgram(argv, out, 10000, {"HOME=/"});
      if (r.served) {
        EXPECT_EQ(rc, 0) << r.who << " " << method;
        EXPECT_EQ(out, kInitBody) << r.who << " " << method;
      } else {
        // A refused peer is cut off before TLS, so curl fails with no JSON, no command runs and
        // the refused-peer count rises by one.
        EXPECT_NE(rc, 0) << r.who << " " << method;
        EXPECT_EQ(out.find("res"), std::string::npos) << out;
        EXPECT_EQ(Messages(), before) << r.who << ": a command ran";
        EXPECT_EQ(CORVAHttpServer::Stats().ullPeersRefused.load(), refused + 1) << r.who << " " << method;
      }
    }
  }
  // The peer method is static, so it is put back to automatic for later tests.
  CORVAHttpServer::SetPeerMethod(CORVAPeerCredentials::kAuto);
}

// A page that goes away while its dialog is open has the dialog closed as cancelled, and
// the command's thread is free again.
TEST_F(Service, DialogsOfAGonePageAreCancelled) {
  // The scripted answer holds the file dialog open for 20000 ms. An early end can then only come
  // from cancellation.
  auto ui = std::make_shared<CORVAScriptedUI>();
  ASSERT_TRUE(ui->PushAnswer(R"({"dialog":"file","button":"wait","ms":20000})"));
  // The previous interface is kept so it can be restored at the end, because SetOrvaUserInterface
  // changes it for the whole process.
  OrvaUserInterfacePtr old = SetOrvaUserInterface(ui);
  uint64_t cancelled = CORVAHttpServer::Stats().ullCancelled.load();
  {
    TlsTestClient page;
    ASSERT_TRUE(page.Connect(port));
    ASSERT_TRUE(page.Send(HttpPost(R"({"msgType":"get_filename"})", "Origin: " + kAllowed + "\r\n")));
    ASSERT_TRUE(WaitFor([&] { return !ui->Requests().empty(); }));
    // The first recorded request shows that the dialog is open and waiting when the page goes
    // away.
    EXPECT_EQ(ui->Requests().front().strAnswer, "waiting");
    page.Close();
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return ui->Requests().size() == 2; }));
  // The bound of 10 s is less than the scripted 20 s wait, so the second request comes from
  // cancellation and not from the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(ui->Requests().size(), 2u);
  EXPECT_EQ(ui->Requests()[1].strDialog, "file");
  EXPECT_EQ(ui->Requests()[1].strAnswer, "cancel");
  EXPECT_EQ(CORVAHttpServer::Stats().ullCancelled.load(), cancelled + 1);
  SetOrvaUserInterface(old);
}

// A small verification in software is answered by the loop itself while its share of
// time lasts, with the reply the command threads give; one on a token always goes there.
TEST_F(Service, ShortVerificationsAreAnsweredOnTheLoopWhileItHasTime) {
  // For each row the server is restarted with that row's loop budget, and the test checks whether
  // the verification ran on the loop. The command count rises by one in every case.
  const std::string kTail = R"(,"text":"t","sign":"AAAA","cert":"AAAA"})";
  struct Row {
    const char* name;
    int budgetUs;
    std::string body;
    uint64_t onLoop;
  } rows[] = {
      {"software", 25000, R"({"msgType":"verify_message","keyIndex":-1)" + kTail, 1},
      {"digest in software", 25000, R"({"msgType":"verify_digest","keyIndex":-1)" + kTail, 1},
      {"no time on the loop", 0, R"({"msgType":"verify_message","keyIndex":-1)" + kTail, 0},
      {"on a token", 25000, R"({"msgType":"verify_message","keyIndex":0)" + kTail, 0},
  };
  // Row 2 has no loop budget, so its reply comes from the command threads and is kept for the
  // comparison at the end.
  std::string pooled;  // the first row's reply from the command threads
  for (const auto& r : rows) {
    CORVAHttpServer::Stop();
    ORVA_SERVICE_LIMITS limits;
    limits.nLoopVerifyUsPer100Ms = r.budgetUs;
    StartWith(limits);
    TlsTestClient c;
    ASSERT_TRUE(c.Connect(port)) << r.name;
    uint64_t before = CORVAHttpServer::Stats().ullVerifiedOnLoop.load();
    uint64_t messages = Messages();
    ASSERT_TRUE(c.Send(HttpPost(r.body))) << r.name;
    std::string head, body;
    ASSERT_TRUE(c.ReadResponse(head, body)) << r.name;
    EXPECT_EQ(Messages(), messages + 1) << r.name;
    EXPECT_EQ(CORVAHttpServer::Stats().ullVerifiedOnLoop.load(), before + r.onLoop) << r.name;
    // Without a token manager every verification is refused, the same way wherever it runs.
    EXPECT_NE(body.find("\"res\":-2130706421,"), std::string::npos) << r.name << body;
    if (std::string(r.name) == "no time on the loop") pooled = body;
  }
  // The server still runs with the last row's 25000 µs budget, so row 2's request now runs on the
  // loop. Its reply must equal the one from the pool.
  TlsTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send(HttpPost(rows[2].body)));
  std::string head, body;
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, pooled);
}

TEST_F(Service, StartStopAndRestart) {
  // A second Start keeps the one listener; a busy port makes Start fail.
  EXPECT_TRUE(CORVAHttpServer::Start(0, nullptr));
  EXPECT_EQ(CORVAHttpServer::GetPort(), port);
  // A socket bound to a loopback port chosen by the system gives a port that is surely busy for
  // the Start below.
  int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof a;
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t busy = ntohs(a.sin_port);

  // Open connections of both kinds end promptly on Stop; the WebSocket hears 1001.
  TlsTestClient http, ws, silent;
  ASSERT_TRUE(http.Connect(port));
  ASSERT_TRUE(silent.ConnectTcp(port));
  ASSERT_TRUE(ws.Connect(port));
  ASSERT_TRUE(ws.Send(Upgrade()));
  ASSERT_TRUE(ws.ReadUntil([](const std::string& b) { return b.size() >= k101.size(); }));
  ws.Buffer().erase(0, k101.size());
  std::string head, body;
  ASSERT_TRUE(http.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(http.ReadResponse(head, body));
  auto t0 = std::chrono::steady_clock::now();
  // Stop must close open connections of every kind within 4 s, including one that is still in its
  // handshake.
  CORVAHttpServer::Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ws.ReadFrame(op, payload));
  EXPECT_EQ(op, ORVA_WS_OP_CLOSE);
  EXPECT_EQ(payload, std::string("\x03\xE9", 2));
  EXPECT_TRUE(http.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  // The calls after Stop must do nothing harmful: a second Stop, and an event with no server to
  // push it.
  CORVAHttpServer::Stop();  // nothing left to stop
  CORVAHttpServer::HandleKeyEvent(Event(1, 0, "x"), nullptr);

  // A failed Start leaves no port behind, so GetPort reads 0.
  EXPECT_FALSE(CORVAHttpServer::Start(busy, nullptr));
  EXPECT_EQ(CORVAHttpServer::GetPort(), 0);
  close(other);

  // The same port again at once, although the old connections linger in TIME_WAIT.
  ASSERT_TRUE(CORVAHttpServer::Start(port, nullptr));
  TlsTestClient again;
  ASSERT_TRUE(again.Connect(port));
  ASSERT_TRUE(again.Send(HttpPost(R"({"msgType":"init"})")));
  ASSERT_TRUE(again.ReadResponse(head, body));
  EXPECT_EQ(body, kInitBody);
}
