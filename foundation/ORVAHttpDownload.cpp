#include "foundation/ORVAHttpDownload.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "foundation/LogFile.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "platform/DynamicLibrary.h"

namespace {

// libcurl is loaded at the first transfer: an agent that never downloads maps neither it nor
// the libraries it brings (GnuTLS, Kerberos, SSH, LDAP...). Every call goes through this table.
#define ORVA_CURL_FUNCTIONS(X)       \
  X(global_init, curl_global_init)   \
  X(easy_init, curl_easy_init)       \
  X(easy_setopt, curl_easy_setopt)   \
  X(easy_getinfo, curl_easy_getinfo) \
  X(easy_perform, curl_easy_perform) \
  X(easy_cleanup, curl_easy_cleanup) \
  X(easy_strerror, curl_easy_strerror)

struct CurlFunctions {
#define ORVA_CURL_ENTRY(member, symbol) decltype(&::symbol) member = nullptr;
  ORVA_CURL_FUNCTIONS(ORVA_CURL_ENTRY)
#undef ORVA_CURL_ENTRY
};

bool ResolveCurl(const orva::platform::CDynamicLibrary& lib, CurlFunctions& t, std::string& why) {
#define ORVA_CURL_ENTRY(member, symbol) ORVA_RESOLVE_ENTRY(lib, t, why, member, symbol)
  ORVA_CURL_FUNCTIONS(ORVA_CURL_ENTRY)
#undef ORVA_CURL_ENTRY
  // libcurl's global state must be set up once, before any handle exists.
  if (t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    why = "curl_global_init() failed";
    return false;
  }
  return true;
}

// The table, or null with the reason when libcurl cannot be used.
const CurlFunctions* Curl(std::string& why) {
  static orva::platform::COnDemandLibrary<CurlFunctions> library(ORVA_LIBCURL_PATH, ResolveCurl);
  return library.Get(why);
}

struct EasyDeleter {
  const CurlFunctions* api;
  void operator()(CURL* h) const {
    if (h) api->easy_cleanup(h);
  }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct Transfer {
  const CurlFunctions* api = nullptr;
  CURL* handle = nullptr;
  const CORVAHttpDownload::Sink* sink = nullptr;
  const ORVA_HTTP_OPTIONS* opts = nullptr;
  uint64_t received = 0;
  bool tooLarge = false;
  bool notOk = false;
  bool sinkStopped = false;
  bool headersDone = false;  // Open: the final answer's headers arrived
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink == nullptr) return CURL_WRITEFUNC_ERROR;  // Open reads no body
  long status = 0;
  t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // An error page is never handed on as a document.
  if (status != 200) {
    t->notOk = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n > t->opts->ullMaxBytes - t->received) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n == 0) return 0;
  if (!(*t->sink)(reinterpret_cast<const uint8_t*>(data), n)) {
    t->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  return n;
}

// Open only: the blank line after the final answer's headers ends the transfer before any
// body is read (1xx interim answers are passed over).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (blank) {
    long status = 0;
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->headersDone = true;
      return 0;
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->opts->pbCancel && t->opts->pbCancel->load() ? 1 : 0;
}

}  // namespace

uint32_t CORVAHttpDownload::ConvertCurlCode(int iCurlCode) {
  static const struct {
    int curl;
    uint32_t orva;
  } kTable[] = {
      {CURLE_OK, ORVA_OK},
      {CURLE_UNSUPPORTED_PROTOCOL, ORVA_E_INVALID_PARAM},
      {CURLE_URL_MALFORMAT, ORVA_E_INVALID_PARAM},
      {CURLE_OPERATION_TIMEDOUT, ORVA_E_TIMEOUT},
      {CURLE_FILESIZE_EXCEEDED, ORVA_E_DATA_TOO_LONG},
      {CURLE_OUT_OF_MEMORY, ORVA_E_MEMORY},
      {CURLE_ABORTED_BY_CALLBACK, ORVA_E_CANCELLED},
      {CURLE_COULDNT_RESOLVE_HOST, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_COULDNT_CONNECT, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_HTTP_RETURNED_ERROR, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_GOT_NOTHING, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_RECV_ERROR, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_SEND_ERROR, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_PEER_FAILED_VERIFICATION, ORVA_E_DOWNLOAD_MISSING},
      {CURLE_SSL_CONNECT_ERROR, ORVA_E_DOWNLOAD_MISSING},
  };
  for (const auto& row : kTable)
    if (row.curl == iCurlCode) return row.orva;
  return ORVA_E_DOWNLOAD_MISSING;
}

bool CORVAHttpDownload::LibraryReady(std::string& strWhy) { return Curl(strWhy) != nullptr; }

uint32_t CORVAHttpDownload::Get(const std::string& strUrl, std::vector<uint8_t>& body,
                                const ORVA_HTTP_OPTIONS& opts, ORVA_HTTP_RESULT* pResult) {
  std::vector<uint8_t> got;
  Sink sink = [&got](const uint8_t* p, size_t n) {
    got.insert(got.end(), p, p + n);
    return true;
  };
  uint32_t ulRes = Get(strUrl, sink, opts, pResult);
  if (ulRes == ORVA_OK) body.swap(got);
  return ulRes;
}

uint32_t CORVAHttpDownload::Get(const std::string& strUrl, const Sink& sink, const ORVA_HTTP_OPTIONS& opts,
                                ORVA_HTTP_RESULT* pResult) {
  return _Perform(strUrl, &sink, opts, pResult);
}

uint32_t CORVAHttpDownload::Open(const std::string& strUrl, const ORVA_HTTP_OPTIONS& opts,
                                 ORVA_HTTP_RESULT* pResult) {
  return _Perform(strUrl, nullptr, opts, pResult);
}

// With a sink: a download (status 200 only). Without: Open.
uint32_t CORVAHttpDownload::_Perform(const std::string& strUrl, const Sink* pSink, const ORVA_HTTP_OPTIONS& opts,
                                     ORVA_HTTP_RESULT* pResult) {
  ORVA_LOG_BEGIN();
  ORVA_HTTP_RESULT local;
  ORVA_HTTP_RESULT& r = pResult ? *pResult : local;
  r = ORVA_HTTP_RESULT();
  if (strUrl.empty()) {
    ORVA_LOG_ERROR("lpcsURL is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string why;
  const CurlFunctions* api = Curl(why);
  if (!api) {
    ORVA_LOG_ERROR("libcurl cannot be used: %s", why.c_str());
    return ORVA_E_DOWNLOAD_MISSING;
  }
  EasyPtr h(api->easy_init(), EasyDeleter{api});
  if (!h) {
    ORVA_LOG_ERROR("curl_easy_init() failed!");
    return ORVA_E_MEMORY;
  }
  Transfer t;
  t.api = api;
  t.handle = h.get();
  t.sink = pSink;
  t.opts = &opts;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(c, CURLOPT_URL, strUrl.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Direct connections only: neither the environment's proxy variables nor a default proxy.
  api->easy_setopt(c, CURLOPT_PROXY, "");
  api->easy_setopt(c, CURLOPT_NOPROXY, "*");
  // No signals from the resolver: transfers run on worker threads.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Set explicitly, so that no build or environment can turn certificate checks off.
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opts.ulStallTimeoutMs) {
    api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((opts.ulStallTimeoutMs + 999) / 1000));
  }
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.ulConnectTimeoutMs));
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.ulTotalTimeoutMs));
  api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.ullMaxBytes));
  api->easy_setopt(c, CURLOPT_USERAGENT, "OrvaDesk/" ORVA_VERSION_TEXT);
  // Servers whose certificates come from the deployment's own authority: the machine-wide
  // HttpsCAFile names its certificates (PEM), used instead of the system's bundle.
  std::string caFile;
  if (CRegOptions::ReadString(SettingsScope::Machine, "HttpsCAFile", caFile, 259) && !caFile.empty())
    api->easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!pSink) {
    api->easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    api->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  }

  CURLcode rc = api->easy_perform(c);
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.lHttpStatus);
  curl_off_t cl = -1;
  if (api->easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) r.llContentLength = cl;
  r.iCurlCode = rc;
  r.ullReceived = t.received;
  r.strError = errbuf[0] ? errbuf : api->easy_strerror(rc);
  // An error page that breaks the size limit is still an error page, not a long document.
  if (rc == CURLE_FILESIZE_EXCEEDED && r.lHttpStatus != 0 && r.lHttpStatus != 200) t.notOk = true;

  uint32_t ulRes;
  if (!pSink && (t.headersDone || (rc == CURLE_OK && r.lHttpStatus != 0))) {
    ORVA_LOG_INFO("HTTP status:%ld", r.lHttpStatus);
    ORVA_LOG_END();
    return ORVA_OK;
  }
  if (t.notOk || (rc == CURLE_OK && r.lHttpStatus != 200)) {
    ORVA_LOG_ERROR("HTTP status is not OK! dwHttpStatus=%ld, url=%s", r.lHttpStatus, strUrl.c_str());
    return ORVA_E_DOWNLOAD_MISSING;
  } else if (t.tooLarge) {
    ulRes = ORVA_E_DATA_TOO_LONG;
  } else if (t.sinkStopped) {
    ulRes = ORVA_E_CANCELLED;
  } else {
    ulRes = ConvertCurlCode(rc);
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("curl_easy_perform() failed! ulRes=0x%x, code=%d (%s), url=%s", ulRes, static_cast<int>(rc),
                   r.strError.c_str(), strUrl.c_str());
    return ulRes;
  }
  ORVA_LOG_INFO("Download size:0x%llx", static_cast<unsigned long long>(t.received));
  ORVA_LOG_END();
  return ORVA_OK;
}
