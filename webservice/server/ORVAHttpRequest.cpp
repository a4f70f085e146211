/*
 * Turns raw request bytes into parsed requests and builds reply header blocks. CORVAHttpReader is
 * the stateful front end. It searches the incoming buffer for the blank line that ends a header
 * block, hands that block to CORVAHttpRequest::parseReq and checks the announced length with
 * GetBodyLength, then returns kHead. On the following calls it moves exactly that many body bytes
 * out of the buffer, leaving the rest for the next request. The reply helpers share one builder
 * that stamps each block with a per-thread cached date.
 */
#include "webservice/server/ORVAHttpRequest.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace {

// Only A to Z change, whatever the locale, so header names lower-case the same everywhere.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 marks a byte that is not a hex digit; OrvaUrlDecode then leaves the "%" as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request text shown in the log is cut, so a hostile header block cannot flood it.
constexpr size_t kLoggedRequestBytes = 512;

}  // namespace

// SIZE_MAX in m_ulContentLength means no Content-Length has been seen.
void CORVAHttpRequest::Clear() {
  m_firstLine.clear();
  // An idle connection keeps no header storage.
  std::vector<std::pair<std::string, std::string>>().swap(m_headers);
  m_ulContentLength = SIZE_MAX;
  m_body.clear();
  m_bLengthConflict = false;
}

size_t CORVAHttpRequest::FindHeaderEnd(std::string_view buf, size_t from) {
  if (buf.size() < 4) return std::string_view::npos;
  // The search backs up 3 bytes because a terminator may straddle two reads. Example: an earlier
  // search ended at 10 with "\r\n\r" in bytes 7 to 9; from 10 it restarts at 7, finds the
  // terminator there and returns 11.
  size_t start = from >= 3 ? from - 3 : 0;
  size_t pos = buf.find("\r\n\r\n", start);
  return pos == std::string_view::npos ? pos : pos + 4;
}

uint32_t CORVAHttpRequest::parseReq(std::string_view text) {
  Clear();
  if (text.empty()) return ORVA_E_INVALID_PARAM;

  // The request line must end in CR LF; a lone LF is not taken as a line end anywhere in this
  // parser.
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) {
    ORVA_LOG_ERROR("HTTP Request error! Content:%.*s",
                   static_cast<int>(std::min(text.size(), kLoggedRequestBytes)), text.data());
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  // An empty first line (the text starts with CR LF) has no request line.
  if (eol == 0) return ORVA_E_INVALID_PARAM;
  m_firstLine.assign(text.substr(0, eol));
  std::string_view rest = text.substr(eol + 2);

  // The loop ends at the blank line (rest starts with CR LF) or when the text runs out right after
  // a header line.
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      ORVA_LOG_ERROR("HTTP Request error! Content:%.*s",
                     static_cast<int>(std::min(text.size(), kLoggedRequestBytes)), text.data());
      return ORVA_E_BAD_INPUT_LENGTH;
    }
    std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 2);
    // A name with blanks in or around it ("Origin : x"), or a folded continuation line,
    // would be read one way here and another way by whatever stands between: refused.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      ORVA_LOG_ERROR("HTTP Request error! Folded header line:%.*s",
                     static_cast<int>(std::min(line.size(), kLoggedRequestBytes)), line.data());
      return ORVA_E_BAD_INPUT;
    }
    // Lines without a colon, or with nothing before it, are passed over without being stored.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        std::any_of(line.begin(), line.begin() + colon, [](char c) { return c == ' ' || c == '\t'; })) {
      ORVA_LOG_ERROR("HTTP Request error! Header name with blanks:%.*s",
                     static_cast<int>(std::min(colon, kLoggedRequestBytes)), line.data());
      return ORVA_E_BAD_INPUT;
    }
    if (colon != std::string_view::npos && colon > 0) {
      if (m_headers.empty()) m_headers.reserve(8);
      auto& h = m_headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
      for (char& c : h.first) c = LowerAscii(c);
      // Repeated Content-Length headers are let through only when they agree once blanks are
      // trimmed: "5" and " 5" agree, "5" and "6" set the conflict flag that GetBodyLength refuses.
      if (h.first == "content-length") {
        if (m_ulContentLength != SIZE_MAX &&
            TrimBlanks(m_headers[m_ulContentLength].second) != TrimBlanks(h.second))
          m_bLengthConflict = true;
        m_ulContentLength = m_headers.size() - 1;
      }
    }
    // Whatever follows the blank line becomes the body; the reader passes only the header block,
    // so here that is empty.
    if (rest.starts_with("\r\n")) {
      m_body.assign(rest.substr(2));
      return ORVA_OK;
    }
  }
  // Reached with no header lines at all (the blank line straight after the request line), or when
  // the text ended without a blank line, in which case the body stays empty.
  if (rest.starts_with("\r\n")) m_body.assign(rest.substr(2));
  return ORVA_OK;
}

std::string CORVAHttpRequest::GetMethod() const {
  // Without a blank the whole line is returned.
  size_t sp = m_firstLine.find(' ');
  return m_firstLine.substr(0, sp);
}

const std::string* CORVAHttpRequest::GetHeader(std::string_view name) const {
  // Walking from the back makes the last header of a name win.
  for (auto it = m_headers.rbegin(); it != m_headers.rend(); ++it)
    if (CStringConvert::EqualsNoCase(it->first, name)) return &it->second;
  return nullptr;
}

std::string CORVAHttpRequest::GetHeaderValue(std::string_view name) const {
  const std::string* v = GetHeader(name);
  return v ? std::string(TrimBlanks(*v)) : std::string();
}

bool CORVAHttpRequest::HeaderHasToken(std::string_view name, std::string_view token) const {
  const std::string* v = GetHeader(name);
  if (v == nullptr) return false;
  std::string_view rest = *v;
  // Example: "keep-alive, Upgrade" holds "upgrade": items are split at commas and trimmed, and
  // empty items never match a non-empty token.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = TrimBlanks(rest.substr(0, comma));
    if (CStringConvert::EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

int64_t CORVAHttpRequest::GetContentLength() const {
  const std::string* v = GetHeader("Content-Length");
  if (v == nullptr) return 0;
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // An overflowing number saturates at the largest int64 instead of wrapping; "12abc" gives 12
    // and "-5" gives -5.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
      n = std::numeric_limits<int64_t>::max();
      break;
    }
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

uint32_t CORVAHttpRequest::GetBodyLength(uint64_t& ulLen, bool& bPresent) const {
  ulLen = 0;
  bPresent = false;
  // Any Transfer-Encoding is refused before the length is looked at, so a body is never framed two
  // ways.
  if (GetHeader("Transfer-Encoding") != nullptr) return ORVA_E_BAD_INPUT_LENGTH;
  const std::string* v = GetHeader("Content-Length");
  if (v == nullptr) return ORVA_OK;
  if (m_bLengthConflict) return ORVA_E_BAD_INPUT_LENGTH;
  std::string_view s = TrimBlanks(*v);
  if (s.empty()) return ORVA_E_BAD_INPUT_LENGTH;
  uint64_t n = 0;
  for (char c : s) {
    // Signs, inner blanks and other bytes all refuse the length, unlike GetContentLength.
    if (c < '0' || c > '9') return ORVA_E_BAD_INPUT_LENGTH;
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10)
      return ORVA_E_BAD_INPUT_LENGTH;  // does not fit 64 bits
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return ORVA_E_BAD_INPUT_LENGTH;
  // Above the cap the length is still reported, so the caller sees what was announced: "104857601"
  // sets ulLen to that number and returns ORVA_E_DATA_TOO_LONG.
  bPresent = true;
  ulLen = n;
  if (n > ORVA_MAX_BODY_LENGTH) return ORVA_E_DATA_TOO_LONG;
  return ORVA_OK;
}

// ---------------------------------------------------------------------------------------
// CORVAHttpReader

void CORVAHttpReader::Reset() {
  m_phase = kPhaseHead;
  m_ulSearched = 0;
  m_request.Clear();
  m_ulBodyLength = 0;
  m_bHasLength = false;
}

uint64_t CORVAHttpReader::BodyMissing() const {
  if (m_phase == kPhaseHead || !m_bHasLength) return 0;
  size_t have = m_request.GetBody().size();
  return m_ulBodyLength > have ? m_ulBodyLength - have : 0;
}

CORVAHttpReader::Step CORVAHttpReader::_Fail(uint32_t ulRes, const char* lpcsText, int nStatus) {
  m_ulError = ulRes;
  m_lpcsErrorText = lpcsText;
  m_nErrorStatus = nStatus;
  return kError;
}

CORVAHttpReader::Step CORVAHttpReader::Next(std::string& in) {
  if (m_phase == kPhaseHead) {
    // m_ulSearched is how far earlier calls looked, so each call scans only the newly arrived
    // bytes plus the 3-byte overlap.
    size_t end = CORVAHttpRequest::FindHeaderEnd(in, m_ulSearched);
    if (end == std::string::npos || end > m_ulMaxHeaderBytes) {
      // Without a terminator, waiting continues only while the buffer is within the cap. With the
      // default 65536, a 70000-byte buffer without a blank line is refused, and so is a terminator
      // found beyond the cap.
      if (end == std::string::npos && in.size() <= m_ulMaxHeaderBytes) {
        m_ulSearched = in.size();
        return kNeedMore;
      }
      ORVA_LOG_ERROR("HTTP Request error! Content:%.*s",
                     static_cast<int>(std::min(in.size(), kLoggedRequestBytes)), in.data());
      return _Fail(ORVA_E_BAD_INPUT_LENGTH, "Unkonw HTTP request!");
    }
    uint32_t pr = m_request.parseReq(std::string_view(in).substr(0, end));
    // The header block leaves the buffer before any error check, so what remains starts with the
    // body or the next request.
    in.erase(0, end);
    m_ulSearched = 0;
    // A blank in a header name or a folded line is the one parse failure answered with status 400.
    if (pr == ORVA_E_BAD_INPUT) return _Fail(ORVA_E_INVALID_PARAM, "Unkonw HTTP request!", 400);
    if (pr != ORVA_OK) return _Fail(pr, "Unkonw HTTP request!");
    uint32_t lr = m_request.GetBodyLength(m_ulBodyLength, m_bHasLength);
    if (lr == ORVA_E_DATA_TOO_LONG) return _Fail(lr, "Data length is too large!");
    if (lr != ORVA_OK) return _Fail(lr, "Unkonw HTTP request!");
    // The body starts empty so that the bytes counted against the length all come from later
    // reads.
    m_request.Body().clear();
    m_phase = kPhaseHeadDone;
    // kHead stops here so the owner can judge the headers before any body byte is taken; the next
    // Next moves to the body phase.
    return kHead;
  }
  if (m_phase == kPhaseHeadDone) {
    m_phase = kPhaseBody;
    if (!m_bHasLength) {
      // No length: a POST takes what came with its header block; nothing else has a body
      // (what follows a GET is the next request, or a WebSocket's first frames).
      if (m_request.GetMethod() == "POST") {
        m_request.Body().swap(in);
        in.clear();
      }
      m_phase = kPhaseHead;
      return kBody;
    }
  }
  std::string& body = m_request.Body();
  // Example: length 10, 4 bytes held, 20 bytes in the buffer: 6 are taken and 14 stay for the next
  // request.
  uint64_t missing = m_ulBodyLength - body.size();
  size_t take = static_cast<size_t>(std::min<uint64_t>(missing, in.size()));
  if (body.empty() && take == in.size() && missing == in.size())
    body.swap(in);  // the usual case: the whole body in one piece, no copy
  else
    body.append(in, 0, take);
  in.erase(0, take);
  if (body.size() < m_ulBodyLength) return kNeedMore;
  m_phase = kPhaseHead;
  return kBody;
}

CORVAHttpReader::Step CORVAHttpReader::Finish(std::string& in) {
  // Only a request whose header block is done can have a short body; in every other state nothing
  // is produced.
  if (m_phase != kPhaseBody && m_phase != kPhaseHeadDone) return kNeedMore;
  Step s = Next(in);
  if (s == kNeedMore) {
    // The peer closed before the announced length: the partial body is answered.
    m_phase = kPhaseHead;
    return kBody;
  }
  return s;
}

std::string OrvaUrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const std::string& OrvaHttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every reply carries the date; it changes once a second.
  thread_local time_t last = -1;
  thread_local std::string text;
  // The cached text is rebuilt only when the second changes; each thread keeps its own copy.
  time_t now = time(nullptr);
  if (now == last) return text;
  struct tm tm {};
  // gmtime_r fills a local struct and the names come from the tables above, so neither shared
  // static state nor the locale affects the text.
  gmtime_r(&now, &tm);
  char buf[128];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  text = buf;
  last = now;
  return text;
}

namespace {

std::string PackHeader(const char* statusLine, bool bCors, const char* connection,
                       size_t ulLength) {
  std::string h;
  // The extra 256 bytes cover the header lines, so appending a body of ulLength bytes needs no new
  // allocation.
  h.reserve(256 + ulLength);  // the body follows
  h += statusLine;
  h += "\r\nDate: ";
  h += OrvaHttpDate();
  h += "\r\nAccept-Ranges: bytes\r\n";
  if (bCors) h += "Access-Control-Allow-Origin:*\r\n";
  h += "Content-Length:";
  h += std::to_string(ulLength);
  h += "\r\nConnection: ";
  h += connection;
  h += "\r\nContent-Type: application/json\r\n\r\n";
  return h;
}

}  // namespace

std::string packRespHeader(size_t ulLength) {
  // A successful reply keeps the connection and allows any origin; the two refusals below close it
  // and omit the CORS line.
  return PackHeader("HTTP/1.0 200 OK", true, "keep-alive", ulLength);
}

std::string packRefusalHeader(size_t ulLength) {
  return PackHeader("HTTP/1.0 403 Forbidden", false, "close", ulLength);
}

std::string packBadRequestHeader(size_t ulLength) {
  return PackHeader("HTTP/1.0 400 Bad Request", false, "close", ulLength);
}
