/*
 * An epoll set plus an eventfd lets one thread wait on sockets and on work handed in from other
 * threads. Post queues a function and writes the eventfd at most once per batch. Wait hides the
 * eventfd's events, drains its counter and runs the queued functions before returning the other
 * events. Deadlines are kept in two containers in step: a set ordered by time, which TimeoutMs and
 * TakeExpired read, and a map from key to time, which SetDeadline uses to find a key's current
 * entry. A caller's turn is TimeoutMs to size the wait, then Wait, then TakeExpired.
 */
#include "webservice/server/ORVAEventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

CORVAEventLoop::CORVAEventLoop() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The destructor does not run when the constructor throws, so the epoll descriptor made above is
  // closed here by hand; errno is saved first because close may change it.
  if (m_wake < 0) {
    int e = errno;
    close(m_epoll);
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  // Level-triggered EPOLLIN: the eventfd stays readable, and wakes every Wait, until Wait reads
  // its counter back to zero.
  Add(m_wake, EPOLLIN, kWakeKey);
}

CORVAEventLoop::~CORVAEventLoop() {
  close(m_wake);
  close(m_epoll);
}

bool CORVAEventLoop::Add(int fd, uint32_t events, uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool CORVAEventLoop::Modify(int fd, uint32_t events, uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void CORVAEventLoop::Remove(int fd) { epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }

bool CORVAEventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(m_postLock);
    if (m_bEnded) return false;
    m_posted.push_back(std::move(fn));
    // One wake-up per batch: the loop takes the whole queue when it wakes.
    if (m_bWakePending) return true;
    m_bWakePending = true;
  }
  uint64_t one = 1;
  ssize_t n = write(m_wake, &one, sizeof one);
  (void)n;  // a full counter is a pending wake-up already
  return true;
}

void CORVAEventLoop::End() {
  // Declared before the guard, so the dropped functions are destroyed only after m_postLock has
  // been released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> g(m_postLock);
  m_bEnded = true;
  dropped.swap(m_posted);
}

void CORVAEventLoop::_RunPosted() {
  std::unique_lock<std::mutex> lk(m_postLock);
  // The flag is cleared under the lock before the queue is taken. A Post that comes after this
  // sees it false and writes the eventfd again, so its function runs on a later turn rather than
  // waiting unseen.
  m_bWakePending = false;
  // Most turns have nothing posted: no batch is made for them (a deque allocates even empty).
  if (m_posted.empty()) return;
  std::deque<std::function<void()>> batch;
  batch.swap(m_posted);
  // The functions run without the lock, so they may Post again; those land in m_posted for the
  // next turn.
  lk.unlock();
  for (auto& fn : batch) fn();
}

int CORVAEventLoop::Wait(epoll_event* events, int nMax, int nTimeoutMs) {
  int n = epoll_wait(m_epoll, events, nMax, nTimeoutMs);
  if (n < 0) n = 0;  // EINTR: the caller's loop comes round again
  // The wake-up entries are squeezed out in place, keeping the others in order: events for keys 5,
  // 0, 7 leave 5 and 7 in the first two slots, and 2 is returned.
  int kept = 0;
  bool bWoken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      bWoken = true;
      continue;
    }
    events[kept++] = events[i];
  }
  if (bWoken) {
    uint64_t v;
    ssize_t r = read(m_wake, &v, sizeof v);
    (void)r;
  }
  _RunPosted();
  return kept;
}

void CORVAEventLoop::SetDeadline(uint64_t key, int64_t llAtMs) {
  auto it = m_deadlineOf.find(key);
  if (it != m_deadlineOf.end()) {
    // Same time: nothing to do. A negative time removes the key from both containers.
    if (it->second == llAtMs) return;
    if (llAtMs < 0) {
      m_deadlines.erase({it->second, key});
      m_deadlineOf.erase(it);
      return;
    }
    // A connection moves its deadline on every request: the set's node is reused.
    auto node = m_deadlines.extract({it->second, key});
    it->second = llAtMs;
    // If the set held no such pair, the new pair is inserted at the end instead.
    if (!node.empty()) {
      node.value().first = llAtMs;
      m_deadlines.insert(std::move(node));
      return;
    }
  } else {
    if (llAtMs < 0) return;
    m_deadlineOf.emplace(key, llAtMs);
  }
  m_deadlines.insert({llAtMs, key});
}

int CORVAEventLoop::TimeoutMs(int64_t llNowMs) const {
  if (m_deadlines.empty()) return -1;
  // Example: nearest deadline at 1500, now 1000, gives 500. The clamp keeps a far deadline within
  // epoll_wait's int argument.
  int64_t left = m_deadlines.begin()->first - llNowMs;
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void CORVAEventLoop::TakeExpired(int64_t llNowMs, std::vector<uint64_t>& keys) {
  keys.clear();
  // The set orders by time, then by key, so equal deadlines come out smallest key first; each
  // taken key leaves both containers.
  while (!m_deadlines.empty() && m_deadlines.begin()->first <= llNowMs) {
    uint64_t key = m_deadlines.begin()->second;
    m_deadlines.erase(m_deadlines.begin());
    m_deadlineOf.erase(key);
    keys.push_back(key);
  }
}

// Steady clock: deadlines do not move when the wall clock is set.
int64_t CORVAEventLoop::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CORVAEventLoop::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
