#pragma once
// Who is at the other end of a loopback TCP connection. The kernel knows the peer socket
// by its four-tuple: NETLINK_SOCK_DIAG (inet_diag) reports its owner's uid and its inode
// in one round trip; /proc/net/tcp, read line by line, is the fallback where netlink is
// not there. The process that holds a socket is found by its inode among the descriptors
// in /proc/<pid>/fd (only when asked: it costs a walk over the processes).
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct ORVA_PEER_SOCKET {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

class CORVAPeerCredentials {
 public:
  enum Method { kAuto, kSockDiag, kProcNetTcp };

  explicit CORVAPeerCredentials(Method method = kAuto);
  ~CORVAPeerCredentials();
  CORVAPeerCredentials(const CORVAPeerCredentials&) = delete;
  CORVAPeerCredentials& operator=(const CORVAPeerCredentials&) = delete;

  // The socket at `peer` whose remote end is `local` (our side of an accepted
  // connection). False when neither source knows it.
  bool Lookup(const sockaddr_in& peer, const sockaddr_in& local, ORVA_PEER_SOCKET& out);

  // The /proc/net/tcp form alone (also the fallback of Lookup); `text` is the file's text.
  static bool FindInProcNetTcp(const std::string& text, const sockaddr_in& peer,
                               const sockaddr_in& local, ORVA_PEER_SOCKET& out);

  // The processes of `uid` that hold the sockets `inodes`: inode -> pid. Sockets of
  // processes that have gone, or of other users, are missing from the result.
  static std::unordered_map<uint64_t, pid_t> SocketOwners(
      uid_t uid, const std::unordered_set<uint64_t>& inodes);

 private:
  bool _SockDiag(const sockaddr_in& peer, const sockaddr_in& local, ORVA_PEER_SOCKET& out);
  bool _ProcNetTcp(const sockaddr_in& peer, const sockaddr_in& local, ORVA_PEER_SOCKET& out);

  Method m_method;
  int m_nl = -1;  // the netlink socket, opened on first use
  bool m_bNetlinkBroken = false;
  uint32_t m_ulSeq = 0;
};
