#include "webservice/server/ORVAHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVACertCache.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAEventLoop.h"
#include "webservice/server/ORVATlsIdentity.h"
#include "webservice/server/ORVAWorkerPool.h"

namespace {

// Guards s_pListenThread against Start, Stop and event delivery on different threads.
std::mutex& ServerLock() {
  static std::mutex m;
  return m;
}

ORVA_SERVICE_LIMITS& Limits() {
  static ORVA_SERVICE_LIMITS limits;
  return limits;
}

CORVAPeerCredentials::Method& PeerMethod() {
  static CORVAPeerCredentials::Method method = CORVAPeerCredentials::kAuto;
  return method;
}

// Room for every connection the limits allow, plus the files the agent itself opens.
void RaiseDescriptorLimit(size_t ulConnections) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(ulConnections) + 256;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Freed memory goes back to the system once connections have stopped coming and going
// for this long: a burst of handshakes or closes leaves pages of freed TLS buffers between
// the live connections.
constexpr int kTrimDelayMs = 500;

std::string& HostsPath() {
  static std::string path = "/etc/hosts";
  return path;
}

}  // namespace

std::unique_ptr<CORVAHttpsListener> CORVAHttpServer::s_pListenThread;

// ---------------------------------------------------------------------------------------
// CORVAHttpsListener

CORVAHttpsListener::CORVAHttpsListener(const ORVA_SERVICE_LIMITS& limits,
                                       ORVA_SERVICE_STATS* pStats)
    : m_limits(limits), m_pStats(pStats) {}

CORVAHttpsListener::~CORVAHttpsListener() {
  if (m_acceptThread.joinable()) Stop();
  if (m_listenSocket >= 0) close(m_listenSocket);
  m_listenSocket = -1;
}

uint32_t CORVAHttpsListener::Start(uint16_t usPort, CDeviceManager* pDeviceMngr) {
  ORVA_LOG_BEGIN();
  // Until the device manager is wired in, the agent runs without one and the device
  // commands answer that no manager is there.
  this->pDeviceMngr = pDeviceMngr;

  ORVA_SERVICE_IDENTITY id;
  uint32_t res = CORVATlsIdentity::Load(id);
  if (res != 0) {
    ORVA_LOG_ERROR("CORVATlsIdentity::Load() failed! ulRes = 0x%x", res);
    return ORVA_E_CALL_FAILED;
  }
  std::vector<uint8_t> certDer, keyDer;
  res = CStringConvert::Base64StringToBinary(id.strCertB64, certDer);
  if (res != 0 || certDer.empty()) {
    ORVA_LOG_ERROR("Base64Decode() failed! ret = 0x%x", res);
    OrvaSecureZero(id.strKeyB64);
    return res ? res : ORVA_E_BASE64;
  }
  res = CStringConvert::Base64StringToBinary(id.strKeyB64, keyDer);
  OrvaSecureZero(id.strKeyB64);
  ScopeGuard wipeKey([&] { OrvaSecureZero(keyDer); });
  const unsigned char* pKey = keyDer.data();
  orva::ossl::EvpPkeyPtr key(
      res == 0 ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &pKey, static_cast<long>(keyDer.size()))
               : nullptr);
  if (!key) {
    ORVA_LOG_ERROR("d2i_PrivateKey() failed!");
    return ORVA_E_CALL_FAILED;
  }

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  m_sslctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!m_sslctx) {
    ORVA_LOG_ERROR("SSL_CTX_new() failed!");
    return ORVA_E_CALL_FAILED;
  }
  if (SSL_CTX_use_certificate_ASN1(m_sslctx.get(), static_cast<int>(certDer.size()),
                                   certDer.data()) != 1) {
    ORVA_LOG_ERROR("SSL_CTX_use_certificate_ASN1() failed!");
    return ORVA_E_CALL_FAILED;
  }
  if (SSL_CTX_use_PrivateKey(m_sslctx.get(), key.get()) != 1) {
    ORVA_LOG_ERROR("SSL_CTX_use_PrivateKey() failed!");
    return ORVA_E_CALL_FAILED;
  }
  if (SSL_CTX_check_private_key(m_sslctx.get()) != 1) {
    ORVA_LOG_ERROR("SSL_CTX_check_private_key() failed!");
    return ORVA_E_CALL_FAILED;
  }
  // Writes may resume from a buffer that has grown; reads take what the socket has. The
  // read and write buffers stay while a connection is busy and are given back when it
  // falls quiet (the connection frees them): released after every record, as the library
  // would, each request would allocate, wipe and free both.
  SSL_CTX_set_mode(m_sslctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                       SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(m_sslctx.get(), 1);
  // Requests carry PINs: the library wipes a record's plain text once it has been read.
  SSL_CTX_set_options(m_sslctx.get(), SSL_OP_CLEANSE_PLAINTEXT);

  // A peer that has gone away must not end the process when a reply is written to it.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit(m_limits.ulMaxConnections);

  m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listenSocket < 0) {
    uint32_t e = static_cast<uint32_t>(errno);
    ORVA_LOG_ERROR("socket() failed! ret = 0x%x", e);
    return e;
  }
  // A restart binds at once even while old connections linger in TIME_WAIT; a second
  // live listener on the port is still refused.
  int one = 1;
  setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(usPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    uint32_t e = static_cast<uint32_t>(errno);
    ORVA_LOG_ERROR("bind() failed! ret = 0x%x", e);
    return e;
  }
  if (listen(m_listenSocket, m_limits.nListenBacklog) != 0) {
    uint32_t e = static_cast<uint32_t>(errno);
    ORVA_LOG_ERROR("listen() failed! ret = 0x%x", e);
    return e;
  }
  socklen_t alen = sizeof addr;
  getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), &alen);
  m_usPort = ntohs(addr.sin_port);
  m_uid = geteuid();

  m_bStop = false;
  try {
    m_pCore = std::make_shared<ORVA_SERVICE_CORE>();
    m_pCore->pLoop = std::make_shared<CORVAEventLoop>();
    m_pCore->pPool = std::make_shared<CORVAWorkerPool>(m_limits.ulMaxCommandThreads);
    m_pCore->pDeviceMngr = pDeviceMngr;
    m_pCore->pCertCache = std::make_shared<CORVACertCache>();
    m_pCore->limits = m_limits;
    m_pCore->pStats = m_pStats;
    m_pPeers = std::make_unique<CORVAPeerCredentials>(m_peerMethod);
    if (!m_pCore->pLoop->Add(m_listenSocket, EPOLLIN, kListenKey)) {
      uint32_t e = static_cast<uint32_t>(errno);
      ORVA_LOG_ERROR("epoll_ctl() failed! ret = 0x%x", e);
      return e;
    }
    m_acceptThread = std::thread(&CORVAHttpsListener::AcceptProc, this);
  } catch (const std::system_error& e) {
    ORVA_LOG_ERROR("CreateThread() failed! ret = 0x%x", static_cast<uint32_t>(e.code().value()));
    return static_cast<uint32_t>(e.code().value());
  } catch (const std::bad_alloc&) {
    ORVA_LOG_ERROR("Out of memory!");
    return ORVA_E_MEMORY;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

size_t CORVAHttpsListener::CommandThreads() const {
  return m_pCore && m_pCore->pPool ? m_pCore->pPool->Threads() : 0;
}

uint32_t CORVAHttpsListener::AcceptProc(CORVAHttpsListener* pThis) {
  CORVAEventLoop& loop = *pThis->m_pCore->pLoop;
  std::vector<epoll_event> events(256);
  std::vector<uint64_t> expired;
  while (!pThis->m_bStop) {
    try {
      int64_t now = CORVAEventLoop::NowMs();
      int timeout = pThis->m_revisit.empty() ? loop.TimeoutMs(now) : 0;
      int n = loop.Wait(events.data(), static_cast<int>(events.size()), timeout);
      if (pThis->m_bStop) break;
      pThis->m_pCore->loopTime.NewTurn(static_cast<size_t>(std::max(n, 0)) + pThis->m_revisit.size());
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
          pThis->_Accept();
          continue;
        }
        auto it = pThis->m_workers.find(key);
        if (it == pThis->m_workers.end()) continue;  // closed earlier in this round
        std::shared_ptr<CORVAHttpsWorker> w = it->second;
        w->OnIo(events[i].events);
      }
      if (!pThis->m_revisit.empty()) {
        std::vector<uint64_t> again;
        again.swap(pThis->m_revisit);
        for (uint64_t key : again) {
          auto it = pThis->m_workers.find(key);
          if (it == pThis->m_workers.end()) continue;
          std::shared_ptr<CORVAHttpsWorker> w = it->second;
          w->OnIo(EPOLLIN);
        }
      }
      now = CORVAEventLoop::NowMs();
      loop.TakeExpired(now, expired);
      for (uint64_t key : expired) {
        if (key == kAcceptRetryKey) {
          pThis->_PauseAccept(false);
          continue;
        }
        if (key == kCapCheckKey) continue;  // the check below runs
        if (key == kTrimKey) {
          // A burst of connections leaves the heap holding their TLS buffers and requests
          // after they are gone; the idle agent hands those pages back.
          malloc_trim(0);
          continue;
        }
        auto it = pThis->m_workers.find(key);
        if (it == pThis->m_workers.end()) continue;
        std::shared_ptr<CORVAHttpsWorker> w = it->second;
        w->OnDeadline();
      }
      if (pThis->m_workers.size() > pThis->m_limits.ulCrowdedConnections)
        pThis->_EnforceProcessCap(now);
    } catch (const std::exception& e) {
      ORVA_LOG_ERROR("The service loop caught an exception: %s", e.what());
    } catch (...) {
      ORVA_LOG_ERROR("The service loop caught an exception!");
    }
  }
  pThis->_StopAll();
  return 0;
}

void CORVAHttpsListener::_PauseAccept(bool bPause, int64_t llRetryAtMs) {
  m_llAcceptRetryMs = bPause ? llRetryAtMs : -1;
  m_pCore->pLoop->SetDeadline(kAcceptRetryKey, m_llAcceptRetryMs);
  if (bPause == m_bAcceptPaused) return;
  m_bAcceptPaused = bPause;
  // Paused, new peers wait in the backlog.
  m_pCore->pLoop->Modify(m_listenSocket, bPause ? 0u : static_cast<uint32_t>(EPOLLIN), kListenKey);
}

bool CORVAHttpsListener::_EvictIdle() {
  std::shared_ptr<CORVAHttpsWorker> oldest;
  for (auto& [key, w] : m_workers)
    if (w->IsEvictable() && (!oldest || w->LastActiveMs() < oldest->LastActiveMs())) oldest = w;
  if (!oldest) return false;
  if (m_pStats) m_pStats->ullEvicted++;
  oldest->Stop();
  return true;
}

void CORVAHttpsListener::_RefusePeer(const sockaddr_in& peer, const char* lpcsWhy, uint32_t ulUid) {
  if (m_pStats) m_pStats->ullPeersRefused++;
  uint16_t port = ntohs(peer.sin_port);
  if (m_refusedPorts.size() > 65536) m_refusedPorts.clear();
  if (!m_refusedPorts.insert(port).second) return;
  ORVA_LOG_ERROR("Connection refused! Peer port %u: %s (uid %u, ours %u)",
                 static_cast<unsigned>(port), lpcsWhy, ulUid, static_cast<unsigned>(m_uid));
}

void CORVAHttpsListener::_Accept() {
  for (int round = 0; round < 64; ++round) {
    if (m_workers.size() >= m_limits.ulMaxConnections) {
      // At the cap one idle connection gives way for the peer the loop saw waiting; for
      // any further peer the loop is told again. Nothing to give way: peers wait.
      if (round > 0) return;
      if (!_EvictIdle()) {
        _PauseAccept(true);
        return;
      }
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    COrvaUniqueFd client(accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &plen,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.Valid()) {
      // Out of descriptors: try again shortly; anything else: the peer left already.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        _PauseAccept(true, CORVAEventLoop::NowMs() + 200);
      return;
    }
    if (m_pStats) m_pStats->ullAccepted++;
    // Only this user's programs are served: anyone else's connection ends before TLS.
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ORVA_PEER_SOCKET owner;
    if (getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        peer.sin_family != AF_INET || !m_pPeers->Lookup(peer, local, owner)) {
      _RefusePeer(peer, "the owner of the peer socket is unknown", 0xFFFFFFFFu);
      continue;
    }
    if (owner.uid != m_uid) {
      _RefusePeer(peer, "the peer belongs to another user", owner.uid);
      continue;
    }
    // Replies go out as soon as they are written, never held back for an
    // acknowledgement of the previous segment.
    int one = 1;
    setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    DoAcceptClientSocket(std::move(client), owner.inode);
  }
}

uint32_t CORVAHttpsListener::DoAcceptClientSocket(COrvaUniqueFd client, uint64_t ulPeerInode) {
  ORVA_LOG_BEGIN();
  if (!m_sslctx) {
    ORVA_LOG_ERROR("m_sslctx is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  if (!client.Valid()) {
    ORVA_LOG_ERROR("client is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_WORKER_PARAM param;
  const int fd = client.Get();
  param.cs = std::move(client);
  param.ssl.reset(SSL_new(m_sslctx.get()));
  if (!param.ssl) {
    ORVA_LOG_ERROR("SSL_new() failed!");
    return ORVA_E_CALL_FAILED;
  }
  int ret = SSL_set_fd(param.ssl.get(), fd);
  if (ret != 1) {
    ORVA_LOG_ERROR("SSL_set_fd() failed! ret = 0x%x, err = 0x%x", ret, SSL_get_error(param.ssl.get(), ret));
    return ORVA_E_CALL_FAILED;
  }
  std::shared_ptr<CORVAHttpsWorker> worker;
  try {
    worker = std::make_shared<CORVAHttpsWorker>();
  } catch (const std::bad_alloc&) {
    return ORVA_E_MEMORY;
  }
  param.key = m_ulNextKey++;
  param.peerInode = ulPeerInode;
  param.pCore = m_pCore;
  param.pListener = this;
  const uint64_t key = param.key;
  m_workers.emplace(key, worker);
  m_ulOpen = m_workers.size();
  // The handshake runs step by step on the loop, with a time-out, so that a silent or
  // slow peer never holds up the next one.
  int32_t wres = worker->Start(std::move(param));
  if (wres != 0) {
    ORVA_LOG_ERROR("pNewWorkThread->Start() failed! ret = 0x%x", static_cast<uint32_t>(wres));
    // The worker took the socket and the TLS object: they go with it.
    m_workers.erase(key);
    m_ulOpen = m_workers.size();
    return static_cast<uint32_t>(wres);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

void CORVAHttpsListener::_Forget(uint64_t key) {
  m_workers.erase(key);
  m_ulOpen = m_workers.size();
  _ArmTrim();
  // Paused at the cap (not for want of descriptors): a place is free again.
  if (m_bAcceptPaused && m_llAcceptRetryMs < 0 && m_workers.size() < m_limits.ulMaxConnections)
    _PauseAccept(false);
}

void CORVAHttpsListener::_ArmTrim() {
  m_pCore->pLoop->SetDeadline(kTrimKey, CORVAEventLoop::NowMs() + kTrimDelayMs);
}

bool CORVAHttpsListener::_MayUpgrade() const {
  return m_pStats == nullptr ||
         m_pStats->llOpenWebSockets.load() < static_cast<int64_t>(m_limits.ulMaxWebSockets);
}

// Once the service is crowded, connections are counted per peer process, and the newest
// of a process over its cap are closed. Finding a socket's process walks /proc, so it runs
// at most twice a second, and only while crowded.
void CORVAHttpsListener::_EnforceProcessCap(int64_t llNowMs) {
  if (llNowMs < m_llNextCapCheckMs) {
    m_pCore->pLoop->SetDeadline(kCapCheckKey, m_llNextCapCheckMs);  // come back then
    return;
  }
  m_llNextCapCheckMs = llNowMs + 500;
  std::unordered_set<uint64_t> unknown;
  for (auto& [key, w] : m_workers)
    if (w->PeerPid() == 0 && w->PeerInode() != 0) unknown.insert(w->PeerInode());
  if (!unknown.empty()) {
    auto owners = CORVAPeerCredentials::SocketOwners(m_uid, unknown);
    for (auto& [key, w] : m_workers) {
      auto it = owners.find(w->PeerInode());
      if (it != owners.end()) w->SetPeerPid(it->second);
    }
  }
  std::unordered_map<pid_t, std::vector<uint64_t>> byPid;
  for (auto& [key, w] : m_workers)
    if (w->PeerPid() != 0) byPid[w->PeerPid()].push_back(key);
  for (auto& [pid, keys] : byPid) {
    if (keys.size() <= m_limits.ulMaxPerProcess) continue;
    if (m_cappedPids.insert(pid).second)
      ORVA_LOG_ERROR("Process %d holds %zu connections; those over %zu are closed.",
                     static_cast<int>(pid), keys.size(), m_limits.ulMaxPerProcess);
    std::sort(keys.begin(), keys.end());  // keys grow: the newest come last
    for (size_t i = m_limits.ulMaxPerProcess; i < keys.size(); ++i) {
      auto it = m_workers.find(keys[i]);
      if (it == m_workers.end()) continue;
      std::shared_ptr<CORVAHttpsWorker> w = it->second;
      w->Stop();
    }
  }
  if (m_cappedPids.size() > 4096) m_cappedPids.clear();
}

void CORVAHttpsListener::_StopAll() {
  // Every connection is told at once; running commands have their dialogs cancelled.
  std::vector<std::shared_ptr<CORVAHttpsWorker>> all;
  all.reserve(m_workers.size());
  for (auto& [key, w] : m_workers) all.push_back(w);
  for (auto& w : all) w->Stop();
  m_workers.clear();
  m_ulOpen = 0;
  m_pCore->pLoop->End();
}

uint32_t CORVAHttpsListener::Stop() {
  if (!m_acceptThread.joinable()) return 0;
  // The loop ends first and closes every connection on its own thread.
  m_bStop = true;
  m_pCore->pLoop->Post([] {});
  m_acceptThread.join();
  // Commands still running get up to 5 s; those that do not end are abandoned (they keep
  // what they use alive).
  m_pCore->pPool->Shutdown(5000);

  m_sslctx.reset();
  if (m_listenSocket >= 0) {
    close(m_listenSocket);
    m_listenSocket = -1;
  }
  pDeviceMngr = nullptr;
  m_pPeers.reset();
  m_pCore.reset();  // the cached certificates end with the service
  m_usPort = 0;
  return 0;
}

void CORVAHttpsListener::OnKeyEvent(const DEVICE_EVENT_INFO& evt, CDeviceManager* pDeviceMngr) {
  std::string label(evt.szLabel, strnlen(evt.szLabel, sizeof evt.szLabel));
  uint32_t type = evt.ulEventType, index = evt.ulIndex;
  // Delivered on the loop, which owns every connection.
  m_pCore->pLoop->Post([this, type, index, label, pDeviceMngr] {
    std::vector<std::shared_ptr<CORVAHttpsWorker>> all;
    all.reserve(m_workers.size());
    for (auto& [key, w] : m_workers) all.push_back(w);
    for (auto& w : all) w->OnKeyEvent(type, index, label, pDeviceMngr);
  });
}

// ---------------------------------------------------------------------------------------
// CORVAHttpServer

bool CORVAHttpServer::Start(uint16_t usPort, CDeviceManager* pDeviceMngr) {
  ORVA_LOG_BEGIN();
  _ConfigHosts();
  std::lock_guard<std::mutex> g(ServerLock());
  if (!s_pListenThread) {
    auto listener = std::make_unique<CORVAHttpsListener>(Limits(), &Stats());
    listener->SetPeerMethod(PeerMethod());
    uint32_t res = listener->Start(usPort, pDeviceMngr);
    if (res != 0) {
      // Destroying the listener closes the socket and frees the context it left behind.
      ORVA_LOG_ERROR("s_pListenThread->Start() failed! ulRes = 0x%x", res);
      return false;
    }
    s_pListenThread = std::move(listener);
    CORVAAccessPolicy::Instance().ResetRunAnswers();
  }
  ORVA_LOG_END();
  return true;
}

void CORVAHttpServer::Stop() {
  ORVA_LOG_BEGIN();
  std::unique_ptr<CORVAHttpsListener> listener;
  {
    std::lock_guard<std::mutex> g(ServerLock());
    listener = std::move(s_pListenThread);
  }
  // Outside the lock: events arriving meanwhile find no listener and are dropped.
  if (listener) listener->Stop();
  ORVA_LOG_END();
}

void CORVAHttpServer::HandleKeyEvent(const DEVICE_EVENT_INFO& evt, CDeviceManager* pDeviceMngr) {
  ORVA_LOG_BEGIN();
  std::lock_guard<std::mutex> g(ServerLock());
  if (s_pListenThread != nullptr) s_pListenThread->OnKeyEvent(evt, pDeviceMngr);
  ORVA_LOG_END();
}

void CORVAHttpServer::SetLimits(const ORVA_SERVICE_LIMITS& limits) {
  std::lock_guard<std::mutex> g(ServerLock());
  Limits() = limits;
}

ORVA_SERVICE_LIMITS CORVAHttpServer::GetLimits() {
  std::lock_guard<std::mutex> g(ServerLock());
  return Limits();
}

ORVA_SERVICE_STATS& CORVAHttpServer::Stats() {
  static ORVA_SERVICE_STATS stats;
  return stats;
}

uint16_t CORVAHttpServer::GetPort() {
  std::lock_guard<std::mutex> g(ServerLock());
  return s_pListenThread ? s_pListenThread->GetPort() : 0;
}

size_t CORVAHttpServer::WorkerCount() {
  std::lock_guard<std::mutex> g(ServerLock());
  return s_pListenThread ? s_pListenThread->WorkerCount() : 0;
}

size_t CORVAHttpServer::CommandThreads() {
  std::lock_guard<std::mutex> g(ServerLock());
  return s_pListenThread ? s_pListenThread->CommandThreads() : 0;
}

void CORVAHttpServer::SetPeerMethod(CORVAPeerCredentials::Method method) {
  std::lock_guard<std::mutex> g(ServerLock());
  PeerMethod() = method;
}

bool CORVAHttpServer::HostsFileHasEntry(const std::string& strPath) {
  std::ifstream f(strPath, std::ios::binary);
  if (!f) return false;
  const std::string want = std::string("127.0.0.1 ") + ORVA_SERVICE_HOST;
  std::string line;
  while (std::getline(f, line))
    if (line == want) return true;
  return false;
}

void CORVAHttpServer::SetHostsPath(const std::string& strPath) {
  std::lock_guard<std::mutex> g(ServerLock());
  HostsPath() = strPath;
}

uint32_t CORVAHttpServer::_ConfigHosts() {
  ORVA_LOG_BEGIN();
  std::string path;
  {
    std::lock_guard<std::mutex> g(ServerLock());
    path = HostsPath();
  }
  // There is no hosts configuration tool on this platform: browsers resolve *.localhost
  // themselves, and the missing line only matters to other programs.
  if (!HostsFileHasEntry(path))
    ORVA_LOG_INFO("%s has no line \"127.0.0.1 %s\"; programs that use the system resolver "
                  "cannot reach the service by name.",
                  path.c_str(), ORVA_SERVICE_HOST);
  ORVA_LOG_END();
  return 0;
}
