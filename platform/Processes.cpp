/*
 * Starts child programs with posix_spawn and finds and ends other processes that run this same
 * executable for a given user. A process is identified from /proc by its exe link, either by
 * device and inode or by path with " (deleted)" removed, and by the real and effective user ids in
 * its status file. EndProcesses opens a pidfd on each process before checking it again. It then
 * sends signals only through that pidfd and polls the pidfds to see which processes have exited.
 */
#include "platform/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orva::platform {

namespace {

// The kernel adds this suffix to the exe link once the file is unlinked or replaced. It is removed
// so that a program updated in place still matches by path.
constexpr const char kDeleted[] = " (deleted)";

// Direct calls: glibc 2.36's <sys/pidfd.h> cannot be used from C++ (no C linkage).
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct ExeIdentity {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// ok becomes true when either stat or readlink succeeds, so an identity may carry only device and
// inode, or only a path.
ExeIdentity IdentityOf(const std::string& procDir) {
  ExeIdentity id;
  struct stat st {};
  if (::stat((procDir + "/exe").c_str(), &st) == 0) {
    id.ok = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    id.path.assign(buf, static_cast<size_t>(n));
    size_t len = sizeof kDeleted - 1;
    if (id.path.size() > len && id.path.compare(id.path.size() - len, len, kDeleted) == 0)
      id.path.resize(id.path.size() - len);
    id.ok = true;
  }
  return id;
}

bool SameProgram(const ExeIdentity& a, const ExeIdentity& b) {
  if (!a.ok || !b.ok) return false;
  // When device and inode match, it is the same file. Otherwise the path decides, which matches an
  // executable replaced at the same path. The ino != 0 check skips the first test when stat failed
  // and left zeros.
  if (a.ino != 0 && a.dev == b.dev && a.ino == b.ino) return true;
  return !a.path.empty() && a.path == b.path;
}

// Real and effective user ids from /proc/PID/status.
bool UidsOf(const std::string& procDir, uid_t& real, uid_t& effective) {
  std::ifstream in(procDir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The "Uid:" line lists real, effective, saved and filesystem ids; only the first two are
    // read.
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long r = 0, e = 0;
    if (!(fields >> r >> e)) return false;
    real = static_cast<uid_t>(r);
    effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

bool IsOwnProgram(pid_t pid, uid_t uid, const ExeIdentity& self) {
  std::string dir = "/proc/" + std::to_string(pid);
  uid_t real = 0, effective = 0;
  if (!UidsOf(dir, real, effective) || real != uid || effective != uid) return false;
  return SameProgram(IdentityOf(dir), self);
}

}  // namespace

int StartProgram(const std::vector<std::string>& argv, pid_t* pPid) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  // posix_spawn takes non-const char pointers, so they point into this copy, which must outlive
  // the spawn call.
  std::vector<std::string> args = argv;  // posix_spawn wants writable strings
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  int err = args[0].find('/') == std::string::npos
                ? posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, ptrs.data(), environ)
                : posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, ptrs.data(), environ);
  if (err != 0) return err;
  if (pPid) *pPid = pid;
  // The detached thread waits for the child so it does not stay a zombie; the caller gets the pid
  // but cannot wait for the child itself.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

int RunProgramOutput(const std::vector<std::string>& argv, std::string& output) {
  if (argv.empty() || argv[0].empty()) return -1;
  int pipeFd[2];
  // With O_CLOEXEC, the pipe's own descriptors close at exec in the child. Only the dup2 copies on
  // descriptors 1 and 2 stay open there.
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  int rc = args[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ)
               : posix_spawn(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFd[1]);
  if (rc != 0) {
    ::close(pipeFd[0]);
    output = args[0] + ": " + std::strerror(rc);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  // The output is read to end-of-file before waitpid, so a child with a lot of output cannot block
  // on a full pipe; reads interrupted by EINTR are retried.
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1; otherwise its exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProcessExecutable(pid_t pid) { return IdentityOf("/proc/" + std::to_string(pid)).path; }

std::vector<pid_t> FindOwnProgramProcesses(uid_t uid) {
  std::vector<pid_t> out;
  ExeIdentity self = IdentityOf("/proc/self");
  if (!self.ok) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  pid_t me = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Only entries made wholly of digits, with values from 1 to INT_MAX, are process ids; entries
    // such as "self" are skipped.
    if (end == e->d_name || *end != '\0' || v <= 0 || v > INT_MAX) continue;
    pid_t pid = static_cast<pid_t>(v);
    if (pid != me && IsOwnProgram(pid, uid, self)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

size_t EndProcesses(const std::vector<pid_t>& pids, uid_t uid, int graceMs) {
  ExeIdentity self = IdentityOf("/proc/self");
  struct Held {
    pid_t pid;
    int fd;
    bool ended;
  };
  std::vector<Held> held;
  for (pid_t pid : pids) {
    // A process that has already gone, or whose pidfd cannot be opened, is skipped and is not
    // counted in the result.
    int fd = PidfdOpen(pid);
    if (fd < 0) continue;
    // The pidfd names the process that had this number when it was opened; it is still
    // alive after the check, so the check looked at that same process.
    if (!IsOwnProgram(pid, uid, self) || PidfdSignal(fd, 0) != 0 ||
        PidfdSignal(fd, SIGTERM) != 0) {
      ::close(fd);
      // When the check or SIGTERM fails, the pidfd is closed and the process is left out of the
      // count.
      continue;
    }
    held.push_back({pid, fd, false});
  }
  // A pidfd becomes readable when its process exits. Each pass polls only those not yet seen
  // ending and recomputes the time left, so a retry after EINTR does not extend the deadline.
  auto waitAll = [&](int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::vector<pollfd> fds;
      for (const auto& h : held)
        if (!h.ended) fds.push_back({h.fd, POLLIN, 0});
      if (fds.empty()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        for (auto& h : held)
          if (h.fd == p.fd) h.ended = true;
      }
    }
  };
  // With graceMs of 3000, processes get up to 3 s after SIGTERM, then SIGKILL and up to 2 s more;
  // any not seen ending by then are not counted.
  waitAll(graceMs);
  for (const auto& h : held)
    if (!h.ended) PidfdSignal(h.fd, SIGKILL);
  waitAll(2000);
  size_t ended = 0;
  for (const auto& h : held) {
    if (h.ended) ++ended;
    ::close(h.fd);
  }
  return ended;
}

}  // namespace orva::platform
