#pragma once
// Feeds a stream to a streaming handler in pieces of 1 MiB, never holding more than one
// piece. Exactly `ullSize` bytes are fed (the size found when the stream was opened): a
// stream that ends sooner, because the file shrank under us, is a read failure rather than a
// shorter message.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CallSite.h"
#include "foundation/CryptoMsg.h"
#include "foundation/Stream.h"

enum class OrvaLastPiece {
  // Signing and verification: a piece is the last when it is shorter than 1 MiB. Data of a
  // multiple of 1 MiB would end with an empty piece: it is not fed (hashing handlers read
  // no end mark, and the software verifier refuses empty pieces).
  kShortPiece,
  // Envelopes: the piece that is shorter than 1 MiB or completes the data.
  kCompletesData,
};

// Reads exactly `cb` bytes (one Read may return fewer): 0, the stream's code, or 0x8100001E
// when the stream ends first.
uint32_t OrvaReadFull(IStream* pStream, uint8_t* pb, uint32_t cb);

// 0, the handler's code of the failing Update (logged as "<lpcsUpdateName> failed!"), or the
// stream's code (0x8100001E when the stream ends early; logged as a read failure).
uint32_t OrvaFeedPieces(CCryptoMsg* pMsg, IStream* pStream, uint64_t ullSize, OrvaLastPiece rule,
                        const char* lpcsUpdateName);

// What signing, verification and the envelopes read, with its length: a file opened for
// reading, or bytes in memory (a page's text after its conversion).
struct COrvaSource {
  StreamPtr pStream;
  std::shared_ptr<CMemoryStream> pMemory;  // set for bytes in memory
  uint64_t ullLen = 0;
  bool IsFile() const { return pStream && !pMemory; }
};

enum class OrvaEmptyFile { kRefuse, kAccept };

// The one opener of a source: the file `strFile` when it is named ("OpenFile() failed!"; its
// size "GetFileSize() failed!"; an empty file "The file size is wrong! size=0x0" and
// 0x8100000F unless `empty` accepts it), else `bytes`. Failures are logged under `site`.
uint32_t OrvaOpenSource(const OrvaCallSite& site, const std::string& strFile, std::vector<uint8_t> bytes,
                        OrvaEmptyFile empty, COrvaSource& src);

// A stream the caller opened and keeps (the automation door's streams): its size as for a
// file ("GetFileSize() failed!"; empty: `lpcsEmptyText` and 0x8100000F unless `empty` accepts
// it); `src` refers to the stream without owning it.
uint32_t OrvaOpenCallerStream(const OrvaCallSite& site, IStream* pStream, OrvaEmptyFile empty,
                              const char* lpcsEmptyText, COrvaSource& src);
