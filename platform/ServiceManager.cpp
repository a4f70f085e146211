/*
 * Sends single datagrams over Unix sockets to the service manager's notification socket or, for
 * tests, to a socket named in the environment; otherwise it writes lines through syslog(3) under a
 * process-wide ident.
 */
#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orva::platform {

namespace {

// A datagram to a Unix socket address: "/path" or "@abstract".
int SendDatagram(const std::string& address, const std::string& data) {
  // Only "/path" or "@name" with at least one character after the first is accepted; an empty
  // payload is refused too.
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@') || data.empty()) return EINVAL;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address must be shorter than sun_path, so a path name still has room for its terminating
  // NUL.
  if (address.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name starts with a NUL byte, and the length counts exactly its bytes, because
  // every byte within the length is part of the name. A path's length includes its terminating
  // NUL.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  // A datagram sent only in part is reported as EMSGSIZE.
  int err = n < 0 ? errno : (static_cast<size_t>(n) == data.size() ? 0 : EMSGSIZE);
  ::close(fd);
  return err;
}

}  // namespace

std::string TakeNotifySocket() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string socket = v ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  return socket;
}

int NotifyServiceManager(const std::string& socketPath, const std::string& state) {
  return SendDatagram(socketPath, state);
}

void WriteSystemLog(const std::string& ident, const std::string& text) {
  const char* test = std::getenv("ORVADESK_SYSLOG_SOCKET");
  if (test && *test) {
    // "<14>" is facility user (1) × 8 + severity info (6).
    SendDatagram(test, "<14>" + ident + "[" + std::to_string(::getpid()) + "]: " + text);
    return;
  }
  // openlog keeps the pointer: the ident lives as long as the process.
  static std::mutex lock;
  static std::string s_ident;
  // The mutex covers both the ident swap and the syslog call, so no thread logs while the string
  // given to openlog is being replaced.
  std::lock_guard<std::mutex> g(lock);
  if (s_ident != ident) {
    s_ident = ident;
    ::openlog(s_ident.c_str(), LOG_PID, LOG_USER);
  }
  ::syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace orva::platform
