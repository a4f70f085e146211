#pragma once
// One TLS connection of the loopback service, carried by the service's event loop: the
// non-blocking TLS handshake, then HTTP requests one after another, each JSON body handed
// to the command dispatcher; or, after a WebSocket opening handshake, the event push and
// the frames the page sends. Only the loop's thread touches the socket and the TLS object.
// A command runs on a thread of the service's pool while the connection waits; if the
// page goes away meanwhile, the command's dialogs are closed as cancelled.
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/OpenSsl.h"
#include "platform/UniqueFd.h"
#include "foundation/DeviceTypes.h"
#include "foundation/ORVAUserInterface.h"
#include "webservice/ORVAHttpHandler.h"
#include "webservice/server/ORVAHttpRequest.h"
#include "webservice/server/ORVAWebSocket.h"

class CORVAHttpHandler;
class CORVACertCache;
class CORVAEventLoop;
class CORVAWorkerPool;
class CORVAHttpsListener;

// Limits of the service. The defaults are the service's; tests shorten them.
struct ORVA_SERVICE_LIMITS {
  size_t ulMaxConnections = 4096;    // at the cap, an idle keep-alive connection gives way,
                                     // else new peers wait in the backlog
  size_t ulMaxWebSockets = 3072;     // the rest stays for requests
  size_t ulMaxPerProcess = 1024;     // connections of one peer process ...
  size_t ulCrowdedConnections = 256; // ... counted once the service holds more than this
  int nListenBacklog = 511;          // a burst of page loads does not lose SYNs
  int nHandshakeTimeoutMs = 5000;    // TCP accept to finished TLS handshake
  int nFirstRequestTimeoutMs = 10000;  // TCP accept to the first request's blank line
  int nHeaderTimeoutMs = 10000;      // first byte of a later request to its blank line
  int nBodyTimeoutMs = 30000;        // longest silence while a body arrives
  int nIdleTimeoutMs = 120000;       // keep-alive connection between requests
  int nWriteTimeoutMs = 30000;       // longest stall of a reply or frame write
  int nWsPingIntervalMs = 30000;     // a silent WebSocket peer is pinged after this ...
  int nWsPongTimeoutMs = 30000;      // ... and dropped when still silent after this
  size_t ulMaxHeaderBytes = 64 * 1024;
  size_t ulMaxWsMessage = 1 << 20;
  size_t ulMaxQueuedFrames = 1024;   // events a WebSocket peer may leave unread
  size_t ulMaxCommandThreads = 64;   // commands running at once; more wait their turn
  // Time the loop thread may spend per 100 ms running short verifications itself (they
  // skip two thread hand-offs); beyond it they go to the command threads. 0: never.
  int nLoopVerifyUsPer100Ms = 25000;
};

// Counters of the running service (read by tests and the benchmark).
struct ORVA_SERVICE_STATS {
  std::atomic<uint64_t> ullAccepted{0};
  std::atomic<uint64_t> ullPeersRefused{0};  // other users' connections closed at once
  std::atomic<uint64_t> ullHandshakeFailures{0};
  std::atomic<uint64_t> ullMessages{0};      // bodies handed to the dispatcher
  std::atomic<uint64_t> ullVerifiedOnLoop{0};  // short verifications the loop ran itself
  std::atomic<uint64_t> ullRefused{0};       // 403 answers
  std::atomic<uint64_t> ullUpgrades{0};      // WebSocket handshakes answered
  std::atomic<uint64_t> ullEventsQueued{0};  // event frames queued to upgraded connections
  std::atomic<uint64_t> ullEvicted{0};       // idle connections closed to make room
  std::atomic<uint64_t> ullCancelled{0};     // commands whose page went away
  std::atomic<uint64_t> ullBuffersReleased{0};  // TLS buffers given back by quiet connections
  std::atomic<int64_t> llOpenWebSockets{0};
  std::atomic<int64_t> llLiveWorkers{0};     // open connections
};

// The loop thread's account of its time spent on short verifications: a flood of them,
// or a few slow keys, cannot hold the loop for more than its share of each window while
// other connections have work; a lone caller waits for no one.
class CORVALoopTime {
 public:
  static constexpr int64_t kWindowUs = 100000;
  // At the start of each turn of the loop: how many connections are ready in it.
  void NewTurn(size_t ulReady) {
    m_bAlone = ulReady <= 1;
    m_bAloneUsed = false;
  }
  // True while the window's budget lasts, and for one verification in a turn where
  // nothing else is ready. A budget of 0 allows none.
  bool Allows(int64_t llNowUs, int64_t llBudgetUs);
  void Spend(int64_t llUs) { m_llSpentUs += llUs; }

 private:
  int64_t m_llWindowStartUs = 0;
  int64_t m_llSpentUs = 0;
  bool m_bAlone = false;
  bool m_bAloneUsed = false;
};

// What every connection of one running service shares.
struct ORVA_SERVICE_CORE {
  std::shared_ptr<CORVAEventLoop> pLoop;
  std::shared_ptr<CORVAWorkerPool> pPool;
  CDeviceManager* pDeviceMngr = nullptr;
  std::shared_ptr<CORVACertCache> pCertCache;
  ORVA_SERVICE_LIMITS limits;
  ORVA_SERVICE_STATS* pStats = nullptr;
  CORVALoopTime loopTime;  // loop thread only
};

struct ORVA_WORKER_PARAM {
  COrvaUniqueFd cs;          // the accepted socket, non-blocking; the worker's from Start
  orva::ossl::SslPtr ssl;    // on the listener's context, fd attached; the worker's from Start
  uint64_t key = 0;   // the connection's key in the loop
  uint64_t peerInode = 0;
  std::shared_ptr<ORVA_SERVICE_CORE> pCore;
  CORVAHttpsListener* pListener = nullptr;
};

class CORVAHttpsWorker : public std::enable_shared_from_this<CORVAHttpsWorker> {
 public:
  CORVAHttpsWorker();
  ~CORVAHttpsWorker();
  CORVAHttpsWorker(const CORVAHttpsWorker&) = delete;
  CORVAHttpsWorker& operator=(const CORVAHttpsWorker&) = delete;

  // Takes the connection and starts its handshake (loop thread). 0, or -1 on a bad
  // parameter or missing handler. The worker must be owned by a shared_ptr.
  int32_t Start(ORVA_WORKER_PARAM&& param);
  // Ends the connection at once (loop thread): a WebSocket hears 1001, a running command's
  // dialogs are cancelled. 0.
  uint32_t Stop();

  // Loop thread: the socket is ready; its deadline has come.
  void OnIo(uint32_t ulEvents);
  void OnDeadline();

  bool IsFinished() const { return m_state == State::kClosed; }
  bool IsUpgraded() const { return m_bUpgraded; }
  // Between requests of a keep-alive connection, nothing pending: may give way at the cap.
  bool IsEvictable() const;
  int64_t LastActiveMs() const { return m_llLastActiveMs; }
  uint64_t Key() const { return m_key; }
  uint64_t PeerInode() const { return m_ulPeerInode; }
  pid_t PeerPid() const { return m_peerPid; }
  void SetPeerPid(pid_t pid) { m_peerPid = pid; }

  // The opening handshake: the response to a request that is a WebSocket upgrade.
  static uint32_t DoWebsocketHandShake(std::string& strResponse, const CORVAHttpRequest& req);
  static std::string GetAcceptSecKey(const CORVAHttpRequest& req);
  static std::string CalcResponseSecKey(const std::string& strKey);
  static std::string PackHandShakeData(const std::string& strAccept);

  // `scan`: the body's scan when the caller made one already.
  uint32_t ProcessMessage(std::string& strResult, const std::string& strMsg,
                          const ORVA_MESSAGE_SCAN& scan = ORVA_MESSAGE_SCAN{});
  static uint32_t PackResponse(std::string& strResponse, const std::string& strResult);
  // A server text frame of `strText` into `pbBuf` of `*pulSize` bytes; null buffer: the
  // size only. -1 when the buffer is too small; payloads of 65535 bytes or more are not
  // framed (size unchanged, result 0).
  static int32_t PackData(const std::string& strText, uint8_t* pbBuf, uint32_t* pulSize);
  // The error reply: {"msg":<text>,"res":<code>} packed as a 200 response.
  static std::string PackErrorResponse(uint32_t ulRes, const char* lpcsText);

  // Queues a "device_event_resp" frame on an upgraded connection (loop thread). 0.
  uint32_t OnKeyEvent(uint32_t ulEventType, uint32_t ulIndex, const std::string& strLabel,
                      CDeviceManager* pDeviceMngr);

 private:
  enum class State { kHandshake, kRequest, kBusy, kWebSocket, kLinger, kClosed };
  enum class Rd { kData, kAgain, kEof, kError };

  void _Handshake();
  Rd _Read();
  bool _Flush();  // false: the connection was closed
  void _Queue(std::string data);
  void _ProcessRequests();
  bool _OnHead();
  bool _AfterAccess();
  void _OnBody(bool bPeerClosed);
  void _OnConsent(bool bAllowed);
  // Answers a quick command or a short verification on the loop thread (true, `response`
  // written); false: the message goes to the command threads, `caller` untouched.
  bool _AnswerHere(const std::string& msg, std::optional<std::string>& caller,
                   ORVA_MESSAGE_SCAN& scan, std::string& response);
  void _RunCommand(std::string msg, std::optional<std::string> caller, bool bClose,
                   ORVA_MESSAGE_SCAN scan);
  void _OnCommandDone(std::string response, bool bClose);
  void _Upgrade();
  void _ProcessFrames();
  void _Refuse();
  void _SendError(uint32_t ulRes, const char* lpcsText, int nStatus);
  void _CloseAfterFlush(bool bLinger);
  void _Linger();
  void _PeerGone();
  void _Close();
  void _UpdateInterest();
  // The earliest of the state's deadline and the release of idle TLS buffers; -1: none.
  int64_t _Deadline() const;
  int64_t _StateDeadline() const;
  int64_t _ReleaseBuffersAt() const;
  // Gives the TLS buffers back; false when the library kept them (a record still in them).
  bool _ReleaseBuffers();
  void _ArmDeadline();
  // After a turn: queued bytes written as far as they go, interest and deadline set.
  void _Settle();
  void _Answered();  // a request has been answered (its reply queued)
  bool _ServedOne() const { return m_llAnswerMs >= 0; }

  State m_state = State::kClosed;
  COrvaUniqueFd m_cs;
  orva::ossl::SslPtr m_ssl;
  uint64_t m_key = 0;
  uint64_t m_ulPeerInode = 0;
  pid_t m_peerPid = 0;
  std::shared_ptr<ORVA_SERVICE_CORE> m_pCore;
  CORVAHttpsListener* m_pListener = nullptr;
  std::unique_ptr<CORVAHttpHandler> m_handler;

  uint32_t m_ulInterest = 0;       // the events registered now
  bool m_bWantWrite = false;       // the TLS layer waits for the socket to take bytes
  bool m_bReadWantsWrite = false;
  bool m_bWriteWantsRead = false;
  bool m_bFatal = false;           // the TLS session failed: no close notification
  bool m_bPeerEof = false;
  bool m_bUpgraded = false;
  bool m_bCloseAfterFlush = false;
  bool m_bLingerAfterFlush = false;
  bool m_bPinged = false;
  bool m_bBuffersHeld = false;     // TLS buffers may be allocated: used since the last release

  int64_t m_llAcceptMs = 0;
  int64_t m_llLastActiveMs = 0;    // last byte read or request answered
  int64_t m_llHeadStartMs = 0;     // first byte of the request being read
  int64_t m_llWriteProgressMs = 0; // last time the socket took bytes
  int64_t m_llLingerUntilMs = 0;
  int64_t m_llAnswerMs = -1;       // the last two answers (-1: none yet)
  int64_t m_llPrevAnswerMs = -1;
  int64_t m_llArmedMs = -1;        // the deadline the loop holds for us: never later than ours
  size_t m_ulLingered = 0;

  std::string m_in;   // decrypted bytes not consumed yet
  std::string m_out;  // bytes for SSL_write, from m_outOff
  size_t m_outOff = 0;
  std::string m_frames;  // event frames waiting for m_out to drain
  size_t m_ulFramesQueued = 0;
  CORVAHttpReader m_reader;
  std::unique_ptr<CORVAWsDecoder> m_ws;
  OrvaDialogCancelPtr m_cancel;  // of the command running now
};
