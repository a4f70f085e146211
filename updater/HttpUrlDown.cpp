/*
 * Fetches one URL into memory the caller owns, through CORVAHttpDownload::Get with a sink lambda
 * that receives the body piece by piece. With a null buffer the sink refuses the first piece, so
 * only the announced content length is read; with a buffer the sink copies into it up to the
 * capacity passed in *pulLength, which also becomes the downloader's byte limit. Each call
 * overwrites m_lastResult, and ServerOptions gives both modes their timeouts.
 */
#include "updater/HttpUrlDown.h"

#include <cstring>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

ORVA_HTTP_OPTIONS CHttpUrlDown::ServerOptions() {
  ORVA_HTTP_OPTIONS opts;
  opts.ulConnectTimeoutMs = kWaitMs;
  opts.ulStallTimeoutMs = kWaitMs;
  opts.ulTotalTimeoutMs = kTotalMs;
  return opts;
}

bool CHttpUrlDown::OpenURLToBuffer(const std::string& strURL, uint8_t* pbBuffer, uint32_t* pulLength) {
  ORVA_LOG_BEGIN();
  // Cleared first, so a call that fails on its arguments does not leave a previous call's status
  // in LastResult.
  m_lastResult = ORVA_HTTP_RESULT();
  if (strURL.empty()) {
    ORVA_LOG_ERROR("lpcsURL is NULL!");
    return false;
  }
  if (pulLength == nullptr) {
    ORVA_LOG_ERROR("pulLength is NULL!");
    return false;
  }
  ORVA_HTTP_OPTIONS opts = ServerOptions();

  if (pbBuffer == nullptr) {
    // Only the announced length is wanted: the transfer ends at the first piece of the body.
    CORVAHttpDownload::Sink stop = [](const uint8_t*, size_t) { return false; };
    uint32_t ulRes = CORVAHttpDownload::Get(strURL, stop, opts, &m_lastResult);
    // Cancellation is the expected outcome here because the sink refused the body; only other
    // codes are failures.
    if (ulRes != ORVA_OK && ulRes != ORVA_E_CANCELLED) {
      ORVA_LOG_ERROR("HttpQueryInfo() with HTTP_QUERY_STATUS_CODE failed! dwHttpStatus=0x%x, dwError=0x%x",
                     static_cast<uint32_t>(m_lastResult.lHttpStatus), ulRes);
      return false;
    }
    // The announced length must fit the uint32_t out-parameter: values of 0 or below, or above
    // UINT32_MAX, fail.
    if (m_lastResult.llContentLength <= 0 || m_lastResult.llContentLength > UINT32_MAX) {
      ORVA_LOG_ERROR("HttpQueryInfo() failed! dwError=0x%x", ORVA_E_DOWNLOAD_MISSING);
      return false;
    }
    *pulLength = static_cast<uint32_t>(m_lastResult.llContentLength);
    ORVA_LOG_INFO("Content length:0x%x", *pulLength);
    ORVA_LOG_END();
    return true;
  }

  const uint32_t ulCapacity = *pulLength;
  opts.ullMaxBytes = ulCapacity;
  uint32_t ulOffset = 0;
  CORVAHttpDownload::Sink fill = [&](const uint8_t* p, size_t n) {
    // The downloader keeps the total within ullMaxBytes; this guards the copy on its own.
    if (n > ulCapacity - ulOffset) return false;
    std::memcpy(pbBuffer + ulOffset, p, n);
    ulOffset += static_cast<uint32_t>(n);
    return true;
  };
  uint32_t ulRes = CORVAHttpDownload::Get(strURL, fill, opts, &m_lastResult);
  if (ulRes == ORVA_E_DATA_TOO_LONG) {
    // Logs the announced size when there is one, else one byte past the buffer: a 4096-byte buffer
    // with no announced length logs 0x1001.
    int64_t llWant = m_lastResult.llContentLength > 0 ? m_lastResult.llContentLength
                                                      : static_cast<int64_t>(ulCapacity) + 1;
    ORVA_LOG_ERROR("Buffer is too small! Request length is:0x%llx", static_cast<unsigned long long>(llWant));
    return false;
  }
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("HttpQueryInfo() with HTTP_QUERY_STATUS_CODE failed! dwHttpStatus=0x%x, dwError=0x%x",
                   static_cast<uint32_t>(m_lastResult.lHttpStatus), ulRes);
    return false;
  }
  if (ulOffset == 0) {
    ORVA_LOG_ERROR("HttpQueryInfo() failed! dwError=0x%x", ORVA_E_DOWNLOAD_MISSING);
    return false;
  }
  *pulLength = ulOffset;
  ORVA_LOG_INFO("Download size:0x%x", ulOffset);
  ORVA_LOG_END();
  return true;
}

bool CHttpUrlDown::OpenURLToBuffer(const std::string& strURL, std::vector<uint8_t>& buffer, uint32_t ulMaxLength) {
  std::vector<uint8_t> got(ulMaxLength);
  uint32_t ulLen = ulMaxLength;
  // The vector is sized to the maximum before the download and cut to the bytes read; swapping it
  // in only on success leaves the caller's buffer untouched on failure, and a maximum of 0 fails
  // without a request.
  if (ulMaxLength == 0 || !OpenURLToBuffer(strURL, got.data(), &ulLen)) return false;
  got.resize(ulLen);
  buffer.swap(got);
  return true;
}
