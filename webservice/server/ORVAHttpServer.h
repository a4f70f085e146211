#pragma once
// The loopback HTTPS and WebSocket service: a TLS listener on 127.0.0.1 whose connections
// all live on one event-loop thread (accept, handshakes, requests, frames, replies, event
// pushes), with commands run on a pool of threads that grows on demand. Only peers whose
// socket belongs to this process's own user are served. CORVAHttpServer is the facade the
// application starts, stops and hands device events to.
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/UniqueFd.h"
#include "foundation/DeviceTypes.h"
#include "platform/OpenSsl.h"
#include "webservice/server/ORVAHttpsWorker.h"
#include "webservice/server/ORVAPeerCredentials.h"

inline constexpr uint16_t ORVA_SERVICE_PORT = 6368;

class CORVACertCache;

class CORVAHttpsListener {
 public:
  explicit CORVAHttpsListener(const ORVA_SERVICE_LIMITS& limits, ORVA_SERVICE_STATS* pStats);
  ~CORVAHttpsListener();
  CORVAHttpsListener(const CORVAHttpsListener&) = delete;
  CORVAHttpsListener& operator=(const CORVAHttpsListener&) = delete;

  // Port 0 binds any free port (tests); GetPort tells which.
  uint32_t Start(uint16_t usPort, CDeviceManager* pDeviceMngr);
  uint32_t Stop();
  // The loop thread.
  static uint32_t AcceptProc(CORVAHttpsListener* pThis);
  // A connection that passed the peer check: TLS object, worker, first handshake step.
  uint32_t DoAcceptClientSocket(COrvaUniqueFd client, uint64_t ulPeerInode);

  void OnKeyEvent(const DEVICE_EVENT_INFO& evt, CDeviceManager* pDeviceMngr);
  uint16_t GetPort() const { return m_usPort; }
  size_t WorkerCount() const { return m_ulOpen.load(); }
  size_t CommandThreads() const;

  // How peers are identified (tests force the /proc/net/tcp fallback). Before Start.
  void SetPeerMethod(CORVAPeerCredentials::Method method) { m_peerMethod = method; }

 private:
  friend class CORVAHttpsWorker;
  // Loop thread only.
  void _Accept();
  bool _EvictIdle();
  void _PauseAccept(bool bPause, int64_t llRetryAtMs = -1);
  void _EnforceProcessCap(int64_t llNowMs);
  void _RefusePeer(const sockaddr_in& peer, const char* lpcsWhy, uint32_t ulUid);
  void _Forget(uint64_t key);
  void _Revisit(uint64_t key) { m_revisit.push_back(key); }
  bool _MayUpgrade() const;
  // A connection ended or finished its handshake: freed memory is handed back soon after.
  void _ArmTrim();
  void _StopAll();

  static constexpr uint64_t kListenKey = 1;
  static constexpr uint64_t kAcceptRetryKey = 2;  // deadline: accept again after EMFILE
  static constexpr uint64_t kCapCheckKey = 3;     // deadline: count peer processes again
  static constexpr uint64_t kTrimKey = 4;         // deadline: give freed memory back

  int m_listenSocket = -1;
  orva::ossl::SslCtxPtr m_sslctx;
  std::thread m_acceptThread;  // the event loop
  std::atomic<bool> m_bStop{false};
  CDeviceManager* pDeviceMngr = nullptr;
  std::shared_ptr<ORVA_SERVICE_CORE> m_pCore;
  ORVA_SERVICE_LIMITS m_limits;
  ORVA_SERVICE_STATS* m_pStats;
  uint16_t m_usPort = 0;
  uid_t m_uid = 0;
  CORVAPeerCredentials::Method m_peerMethod = CORVAPeerCredentials::kAuto;

  // Loop thread only.
  std::unique_ptr<CORVAPeerCredentials> m_pPeers;
  std::unordered_map<uint64_t, std::shared_ptr<CORVAHttpsWorker>> m_workers;
  uint64_t m_ulNextKey = 16;
  bool m_bAcceptPaused = false;
  int64_t m_llAcceptRetryMs = -1;  // paused for want of descriptors until then
  std::vector<uint64_t> m_revisit;
  std::unordered_set<uint16_t> m_refusedPorts;  // refusals are logged once per peer port
  std::unordered_set<pid_t> m_cappedPids;       // and once per capped process
  int64_t m_llNextCapCheckMs = 0;
  std::atomic<size_t> m_ulOpen{0};
};

class CORVAHttpServer {
 public:
  // True when the service runs (also when it already ran).
  static bool Start(uint16_t usPort, CDeviceManager* pDeviceMngr);
  static void Stop();
  // Pushes the event to every open WebSocket of that device manager.
  static void HandleKeyEvent(const DEVICE_EVENT_INFO& evt, CDeviceManager* pDeviceMngr);

  // Limits used by the next Start (tests shorten the time-outs).
  static void SetLimits(const ORVA_SERVICE_LIMITS& limits);
  static ORVA_SERVICE_LIMITS GetLimits();
  // How the next Start identifies peers (tests).
  static void SetPeerMethod(CORVAPeerCredentials::Method method);
  static ORVA_SERVICE_STATS& Stats();
  // The bound port while running, else 0.
  static uint16_t GetPort();
  // Open connections, and threads running commands.
  static size_t WorkerCount();
  static size_t CommandThreads();

  // The hosts file holds the line "127.0.0.1 orvadesk.localhost" exactly.
  static bool HostsFileHasEntry(const std::string& strPath);
  static void SetHostsPath(const std::string& strPath);  // tests

 private:
  static uint32_t _ConfigHosts();
  static std::unique_ptr<CORVAHttpsListener> s_pListenThread;
};
