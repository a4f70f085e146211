#pragma once
// Small documents from the deployment's servers (the update configuration and its signature,
// the trusted-site list) into a caller's buffer, over the shared downloader: direct
// connections, http and https with certificates verified (the machine-wide "HttpsCAFile" names
// the deployment's own authorities), status 200 only, bounded waits.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ORVAHttpDownload.h"

class CHttpUrlDown {
 public:
  // Connecting, and any pause of the transfer, may last this long.
  static constexpr uint32_t kWaitMs = 3000;
  // A whole document transfer may last this long.
  static constexpr uint32_t kTotalMs = 30000;

  // With pbBuffer null: asks the server for the document's length and returns it in
  // *pulLength (a server that announces none, or 0, is a failure). With a buffer of
  // *pulLength bytes: fills it and sets *pulLength to the bytes read; a document larger
  // than the buffer is a failure ("Buffer is too small!"), and so is an empty one. A failure
  // leaves the buffer's content undefined and *pulLength unchanged.
  bool OpenURLToBuffer(const std::string& strURL, uint8_t* pbBuffer, uint32_t* pulLength);

  // The same into a vector of at most ulMaxLength bytes.
  bool OpenURLToBuffer(const std::string& strURL, std::vector<uint8_t>& buffer, uint32_t ulMaxLength);

  // Options for every transfer from the deployment's servers: the waits above. Update
  // downloads start from these too.
  static ORVA_HTTP_OPTIONS ServerOptions();

  // The result of the last call, for callers that log or report the status.
  const ORVA_HTTP_RESULT& LastResult() const { return m_lastResult; }

 private:
  ORVA_HTTP_RESULT m_lastResult;
};
