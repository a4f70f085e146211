#include "webservice/server/ORVAHttpsWorker.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVASecret.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/OpenSsl.h"
#include "webservice/ORVACertCache.h"
#include "webservice/ORVAHttpHandler.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAEventLoop.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVAWorkerPool.h"

namespace {

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kEventFrameBuffer = 2048;
constexpr size_t kReadChunk = 16384;          // one TLS record
constexpr size_t kReadBudget = 1 << 20;       // per turn of the loop, so no peer starves others
constexpr size_t kMaxPendingReply = 1 << 20;  // reply bytes unread by the peer before
                                              // pipelined requests wait
constexpr size_t kMaxUnreadWsBytes = 4u << 20;  // page frames not yet decoded
constexpr size_t kMaxLingerBytes = 8u << 20;
constexpr int kLingerMs = 2000;
// A connection keeps the TLS library's read and write buffers (about 17 KB each) while it is
// in use, and gives them back after this long without traffic: freeing them after every
// request would allocate, wipe and free both buffers per request.
constexpr int kReleaseBuffersMs = 250;

int64_t NowMs() { return CORVAEventLoop::NowMs(); }
int64_t NowUs() { return CORVAEventLoop::NowUs(); }

// SSL_get_error needs an empty error queue before each read or write; it nearly always is,
// and looking costs a fraction of clearing every slot of it.
void EmptyErrorQueue() {
  if (ERR_peek_error() != 0) orva::ossl::DiscardErrors();
}

// A header value echoed into a reply keeps only the characters header names are made of.
std::string EchoHeaderList(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (out.size() >= 1024) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == ',' || c == ' ')
      out += c;
  }
  return out;
}

std::string PackPreflight(const CORVAHttpRequest& req) {
  std::string origin = req.GetHeaderValue("Origin");
  std::string h = "HTTP/1.0 204 No Content\r\nDate: ";
  h += OrvaHttpDate();
  h += "\r\nAccess-Control-Allow-Origin: ";
  h += origin;
  h += "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n";
  std::string headers = EchoHeaderList(req.GetHeaderValue("Access-Control-Request-Headers"));
  if (!headers.empty()) h += "Access-Control-Allow-Headers: " + headers + "\r\n";
  if (req.GetHeaderValue("Access-Control-Request-Private-Network") == "true")
    h += "Access-Control-Allow-Private-Network: true\r\n";
  h += "Access-Control-Max-Age: 600\r\nVary: Origin\r\nContent-Length:0\r\n"
       "Connection: keep-alive\r\n\r\n";
  return h;
}

int64_t Earliest(int64_t a, int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

}  // namespace

bool CORVALoopTime::Allows(int64_t llNowUs, int64_t llBudgetUs) {
  if (llBudgetUs <= 0) return false;
  if (llNowUs - m_llWindowStartUs >= kWindowUs) {
    m_llWindowStartUs = llNowUs;
    m_llSpentUs = 0;
  }
  if (m_llSpentUs < llBudgetUs) return true;
  if (!m_bAlone || m_bAloneUsed) return false;
  m_bAloneUsed = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// The connection on the loop

CORVAHttpsWorker::CORVAHttpsWorker() = default;

CORVAHttpsWorker::~CORVAHttpsWorker() {
  // Normally closed on the loop already; this is the last reference of a command that
  // finished after the service stopped.
  // The TLS object and the socket go with their owners (m_ssl, m_cs).
}

int32_t CORVAHttpsWorker::Start(ORVA_WORKER_PARAM&& param) {
  // The worker owns the socket and the TLS object whatever the outcome.
  m_cs = std::move(param.cs);
  m_ssl = std::move(param.ssl);
  if (!m_cs.Valid()) {
    std::printf("param.cs is error! param.cs = 0x%x\n", static_cast<unsigned>(m_cs.Get()));
    return -1;
  }
  if (!m_ssl) {
    std::printf("param.ssl is NULL!\n");
    return -1;
  }
  if (!param.pCore || !param.pCore->pLoop || param.pListener == nullptr) {
    ORVA_LOG_ERROR("param.pCore is NULL!");
    return -1;
  }
  m_key = param.key;
  m_ulPeerInode = param.peerInode;
  m_pCore = param.pCore;
  m_pListener = param.pListener;
  m_reader = CORVAHttpReader(m_pCore->limits.ulMaxHeaderBytes);
  try {
    m_handler = std::make_unique<CORVAHttpHandler>(m_pCore->pDeviceMngr, m_pCore->pCertCache.get());
  } catch (const std::exception&) {
    std::printf("m_handler is NULL!\n");
    return -1;
  }
  m_state = State::kHandshake;
  m_llAcceptMs = m_llLastActiveMs = NowMs();
  if (!m_pCore->pLoop->Add(m_cs.Get(), EPOLLIN | EPOLLRDHUP, m_key)) {
    ORVA_LOG_ERROR("m_pCore->pLoop->Add() failed! errno = %d", errno);
    m_state = State::kClosed;
    return -1;
  }
  m_ulInterest = EPOLLIN | EPOLLRDHUP;
  if (m_pCore->pStats) m_pCore->pStats->llLiveWorkers++;
  // The hello is often there already.
  _Handshake();
  return 0;
}

uint32_t CORVAHttpsWorker::Stop() {
  if (m_state == State::kClosed) return 0;
  if (m_cancel) m_cancel->Cancel();
  if (m_state == State::kWebSocket) {
    m_frames.clear();
    m_ulFramesQueued = 0;
    m_out.erase(0, m_outOff);
    m_outOff = 0;
    // A frame cut in the middle cannot be followed by a close frame.
    if (m_out.empty()) {
      m_out = OrvaWsCloseFrame(ORVA_WS_CLOSE_GOING_AWAY);
      _Flush();
    }
  }
  _Close();
  return 0;
}

bool CORVAHttpsWorker::IsEvictable() const {
  return m_state == State::kRequest && _ServedOne() && m_reader.IsIdle(m_in) &&
         m_outOff >= m_out.size();
}

void CORVAHttpsWorker::OnIo(uint32_t ulEvents) {
  switch (m_state) {
    case State::kHandshake:
      _Handshake();
      return;
    case State::kLinger:
      _Linger();
      return;
    case State::kClosed:
      return;
    case State::kBusy:
      // Nothing is read while a command runs; a peer that hangs up is gone.
      if (ulEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        _PeerGone();
        return;
      }
      if (ulEvents & EPOLLOUT) _Flush();
      return;
    case State::kRequest:
    case State::kWebSocket:
      break;
  }
  if (ulEvents & EPOLLOUT) {
    m_bReadWantsWrite = false;
    if (!_Flush()) return;
  }
  bool bCanRead = m_state == State::kWebSocket ? m_in.size() < kMaxUnreadWsBytes
                                                 : m_out.size() - m_outOff <= kMaxPendingReply;
  if (m_bWriteWantsRead && (ulEvents & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    m_bWriteWantsRead = false;
    if (!_Flush()) return;
  }
  if (bCanRead && (ulEvents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) && !m_bPeerEof) {
    Rd r = _Read();
    if (r == Rd::kError) {
      _Close();
      return;
    }
    if (r == Rd::kEof) m_bPeerEof = true;
  }
  if (m_state == State::kWebSocket) {
    _ProcessFrames();
    if (m_state == State::kWebSocket && m_bPeerEof) _Close();
  } else {
    _ProcessRequests();
  }
  _Settle();
}

void CORVAHttpsWorker::_Answered() {
  m_llLastActiveMs = NowMs();
  m_llPrevAnswerMs = m_llAnswerMs;
  m_llAnswerMs = m_llLastActiveMs;
}

void CORVAHttpsWorker::_Settle() {
  if (m_state == State::kClosed) return;
  if (m_in.empty() && m_in.capacity() > 0) {
    // Idle: no buffer kept, and none freed with the bytes of earlier requests in it.
    OrvaWipeString(m_in);
    std::string().swap(m_in);
  }
  // Replies queued by this turn go out now, as far as the socket takes them.
  if (m_outOff < m_out.size() && !m_bWantWrite && !m_bWriteWantsRead) {
    _Flush();
    return;
  }
  // A connection that asks again soon keeps its TLS buffers (given back once it falls
  // quiet); one that has asked once, or not for a while, gives them back at once, as the
  // library would: a burst of such connections then leaves no holes between them.
  if (m_state == State::kRequest && m_bBuffersHeld && m_llAnswerMs == m_llLastActiveMs &&
      (m_llPrevAnswerMs < 0 || m_llAnswerMs - m_llPrevAnswerMs > kReleaseBuffersMs) &&
      _ReleaseBuffersAt() >= 0 && m_reader.IsIdle(m_in))
    _ReleaseBuffers();
  _UpdateInterest();
  _ArmDeadline();
}

void CORVAHttpsWorker::OnDeadline() {
  m_llArmedMs = -1;  // the loop let go of it
  if (m_state == State::kClosed) return;
  int64_t now = NowMs();
  int64_t release = _ReleaseBuffersAt();
  // One try per quiet spell: bytes of a record still in the buffer keep it.
  if (release >= 0 && now >= release && _ReleaseBuffers()) m_pListener->_ArmTrim();
  int64_t at = _Deadline();
  if (at < 0 || now < at) {
    _ArmDeadline();  // what it waited for has moved on
    return;
  }
  switch (m_state) {
    case State::kHandshake:
      if (m_pCore->pStats) m_pCore->pStats->ullHandshakeFailures++;
      ORVA_LOG_ERROR("SSL_accept() timed out! Info:%s", SSL_state_string_long(m_ssl.get()));
      m_bFatal = true;
      _Close();
      return;
    case State::kWebSocket: {
      const ORVA_SERVICE_LIMITS& l = m_pCore->limits;
      bool bStalled = m_outOff < m_out.size() && now - m_llWriteProgressMs >= l.nWriteTimeoutMs;
      // No answer to the ping: the page's end is gone without a word.
      bool bSilent = m_bPinged && now - m_llLastActiveMs >= l.nWsPingIntervalMs + l.nWsPongTimeoutMs;
      if (bStalled || bSilent) {
        m_bFatal = bStalled;
        _Close();
        return;
      }
      if (!m_bPinged && now - m_llLastActiveMs >= l.nWsPingIntervalMs) {
        m_bPinged = true;
        _Queue(OrvaWsFrame(ORVA_WS_OP_PING, "orvadesk"));
      }
      _Settle();
      return;
    }
    default:
      // A request that is too slow, an idle keep-alive connection, a reply the peer does
      // not take, or the end of a lingering close: the connection ends silently.
      _Close();
      return;
  }
}

void CORVAHttpsWorker::_Handshake() {
  orva::ossl::DiscardErrors();  // SSL_get_error reads the queue: it must hold only this call's errors
  int r = SSL_accept(m_ssl.get());
  m_bBuffersHeld = true;
  if (r == 1) {
    m_state = State::kRequest;
    m_llLastActiveMs = NowMs();
    m_pListener->_ArmTrim();
    // The first request may be here already.
    OnIo(EPOLLIN);
    return;
  }
  int e = SSL_get_error(m_ssl.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    m_bWantWrite = e == SSL_ERROR_WANT_WRITE;
    _UpdateInterest();
    _ArmDeadline();
    return;
  }
  ORVA_LOG_ERROR("SSL_accept() failed! ret = 0x%x, err = 0x%x, Info:%s", static_cast<unsigned>(r),
                 static_cast<unsigned>(e), SSL_state_string_long(m_ssl.get()));
  if (m_pCore->pStats) m_pCore->pStats->ullHandshakeFailures++;
  m_bFatal = true;
  _Close();
}

CORVAHttpsWorker::Rd CORVAHttpsWorker::_Read() {
  size_t got = 0;
  bool bWasIdle = m_state == State::kRequest && m_reader.IsIdle(m_in);
  for (;;) {
    char buf[kReadChunk];
    size_t n = 0;
    EmptyErrorQueue();
    int r = SSL_read_ex(m_ssl.get(), buf, sizeof buf, &n);
    m_bBuffersHeld = true;
    if (r == 1) {
      m_in.append(buf, n);
      OrvaSecureZero(buf, n);  // a request may carry a PIN
      got += n;
      if (got >= kReadBudget) {
        // Leave the rest for the next turn; the loop comes back at once.
        m_pListener->_Revisit(m_key);
        break;
      }
      // Nothing buffered: what is still on the socket wakes the (level-triggered) loop again,
      // so a read that would only answer "want read" is saved on every request.
      if (!SSL_has_pending(m_ssl.get())) break;
      continue;
    }
    int e = SSL_get_error(m_ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE) {
      m_bReadWantsWrite = true;
      break;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return got ? Rd::kData : Rd::kEof;
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // The peer closed the TCP connection without a close notification.
      m_bFatal = true;
      return got ? Rd::kData : Rd::kEof;
    }
    m_bFatal = true;
    return Rd::kError;  // reads that fail end the connection silently
  }
  if (got == 0) return Rd::kAgain;
  int64_t now = NowMs();
  m_llLastActiveMs = now;
  m_bPinged = false;
  if (bWasIdle) m_llHeadStartMs = now;
  return Rd::kData;
}

void CORVAHttpsWorker::_Queue(std::string data) {
  if (data.empty()) return;
  if (m_outOff >= m_out.size()) {
    m_out = std::move(data);
    m_outOff = 0;
    m_llWriteProgressMs = NowMs();
  } else {
    m_out += data;
  }
}

bool CORVAHttpsWorker::_Flush() {
  for (;;) {
    while (m_outOff < m_out.size()) {
      size_t written = 0;
      EmptyErrorQueue();
      int r = SSL_write_ex(m_ssl.get(), m_out.data() + m_outOff, m_out.size() - m_outOff, &written);
      m_bBuffersHeld = true;
      if (r == 1) {
        m_outOff += written;
        m_llWriteProgressMs = NowMs();
        continue;
      }
      int e = SSL_get_error(m_ssl.get(), r);
      if (e == SSL_ERROR_WANT_WRITE) {
        m_bWantWrite = true;
        _UpdateInterest();
        _ArmDeadline();
        return true;
      }
      if (e == SSL_ERROR_WANT_READ) {
        m_bWriteWantsRead = true;
        _UpdateInterest();
        _ArmDeadline();
        return true;
      }
      m_bFatal = true;  // the results of writes end a connection that cannot be written
      _Close();
      return false;
    }
    m_bWantWrite = false;
    std::string().swap(m_out);  // an idle connection keeps no buffer
    m_outOff = 0;
    if (m_frames.empty()) break;
    m_out.swap(m_frames);  // every frame that waited, in one go
    m_ulFramesQueued = 0;
  }
  if (m_bCloseAfterFlush) {
    if (m_bLingerAfterFlush) {
      // After an error reply the peer may still be sending what we will not read (a 200 KB
      // header, a refused body). Closing at once would answer that with a reset, and the
      // reset can destroy our reply before the peer has read it: so our side is shut
      // first and the rest is read and dropped for a short while.
      orva::ossl::DiscardErrors();
      SSL_shutdown(m_ssl.get());
      shutdown(m_cs.Get(), SHUT_WR);
      m_state = State::kLinger;
      m_llLingerUntilMs = NowMs() + kLingerMs;
      _UpdateInterest();
      _ArmDeadline();
      _Linger();
      return m_state != State::kClosed;
    }
    _Close();
    return false;
  }
  if (m_state != State::kClosed) {
    _UpdateInterest();
    _ArmDeadline();
  }
  return true;
}

void CORVAHttpsWorker::_Linger() {
  char buf[kReadChunk];
  for (;;) {
    if (m_ulLingered >= kMaxLingerBytes) {
      _Close();
      return;
    }
    ssize_t n = recv(m_cs.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      m_ulLingered += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    _Close();
    return;
  }
}

void CORVAHttpsWorker::_CloseAfterFlush(bool bLinger) {
  m_bCloseAfterFlush = true;
  m_bLingerAfterFlush = bLinger;
  _Flush();
}

void CORVAHttpsWorker::_PeerGone() {
  if (m_cancel) {
    // Its dialogs close as cancelled; the command's reply goes nowhere.
    m_cancel->Cancel();
    if (m_pCore->pStats) m_pCore->pStats->ullCancelled++;
  }
  m_bFatal = true;
  _Close();
}

void CORVAHttpsWorker::_Close() {
  if (m_state == State::kClosed) return;
  bool bWasUpgraded = m_state == State::kWebSocket;
  if (!m_bFatal && m_state != State::kHandshake && m_state != State::kLinger) {
    // A polite end where the TLS session is still sound (one try: the socket never waits).
    orva::ossl::DiscardErrors();
    SSL_shutdown(m_ssl.get());
  }
  m_state = State::kClosed;
  m_pCore->pLoop->SetDeadline(m_key, -1);
  m_llArmedMs = -1;
  m_pCore->pLoop->Remove(m_cs.Get());
  m_cs.Reset();
  m_ssl.reset();
  OrvaWipeString(m_in);
  m_out.clear();
  m_frames.clear();
  m_ulFramesQueued = 0;
  if (m_pCore->pStats) {
    if (bWasUpgraded) m_pCore->pStats->llOpenWebSockets--;
    m_pCore->pStats->llLiveWorkers--;
  }
  m_pListener->_Forget(m_key);
}

void CORVAHttpsWorker::_UpdateInterest() {
  if (m_state == State::kClosed) return;
  uint32_t want = EPOLLRDHUP;
  bool bOutPending = m_outOff < m_out.size();
  switch (m_state) {
    case State::kHandshake:
      want |= m_bWantWrite ? EPOLLOUT : EPOLLIN;
      break;
    case State::kBusy:
      break;
    case State::kLinger:
      want = EPOLLIN;
      break;
    case State::kWebSocket:
      if (m_in.size() < kMaxUnreadWsBytes) want |= EPOLLIN;
      break;
    default:
      if (m_out.size() - m_outOff <= kMaxPendingReply && !m_bPeerEof) want |= EPOLLIN;
      break;
  }
  if (bOutPending && m_bWantWrite) want |= EPOLLOUT;
  if (m_bWriteWantsRead) want |= EPOLLIN;
  if (m_bReadWantsWrite) want |= EPOLLOUT;
  if (m_bPeerEof && m_state != State::kLinger) want &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (want != m_ulInterest) {
    m_pCore->pLoop->Modify(m_cs.Get(), want, m_key);
    m_ulInterest = want;
  }
}

bool CORVAHttpsWorker::_ReleaseBuffers() {
  m_bBuffersHeld = false;
  if (SSL_free_buffers(m_ssl.get()) != 1) return false;
  if (m_pCore->pStats) m_pCore->pStats->ullBuffersReleased++;
  return true;
}

int64_t CORVAHttpsWorker::_ReleaseBuffersAt() const {
  if (!m_bBuffersHeld || m_outOff < m_out.size() || m_bWantWrite || m_bWriteWantsRead ||
      m_bReadWantsWrite)
    return -1;
  switch (m_state) {
    case State::kHandshake:  // a peer that is slow to say hello, or never does
    case State::kRequest:
    case State::kBusy:
    case State::kWebSocket:
      return std::max(m_llLastActiveMs, m_llWriteProgressMs) + kReleaseBuffersMs;
    default:
      return -1;
  }
}

int64_t CORVAHttpsWorker::_Deadline() const {
  return Earliest(_StateDeadline(), _ReleaseBuffersAt());
}

int64_t CORVAHttpsWorker::_StateDeadline() const {
  const ORVA_SERVICE_LIMITS& l = m_pCore->limits;
  bool bOutPending = m_outOff < m_out.size();
  int64_t writeDeadline = bOutPending ? m_llWriteProgressMs + l.nWriteTimeoutMs : -1;
  switch (m_state) {
    case State::kHandshake:
      return m_llAcceptMs + l.nHandshakeTimeoutMs;
    case State::kLinger:
      return m_llLingerUntilMs;
    case State::kBusy:
      return writeDeadline;  // a command may take minutes
    case State::kWebSocket:
      return Earliest(writeDeadline,
                      m_llLastActiveMs + l.nWsPingIntervalMs + (m_bPinged ? l.nWsPongTimeoutMs : 0));
    case State::kRequest: {
      int64_t first = _ServedOne() ? -1 : m_llAcceptMs + l.nFirstRequestTimeoutMs;
      if (bOutPending) return writeDeadline;
      if (m_reader.InBody()) return m_llLastActiveMs + l.nBodyTimeoutMs;
      if (m_reader.IsIdle(m_in)) return _ServedOne() ? m_llLastActiveMs + l.nIdleTimeoutMs : first;
      return Earliest(m_llHeadStartMs + l.nHeaderTimeoutMs, first);
    }
    case State::kClosed:
      break;
  }
  return -1;
}

void CORVAHttpsWorker::_ArmDeadline() {
  if (m_state == State::kClosed) return;
  // Traffic mostly moves a deadline later. The loop then keeps the earlier one, and when it
  // comes, OnDeadline finds it early and arms the real one: a few wake-ups a second instead
  // of moving an entry of the loop's ordered set on every request.
  int64_t at = _Deadline();
  if (at == m_llArmedMs || (m_llArmedMs >= 0 && (at < 0 || at > m_llArmedMs))) return;
  m_pCore->pLoop->SetDeadline(m_key, at);
  m_llArmedMs = at;
}

// ---------------------------------------------------------------------------------------
// Requests

void CORVAHttpsWorker::_ProcessRequests() {
  while (m_state == State::kRequest && !m_bCloseAfterFlush) {
    if (m_out.size() - m_outOff > kMaxPendingReply) return;  // the peer reads first
    CORVAHttpReader::Step s = m_reader.Next(m_in);
    if (s == CORVAHttpReader::kNeedMore && m_bPeerEof) {
      s = m_reader.Finish(m_in);
      if (s == CORVAHttpReader::kNeedMore) {
        // Nothing more will come: the connection ends once the replies are out.
        _CloseAfterFlush(false);
        return;
      }
      _OnBody(true);
      continue;
    }
    switch (s) {
      case CORVAHttpReader::kNeedMore:
        return;
      case CORVAHttpReader::kError:
        _SendError(m_reader.ErrorResult(), m_reader.ErrorText(), m_reader.ErrorStatus());
        return;
      case CORVAHttpReader::kHead:
        if (!_OnHead()) return;
        break;
      case CORVAHttpReader::kBody:
        _OnBody(false);
        break;
    }
  }
}

void CORVAHttpsWorker::_SendError(uint32_t ulRes, const char* lpcsText, int nStatus) {
  std::string response;
  if (nStatus == 400) {
    Json::Value v(Json::objectValue);
    v["res"] = Json::Value(static_cast<Json::Int>(static_cast<int32_t>(ulRes)));
    v["msg"] = Json::Value(lpcsText);
    std::string body = CORVAHttpHandler::WriteCompact(v);
    response = packBadRequestHeader(body.size()) + body;
  } else {
    response = PackErrorResponse(ulRes, lpcsText);
  }
  _Queue(std::move(response));
  _CloseAfterFlush(true);
}

void CORVAHttpsWorker::_Refuse() {
  const CORVAHttpRequest& req = m_reader.Request();
  if (m_pCore->pStats) m_pCore->pStats->ullRefused++;
  ORVA_LOG_ERROR("Request refused! Origin:%.256s Host:%.256s", req.GetHeaderValue("Origin").c_str(),
                 req.GetHeaderValue("Host").c_str());
  Json::Value v(Json::objectValue);
  CORVAHttpHandler::SetResult(ORVA_E_INVALID_CALL, v);
  std::string body = CORVAHttpHandler::WriteCompact(v);
  _Queue(packRefusalHeader(body.size()) + body);
  _CloseAfterFlush(true);
}

bool CORVAHttpsWorker::_OnHead() {
  const CORVAHttpRequest& req = m_reader.Request();
  // Who may call: checked before anything of the request is acted on.
  if (!CORVAAccessPolicy::IsHostAllowed(req.GetHeader("Host"))) {
    _Refuse();
    return false;
  }
  const std::string* pOrigin = req.GetHeader("Origin");
  if (pOrigin != nullptr) {
    switch (CORVAAccessPolicy::Instance().CheckOrigin(*pOrigin)) {
      case CORVAAccessPolicy::kAllowed:
        break;
      case CORVAAccessPolicy::kRefused:
        _Refuse();
        return false;
      case CORVAAccessPolicy::kUnknown: {
        // Only the user can tell: the question waits on a pool thread, never on the loop.
        m_state = State::kBusy;
        m_cancel = std::make_shared<CORVADialogCancel>();
        auto self = shared_from_this();
        std::string origin = *pOrigin;
        OrvaDialogCancelPtr cancel = m_cancel;
        std::shared_ptr<CORVAEventLoop> loop = m_pCore->pLoop;
        bool ok = m_pCore->pPool->Submit([self, origin, cancel, loop] {
          bool bAllowed;
          {
            CORVADialogCancelScope scope(cancel);
            bAllowed = CORVAAccessPolicy::Instance().IsOriginAllowed(origin);
          }
          loop->Post([self, bAllowed] { self->_OnConsent(bAllowed); });
        });
        if (!ok) {
          m_state = State::kRequest;
          m_cancel.reset();
          _Refuse();
        } else {
          _UpdateInterest();
          _ArmDeadline();
        }
        return false;
      }
    }
  }
  return _AfterAccess();
}

void CORVAHttpsWorker::_OnConsent(bool bAllowed) {
  if (m_state != State::kBusy) return;  // the connection ended meanwhile
  m_state = State::kRequest;
  m_cancel.reset();
  if (!bAllowed) {
    _Refuse();
    return;
  }
  if (!_AfterAccess()) return;
  _ProcessRequests();
  _Settle();
}

bool CORVAHttpsWorker::_AfterAccess() {
  const CORVAHttpRequest& req = m_reader.Request();
  if (m_reader.BodyMissing() > m_in.size() && req.HeaderHasToken("Expect", "100-continue"))
    _Queue("HTTP/1.1 100 Continue\r\n\r\n");
  return true;
}

void CORVAHttpsWorker::_OnBody(bool bPeerClosed) {
  CORVAHttpRequest& req = m_reader.Request();
  std::string method = req.GetMethod();
  bool bClose = bPeerClosed || req.HeaderHasToken("Connection", "close");
  const std::string* pOrigin = req.GetHeader("Origin");

  if (method == "GET" && req.HeaderHasToken("Upgrade", "websocket") &&
      !GetAcceptSecKey(req).empty()) {
    _Upgrade();
    return;
  }
  if (method == "OPTIONS" && pOrigin != nullptr &&
      req.GetHeader("Access-Control-Request-Method") != nullptr) {
    _Queue(PackPreflight(req));
    req.Clear();
    _Answered();
    if (bClose) _CloseAfterFlush(false);
    return;
  }
  if (method != "GET" && method != "POST") {
    _Queue(PackErrorResponse(ORVA_E_INVALID_PARAM, "Unkonw HTTP request!"));
    _Answered();
    if (bClose) _CloseAfterFlush(false);
    return;
  }
  std::string msg = method == "GET" ? OrvaUrlDecode(req.Body()) : std::move(req.Body());
  std::optional<std::string> caller;
  if (pOrigin != nullptr) caller.emplace(CORVAAccessPolicy::NormaliseOrigin(*pOrigin));
  req.Clear();  // an idle connection keeps nothing of its last request
  // The caller travels with every message: none for a local program.
  if (m_pCore->pStats) m_pCore->pStats->ullMessages++;
  // One scan decides where the message runs and serves the dispatcher too.
  ORVA_MESSAGE_SCAN scan;
  std::string response;
  if (!_AnswerHere(msg, caller, scan, response)) {
    _RunCommand(std::move(msg), std::move(caller), bClose, std::move(scan));
    return;
  }
  OrvaWipeString(msg);
  _Queue(std::move(response));
  _Answered();
  if (bClose)
    _CloseAfterFlush(false);
  else
    _Flush();
}

bool CORVAHttpsWorker::_AnswerHere(const std::string& msg, std::optional<std::string>& caller,
                                   ORVA_MESSAGE_SCAN& scan, std::string& response) {
  std::string result;
  uint32_t ulRes;
  if (CORVAHttpHandler::IsQuickMessage(msg, scan)) {
    m_handler->SetCallerOrigin(std::move(caller));
    ulRes = ProcessMessage(result, msg, scan);
  } else if (CORVAHttpHandler::IsShortVerification(scan) &&
             m_pCore->loopTime.Allows(NowUs(), m_pCore->limits.nLoopVerifyUsPer100Ms)) {
    m_handler->SetCallerOrigin(caller);
    scan.bSoftwareOnly = true;
    int64_t llStartUs = NowUs();
    ulRes = ProcessMessage(result, msg, scan);
    m_pCore->loopTime.Spend(NowUs() - llStartUs);
    scan.bSoftwareOnly = false;
    if (ulRes == CORVAHttpHandler::kRunElsewhere) return false;
    if (m_pCore->pStats) m_pCore->pStats->ullVerifiedOnLoop++;
  } else {
    return false;
  }
  if (ulRes != ORVA_OK)
    response = PackErrorResponse(ORVA_E_CALL_FAILED, "Unkonw HTTP request!");
  else
    PackResponse(response, result);
  return true;
}

void CORVAHttpsWorker::_RunCommand(std::string msg, std::optional<std::string> caller,
                                   bool bClose, ORVA_MESSAGE_SCAN scan) {
  m_state = State::kBusy;
  m_cancel = std::make_shared<CORVADialogCancel>();
  auto self = shared_from_this();
  OrvaDialogCancelPtr cancel = m_cancel;
  std::shared_ptr<CORVAEventLoop> loop = m_pCore->pLoop;
  bool ok = m_pCore->pPool->Submit(
      [self, msg = std::move(msg), caller = std::move(caller), cancel, loop, bClose,
       scan = std::move(scan)]() mutable {
        std::string result, response;
        {
          CORVADialogCancelScope scope(cancel);
          self->m_handler->SetCallerOrigin(std::move(caller));
          if (self->ProcessMessage(result, msg, scan) != ORVA_OK)
            response = PackErrorResponse(ORVA_E_CALL_FAILED, "Unkonw HTTP request!");
          else
            PackResponse(response, result);
        }
        OrvaWipeString(msg);  // it may hold a PIN, also beyond its length
        loop->Post([self, response = std::move(response), bClose]() mutable {
          self->_OnCommandDone(std::move(response), bClose);
        });
      });
  if (!ok) {
    ORVA_LOG_ERROR("The command could not be started!");
    m_state = State::kRequest;
    m_cancel.reset();
    _Queue(PackErrorResponse(ORVA_E_CALL_FAILED, "Unkonw HTTP request!"));
    _CloseAfterFlush(false);
    return;
  }
  _UpdateInterest();
  _ArmDeadline();
}

void CORVAHttpsWorker::_OnCommandDone(std::string response, bool bClose) {
  if (m_state != State::kBusy) return;  // the page went away meanwhile
  m_state = State::kRequest;
  m_cancel.reset();
  _Queue(std::move(response));
  _Answered();
  if (bClose) {
    _CloseAfterFlush(false);
    return;
  }
  if (!_Flush()) return;
  // Requests the page sent while the command ran.
  _ProcessRequests();
  _Settle();
}

void CORVAHttpsWorker::_Upgrade() {
  if (!m_pListener->_MayUpgrade()) {
    // WebSockets have taken their share: the rest stays for requests.
    ORVA_LOG_ERROR("Too many WebSocket connections! The upgrade is refused.");
    _Queue("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n");
    _CloseAfterFlush(false);
    return;
  }
  std::string response;
  if (DoWebsocketHandShake(response, m_reader.Request()) != ORVA_OK) {
    _Close();
    return;
  }
  m_reader.Reset();
  m_state = State::kWebSocket;
  m_bUpgraded = true;
  m_ws = std::make_unique<CORVAWsDecoder>(m_pCore->limits.ulMaxWsMessage);
  m_llLastActiveMs = NowMs();
  if (m_pCore->pStats) {
    m_pCore->pStats->ullUpgrades++;
    m_pCore->pStats->llOpenWebSockets++;
  }
  _Queue(std::move(response));
  if (!_Flush()) return;
  _ProcessFrames();
}

void CORVAHttpsWorker::_ProcessFrames() {
  while (m_state == State::kWebSocket && !m_bCloseAfterFlush) {
    ORVA_WS_MESSAGE msg;
    uint16_t usCode = 0;
    CORVAWsDecoder::Result r = m_ws->Next(m_in, msg, usCode);
    if (r == CORVAWsDecoder::kNeedMore) return;
    if (r == CORVAWsDecoder::kError) {
      ORVA_LOG_ERROR("Bad WebSocket frame! Closing with 0x%x", usCode);
      m_frames.clear();
      m_ulFramesQueued = 0;
      _Queue(OrvaWsCloseFrame(usCode));
      _CloseAfterFlush(false);
      return;
    }
    if (msg.opcode == ORVA_WS_OP_PING) {
      _Queue(OrvaWsFrame(ORVA_WS_OP_PONG, msg.payload));
      if (!_Flush()) return;
    } else if (msg.opcode == ORVA_WS_OP_CLOSE) {
      m_frames.clear();
      m_ulFramesQueued = 0;
      _Queue(OrvaWsCloseFrame(msg.closeCode));
      _CloseAfterFlush(false);
      return;
    }
    // Data messages carry no command (commands travel as POST bodies): they are read and
    // let go, so the socket stays open. Pongs only prove the page is there.
  }
}

// ---------------------------------------------------------------------------------------
// Handshake and framing

std::string CORVAHttpsWorker::GetAcceptSecKey(const CORVAHttpRequest& req) {
  const std::string* v = req.GetHeader("Sec-WebSocket-Key");
  if (v == nullptr) return {};
  std::string key = *v;
  size_t b = key.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = key.find_last_not_of(' ');
  return key.substr(b, e - b + 1);
}

std::string CORVAHttpsWorker::CalcResponseSecKey(const std::string& strKey) {
  if (strKey.empty()) {
    ORVA_LOG_ERROR("lpsSecKey is NULL!");
    return {};
  }
  std::string text = strKey + kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  CStringConvert::BinaryToBase64String(digest, sizeof digest, out);
  return out;
}

std::string CORVAHttpsWorker::PackHandShakeData(const std::string& strAccept) {
  if (strAccept.empty()) return {};
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         strAccept + "\r\n\r\n";
}

uint32_t CORVAHttpsWorker::DoWebsocketHandShake(std::string& strResponse,
                                                const CORVAHttpRequest& req) {
  std::string key = GetAcceptSecKey(req);
  if (key.empty()) {
    ORVA_LOG_ERROR("Get Sec-WebSocket-Key data from shake hand data failed!");
    return ORVA_E_CALL_FAILED;
  }
  std::string accept = CalcResponseSecKey(key);
  if (accept.empty()) {
    ORVA_LOG_ERROR("Calc response Sec-WebSocket-Key data failed!");
    return ORVA_E_CALL_FAILED;
  }
  strResponse = PackHandShakeData(accept);
  if (strResponse.empty()) {
    ORVA_LOG_ERROR("Pack response shake hand data failed!");
    return ORVA_E_CALL_FAILED;
  }
  return ORVA_OK;
}

uint32_t CORVAHttpsWorker::ProcessMessage(std::string& strResult, const std::string& strMsg,
                                          const ORVA_MESSAGE_SCAN& scan) {
  ORVA_LOG_BEGIN();
  if (!m_handler) {
    ORVA_LOG_ERROR("m_handler is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  uint32_t ulRes = m_handler->ProcessHttpMsg(strResult, strMsg, scan);
  if (ulRes == CORVAHttpHandler::kRunElsewhere) return ulRes;
  if (ulRes != ORVA_OK) {
    ORVA_LOG_ERROR("ProcessHttpMsg() failed!");
    return ORVA_E_CALL_FAILED;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAHttpsWorker::PackResponse(std::string& strResponse, const std::string& strResult) {
  if (strResult.empty()) {
    ORVA_LOG_ERROR("result is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string response = packRespHeader(strResult.size());
  if (response.empty()) {
    ORVA_LOG_ERROR("packRespHeader() failed!");
    return ORVA_E_CALL_FAILED;
  }
  response += strResult;
  strResponse = std::move(response);
  return ORVA_OK;
}

std::string CORVAHttpsWorker::PackErrorResponse(uint32_t ulRes, const char* lpcsText) {
  Json::Value v(Json::objectValue);
  v["res"] = Json::Value(static_cast<Json::Int>(static_cast<int32_t>(ulRes)));
  v["msg"] = Json::Value(lpcsText);
  std::string response;
  PackResponse(response, CORVAHttpHandler::WriteCompact(v));
  return response;
}

int32_t CORVAHttpsWorker::PackData(const std::string& strText, uint8_t* pbBuf, uint32_t* pulSize) {
  if (pulSize == nullptr) return -1;
  std::vector<uint8_t> utf8;
  uint32_t res = CStringConvert::StringToBinaryInUTF8(strText, utf8);
  if (res != ORVA_OK) {
    ORVA_LOG_ERROR("StringToBinaryInUTF8() failed! res = 0x%x", res);
    return static_cast<int32_t>(res);
  }
  size_t n = utf8.size();
  ORVA_LOG_INFO("payload_len = 0x%x !", static_cast<unsigned>(n));
  if (n >= 65535) return 0;  // never produced by the event push
  uint8_t header[ORVA_WS_MAX_HEADER];
  size_t off = OrvaWsFrameHeader(ORVA_WS_OP_TEXT, true, false, n, header);
  size_t frame = off + n;
  if (pbBuf == nullptr) {
    *pulSize = static_cast<uint32_t>(frame);
    return 0;
  }
  if (*pulSize < frame) return -1;
  std::memcpy(pbBuf, header, off);
  std::memcpy(pbBuf + off, utf8.data(), n);
  *pulSize = static_cast<uint32_t>(frame);
  return 0;
}

uint32_t CORVAHttpsWorker::OnKeyEvent(uint32_t ulEventType, uint32_t ulIndex,
                                      const std::string& strLabel, CDeviceManager* pDeviceMngr) {
  ORVA_LOG_BEGIN();
  if (!m_handler) {
    ORVA_LOG_ERROR("This working thread is not started!");
    return 0;
  }
  if (m_state == State::kClosed) {
    ORVA_LOG_ERROR("This working thread is stopped!");
    return 0;
  }
  if (pDeviceMngr != m_pCore->pDeviceMngr) {
    ORVA_LOG_ERROR("This event is not for using device mananger!");
    return 0;
  }
  // Only a WebSocket peer expects frames; one pushed onto a plain HTTP connection would
  // corrupt its next reply.
  if (m_state != State::kWebSocket || m_bCloseAfterFlush) {
    ORVA_LOG_END();
    return 0;
  }
  Json::Value v(Json::objectValue);
  v["respType"] = Json::Value(CORVAHttpHandler::CodeToRespType(ORVA_RESP_DEVICE_EVENT));
  v["eventType"] = Json::Value(static_cast<Json::Int>(ulEventType));
  v["keyIndex"] = Json::Value(static_cast<Json::Int>(ulIndex));
  v["keyName"] = Json::Value(CStringConvert::SanitizeUtf8(strLabel));
  std::string text = CORVAHttpHandler::WriteCompact(v);

  uint32_t ulNeed = 0;
  uint8_t frame[kEventFrameBuffer];
  uint32_t ulSize = sizeof frame;
  if (PackData(text, nullptr, &ulNeed) == 0 && ulNeed > 0 && PackData(text, frame, &ulSize) == 0) {
    if (m_ulFramesQueued >= m_pCore->limits.ulMaxQueuedFrames) {
      // A peer that reads no events is dropped.
      ORVA_LOG_ERROR("The page reads no events; its connection is closed.");
      _Close();
      return 0;
    }
    if (m_pCore->pStats) m_pCore->pStats->ullEventsQueued++;
    if (m_outOff >= m_out.size()) {
      _Queue(std::string(reinterpret_cast<const char*>(frame), ulSize));
      _Settle();
    } else {
      m_frames.append(reinterpret_cast<const char*>(frame), ulSize);
      m_ulFramesQueued++;
    }
  }
  ORVA_LOG_END();
  return 0;
}
