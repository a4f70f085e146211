// The shared downloader against real loopback peers: python3's http.server for documents,
// error statuses and redirects, a listener that never answers for the time-outs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "foundation/ORVAHttpDownload.h"
#include "foundation/ResultCodes.h"
#include "testing/RecordingHttpServer.h"
#include "testing/TestEnv.h"
#include "testing/TestServers.h"

using orva::testing::HttpFileServer;
using orva::testing::SilentServer;

namespace {

// Fixture whose file server, silent listener and document folder are made once in SetUpTestSuite
// and shared by every test of the suite, so the rows below only build URLs against them.
class HttpDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new std::string(orva::testing::MakeTempDir("www"));
    std::string big(100000, 'x');
    // The 100000-byte document cycles through a to z (byte 27 is 'b'), so a body cut short,
    // shifted or padded fails the byte comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    orva::testing::WriteFile(*s_dir + "/crl/list.crl", big);
    // An existing but empty file, for the row that expects status 200 with a zero-length body.
    orva::testing::WriteFile(*s_dir + "/empty.bin", "");
    s_server = new HttpFileServer();
    ASSERT_TRUE(s_server->Start(*s_dir));
    ASSERT_TRUE(s_silent.Start());
  }
  // Statics outlive every test: the server is deleted and the listener stopped only after the last
  // test of the suite.
  static void TearDownTestSuite() {
    delete s_server;
    s_silent.Stop();
  }
  static std::string* s_dir;
  static HttpFileServer* s_server;
  static SilentServer s_silent;
};
std::string* HttpDownloadTest::s_dir;
HttpFileServer* HttpDownloadTest::s_server;
SilentServer HttpDownloadTest::s_silent;

TEST_F(HttpDownloadTest, OutcomesOfOneGet) {
  std::string doc = orva::testing::ReadFile(*s_dir + "/crl/list.crl");
  // This listener never answers, so a request to it can end only by the time-out or a cancel.
  std::string silent = "http://127.0.0.1:" + std::to_string(s_silent.Port()) + "/x";
  // A loopback port with nothing bound to it, for the "nobody listening" rows, which expect status
  // 0 and ORVA_E_DOWNLOAD_MISSING.
  int closedPort = orva::testing::FreeLoopbackPort();
  ORVA_HTTP_OPTIONS quick;
  // One second bounds the silent-server row, which must end in ORVA_E_TIMEOUT.
  quick.ulTotalTimeoutMs = 1000;
  ORVA_HTTP_OPTIONS small;
  // One byte below the 100000-byte document, so this limit is refused while 100000 itself passes,
  // which shows the limit is inclusive.
  small.ullMaxBytes = 99999;
  struct Row {
    const char* what;
    std::string url;
    ORVA_HTTP_OPTIONS opts;
    uint32_t res;
    long status;
    std::string body;
  } rows[] = {
      {"document", s_server->Url("/crl/list.crl"), {}, ORVA_OK, 200, doc},
      {"empty document", s_server->Url("/empty.bin"), {}, ORVA_OK, 200, ""},
      {"exactly at the limit", s_server->Url("/crl/list.crl"), [] {
         // The limit equals the document's size exactly, and the download still succeeds.
         ORVA_HTTP_OPTIONS o;
         o.ullMaxBytes = 100000;
         return o;
       }(), ORVA_OK, 200, doc},
      {"one byte over the limit", s_server->Url("/crl/list.crl"), small, ORVA_E_DATA_TOO_LONG, 200, ""},
      {"not found", s_server->Url("/crl/none.crl"), {}, ORVA_E_DOWNLOAD_MISSING, 404, ""},
      // The error page is larger than the limit: still a missing document, not a long one.
      {"not found, small limit", s_server->Url("/crl/none.crl"), [] {
         ORVA_HTTP_OPTIONS o;
         o.ullMaxBytes = 4;
         return o;
       }(), ORVA_E_DOWNLOAD_MISSING, 404, ""},
      // http.server answers a folder without its slash with 301; redirects are not followed.
      {"redirect", s_server->Url("/crl"), {}, ORVA_E_DOWNLOAD_MISSING, 301, ""},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, ORVA_E_DOWNLOAD_MISSING, 0, ""},
      {"silent server", silent, quick, ORVA_E_TIMEOUT, 0, ""},
      {"empty address", "", {}, ORVA_E_INVALID_PARAM, 0, ""},
      {"blank in address", s_server->Url("/crl/list crl"), {}, ORVA_E_INVALID_PARAM, 0, ""},
      {"file scheme", "file:///etc/hostname", {}, ORVA_E_INVALID_PARAM, 0, ""},
      {"ftp scheme", "ftp://127.0.0.1/x", {}, ORVA_E_INVALID_PARAM, 0, ""},
  };
  for (const Row& r : rows) {
    // The output starts as {1, 2, 3} so that a failing Get that wrote anything into it is caught.
    std::vector<uint8_t> body = {1, 2, 3};
    ORVA_HTTP_RESULT info;
    EXPECT_EQ(CORVAHttpDownload::Get(r.url, body, r.opts, &info), r.res) << r.what << ": " << info.strError;
    EXPECT_EQ(info.lHttpStatus, r.status) << r.what;
    if (r.res == ORVA_OK) {
      EXPECT_EQ(std::string(body.begin(), body.end()), r.body) << r.what;
      // On success the received count must equal the body's length, here 100000 or 0.
      EXPECT_EQ(info.ullReceived, r.body.size()) << r.what;
    } else {
      EXPECT_EQ(body, (std::vector<uint8_t>{1, 2, 3})) << r.what << ": a failure leaves the output alone";
    }
  }
}

// Open only asks whether the server answered: any status counts, and no body is waited for.
TEST_F(HttpDownloadTest, OpenAsksOnlyForAnAnswer) {
  orva::testing::RecordingHttpServer headersOnly;
  // This peer sends the headers of a 503 answer and never sends a body; Open must still return
  // with that status.
  ASSERT_TRUE(headersOnly.Start(orva::testing::RecordingHttpServer::Mode::HeadersOnly, 503));
  ORVA_HTTP_OPTIONS quick;
  // A one-second time-out, so that Open would fail on the headers-only row if it waited for the
  // body.
  quick.ulTotalTimeoutMs = 1000;
  struct Row {
    const char* what;
    std::string url;
    uint32_t res;
    long status;
  } rows[] = {
      {"document", s_server->Url("/crl/list.crl"), ORVA_OK, 200},
      {"not found", s_server->Url("/crl/none.crl"), ORVA_OK, 404},
      {"redirect", s_server->Url("/crl"), ORVA_OK, 301},
      {"a body that never comes", headersOnly.Url("/x"), ORVA_OK, 503},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(orva::testing::FreeLoopbackPort()) + "/x",
       ORVA_E_DOWNLOAD_MISSING, 0},
      {"silent server", "http://127.0.0.1:" + std::to_string(s_silent.Port()) + "/x", ORVA_E_TIMEOUT, 0},
      {"file scheme", "file:///etc/hostname", ORVA_E_INVALID_PARAM, 0},
  };
  for (const Row& r : rows) {
    ORVA_HTTP_RESULT info;
    EXPECT_EQ(CORVAHttpDownload::Open(r.url, quick, &info), r.res) << r.what << ": " << info.strError;
    EXPECT_EQ(info.lHttpStatus, r.status) << r.what;
    // Open counts no body bytes, even for the 200 document that a Get would receive.
    EXPECT_EQ(info.ullReceived, 0u) << r.what;
  }
  // Exactly one request reached the headers-only peer, for the path "/x".
  EXPECT_EQ(headersOnly.Targets(), std::vector<std::string>{"/x"});
}

// Proxy variables of the environment would send the request to the silent listener.
TEST_F(HttpDownloadTest, ProxyVariablesAreIgnored) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(s_silent.Port());
  // Each variable points at the silent listener; if any were honoured, the Get would run into its
  // 3000 ms time-out instead of returning the document.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) setenv(v, proxy.c_str(), 1);
  std::vector<uint8_t> body;
  ORVA_HTTP_OPTIONS quick;
  quick.ulTotalTimeoutMs = 3000;
  EXPECT_EQ(CORVAHttpDownload::Get(s_server->Url("/crl/list.crl"), body, quick), ORVA_OK);
  EXPECT_EQ(body.size(), 100000u);
  // Unsetting here keeps later tests off the proxy; EXPECT failures do not return, so this line
  // always runs.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
}

TEST_F(HttpDownloadTest, SinkAndCancelStopATransfer) {
  size_t seen = 0;
  // Returning false from the first chunk ends the transfer as ORVA_E_CANCELLED; a non-zero count
  // proves that the sink was called before the stop.
  CORVAHttpDownload::Sink stopAfterFirst = [&seen](const uint8_t*, size_t n) {
    seen += n;
    return false;
  };
  EXPECT_EQ(CORVAHttpDownload::Get(s_server->Url("/crl/list.crl"), stopAfterFirst), ORVA_E_CANCELLED);
  EXPECT_GT(seen, 0u);

  // A cancel raised while the peer stays silent ends the wait long before the time-out.
  std::atomic<bool> cancel{false};
  // The options keep their default time-out; only the flag raised after 200 ms can end this Get
  // early.
  ORVA_HTTP_OPTIONS opts;
  opts.pbCancel = &cancel;
  std::thread raiser([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  std::vector<uint8_t> body;
  ORVA_HTTP_RESULT info;
  EXPECT_EQ(CORVAHttpDownload::Get("http://127.0.0.1:" + std::to_string(s_silent.Port()) + "/", body, opts, &info),
            ORVA_E_CANCELLED)
      << info.strError;
  // Joined before `cancel` leaves scope, since the thread holds a reference to it.
  raiser.join();
}

}  // namespace
