#pragma once
// One HTTP request as the connection worker reads it: the header block is collected up to
// its blank line (with a cap), then parsed line by line. Header names compare without
// regard to case; no regular expression ever touches request text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Largest body a request may announce (104857600 itself is accepted).
inline constexpr uint64_t ORVA_MAX_BODY_LENGTH = 104857600;

class CORVAHttpRequest {
 public:
  // Parses a header block: the request line, header lines, and the blank line that ends
  // them. Bytes after the blank line become the body. 0x81000004 for an empty text or a
  // missing request line, 0x8100000F for a header block without its final line break,
  // 0x8100000E for a header name with blanks in it or a folded header line.
  uint32_t parseReq(std::string_view text);
  void Clear();

  // The request line ("POST / HTTP/1.1") and its first word.
  const std::string& GetFirstLine() const { return m_firstLine; }
  std::string GetMethod() const;

  // The value stored under a header name (any case), or null. Values keep their leading
  // blanks as sent; GetHeaderValue trims blanks and tabs on both sides.
  const std::string* GetHeader(std::string_view name) const;
  std::string GetHeaderValue(std::string_view name) const;
  // True when the comma-separated header holds `token` (any case).
  bool HeaderHasToken(std::string_view name, std::string_view token) const;

  // The announced length read leniently: blanks skipped, an optional sign, then digits
  // up to the first non-digit; 0 when missing or without digits.
  int64_t GetContentLength() const;

  // The length the body really has. ORVA_OK with `ulLen` (and `bPresent` false when no
  // Content-Length was sent); 0x8100000A above ORVA_MAX_BODY_LENGTH; 0x8100000F for a
  // negative, malformed, overflowing or conflicting length, or any Transfer-Encoding.
  uint32_t GetBodyLength(uint64_t& ulLen, bool& bPresent) const;

  std::string& Body() { return m_body; }
  const std::string& GetBody() const { return m_body; }

  // Position just after the CR LF CR LF that ends a header block in `buf`, searching from
  // `from`; npos when it has not arrived yet.
  static size_t FindHeaderEnd(std::string_view buf, size_t from = 0);

 private:
  std::string m_firstLine;
  // Lower-cased name and value as sent, in arrival order; a look-up takes the last of a
  // name, so a later header replaces an earlier one. A request has a handful: a scan
  // costs less than a tree with a node per header.
  std::vector<std::pair<std::string, std::string>> m_headers;
  size_t m_ulContentLength = SIZE_MAX;  // index of the last Content-Length, if any
  std::string m_body;
  bool m_bLengthConflict = false;
};

// Reads the requests of one connection one after another from the bytes as they arrive:
// first the header block (up to a cap), then, once its owner has decided to go on, the
// body by its Content-Length. The connection and the fuzz target drive the same reader.
class CORVAHttpReader {
 public:
  enum Step {
    kNeedMore,  // everything given is taken; more bytes are needed
    kHead,      // Request() holds a parsed header block; call Next again for the body
    kBody,      // Request().Body() holds the whole body; the next Next starts a new request
    kError,     // the request is refused: ErrorResult/ErrorText/ErrorStatus; stop reading
  };

  explicit CORVAHttpReader(size_t ulMaxHeaderBytes = 64 * 1024)
      : m_ulMaxHeaderBytes(ulMaxHeaderBytes) {}

  // Takes bytes from the front of `in`.
  Step Next(std::string& in);
  // The peer has closed: a body that is still missing bytes is taken as it is (kBody);
  // otherwise kNeedMore (nothing more will come).
  Step Finish(std::string& in);
  // Forgets the request in progress (the next Next starts a new one).
  void Reset();

  // Between requests, nothing of the next one read yet.
  bool IsIdle(const std::string& in) const { return m_phase == kPhaseHead && in.empty(); }
  bool InBody() const { return m_phase == kPhaseBody; }

  CORVAHttpRequest& Request() { return m_request; }
  const CORVAHttpRequest& Request() const { return m_request; }
  // After kHead: the announced length (0 without one), and bytes still to come.
  uint64_t BodyLength() const { return m_ulBodyLength; }
  bool HasBodyLength() const { return m_bHasLength; }
  uint64_t BodyMissing() const;

  uint32_t ErrorResult() const { return m_ulError; }
  const char* ErrorText() const { return m_lpcsErrorText; }
  int ErrorStatus() const { return m_nErrorStatus; }  // 200, or 400 for a malformed name

 private:
  enum Phase { kPhaseHead, kPhaseHeadDone, kPhaseBody };
  Step _Fail(uint32_t ulRes, const char* lpcsText, int nStatus = 200);

  size_t m_ulMaxHeaderBytes;
  Phase m_phase = kPhaseHead;
  size_t m_ulSearched = 0;
  CORVAHttpRequest m_request;
  uint64_t m_ulBodyLength = 0;
  bool m_bHasLength = false;
  uint32_t m_ulError = 0;
  const char* m_lpcsErrorText = "";
  int m_nErrorStatus = 200;
};

// "+" becomes a blank; "%" and two hex digits (either case) become that byte; any other
// "%" stays.
std::string OrvaUrlDecode(std::string_view text);

// The header block of every reply to a command: status 200, the date, CORS for any origin,
// the body length, keep-alive and the JSON content type, then the blank line. The string
// has room for the body to be appended without another allocation.
std::string packRespHeader(size_t ulLength);

// The same block with another status line and without the CORS line (403 refusals).
std::string packRefusalHeader(size_t ulLength);
// The same for a request that breaks the header syntax (400, closing).
std::string packBadRequestHeader(size_t ulLength);

// "Date" value: the current time in UTC as "Sun, 06 Nov 1994 08:49:37 GMT", independent of
// the process locale. The text belongs to the calling thread until its next call.
const std::string& OrvaHttpDate();
