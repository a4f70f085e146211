/*
 * Start binds a loopback listener on a kernel-chosen port and starts a thread in _Run, which polls
 * the listener and a wake pipe and serves one connection at a time through _Serve. Stop writes to
 * the pipe, joins the thread, then closes the held connections and all descriptors. Recorded
 * targets are shared with the test's thread under m_lock.
 */
#include "testing/RecordingHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orva::testing {

namespace {

// Bounds for reading one request head: at most 64 KiB, and at most 5 s of waiting per read.
constexpr size_t kMaxHead = 64 * 1024;
constexpr int kReadWaitMs = 5000;

void SendAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

bool RecordingHttpServer::Start(Mode mode, int status) {
  // Stop first, so that a second Start drops the previous listener and thread.
  Stop();
  m_mode = mode;
  m_status = status;
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || pipe(m_wakeFd) != 0) {
    Stop();
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listenFd, 16) != 0 ||
      getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Stop();
    return false;
  }
  m_port = ntohs(a.sin_port);
  m_thread = std::thread([this] { _Run(); });
  return true;
}

void RecordingHttpServer::Stop() {
  if (m_wakeFd[1] >= 0) {
    // The byte makes the thread's poll report the pipe, and _Run returns.
    char c = 0;
    (void)!write(m_wakeFd[1], &c, 1);
  }
  if (m_thread.joinable()) m_thread.join();
  for (int fd : m_held) close(fd);
  m_held.clear();
  // Setting each descriptor to -1 lets a second Stop, such as the destructor's, skip what is
  // already closed.
  for (int* fd : {&m_listenFd, &m_wakeFd[0], &m_wakeFd[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string RecordingHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> RecordingHttpServer::Targets() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_targets;
}

void RecordingHttpServer::ClearTargets() {
  std::lock_guard<std::mutex> g(m_lock);
  m_targets.clear();
}

void RecordingHttpServer::_Run() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // Serving happens on this thread, so a client that is slow to send its head delays the next
    // accept by up to kReadWaitMs per read.
    if (fd >= 0) _Serve(fd);
  }
}

void RecordingHttpServer::_Serve(int fd) {
  // Reads the head (bounded in size and time), then records the request line's target.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kReadWaitMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, which gives "/a?b=1". A line with fewer
  // than two spaces records nothing.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) {
    std::lock_guard<std::mutex> g(m_lock);
    m_targets.push_back(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  const std::string status = std::to_string(m_status);
  switch (m_mode) {
    case Mode::Answer:
      SendAll(fd, "HTTP/1.1 " + status + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      close(fd);
      return;
    case Mode::HangUp:
      close(fd);
      return;
    case Mode::HeadersOnly:
      SendAll(fd, "HTTP/1.1 " + status + " X\r\nContent-Length: 1000000\r\n\r\n");
      // The connection stays open until Stop, so the announced body never comes.
      m_held.push_back(fd);
      return;
    case Mode::Silent:
      m_held.push_back(fd);
      return;
  }
}

}  // namespace orva::testing
