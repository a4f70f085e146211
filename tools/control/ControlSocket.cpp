/*
 * Implements the one-line control protocol declared in ControlSocket.h. StartControlServer binds
 * and listens on the path, then hands a heap ControlServer to one thread running ServerLoop, which
 * accepts one client at a time and serves it in ServeClient. The only shared state is g_pServer,
 * guarded by g_serverLock. The stop pipe lets StopControlServer wake that thread from either poll,
 * join it, then close the descriptors and unlink the socket. SendControlLine and RunControlCommand
 * are the client side and open one connection per line.
 */
#include "tools/control/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace orva::tools {

namespace {

// Longest line either side accepts. A server drops a client whose unfinished line grows past it; a
// client stops reading at this size.
constexpr size_t kMaxLine = 4096;
// Poll timeout in milliseconds for a silent client on the server and for the reply on the client.
constexpr int kIdleMs = 10000;

// State of the one running server. It is allocated in StartControlServer and freed only by
// StopControlServer, after its thread has joined.
struct ControlServer {
  std::string path;
  std::string tag;
  ControlHandler handler;
  int listenFd = -1;
  // The server thread polls the read end; one byte written to the write end asks it to stop.
  int stopPipe[2] = {-1, -1};
  std::thread thread;
};

std::mutex g_serverLock;
ControlServer* g_pServer = nullptr;

bool SamePeerUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A getsockopt failure refuses the client, the same as a different uid.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  // sun_path also needs room for the terminating NUL, so a path exactly as long as sun_path is
  // refused; copying size()+1 bytes includes that NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void ServeClient(ControlServer* s, int fd) {
  std::string buf;
  char chunk[512];
  for (;;) {
    // The stop pipe is watched too, so a stop request is noticed while a connected client sits
    // idle.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {s->stopPipe[0], POLLIN, 0}};
    int n = poll(p, 2, kIdleMs);
    // Returns on a timeout (n is 0 after 10 s of silence), on a poll error or on a stop request.
    if (n <= 0 || (p[1].revents & POLLIN)) return;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) return;
    buf.append(chunk, static_cast<size_t>(r));
    size_t nl;
    // One read may bring several lines or part of one. Complete lines are answered in order and
    // the rest waits for more data: "a\nb" answers "a" and keeps "b".
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // A CRLF client gets the same line as an LF client.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string out;
      // A handler that throws still yields one reply line, so the client is not left waiting.
      try {
        out = s->handler(line);
      } catch (...) {
        out = "ERR 0x00000005 the command failed";
      }
      out += "\n";
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short or
      // failed send ends the client.
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
    // Checked after the complete lines are taken out, so only an unfinished remainder over 4096
    // bytes ends the connection.
    if (buf.size() > kMaxLine) return;
  }
}

void ServerLoop(ControlServer* s) {
  for (;;) {
    struct pollfd p[2] = {{s->listenFd, POLLIN, 0}, {s->stopPipe[0], POLLIN, 0}};
    // Waits with no timeout; only a client or the stop pipe wakes it. A signal's EINTR just loops.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins over a pending connection.
    if (p[1].revents) return;
    int fd = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that already gave up, does not end the loop.
    if (fd < 0) continue;
    // Clients are served on this thread, so a second client waits in the backlog until the first
    // disconnects or idles out.
    if (SamePeerUser(fd)) ServeClient(s, fd);
    // ServeClient never closes the descriptor; the loop owns it and closes it, served or refused.
    close(fd);
  }
}

}  // namespace

void StartControlServer(const std::string& path, ControlHandler handler, const char* tag) {
  std::lock_guard<std::mutex> g(g_serverLock);
  // A second start does nothing, even with another path or handler.
  if (g_pServer != nullptr) return;
  struct sockaddr_un addr {};
  if (!MakeAddress(path, addr)) {
    std::fprintf(stderr, "%s: control socket path is empty or too long\n", tag);
    return;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat st {};
  // Only an existing socket file is a candidate for replacement; any other file at the path makes
  // bind fail below.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means a server is listening there. A failed one marks a leftover, which
    // is unlinked so bind can reuse the path.
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      std::fprintf(stderr, "%s: %s is in use; no control socket\n", tag, path.c_str());
      close(fd);
      return;
    }
    unlink(path.c_str());
  }
  // chmod comes between bind and listen, so the mode is 0600 before any connection can queue.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", tag, path.c_str(), std::strerror(errno));
    close(fd);
    return;
  }
  auto* s = new ControlServer();
  s->path = path;
  s->tag = tag;
  s->handler = std::move(handler);
  s->listenFd = fd;
  // Without the pipe the thread could never be stopped, so nothing starts and the socket file is
  // removed.
  if (pipe2(s->stopPipe, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    delete s;
    return;
  }
  // g_pServer is set only after the thread exists, still under the lock.
  s->thread = std::thread(ServerLoop, s);
  g_pServer = s;
}

void StopControlServer() {
  ControlServer* s;
  {
    std::lock_guard<std::mutex> g(g_serverLock);
    // Taken out under the lock, so a second Stop finds nullptr and returns; the slow shutdown runs
    // without the lock.
    s = g_pServer;
    g_pServer = nullptr;
  }
  if (s == nullptr) return;
  char c = 1;
  (void)!write(s->stopPipe[1], &c, 1);
  // Joined before any descriptor is closed, so the thread never polls a closed or reused
  // descriptor.
  if (s->thread.joinable()) s->thread.join();
  close(s->listenFd);
  close(s->stopPipe[0]);
  close(s->stopPipe[1]);
  unlink(s->path.c_str());
  delete s;
}

bool SendControlLine(const std::string& path, const std::string& line, std::string& reply) {
  reply.clear();
  struct sockaddr_un addr {};
  if (!MakeAddress(path, addr)) {
    reply = "socket path too long or empty";
    return false;
  }
  // The newline frames the command, so an embedded one would split it. kMaxLine - 1 leaves room
  // for the appended newline.
  if (line.find('\n') != std::string::npos || line.size() > kMaxLine - 1) {
    reply = "the command is not one short line";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    reply = "cannot connect to " + path;
    return false;
  }
  std::string out = line + "\n";
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd);
    reply = "cannot send";
    return false;
  }
  std::string in;
  char buf[256];
  // Reads until a newline, kMaxLine bytes, 10 s of silence on one poll, or the peer closing.
  // Anything after the first newline is dropped.
  while (in.find('\n') == std::string::npos && in.size() < kMaxLine) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kIdleMs) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t nl = in.find('\n');
  if (nl == std::string::npos) {
    reply = "no reply";
    return false;
  }
  reply = in.substr(0, nl);
  return true;
}

int RunControlCommand(int argc, char** argv, const char* envVar, const char* usage) {
  const char* path = std::getenv(envVar);
  const char* prog = argc > 0 ? argv[0] : "ctl";
  int i = 1;
  // "-s" counts only as the first argument and only with a value after it; otherwise it is taken
  // as the command.
  if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  // Exit status 2 when no command remains or when neither -s nor the variable gives a non-empty
  // path.
  if (i >= argc || path == nullptr || *path == '\0') {
    std::fprintf(stderr, "usage: %s [-s SOCKET] COMMAND [ARGS...]\n%sThe socket defaults to $%s.\n", prog, usage,
                 envVar);
    return 2;
  }
  std::string line;
  // Arguments are joined with single spaces, so shell quoting is lost: ctl unplug "My Token" sends
  // the line unplug My Token.
  for (; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  std::string reply;
  if (!SendControlLine(path, line, reply)) {
    std::fprintf(stderr, "%s: %s\n", prog, reply.c_str());
    return 2;
  }
  std::printf("%s\n", reply.c_str());
  // Only the prefix is checked: "OK" and "OK 3" give 0, an "ERR ..." reply gives 1.
  return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

}  // namespace orva::tools
