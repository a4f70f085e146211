/*
 * Reads a stream in pieces of at most ORVA_STREAM_PIECE bytes and passes each to a CCryptoMsg's
 * Update, marking which piece is the last. It also opens the sources those pieces come from.
 * OrvaOpenSource or OrvaOpenCallerStream first fills a COrvaSource with a stream and its length.
 * OrvaFeedPieces then takes that length and stream and uses OrvaReadFull to fill each piece
 * completely.
 */
#include "webservice/ORVAPieceFeeder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "webservice/ORVADeviceHelper.h"

// One Read is one system call and may return less than asked: read until the piece is full.
uint32_t OrvaReadFull(IStream* pStream, uint8_t* pb, uint32_t cb) {
  uint32_t ulDone = 0;
  while (ulDone < cb) {
    uint32_t ulRead = 0;
    uint32_t r = pStream->Read(pb + ulDone, cb - ulDone, &ulRead);
    if (r != ORVA_OK) return r;
    // A successful read of zero bytes means the stream ended before cb bytes arrived; without this
    // check the loop would spin forever.
    if (ulRead == 0) return ORVA_E_STREAM_READ;
    ulDone += ulRead;
  }
  return ORVA_OK;
}

uint32_t OrvaFeedPieces(CCryptoMsg* pMsg, IStream* pStream, uint64_t ullSize, OrvaLastPiece rule,
                        const char* lpcsUpdateName) {
  if (pMsg == nullptr || pStream == nullptr) return ORVA_E_INVALID_PARAM;
  // The extra byte gives data() real storage even when ullSize is 0. Data smaller than one piece
  // gets a buffer of its own size rather than a whole piece.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(ullSize, ORVA_STREAM_PIECE)) + 1);
  uint64_t ullLeft = ullSize;
  for (;;) {
    uint32_t ulLen = static_cast<uint32_t>(std::min<uint64_t>(ullLeft, ORVA_STREAM_PIECE));
    uint32_t r = OrvaReadFull(pStream, piece.data(), ulLen);
    if (r != ORVA_OK) {
      ORVA_LOG_ERROR("ReadFile() failed! hr=0x%x", r);
      return r;
    }
    ullLeft -= ulLen;
    // Example with data of exactly two full pieces: under kShortPiece the third pass reads 0
    // bytes, so bLast is true with ulLen 0 and the line below returns without an Update. Under
    // kCompletesData the second full piece is already marked last. With ullSize 0, one empty last
    // Update is still sent.
    bool bLast = ulLen < ORVA_STREAM_PIECE || (rule == OrvaLastPiece::kCompletesData && ullLeft == 0);
    // The empty last piece after data of whole pieces carries nothing, and verifiers refuse
    // empty pieces: hashing handlers need no mark of the end.
    if (bLast && ulLen == 0 && ullSize > 0) return ORVA_OK;
    r = pMsg->Update(piece.data(), ulLen, bLast);
    if (r != ORVA_OK) {
      ORVA_LOG_ERROR("%s failed! hr=0x%x", lpcsUpdateName, r);
      return r;
    }
    if (bLast) return ORVA_OK;
  }
}

uint32_t OrvaOpenSource(const OrvaCallSite& site, const std::string& strFile, std::vector<uint8_t> bytes,
                        OrvaEmptyFile empty, COrvaSource& src) {
  // Reset first, so a failure leaves src holding no stream.
  src = COrvaSource{};
  if (strFile.empty()) {
    src.ullLen = bytes.size();
    // Setting pMemory is what makes IsFile false; pStream shares ownership of the same memory
    // stream.
    src.pMemory = std::make_shared<CMemoryStream>(std::move(bytes));
    src.pStream = src.pMemory;
    return ORVA_OK;
  }
  auto pFile = std::make_shared<CFileStream>();
  uint32_t hr = pFile->OpenFile(strFile, CFileStream::AccessRead, false);
  if (hr != ORVA_OK) {
    OrvaLogErrorAt(site, "OpenFile() failed! hr=0x%x", hr);
    return hr;
  }
  uint64_t ullSize = 0;
  hr = GetStreamSize(pFile.get(), &ullSize);
  if (hr != ORVA_OK) {
    OrvaLogErrorAt(site, "GetFileSize() failed! hr=0x%x", hr);
    return hr;
  }
  if (ullSize == 0 && empty == OrvaEmptyFile::kRefuse) {
    OrvaLogErrorAt(site, "The file size is wrong! size=0x%x", 0u);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  src.pStream = std::move(pFile);
  src.ullLen = ullSize;
  return ORVA_OK;
}

uint32_t OrvaOpenCallerStream(const OrvaCallSite& site, IStream* pStream, OrvaEmptyFile empty,
                              const char* lpcsEmptyText, COrvaSource& src) {
  src = COrvaSource{};
  uint64_t ullSize = 0;
  uint32_t hr = GetStreamSize(pStream, &ullSize);
  if (hr != ORVA_OK) {
    OrvaLogErrorAt(site, "GetFileSize() failed! hr=0x%x", hr);
    return hr;
  }
  if (ullSize == 0 && empty == OrvaEmptyFile::kRefuse) {
    OrvaLogErrorAt(site, "%s", lpcsEmptyText);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // The empty owner means nothing is released when src goes. The caller must keep pStream alive
  // for as long as src is used.
  src.pStream = StreamPtr(StreamPtr(), pStream);  // aliasing, owns nothing
  src.ullLen = ullSize;
  return ORVA_OK;
}
