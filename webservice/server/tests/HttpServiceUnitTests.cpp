// The pieces of the loopback service that need no socket: the request reader, the reply
// header, the WebSocket handshake, frames and decoder, the access rules, the hosts check
// and the TLS identity (checked with the openssl command line).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "foundation/ORVAUserInterface.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpRequest.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVAHttpsWorker.h"
#include "webservice/server/ORVAPeerCredentials.h"
#include "webservice/server/ORVATlsIdentity.h"
#include "webservice/server/ORVAWebSocket.h"
#include "webservice/server/ORVAWorkerPool.h"

using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::RunProgram;
using orva::testing::WriteFile;

namespace {

// The announced length always matches the body, e.g. "{}" gives "Content-Length: 2".
std::string PostBytes(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

// Each row is parsed on its own; rows with a nonzero result stop after the code is compared, the
// others look up a header under a name whose case differs from the text.
TEST(HttpRequest, ParsesHeaderBlocks) {
  struct Row {
    std::string text;
    uint32_t res;
    std::string method, name, value;
  } rows[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 0, "POST", "content-length", " 5"},
      // Names compare without regard to case; values keep their leading blanks.
      {"GET / HTTP/1.1\r\nsec-websocket-key:  k== \r\n\r\n", 0, "GET", "Sec-WebSocket-Key", "  k== "},
      // A later header of the same name replaces an earlier one.
      {"POST / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 0, "POST", "X-A", " 2"},
      {"OPTIONS / HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n", 0, "OPTIONS", "origin", " https://a.example"},
      {"", ORVA_E_INVALID_PARAM, "", "", ""},
      {"\r\nHost: a\r\n\r\n", ORVA_E_INVALID_PARAM, "", "", ""},
      {"POST / HTTP/1.1", ORVA_E_BAD_INPUT_LENGTH, "", "", ""},
      {"POST / HTTP/1.1\r\nHost: a", ORVA_E_BAD_INPUT_LENGTH, "", "", ""},
      // A name that another reader would see differently: blanks before the colon, inside
      // the name, or a folded continuation line.
      {"POST / HTTP/1.1\r\nOrigin : https://evil.example\r\n\r\n", ORVA_E_BAD_INPUT, "", "", ""},
      {"POST / HTTP/1.1\r\nOrigin\t: https://evil.example\r\n\r\n", ORVA_E_BAD_INPUT, "", "", ""},
      {"POST / HTTP/1.1\r\nX Origin: a\r\n\r\n", ORVA_E_BAD_INPUT, "", "", ""},
      {"POST / HTTP/1.1\r\nHost: a\r\n Origin: https://evil.example\r\n\r\n", ORVA_E_BAD_INPUT, "", "", ""},
      // Blanks after the colon belong to the value.
      {"POST / HTTP/1.1\r\nOrigin:  https://a.example\r\n\r\n", 0, "POST", "Origin", "  https://a.example"},
  };
  for (const auto& r : rows) {
    CORVAHttpRequest req;
    EXPECT_EQ(req.parseReq(r.text), r.res) << r.text;
    if (r.res != 0) continue;
    EXPECT_EQ(req.GetMethod(), r.method);
    ASSERT_NE(req.GetHeader(r.name), nullptr) << r.text;
    EXPECT_EQ(*req.GetHeader(r.name), r.value);
  }
  CORVAHttpRequest req;
  ASSERT_EQ(req.parseReq("POST / HTTP/1.1\r\nA: b\r\n\r\n{\"x\":1}"), 0u);
  EXPECT_EQ(req.GetFirstLine(), "POST / HTTP/1.1");
  EXPECT_EQ(req.GetBody(), "{\"x\":1}");
  EXPECT_EQ(CORVAHttpRequest::FindHeaderEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  // A trailing lone carriage return is not yet a complete blank line.
  EXPECT_EQ(CORVAHttpRequest::FindHeaderEnd("GET / HTTP/1.1\r\n\r"), std::string::npos);
}

// GetBodyLength is the strict reading and GetContentLength the lenient one; the rows show where
// they part: "+5" and "12abc" are refused strictly but read as 5 and 12 leniently.
TEST(HttpRequest, BodyLengthRules) {
  struct Row {
    std::string headers;
    uint32_t res;
    uint64_t len;
    bool present;
    // Too many digits saturate to INT64_MAX here.
    int64_t lenient;  // the announced length read the old way
  } rows[] = {
      {"", 0, 0, false, 0},
      {"Content-Length: 25\r\n", 0, 25, true, 25},
      {"content-length:\t7 \r\n", 0, 7, true, 7},
      {"Content-Length: 104857600\r\n", 0, 104857600, true, 104857600},
      {"Content-Length: 104857601\r\n", ORVA_E_DATA_TOO_LONG, 104857601, true, 104857601},
      {"Content-Length: 99999999999999\r\n", ORVA_E_DATA_TOO_LONG, 99999999999999, true, 99999999999999},
      {"Content-Length: -1\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, -1},
      {"Content-Length: +5\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 5},
      {"Content-Length: 12abc\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 12},
      {"Content-Length: abc\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 0},
      {"Content-Length: \r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 0},
      {"Content-Length: 99999999999999999999999\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, INT64_MAX},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 6},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 0, 5, true, 5},
      {"Transfer-Encoding: chunked\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 0},
      {"Content-Length: 5\r\nTransfer-Encoding: identity\r\n", ORVA_E_BAD_INPUT_LENGTH, 0, false, 5},
  };
  for (const auto& r : rows) {
    CORVAHttpRequest req;
    // Every row has only headers, so parsing itself succeeds and only the length rules differ.
    ASSERT_EQ(req.parseReq("POST / HTTP/1.1\r\n" + r.headers + "\r\n"), 0u);
    uint64_t len = 0;
    bool present = false;
    EXPECT_EQ(req.GetBodyLength(len, present), r.res) << r.headers;
    // After a malformed length, len and present are not checked; after a length over the bound
    // they still carry the announced value, e.g. 104857601 with present set.
    if (r.res != ORVA_E_BAD_INPUT_LENGTH) {
      EXPECT_EQ(len, r.len) << r.headers;
      EXPECT_EQ(present, r.present) << r.headers;
    }
    EXPECT_EQ(req.GetContentLength(), r.lenient) << r.headers;
  }
}

// The reader a connection feeds as bytes arrive: heads, bodies by their length, the
// refusals and their status, in any split of the bytes.
TEST(HttpRequest, ReaderSplitsAndRefuses) {
  // Each row is fed at three step sizes, so its outcome must not depend on how the bytes arrive.
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> bodies;  // requests read, in order
    uint32_t error;                   // then this refusal (0: none)
    int status;
  } rows[] = {
      {"two requests", PostBytes("{\"a\":1}") + PostBytes("{}"), {"{\"a\":1}", "{}"}, 0, 0},
      {"GET without a body", "GET / HTTP/1.1\r\n\r\n", {""}, 0, 0},
      {"blank before the colon", "POST / HTTP/1.1\r\nOrigin : https://e.example\r\n\r\n", {},
       ORVA_E_INVALID_PARAM, 400},
      {"too long", "POST / HTTP/1.1\r\nContent-Length: 104857601\r\n\r\n", {}, ORVA_E_DATA_TOO_LONG, 200},
      {"header over the cap", "POST / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", {},
       ORVA_E_BAD_INPUT_LENGTH, 200},
      {"no line break within the cap", std::string(70000, 'G'), {}, ORVA_E_BAD_INPUT_LENGTH, 200},
  };
  for (const auto& r : rows) {
    // A step of one byte, seven bytes, and 1 MiB, which delivers every row at once.
    for (size_t step : {size_t(1), size_t(7), size_t(1) << 20}) {
      CORVAHttpReader reader;
      std::string in;
      std::vector<std::string> bodies;
      uint32_t error = 0;
      int status = 0;
      // Feeding stops after the first refusal, as the connection would.
      for (size_t off = 0; off < r.bytes.size() && error == 0; off += step) {
        // An append whose count runs past the end takes only the bytes that remain.
        in.append(r.bytes, off, step);
        for (;;) {
          CORVAHttpReader::Step s = reader.Next(in);
          if (s == CORVAHttpReader::kNeedMore) break;
          // The refusal comes with the status to answer: 400 for the malformed header line, 200
          // for the length refusals.
          if (s == CORVAHttpReader::kError) {
            error = reader.ErrorResult();
            status = reader.ErrorStatus();
            break;
          }
          if (s == CORVAHttpReader::kBody) bodies.push_back(reader.Request().GetBody());
        }
      }
      EXPECT_EQ(bodies, r.bodies) << r.name << " step " << step;
      EXPECT_EQ(error, r.error) << r.name << " step " << step;
      // The status is compared only for rows that end in a refusal.
      if (r.error) {
        EXPECT_EQ(status, r.status) << r.name;
      }
    }
  }
  // A POST without a length takes what came with its header block.
  CORVAHttpReader reader;
  // No Content-Length, so the body is exactly the three bytes already present after the blank
  // line.
  std::string whole = "POST / HTTP/1.1\r\n\r\nxyz";
  EXPECT_EQ(reader.Next(whole), CORVAHttpReader::kHead);
  EXPECT_EQ(reader.Next(whole), CORVAHttpReader::kBody);
  EXPECT_EQ(reader.Request().GetBody(), "xyz");
  // A peer that closes before its announced length: the partial body is answered.
  std::string in = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  EXPECT_EQ(reader.Next(in), CORVAHttpReader::kHead);
  // Only 3 of the 10 announced bytes are there, so the reader waits.
  EXPECT_EQ(reader.Next(in), CORVAHttpReader::kNeedMore);
  // Finish, called when the peer closes, delivers the 3 bytes it has.
  EXPECT_EQ(reader.Finish(in), CORVAHttpReader::kBody);
  EXPECT_EQ(reader.Request().GetBody(), "abc");
}

// Plus becomes a space and %XX is decoded in either letter case; an escape cut short or with
// non-hex digits stays literal, so "%41%" gives "A" followed by "%".
TEST(HttpRequest, UrlDecode) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"a+b", "a b"},       {"%7B%22x%22%7d", "{\"x\"}"}, {"100%", "100%"},
              {"%4", "%4"},         {"%zz1", "%zz1"},             {"%41%", "A%"},
              {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(OrvaUrlDecode(r.in), r.out) << r.in;
}

TEST(HttpRequest, ReplyHeaderBlock) {
  std::string h = packRespHeader(54);
  const std::string dateLine = "\r\nDate: ";
  size_t d = h.find(dateLine);
  // The Date line follows the 15-byte status line directly.
  ASSERT_EQ(d, std::string("HTTP/1.0 200 OK").size());
  size_t e = h.find("\r\n", d + 2);
  // The date runs from after "\r\nDate: " to the next CRLF.
  std::string date = h.substr(d + dateLine.size(), e - d - dateLine.size());
  struct tm tm {};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
  // Day name and comma (4), day (2), month (3), year (4), time (8), "GMT" (3) and four spaces make
  // 29.
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(h.substr(0, d), "HTTP/1.0 200 OK");
  // Everything after the date is fixed text, with Content-Length repeating the 54 passed in.
  EXPECT_EQ(h.substr(e),
            "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin:*\r\nContent-Length:54\r\n"
            "Connection: keep-alive\r\nContent-Type: application/json\r\n\r\n");
  // Unlike the 200 header, the 403 and 400 headers carry no Access-Control line.
  std::string refusal = packRefusalHeader(7);
  EXPECT_EQ(refusal.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
  EXPECT_EQ(refusal.find("Access-Control"), std::string::npos);
  std::string bad = packBadRequestHeader(7);
  EXPECT_EQ(bad.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
  EXPECT_EQ(bad.find("Access-Control"), std::string::npos);

  std::string resp;
  // An empty body is refused rather than framed.
  EXPECT_EQ(CORVAHttpsWorker::PackResponse(resp, ""), ORVA_E_INVALID_PARAM);
  std::string err = CORVAHttpsWorker::PackErrorResponse(ORVA_E_INVALID_PARAM, "Unkonw HTTP request!");
  // The error body is JSON with the message and the result code printed as a signed integer,
  // followed by a newline.
  const std::string body = "{\"msg\":\"Unkonw HTTP request!\",\"res\":-2130706428}\n";
  EXPECT_EQ(err.substr(err.size() - body.size()), body);
  // The Content-Length counts that trailing newline.
  EXPECT_NE(err.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

// The first row is the sample key of RFC 6455 with its accept value; the later rows show that
// blanks around the key are trimmed and the header name matches in any case.
TEST(WebSocket, HandshakeAcceptValue) {
  struct Row {
    std::string keyLine;
    std::string accept;  // empty: not a handshake
  } rows[] = {
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"Sec-WebSocket-Key:    dGhlIHNhbXBsZSBub25jZQ==   ", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"Sec-WebSocket-Key:   ", ""},
      {"X-Other: 1", ""},
  };
  for (const auto& r : rows) {
    CORVAHttpRequest req;
    ASSERT_EQ(req.parseReq("GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + r.keyLine + "\r\n\r\n"), 0u);
    std::string resp;
    uint32_t res = CORVAHttpsWorker::DoWebsocketHandShake(resp, req);
    // A key of only blanks, or no key header at all, makes the handshake fail.
    if (r.accept.empty()) {
      EXPECT_EQ(res, ORVA_E_CALL_FAILED) << r.keyLine;
      continue;
    }
    ASSERT_EQ(res, 0u);
    EXPECT_EQ(resp, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + r.accept + "\r\n\r\n");
  }
  // No key yields no accept value.
  EXPECT_EQ(CORVAHttpsWorker::CalcResponseSecKey(""), "");
}

// PackData with a null buffer only reports the size needed; a payload of 125 or less gets a 2-byte
// header, 126 to 65534 a 4-byte one, e.g. 200 → 0x7E, 0x00, 0xC8 and 204 bytes, and 65535 is not
// framed (size 0).
TEST(WebSocket, EventFrameSizes) {
  struct Row {
    size_t payload;
    uint32_t frame;  // 0: not framed
    std::vector<uint8_t> start;
  } rows[] = {{40, 42, {0x81, 0x28}},         {125, 127, {0x81, 0x7D}},
              {126, 130, {0x81, 0x7E, 0x00, 0x7E}}, {200, 204, {0x81, 0x7E, 0x00, 0xC8}},
              {65534, 65538, {0x81, 0x7E, 0xFF, 0xFE}}, {65535, 0, {}}};
  for (const auto& r : rows) {
    std::string text(r.payload, 'x');
    uint32_t size = 0;
    ASSERT_EQ(CORVAHttpsWorker::PackData(text, nullptr, &size), 0);
    EXPECT_EQ(size, r.frame) << r.payload;
    if (r.frame == 0) continue;
    std::vector<uint8_t> buf(r.frame);
    uint32_t small = r.frame - 1;
    // A buffer one byte short is refused with -1, and the size is left as passed.
    EXPECT_EQ(CORVAHttpsWorker::PackData(text, buf.data(), &small), -1);
    EXPECT_EQ(small, r.frame - 1);
    uint32_t exact = r.frame;
    ASSERT_EQ(CORVAHttpsWorker::PackData(text, buf.data(), &exact), 0);
    EXPECT_EQ(exact, r.frame);
    EXPECT_TRUE(std::equal(r.start.begin(), r.start.end(), buf.begin())) << r.payload;
    // The frame ends with the payload's last byte.
    EXPECT_EQ(buf.back(), 'x');
  }
}

// Every frame the server, the event push and the tests build starts with this header; the
// lengths at each form's edge pick the shortest form.
TEST(WebSocket, FrameHeaderTable) {
  // First byte is FIN (0x80) or'ed with the opcode; second is the mask bit (0x80) or'ed with
  // 0-125, 126 for a 16-bit length, or 127 for a 64-bit one, big-endian.
  struct Row {
    uint8_t opcode;
    bool bFin, bMasked;
    uint64_t payload;
    std::vector<uint8_t> header;
  } rows[] = {
      {ORVA_WS_OP_TEXT, true, false, 0, {0x81, 0x00}},
      {ORVA_WS_OP_CLOSE, true, false, 2, {0x88, 0x02}},
      {ORVA_WS_OP_TEXT, false, true, 125, {0x01, 0xFD}},
      {ORVA_WS_OP_CONTINUATION, true, true, 126, {0x80, 0xFE, 0x00, 0x7E}},
      {ORVA_WS_OP_BINARY, true, false, 0xFFFF, {0x82, 0x7E, 0xFF, 0xFF}},
      {ORVA_WS_OP_BINARY, true, false, 0x10000, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
      {ORVA_WS_OP_PING | 0xF0, true, true, 0x0102030405060708ull, {0x89, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  // E.g. masked, non-final text of 125: 0x01 and 0x80|125 = 0xFD; 0xFFFF still fits 16 bits,
  // 0x10000 needs the 64-bit form; PING|0xF0 gives 0x89, so the high opcode bits never reach the
  // reserved bits.
  for (const Row& r : rows) {
    uint8_t header[ORVA_WS_MAX_HEADER] = {};
    size_t n = OrvaWsFrameHeader(r.opcode, r.bFin, r.bMasked, r.payload, header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + n), r.header) << r.payload;
  }
  // The server's frames and the client frames of the tests carry the same header.
  std::string big(70000, 'b');
  // 70000 is 0x11170, so the 64-bit length ends 0x00, 0x01, 0x11, 0x70.
  EXPECT_EQ(OrvaWsFrame(ORVA_WS_OP_BINARY, big).substr(0, 10), std::string("\x82\x7F\0\0\0\0\0\x01\x11\x70", 10));
  // The client frame differs only in the mask bit: 0xFF instead of 0x7F.
  EXPECT_EQ(OrvaWsClientFrame(ORVA_WS_OP_BINARY, big).substr(0, 10), std::string("\x82\xFF\0\0\0\0\0\x01\x11\x70", 10));
}

TEST(WebSocket, DecoderTable) {
  auto cat = [](std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  };
  std::string unmasked = OrvaWsFrame(ORVA_WS_OP_TEXT, "hi");
  std::string rsv = OrvaWsClientFrame(ORVA_WS_OP_TEXT, "hi");
  // Setting 0x40 turns on the first reserved bit of an otherwise valid frame.
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // FIN text, masked, 64-bit length whose top byte is 0x80, then four mask-key bytes and no
  // payload.
  std::string huge64 = std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10) + std::string(4, '\0');
  struct Row {
    const char* name;
    std::string bytes;
    CORVAWsDecoder::Result res;
    uint8_t opcode;  // of the message, or
    std::string payload;
    uint16_t code;  // close code read, or the close code of the error
  } rows[] = {
      {"masked text", OrvaWsClientFrame(ORVA_WS_OP_TEXT, "hi"), CORVAWsDecoder::kMessage, ORVA_WS_OP_TEXT, "hi", 0},
      {"binary 300 bytes", OrvaWsClientFrame(ORVA_WS_OP_BINARY, std::string(300, '\x01')), CORVAWsDecoder::kMessage, ORVA_WS_OP_BINARY, std::string(300, '\x01'), 0},
      {"fragments", cat({OrvaWsClientFrame(ORVA_WS_OP_TEXT, "he", false), OrvaWsClientFrame(ORVA_WS_OP_CONTINUATION, "llo")}), CORVAWsDecoder::kMessage, ORVA_WS_OP_TEXT, "hello", 0},
      {"ping between fragments", cat({OrvaWsClientFrame(ORVA_WS_OP_TEXT, "he", false), OrvaWsClientFrame(ORVA_WS_OP_PING, "p")}), CORVAWsDecoder::kMessage, ORVA_WS_OP_PING, "p", 0},
      {"close 1000", OrvaWsClientFrame(ORVA_WS_OP_CLOSE, std::string("\x03\xE8" "bye", 5)), CORVAWsDecoder::kMessage, ORVA_WS_OP_CLOSE, std::string("\x03\xE8" "bye", 5), 1000},
      {"empty close", OrvaWsClientFrame(ORVA_WS_OP_CLOSE, ""), CORVAWsDecoder::kMessage, ORVA_WS_OP_CLOSE, "", 0},
      {"header only", OrvaWsClientFrame(ORVA_WS_OP_TEXT, "hello").substr(0, 4), CORVAWsDecoder::kNeedMore, 0, "", 0},
      {"unmasked", unmasked, CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"reserved bit", rsv, CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"opcode 3", OrvaWsClientFrame(3, "x"), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"ping of 126 bytes", OrvaWsClientFrame(ORVA_WS_OP_PING, std::string(126, 'p')), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"fragmented ping", OrvaWsClientFrame(ORVA_WS_OP_PING, "p", false), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"lone continuation", OrvaWsClientFrame(ORVA_WS_OP_CONTINUATION, "x"), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"text inside text", cat({OrvaWsClientFrame(ORVA_WS_OP_TEXT, "a", false), OrvaWsClientFrame(ORVA_WS_OP_TEXT, "b")}), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"text not UTF-8", OrvaWsClientFrame(ORVA_WS_OP_TEXT, "\xC3\x28"), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_BAD_DATA},
      {"close of one byte", OrvaWsClientFrame(ORVA_WS_OP_CLOSE, "\x03"), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"close 1005", OrvaWsClientFrame(ORVA_WS_OP_CLOSE, "\x03\xED"), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"over the limit", OrvaWsClientFrame(ORVA_WS_OP_BINARY, std::string(1025, 'a')), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_TOO_BIG},
      {"fragments over the limit", cat({OrvaWsClientFrame(ORVA_WS_OP_TEXT, std::string(600, 'a'), false), OrvaWsClientFrame(ORVA_WS_OP_CONTINUATION, std::string(600, 'a'))}), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_TOO_BIG},
      // Refused from its 10-byte header alone, before any payload is waited for.
      {"64-bit length with top bit", huge64, CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_PROTOCOL},
      {"announced 1 GiB", std::string("\x82\xFF\x00\x00\x00\x00\x40\x00\x00\x00", 10), CORVAWsDecoder::kError, 0, "", ORVA_WS_CLOSE_TOO_BIG},
  };
  // Every row gets a fresh decoder limited to 1024 bytes, so 1025 bytes of binary are too big, and
  // two text fragments of 600 each add up to 1200.
  for (const auto& r : rows) {
    CORVAWsDecoder dec(1024);
    std::string buf = r.bytes;
    ORVA_WS_MESSAGE msg;
    uint16_t code = 0;
    // Only the first result of each row is checked; e.g. the ping between fragments is delivered
    // before the open text message ends.
    ASSERT_EQ(dec.Next(buf, msg, code), r.res) << r.name;
    // For "close 1000", bytes 0x03, 0xE8 give the code 1000 while the payload keeps its reason
    // text; 0x03, 0xED is 1005, which is refused, as is a close payload of one byte.
    if (r.res == CORVAWsDecoder::kMessage) {
      EXPECT_EQ(msg.opcode, r.opcode) << r.name;
      EXPECT_EQ(msg.payload, r.payload) << r.name;
      EXPECT_EQ(msg.closeCode, r.code) << r.name;
    } else if (r.res == CORVAWsDecoder::kError) {
      EXPECT_EQ(code, r.code) << r.name;
    }
  }
  // The message interrupted by a ping completes afterwards.
  CORVAWsDecoder dec;
  std::string buf = OrvaWsClientFrame(ORVA_WS_OP_TEXT, "he", false) +
                    OrvaWsClientFrame(ORVA_WS_OP_PING, "p") +
                    OrvaWsClientFrame(ORVA_WS_OP_CONTINUATION, "llo");
  ORVA_WS_MESSAGE msg;
  uint16_t code = 0;
  ASSERT_EQ(dec.Next(buf, msg, code), CORVAWsDecoder::kMessage);
  EXPECT_EQ(msg.opcode, ORVA_WS_OP_PING);
  // The continuation frame completes the text started before the ping.
  ASSERT_EQ(dec.Next(buf, msg, code), CORVAWsDecoder::kMessage);
  EXPECT_EQ(msg.payload, "hello");
  // All three frames were consumed from the buffer.
  EXPECT_TRUE(buf.empty());
  // 0x88 is FIN and close, 0x02 the length, then 1000 big-endian.
  EXPECT_EQ(OrvaWsCloseFrame(1000), std::string("\x88\x02\x03\xE8", 4));
}

namespace {

// Writes the settings file of the scope directly, replacing what the earlier tests left there.
void WriteSettings(SettingsScope scope, const std::string& json) {
  WriteFile(CSettingsStore::FilePath(scope), json);
}

}  // namespace

// No Host header is allowed; names match in any case, with blanks trimmed, a trailing dot and an
// empty port accepted; other loopback addresses, IPv6, a non-digit port, a missing name and an
// empty value are refused.
TEST(AccessPolicy, HostNames) {
  struct Row {
    const char* host;  // nullptr: no Host header
    bool ok;
  } rows[] = {{nullptr, true},
              {"orvadesk.localhost", true},
              {"orvadesk.localhost:6368", true},
              {"ORVADESK.LOCALHOST:6368", true},
              {" 127.0.0.1:6368 ", true},
              {"localhost", true},
              {"orvadesk.localhost.:6368", true},
              {"evil.example:6368", false},
              {"orvadesk.localhost.evil.example", false},
              {"127.0.0.2:6368", false},
              {"[::1]:6368", false},
              {"127.0.0.1:63x8", false},
              {"LocalHost.", true},
              {"localhost:", true},
              {":6368", false},
              {" \t ", false},
              {"", false}};
  for (const auto& r : rows) {
    std::string h = r.host ? r.host : "";
    EXPECT_EQ(CORVAAccessPolicy::IsHostAllowed(r.host ? &h : nullptr), r.ok) << (r.host ? r.host : "(none)");
  }
}

TEST(AccessPolicy, ListedOriginsAndSettingsChanges) {
  // The machine list is separated by semicolons, with blanks, "null" and empty entries among them.
  WriteSettings(SettingsScope::Machine,
                R"({"SOFTWARE\\ORVA\\OrvaDesk":{"AllowedOrigins":"https://A.example; http://127.0.0.1:8080;null;;"}})");
  WriteSettings(SettingsScope::User, R"({"SOFTWARE\\ORVA\\OrvaDesk":{"ApprovedOrigins":"https://b.example"}})");
  CORVAAccessPolicy& p = CORVAAccessPolicy::Instance();
  // Clears the answers remembered for this run, so earlier tests do not decide.
  p.ResetRunAnswers();
  struct Row {
    const char* origin;
    bool ok;
  } rows[] = {{"https://a.example", true},      {"HTTPS://A.EXAMPLE", true},
              {"http://127.0.0.1:8080", true},  {"https://b.example", true},
              {"https://a.example:443", false}, {"http://a.example", false},
              {"null", false},                  {"", false},
              {"https://c.example", false}};
  for (const auto& r : rows) EXPECT_EQ(p.IsOriginAllowed(r.origin), r.ok) << r.origin;

  // Changes to either file count from the next request on.
  WriteSettings(SettingsScope::User, R"({"SOFTWARE\\ORVA\\OrvaDesk":{"ApprovedOrigins":"https://c.example"}})");
  EXPECT_TRUE(p.IsOriginAllowed("https://c.example"));
  EXPECT_FALSE(p.IsOriginAllowed("https://b.example"));
  WriteSettings(SettingsScope::User, "{}");
  WriteSettings(SettingsScope::Machine, "{}");
  EXPECT_FALSE(p.IsOriginAllowed("https://a.example"));
}

TEST(AccessPolicy, ConsentIsAskedOnceForConcurrentRequests) {
  // Empty settings files, so every origin here has to be asked.
  WriteSettings(SettingsScope::Machine, "{}");
  WriteSettings(SettingsScope::User, "{}");
  CORVAAccessPolicy& p = CORVAAccessPolicy::Instance();
  p.ResetRunAnswers();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asked{0};
  // The provider blocks every call until release or 5 s, so concurrent checks overlap while the
  // first question is open.
  p.SetConsentProvider([&](const std::string& origin) {
    asked++;
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return release; });
    return origin == "https://always.example" ? CORVAAccessPolicy::kAllowAlways
           : origin == "https://once.example" ? CORVAAccessPolicy::kAllowOnce
                                              : CORVAAccessPolicy::kRefuse;
  });
  for (const char* origin : {"https://always.example", "https://once.example", "https://no.example"}) {
    // The count is reset per origin, so each origin must be asked exactly once.
    asked = 0;
    {
      std::lock_guard<std::mutex> g(m);
      release = false;
    }
    std::vector<std::thread> threads;
    std::atomic<int> allowed{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] { allowed += p.IsOriginAllowed(origin) ? 1 : 0; });
    // Gives all eight threads time to reach the check while the one question is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(asked.load(), 1) << origin;
    bool expect = std::string(origin) != "https://no.example";
    // All eight threads get the one answer: eight allowed for "always" and "once", none for the
    // refusal.
    EXPECT_EQ(allowed.load(), expect ? 8 : 0) << origin;
    // The answer holds for the rest of the run without asking again.
    EXPECT_EQ(p.IsOriginAllowed(origin), expect);
    EXPECT_EQ(asked.load(), 1);
  }
  std::string approved;
  // Only the "always" answer is written to the user list; "once" and the refusal stay in memory.
  ASSERT_TRUE(CRegOptions::ReadString(SettingsScope::User, "ApprovedOrigins", approved, 1000));
  EXPECT_EQ(approved, "https://always.example");
  // A new run forgets "once" but keeps "always".
  p.SetConsentProvider(nullptr);
  p.ResetRunAnswers();
  EXPECT_TRUE(p.IsOriginAllowed("https://always.example"));
  // After the reset, only the stored "always" answer remains.
  EXPECT_FALSE(p.IsOriginAllowed("https://once.example"));
  WriteSettings(SettingsScope::User, "{}");
}

// Lists of any length are read whole; "always" adds to the per-user list, and a list that
// cannot be read as text is never replaced by one origin.
TEST(AccessPolicy, LongListsAreReadWholeAndOnlyAddedTo) {
  std::string list;
  // Well over 40000 characters, with the origin to find at the end.
  for (int i = 0; list.size() < 40000; ++i) list += "https://site" + std::to_string(i) + ".example;";
  list += "https://last.example";
  WriteSettings(SettingsScope::Machine, "{}");
  WriteSettings(SettingsScope::User, R"({"SOFTWARE\\ORVA\\OrvaDesk":{"ApprovedOrigins":")" + list + R"("}})");
  CORVAAccessPolicy& p = CORVAAccessPolicy::Instance();
  p.ResetRunAnswers();
  p.SetConsentProvider([](const std::string&) { return CORVAAccessPolicy::kAllowAlways; });
  // CheckOrigin only looks up what is known; it never asks, so a new origin is kUnknown.
  EXPECT_EQ(p.CheckOrigin("https://last.example"), CORVAAccessPolicy::kAllowed);
  EXPECT_EQ(p.CheckOrigin("https://site7.example"), CORVAAccessPolicy::kAllowed);
  EXPECT_EQ(p.CheckOrigin("https://new.example"), CORVAAccessPolicy::kUnknown);
  EXPECT_TRUE(p.IsOriginAllowed("https://new.example"));
  std::string approved;
  ASSERT_TRUE(CRegOptions::ReadString(SettingsScope::User, "ApprovedOrigins", approved, SIZE_MAX));
  // The approved origin is appended after a semicolon, and nothing of the long list is lost.
  EXPECT_EQ(approved, list + ";https://new.example");

  // The user value is now a number, not a list.
  WriteSettings(SettingsScope::User, R"({"SOFTWARE\\ORVA\\OrvaDesk":{"ApprovedOrigins":5}})");
  // Allowed for this run, yet the number is not overwritten with the new origin.
  EXPECT_TRUE(p.IsOriginAllowed("https://other.example"));  // for this run
  SettingValue v;
  ASSERT_EQ(CSettingsStore::Instance().ReadValue(SettingsScope::User, kOrvaSettingsKey, "ApprovedOrigins", v), 0u);
  EXPECT_EQ(v.type, ORVA_REG_DWORD);
  p.SetConsentProvider(nullptr);
  p.ResetRunAnswers();
  WriteSettings(SettingsScope::User, "{}");
}

// A question closed because its page went away is no answer: the origin is asked again.
TEST(AccessPolicy, AQuestionClosedForAGonePageIsNoAnswer) {
  WriteSettings(SettingsScope::Machine, "{}");
  WriteSettings(SettingsScope::User, "{}");
  CORVAAccessPolicy& p = CORVAAccessPolicy::Instance();
  p.ResetRunAnswers();
  p.SetConsentProvider([](const std::string&) { return CORVAAccessPolicy::kRefuse; });
  // A cancel signal already set before the question is asked.
  auto gone = std::make_shared<CORVADialogCancel>();
  gone->Cancel();
  {
    CORVADialogCancelScope scope(gone);
    // Inside the scope the question is closed, and the check refuses.
    EXPECT_FALSE(p.IsOriginAllowed("https://gone.example"));
  }
  // The closed question is not recorded as a refusal.
  EXPECT_EQ(p.CheckOrigin("https://gone.example"), CORVAAccessPolicy::kUnknown);
  EXPECT_FALSE(p.IsOriginAllowed("https://gone.example"));
  // Asked again outside the scope, the provider's refusal is now remembered.
  EXPECT_EQ(p.CheckOrigin("https://gone.example"), CORVAAccessPolicy::kRefused);
  p.SetConsentProvider(nullptr);
  p.ResetRunAnswers();
}

// The loop's own time for short verifications: each window allows work until the budget
// is spent (the last piece may run over it), then nothing until the next window while
// others are ready; a turn with one ready connection allows it one more; a budget of 0
// allows none.
TEST(LoopTime, EachWindowAllowsUpToItsBudget) {
  // The rows trace one clock: the window opening at 1,000,000 µs allows 20 ms, then 9 ms more (20
  // < 25), then nothing at 29 ms spent until 1,100,000, 100 ms later; after a long idle gap, one
  // 30 ms piece goes over the budget.
  struct Step {
    size_t newTurn;  // 0: the same turn goes on
    int64_t nowUs, budgetUs;
    bool allows;
    int64_t spendUs;  // spent when allowed
  } steps[] = {
      {1, 1000000, 0, false, 0},         // never, alone or not
      {5, 1000000, 25000, true, 20000},  // a window opens
      {0, 1010000, 25000, true, 9000},   // 20 ms spent: still under
      {0, 1020000, 25000, false, 0},     // 29 ms spent: over until the window ends
      {3, 1030000, 25000, false, 0},
      {0, 1099999, 25000, false, 0},
      {0, 1100000, 25000, true, 1000},   // the next window
      {0, 1100500, 25000, true, 0},
      {2, 5000000, 25000, true, 30000},  // long idle: a fresh window, one long piece
      {0, 5000001, 25000, false, 0},
      {1, 5000002, 25000, true, 9000},   // alone in its turn: one more ...
      {0, 5010000, 25000, false, 0},     // ... not two (pipelined requests)
      {1, 5020000, 25000, true, 9000},   // the next lone turn
      {2, 5030000, 25000, false, 0},     // two ready: the budget rules
  };
  CORVALoopTime t;
  for (const auto& s : steps) {
    // NewTurn takes the number of connections ready in the turn; 0 in the table means no new turn.
    if (s.newTurn != 0) t.NewTurn(s.newTurn);
    EXPECT_EQ(t.Allows(s.nowUs, s.budgetUs), s.allows) << s.nowUs;
    // Spending is recorded only for allowed steps, as the loop does.
    if (s.allows) t.Spend(s.spendUs);
  }
}

namespace {

// Up to 5 s for a condition that other threads make true.
bool WaitFor(const std::function<bool()>& f) {
  // 250 tries of 20 ms each make the 5 s; the last call decides.
  for (int i = 0; i < 250 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return f();
}

// Pool tasks that hold their thread until released.
struct PoolGate {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  // running counts tasks now holding a thread, and done counts those that finished; a task leaves
  // only once release is true.
  std::function<void()> Task() {
    return [this] {
      running++;
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return release; });
      running--;
      done++;
    };
  }
  void SetRelease(bool b) {
    std::lock_guard<std::mutex> g(m);
    release = b;
    cv.notify_all();
  }
};

}  // namespace

// The command pool grows with demand up to its bound, then tasks wait their turn; idle
// threads end; a shutdown leaves a stuck task behind without waiting for it.
TEST(WorkerPool, GrowsToItsBoundQueuesAndShrinks) {
  CORVAWorkerPool pool(3, 200);
  PoolGate gate;
  // Three tasks get threads and the other two queue up.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(gate.Task()));
  ASSERT_TRUE(WaitFor([&] { return gate.running == 3; }));
  // The wait lets a fourth thread appear if one would; none does.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.running.load(), 3);
  EXPECT_EQ(pool.Threads(), 3u);
  gate.SetRelease(true);
  ASSERT_TRUE(WaitFor([&] { return gate.done == 5; }));
  // With all five done, each thread is idle for 200 ms and ends.
  EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; }));  // idle for 200 ms: gone
  // A fresh thread is started for a pool that has shrunk to none.
  ASSERT_TRUE(pool.Submit([&] { gate.done++; }));
  ASSERT_TRUE(WaitFor([&] { return gate.done == 6; }));

  gate.SetRelease(false);
  ASSERT_TRUE(pool.Submit(gate.Task()));
  ASSERT_TRUE(WaitFor([&] { return gate.running == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  // Shutdown waits 300 ms, then reports the one stuck thread and returns.
  EXPECT_EQ(pool.Shutdown(300), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Refused after shutdown; the task never runs, so done gains no 100.
  EXPECT_FALSE(pool.Submit([&] { gate.done += 100; }));
  gate.SetRelease(true);
  // The released task brings done to 7, and its thread then ends as well.
  ASSERT_TRUE(WaitFor([&] { return gate.done == 7 && pool.Threads() == 0; }));
}

// One command after another goes to the thread that finished last: it stays warm, and the
// threads a burst started reach their idle time and end, though commands keep coming.
TEST(WorkerPool, ATrickleKeepsOneThreadAndLetsTheOthersEnd) {
  CORVAWorkerPool pool(4, 300);
  PoolGate gate;
  // Four blocked tasks raise the pool to its bound.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit(gate.Task()));
  ASSERT_TRUE(WaitFor([&] { return gate.running == 4; }));
  gate.SetRelease(true);
  // Busy is the thread count minus the idle count, so 0 means all four threads are waiting again.
  ASSERT_TRUE(WaitFor([&] { return gate.done == 4 && pool.Busy() == 0; }));
  EXPECT_EQ(pool.Threads(), 4u);

  // 900 ms of commands, each sent once the one before has ended and its thread is idle.
  std::set<std::thread::id> served;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (std::chrono::steady_clock::now() < until) {
    std::promise<std::thread::id> ran;
    auto f = ran.get_future();
    // Each command reports the thread that ran it.
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(std::this_thread::get_id()); }));
    served.insert(f.get());
    // Waiting until the thread is idle again makes it the most recently idle one, which the next
    // Submit wakes.
    ASSERT_TRUE(WaitFor([&] { return pool.Busy() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(served.size(), 1u);
  // The three threads never handed work passed their 300 ms and ended.
  EXPECT_EQ(pool.Threads(), 1u);
}

// The owner of a peer socket as /proc/net/tcp shows it: the line whose local end is the
// peer and whose remote end is ours.
TEST(PeerCredentials, ProcNetTcpLines) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:18E0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1\n"
      "   1: 0100007F:D431 0100007F:18E0 01 00000000:00000000 00:00000000 00000000  1000        0 2222 1\n"
      "   2: 0100007F:18E0 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3333 1\n"
      "   3: 0100007F:D432 0100007F:18E0 01 00000000:00000000 00:00000000 00000000 65534        0 4444 1\n"
      "   4: 0100007F:D433 0100007F:18E0 01 garbage\n";
  // A loopback address with its port in network order.
  auto addr = [](uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  };
  struct Row {
    uint16_t peerPort;
    bool found;
    uint32_t uid;
    uint64_t inode;
  } rows[] = {{0xD431, true, 1000, 2222}, {0xD432, true, 65534, 4444}, {0xD433, false, 0, 0}, {0xD434, false, 0, 0}};
  for (const auto& r : rows) {
    ORVA_PEER_SOCKET out;
    EXPECT_EQ(CORVAPeerCredentials::FindInProcNetTcp(text, addr(r.peerPort), addr(0x18E0), out), r.found)
        << r.peerPort;
    if (r.found) {
      EXPECT_EQ(out.uid, r.uid);
      EXPECT_EQ(out.inode, r.inode);
    }
  }
}

// Only an exact line with a single space counts: a trailing blank, a tab, CRLF, a comment mark or
// other letter case do not match, and neither does an empty or missing file.
TEST(HostsFile, EntryMustBeExact) {
  struct Row {
    std::string text;
    bool present;
  } rows[] = {{"127.0.0.1 localhost\n127.0.0.1 orvadesk.localhost\n", true},
              {"127.0.0.1 orvadesk.localhost", true},
              {"127.0.0.1 orvadesk.localhost \n", false},
              {"127.0.0.1\torvadesk.localhost\n", false},
              {"127.0.0.1 orvadesk.localhost\r\n", false},
              {"#127.0.0.1 orvadesk.localhost\n", false},
              {"127.0.0.1 ORVADESK.localhost\n", false},
              {"", false}};
  for (const auto& r : rows) {
    std::string path = MakeTempDir("hosts") + "/hosts";
    WriteFile(path, r.text);
    EXPECT_EQ(CORVAHttpServer::HostsFileHasEntry(path), r.present) << r.text;
  }
  EXPECT_FALSE(CORVAHttpServer::HostsFileHasEntry("/nonexistent/hosts"));
}

TEST(TlsIdentity, CreatedConstrainedAndCheckedByOpenssl) {
  std::string dir = MakeTempDir("tls");
  ORVA_SERVICE_IDENTITY id;
  ASSERT_EQ(CORVATlsIdentity::Create(dir, id), 0u);
  for (const char* f : {"service.crt.b64", "service.key.b64", "ca.crt.b64"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + f).c_str(), &st), 0) << f;
    // The two certificates and the key are written with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(ReadFile(dir + "/service.crt.b64"), id.strCertB64);
  EXPECT_EQ(ReadFile(dir + "/service.key.b64"), id.strKeyB64);

  std::string work = MakeTempDir("ossl");
  WriteFile(work + "/ca.pem", CORVATlsIdentity::CertPem(id.strCaB64));
  WriteFile(work + "/svc.pem", CORVATlsIdentity::CertPem(id.strCertB64));
  std::vector<uint8_t> keyDer;
  // The key file holds base64 DER, decoded here for openssl.
  ASSERT_EQ(CStringConvert::Base64StringToBinary(id.strKeyB64, keyDer), 0u);
  WriteFile(work + "/svc.key.der", std::string(keyDer.begin(), keyDer.end()));

  std::string out;
  // The service certificate chains to the CA for TLS server use under orvadesk.localhost.
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", work + "/ca.pem", "-purpose", "sslserver",
                        "-verify_hostname", "orvadesk.localhost", work + "/svc.pem"}, out), 0)
      << out;
  // The CA's constraints keep every other name out, even if a certificate were minted.
  EXPECT_NE(RunProgram({"openssl", "verify", "-CAfile", work + "/ca.pem", "-verify_hostname",
                        "evil.example", work + "/svc.pem"}, out), 0);
  // The CA's text must show critical name constraints permitting only the two DNS names and the
  // single loopback address.
  ASSERT_EQ(RunProgram({"openssl", "x509", "-in", work + "/ca.pem", "-noout", "-text"}, out), 0);
  EXPECT_NE(out.find("X509v3 Name Constraints: critical"), std::string::npos) << out;
  for (const char* n : {"DNS:orvadesk.localhost", "DNS:localhost", "IP:127.0.0.1/255.255.255.255",
                        "CA:TRUE, pathlen:0", "Certificate Sign"})
    EXPECT_NE(out.find(n), std::string::npos) << n;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-in", work + "/svc.pem", "-noout", "-text", "-dates"}, out), 0);
  for (const char* n : {"Public-Key: (2048 bit)", "sha256WithRSAEncryption", "TLS Web Server Authentication",
                        "Digital Signature, Non Repudiation, Key Encipherment, Key Agreement", "DNS:orvadesk.localhost",
                        "Subject: CN = orvadesk.localhost", "Version: 3"})
    EXPECT_NE(out.find(n), std::string::npos) << n;
  // Twenty years, give or take the day of slack.
  size_t na = out.find("notAfter=");
  ASSERT_NE(na, std::string::npos);
  struct tm tm {};
  ASSERT_NE(strptime(out.substr(na + 9).c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr);
  // Years of 365.25 days, so the bounds allow about a month either side.
  double years = difftime(timegm(&tm), time(nullptr)) / (365.25 * 86400);
  EXPECT_GT(years, 19.9);
  EXPECT_LT(years, 20.1);
  // The key on disk is the service's PKCS#8 key and nothing else: the CA key is gone.
  ASSERT_EQ(RunProgram({"openssl", "pkey", "-inform", "DER", "-in", work + "/svc.key.der", "-pubout"}, out), 0);
  std::string svcPub;
  RunProgram({"openssl", "x509", "-in", work + "/svc.pem", "-noout", "-pubkey"}, svcPub);
  EXPECT_EQ(out, svcPub);
  // PKCS#8: version 0, then the algorithm identifier (a PKCS#1 key has an integer there).
  EXPECT_EQ(std::vector<uint8_t>(keyDer.begin() + 4, keyDer.begin() + 8),
            (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x30}));
  std::string ls;
  RunProgram({"ls", "-A", dir}, ls);
  // Only the three files are there, so no CA key is stored.
  EXPECT_EQ(ls, "ca.crt.b64\nservice.crt.b64\nservice.key.b64\n");
}

TEST(TlsIdentity, LoadKeepsAGoodIdentityAndReplacesABrokenOne) {
  ORVA_SERVICE_IDENTITY a, b, c;
  // Two loads read the same stored identity.
  ASSERT_EQ(CORVATlsIdentity::Load(a), 0u);
  ASSERT_EQ(CORVATlsIdentity::Load(b), 0u);
  EXPECT_EQ(a.strCertB64, b.strCertB64);
  EXPECT_EQ(a.strCaB64, b.strCaB64);
  // A key that no longer matches the certificate is not served: a new pair is made.
  WriteFile(CORVATlsIdentity::Dir() + "/service.key.b64", "MIIBOgIBAAJBAK");
  ASSERT_EQ(CORVATlsIdentity::Load(c), 0u);
  // Both the service certificate and the CA are new, and the new key is written to disk.
  EXPECT_NE(c.strCertB64, a.strCertB64);
  EXPECT_NE(c.strCaB64, a.strCaB64);
  EXPECT_EQ(ReadFile(CORVATlsIdentity::Dir() + "/service.key.b64"), c.strKeyB64);
}

// A stored pair that browsers would refuse is made again: one without keyEncipherment (as
// earlier versions made it; Firefox refuses it), and one that has expired.
TEST(TlsIdentity, PairsBrowsersRefuseAreMadeAgain) {
  struct Row {
    const char* what;
    const char* usage;
    std::vector<std::string> clock;  // a command prefix that sets the clock back
  } rows[] = {
      {"no keyEncipherment", "critical,digitalSignature,nonRepudiation,keyAgreement", {}},
      {"expired", "critical,digitalSignature,keyEncipherment", {"faketime", "2001-01-01 00:00:00"}},
  };
  // Each row builds an old pair with openssl, a CA and a service certificate valid for 30 days,
  // stores it in the service's three files, and checks that Load replaces it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string w = MakeTempDir("old-pair"), out;
    // Runs openssl behind the row's clock prefix, so the expired row's certificates are signed
    // with the clock set far back and had run out long before now.
    auto ossl = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = row.clock;
      argv.push_back("openssl");
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProgram(argv, out, 30000);
    };
    // The service certificate's extensions, with the row's key usage.
    WriteFile(w + "/ext.cnf", "basicConstraints=critical,CA:FALSE\nkeyUsage=" + std::string(row.usage) +
                                  "\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:orvadesk.localhost\n");
    ASSERT_EQ(ossl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w + "/ca.key", "-out", w + "/ca.pem",
                    "-days", "30", "-subj", "/CN=Old CA", "-addext", "basicConstraints=critical,CA:TRUE"}),
              0)
        << out;
    ASSERT_EQ(ossl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", w + "/svc.key", "-out", w + "/svc.csr", "-subj",
                    "/CN=orvadesk.localhost"}),
              0)
        << out;
    ASSERT_EQ(ossl({"x509", "-req", "-in", w + "/svc.csr", "-CA", w + "/ca.pem", "-CAkey", w + "/ca.key",
                    "-CAcreateserial", "-days", "30", "-extfile", w + "/ext.cnf", "-outform", "DER", "-out",
                    w + "/svc.der"}),
              0)
        << out;
    // The CA and key are converted to DER and PKCS#8, the forms the service stores as base64.
    ASSERT_EQ(RunProgram({"openssl", "x509", "-in", w + "/ca.pem", "-outform", "DER", "-out", w + "/ca.der"}, out), 0);
    ASSERT_EQ(RunProgram({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", w + "/svc.key", "-outform", "DER", "-out",
                          w + "/svc.p8"},
                         out),
              0);
    auto b64 = [&](const std::string& file) {
      std::string der = ReadFile(file), text;
      CStringConvert::BinaryToBase64String(reinterpret_cast<const uint8_t*>(der.data()), der.size(), text);
      return text;
    };
    const std::string oldCa = b64(w + "/ca.der");
    WriteFile(CORVATlsIdentity::Dir() + "/ca.crt.b64", oldCa);
    WriteFile(CORVATlsIdentity::Dir() + "/service.crt.b64", b64(w + "/svc.der"));
    WriteFile(CORVATlsIdentity::Dir() + "/service.key.b64", b64(w + "/svc.p8"));
    ORVA_SERVICE_IDENTITY id;
    ASSERT_EQ(CORVATlsIdentity::Load(id), 0u);
    // A new CA replaced the old one, and the file holds the new one.
    EXPECT_NE(id.strCaB64, oldCa);
    EXPECT_EQ(ReadFile(CORVATlsIdentity::Dir() + "/ca.crt.b64"), id.strCaB64);
  }
}
