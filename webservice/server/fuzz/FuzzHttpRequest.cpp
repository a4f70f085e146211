// Fuzz entry point: bytes as a connection delivers them, cut into reads of varying size
// (the first byte chooses it), through the reader the connection uses: header blocks
// found with the cap, parsed, bodies framed by their length, the WebSocket key and the
// access rules read, the peer's close at the end. Invariants that must hold are checked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/ResultCodes.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpRequest.h"
#include "webservice/server/ORVAHttpsWorker.h"

namespace {

// What the connection does with a head: reads the rules, answers a WebSocket key.
void LookAtHead(const CORVAHttpReader& reader) {
  const CORVAHttpRequest& req = reader.Request();
  CORVAAccessPolicy::IsHostAllowed(req.GetHeader("Host"));
  req.HeaderHasToken("Connection", "close");
  req.HeaderHasToken("Expect", "100-continue");
  req.GetContentLength();
  if (reader.HasBodyLength() && reader.BodyLength() > ORVA_MAX_BODY_LENGTH) std::abort();
  if (req.HeaderHasToken("Upgrade", "websocket")) {
    std::string resp;
    if (CORVAHttpsWorker::DoWebsocketHandShake(resp, req) == ORVA_OK &&
        resp.compare(resp.size() - 4, 4, "\r\n\r\n") != 0)
      std::abort();
  }
}

void LookAtBody(const CORVAHttpReader& reader, bool bPeerClosed) {
  const CORVAHttpRequest& req = reader.Request();
  const std::string& body = req.GetBody();
  if (reader.HasBodyLength() && !bPeerClosed && body.size() != reader.BodyLength()) std::abort();
  if (reader.HasBodyLength() && body.size() > reader.BodyLength()) std::abort();
  if (req.GetMethod() == "GET" && OrvaUrlDecode(body).size() > body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t kCap = 4096;  // small, so the fuzzer reaches the cap
  size_t step = (data[0] % 64) + 1;
  CORVAHttpReader reader(kCap);
  std::string in;
  int requests = 0;
  for (size_t off = 1; off < size; off += step) {
    in.append(reinterpret_cast<const char*>(data + off), std::min(step, size - off));
    for (;;) {
      CORVAHttpReader::Step s = reader.Next(in);
      if (s == CORVAHttpReader::kNeedMore) {
        // What waits for more is never more than a header block's cap.
        if (in.size() > kCap) std::abort();
        break;
      }
      if (s == CORVAHttpReader::kError) {
        uint32_t r = reader.ErrorResult();
        if (r != ORVA_E_INVALID_PARAM && r != ORVA_E_BAD_INPUT_LENGTH && r != ORVA_E_DATA_TOO_LONG)
          std::abort();
        if (reader.ErrorStatus() != 200 && reader.ErrorStatus() != 400) std::abort();
        return 0;  // the connection ends here
      }
      if (s == CORVAHttpReader::kHead) LookAtHead(reader);
      if (s == CORVAHttpReader::kBody) {
        LookAtBody(reader, false);
        if (++requests > 256) return 0;
      }
    }
  }
  if (reader.Finish(in) == CORVAHttpReader::kBody) LookAtBody(reader, true);
  return 0;
}
