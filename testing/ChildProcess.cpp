/*
 * Runs test peers with fork and execvpe, each child leading its own process group, reading stdin
 * from a temporary file or /dev/null and writing stdout and stderr to one file. Wait polls waitpid
 * with WNOHANG until its deadline, and after reaping the child kills whatever is left in the
 * group. KillGroup and the destructor force the group down and reap the child. RunProgram chains
 * Start, Wait, KillGroup and ReadFile. Port helpers and StartXvfb build on these, with StartXvfb
 * counting a server as up only once an X client round trip succeeds.
 */
#include "testing/ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testing/TestEnv.h"

extern char** environ;

namespace orva::testing {

namespace {

// The steady clock keeps deadlines unaffected by wall-clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (m_pid > 0) KillGroup();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& outPath, const std::string& stdinText) {
  std::string inPath;
  if (!stdinText.empty()) {
    inPath = MakeTempDir("stdin") + "/in";
    WriteFile(inPath, stdinText);
  }
  // Everything the child needs is prepared before fork: other threads of the test may
  // hold the allocator's lock at that moment.
  std::vector<std::string> envAll;
  // Overrides replace inherited entries by name. For example, with PATH=/bin inherited and env
  // {"PATH=/x","A=1"}, the inherited PATH is skipped and "PATH=/x","A=1" are appended at the end.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : env)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) envAll.push_back(entry);
  }
  for (const auto& o : env) envAll.push_back(o);
  std::vector<char*> envp;
  // envp and args point into strings owned by this frame, which stay alive through execvpe in the
  // child.
  for (auto& e : envAll) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* in = inPath.empty() ? "/dev/null" : inPath.c_str();
  const char* out = outPath.empty() ? "/dev/null" : outPath.c_str();

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Both sides call setpgid, so the group exists before either one goes on; otherwise a
    // kill(-pid) from the parent could come before the child's call.
    setpgid(0, 0);
    int inFd = open(in, O_RDONLY);
    int outFd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When an open fails, the child keeps the inherited descriptor.
    if (inFd >= 0) dup2(inFd, 0);
    if (outFd >= 0) {
      dup2(outFd, 1);
      dup2(outFd, 2);
    }
    // exec keeps ignored dispositions and the blocked mask, so both are reset here to give the
    // program default signal handling.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails: the child exits with 127.
    _exit(127);
  }
  setpgid(pid, pid);
  m_pid = pid;
  return true;
}

bool ChildProcess::Wait(int timeoutMs, int* exitCode) {
  if (m_pid <= 0) return false;
  // With timeoutMs 0 this makes one waitpid check, which makes Wait(0) a probe of whether the
  // child has exited; if it has, that probe also reaps it.
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      // For a child killed by SIGKILL (9) the code is 128 + 9 = 137.
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The group may hold children of the child (a browser's helpers).
      kill(-m_pid, SIGKILL);
      m_pid = -1;
      return true;
    }
    if (NowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::Signal(int sig) {
  if (m_pid > 0) kill(m_pid, sig);
}

void ChildProcess::KillGroup() {
  if (m_pid <= 0) return;
  kill(-m_pid, SIGKILL);
  int status;
  // The blocking reap keeps the killed child from lingering as a zombie.
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

int RunProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs,
               const std::vector<std::string>& env, const std::string& stdinText) {
  std::string outPath = MakeTempDir("run") + "/out";
  ChildProcess p;
  if (!p.Start(argv, env, outPath, stdinText)) return -1;
  int code = -1;
  // On time-out the group is killed and the code becomes -1; the output is still read, so partial
  // output reaches the caller.
  if (!p.Wait(timeoutMs, &code)) {
    p.KillGroup();
    code = -1;
  }
  output = ReadFile(outPath);
  return code;
}

// Port 0 lets the kernel choose. The socket is closed before returning, so another process can
// take the port before the caller binds it.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each attempt uses a new socket, with 50 ms between attempts.
bool WaitForPort(int port, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Starting at 200 + pid % 300 spreads parallel test processes apart: pid 1234 starts at :234. A
// number counts as free when neither its socket nor its lock file exists.
std::string FreeDisplay() {
  for (int n = 200 + getpid() % 300;; ++n)
    if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0 &&
        access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0)
      return ":" + std::to_string(n);
}

}  // namespace

bool StartXvfb(ChildProcess& xvfb, std::string& display, const std::string& outPath) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    display = FreeDisplay();
    // -noreset: without it the server resets when its last client leaves (the check below
    // is such a client), and a program that connects during the reset is turned away.
    if (!xvfb.Start({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, {}, outPath))
      return false;
    // The socket file appears before the server accepts: a client's round trip is the test.
    const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
    bool up = false;
    // Up to 200 rounds of 100 ms. Wait(0) ends the loop early when the server has exited, for
    // example after losing its display number.
    for (int i = 0; i < 200 && !up && !xvfb.Wait(0); ++i) {
      std::string out;
      up = access(sock.c_str(), F_OK) == 0 &&
           RunProgram({"xdotool", "getdisplaygeometry"}, out, 20000, {"DISPLAY=" + display}) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The server must still be running as well, since another server on the same number could have
    // answered the round trip.
    if (up && !xvfb.Wait(0)) return true;
    // If the server was already reaped by Wait(0), m_pid is -1 and this returns at once.
    xvfb.KillGroup();
  }
  return false;
}

}  // namespace orva::testing
