#pragma once
// The one thread that carries every socket of the loopback service: an epoll set of
// non-blocking descriptors, each registered under a key, a deadline per key, and work
// handed in from other threads (finished commands, device events, stop). Everything but
// Post runs on the loop's own thread.
#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

class CORVAEventLoop {
 public:
  // Key of the wake-up descriptor; callers use keys from 1.
  static constexpr uint64_t kWakeKey = 0;

  // Throws std::system_error when epoll or the wake-up descriptor cannot be made.
  CORVAEventLoop();
  ~CORVAEventLoop();
  CORVAEventLoop(const CORVAEventLoop&) = delete;
  CORVAEventLoop& operator=(const CORVAEventLoop&) = delete;

  bool Add(int fd, uint32_t events, uint64_t key);
  bool Modify(int fd, uint32_t events, uint64_t key);
  void Remove(int fd);

  // Runs `fn` on the loop's thread at its next turn; any thread. False (and `fn` dropped)
  // once the loop has ended.
  bool Post(std::function<void()> fn);
  // Refuses later Posts and drops what is queued.
  void End();

  // Waits at most `nTimeoutMs` (-1: no bound) and returns the ready descriptors' events,
  // the wake-up excluded; then runs what was posted meanwhile.
  int Wait(epoll_event* events, int nMax, int nTimeoutMs);

  // Deadlines, in NowMs time: one per key, -1 for none.
  void SetDeadline(uint64_t key, int64_t llAtMs);
  // Milliseconds until the nearest deadline (0 when one has passed), -1 when none.
  int TimeoutMs(int64_t llNowMs) const;
  // Keys whose deadline has come, in deadline order; their deadlines are cleared.
  void TakeExpired(int64_t llNowMs, std::vector<uint64_t>& keys);

  static int64_t NowMs();
  static int64_t NowUs();  // the same clock in microseconds

 private:
  void _RunPosted();

  int m_epoll = -1;
  int m_wake = -1;
  std::mutex m_postLock;
  std::deque<std::function<void()>> m_posted;
  bool m_bEnded = false;
  bool m_bWakePending = false;
  std::set<std::pair<int64_t, uint64_t>> m_deadlines;
  std::unordered_map<uint64_t, int64_t> m_deadlineOf;
};
