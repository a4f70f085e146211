/*
 * Finds the owner of the other end of an accepted IPv4 TCP connection, as a uid and a socket
 * inode, and which processes of a uid hold given socket inodes. Lookup asks NETLINK_SOCK_DIAG
 * first and, under kAuto, falls back to parsing /proc/net/tcp. A netlink socket that cannot be
 * opened is remembered as broken, so later lookups go straight to the file. The netlink socket is
 * opened on first use, kept across lookups and closed by the destructor. Each request carries a
 * fresh sequence number so that answers to earlier requests can be told apart. SocketOwners is
 * independent of both and walks /proc/<pid>/fd.
 */
#include "webservice/server/ORVAPeerCredentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sstream>

#include "foundation/LogFile.h"

CORVAPeerCredentials::CORVAPeerCredentials(Method method) : m_method(method) {}

CORVAPeerCredentials::~CORVAPeerCredentials() {
  if (m_nl >= 0) close(m_nl);
}

bool CORVAPeerCredentials::Lookup(const sockaddr_in& peer, const sockaddr_in& local,
                                  ORVA_PEER_SOCKET& out) {
  // kAuto and kSockDiag try netlink first; kProcNetTcp skips it. A netlink miss under kSockDiag
  // ends here, while kAuto goes on to the file.
  if (m_method != kProcNetTcp && _SockDiag(peer, local, out)) return true;
  if (m_method == kSockDiag) return false;
  return _ProcNetTcp(peer, local, out);
}

bool CORVAPeerCredentials::_SockDiag(const sockaddr_in& peer, const sockaddr_in& local,
                                     ORVA_PEER_SOCKET& out) {
  // Set once when the netlink socket cannot be created, so later calls do not retry socket() and
  // log again on every lookup.
  if (m_bNetlinkBroken) return false;
  if (m_nl < 0) {
    m_nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_nl < 0) {
      ORVA_LOG_ERROR("socket(NETLINK_SOCK_DIAG) failed! errno = %d; reading /proc/net/tcp instead.",
                     errno);
      m_bNetlinkBroken = true;
      return false;
    }
    // The kernel answers at once; the bound only keeps the loop safe from the unexpected.
    timeval tv{1, 0};
    setsockopt(m_nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  // Pre-incremented so each request has a new number; the receive loop matches replies against
  // this value.
  msg.nlh.nlmsg_seq = ++m_ulSeq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the peer socket matches whatever TCP state it is in.
  msg.req.idiag_states = ~0u;
  // The peer's socket: its local end is the peer address, its remote end is ours.
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  // INET_DIAG_NOCOOKIE in both words makes the kernel match by address and port alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(m_nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ORVA_LOG_ERROR("sendto(NETLINK_SOCK_DIAG) failed! errno = %d", errno);
    return false;
  }
  alignas(nlmsghdr) char buf[8192];
  // At most eight reads. With the one-second SO_RCVTIMEO, a silent kernel makes recv fail with a
  // timeout error, which is logged and returns false.
  for (int round = 0; round < 8; ++round) {
    ssize_t n = recv(m_nl, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ORVA_LOG_ERROR("recv(NETLINK_SOCK_DIAG) failed! errno = %d", errno);
      return false;
    }
    size_t len = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      // A header whose length is too short or runs past the received bytes ends parsing of this
      // buffer.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != m_ulSeq) continue;  // the late answer of an earlier question
      // For our own sequence number, an error or end-of-dump message means the kernel has no such
      // socket.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The four-tuple is checked again rather than trusting that the kernel returned only the
      // requested socket.
      if (m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != local.sin_port ||
          m->id.idiag_src[0] != peer.sin_addr.s_addr || m->id.idiag_dst[0] != local.sin_addr.s_addr)
        continue;
      out.uid = m->idiag_uid;
      out.inode = m->idiag_inode;
      return true;
    }
  }
  return false;
}

bool CORVAPeerCredentials::FindInProcNetTcp(const std::string& text, const sockaddr_in& peer,
                                            const sockaddr_in& local, ORVA_PEER_SOCKET& out) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...": addresses are the raw
  // 32-bit value and the port, in hex.
  char want[32], wantRem[32];
  std::snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(peer.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(peer.sin_port)));
  std::snprintf(wantRem, sizeof wantRem, "%08X:%04X", static_cast<unsigned>(local.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(local.sin_port)));
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    // Lines with fewer than ten fields are skipped.
    if (!(f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // The comparison ignores case, so lowercase hex in the file still matches.
    if (strcasecmp(loc.c_str(), want) != 0 || strcasecmp(rem.c_str(), wantRem) != 0) continue;
    char* end = nullptr;
    unsigned long u = std::strtoul(uid.c_str(), &end, 10);
    // A matching line whose uid is not all decimal digits ends the search with false instead of
    // looking further.
    if (end == uid.c_str() || *end != '\0') return false;
    unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
    if (end == inode.c_str() || *end != '\0') return false;
    out.uid = static_cast<uint32_t>(u);
    out.inode = ino;
    return true;
  }
  return false;
}

bool CORVAPeerCredentials::_ProcNetTcp(const sockaddr_in& peer, const sockaddr_in& local,
                                       ORVA_PEER_SOCKET& out) {
  std::string text;
  // /proc files report no size: read them by hand.
  int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ORVA_LOG_ERROR("open(/proc/net/tcp) failed! errno = %d", errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Reading stops once the text passes 256 MiB (256 << 20 bytes), so the buffer cannot grow
    // without limit; the search then runs on what was read.
    if (text.size() > (256u << 20)) break;
  }
  close(fd);
  return FindInProcNetTcp(text, peer, local, out);
}

std::unordered_map<uint64_t, pid_t> CORVAPeerCredentials::SocketOwners(
    uid_t uid, const std::unordered_set<uint64_t>& inodes) {
  std::unordered_map<uint64_t, pid_t> owners;
  // No inodes wanted means no /proc walk at all.
  if (inodes.empty()) return owners;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names with a positive value are process directories; entries such as "self"
    // or "net" fail here.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    struct stat st {};
    // The owner of /proc/<pid> is compared with uid, so processes of other users are never opened.
    if (fstatat(dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof link - 1);
      // "socket:[" is eight characters, and at least one digit plus "]" follow, so a socket link
      // is at least ten bytes long.
      if (n <= 9) continue;
      link[n] = '\0';
      if (std::strncmp(link, "socket:[", 8) != 0) continue;
      // strtoull stops at the closing "]", so "socket:[12345]" gives 12345.
      uint64_t ino = std::strtoull(link + 8, nullptr, 10);
      // emplace keeps the first pid seen for an inode that several processes share.
      if (inodes.count(ino)) owners.emplace(ino, static_cast<pid_t>(pid));
    }
    closedir(fds);
    // Once every wanted inode has an owner, the remaining processes are not scanned.
    if (owners.size() == inodes.size()) break;
  }
  closedir(proc);
  return owners;
}
