#pragma once
// The threads that run commands for the loopback service. A command may wait for minutes
// in a PIN dialog or on a token, so the pool grows on demand: a task goes to an idle
// thread, else to a new one while fewer than the bound run, else it waits its turn. Threads
// idle for a while end again.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CORVAWorkerPool {
 public:
  explicit CORVAWorkerPool(size_t ulMaxThreads, int nIdleExitMs = 30000);
  ~CORVAWorkerPool();
  CORVAWorkerPool(const CORVAWorkerPool&) = delete;
  CORVAWorkerPool& operator=(const CORVAWorkerPool&) = delete;

  // Runs `task` on a pool thread. False when the pool is shut down (the task is dropped)
  // or no thread can be started and none will free up.
  bool Submit(std::function<void()> task);

  // Drops the tasks that have not started and waits up to `nWaitMs` for the running ones.
  // Threads still busy then are left to finish on their own (they own what they use).
  // Returns how many were left.
  size_t Shutdown(int nWaitMs);

  size_t Threads() const;
  size_t Busy() const;

 private:
  // An idle thread, waiting to be handed a task.
  struct Waiter {
    std::condition_variable wake;
    bool bWoken = false;
  };
  struct State {
    std::mutex lock;
    // Idle threads, the most recently idle last: a task goes to it, so that a steady trickle
    // keeps one thread busy and warm while the others reach their idle time and end.
    std::vector<Waiter*> idle;
    std::condition_variable ended;  // a thread ended
    std::deque<std::function<void()>> tasks;
    size_t ulThreads = 0;
    size_t ulIdle = 0;
    bool bStop = false;
  };
  static void _Run(std::shared_ptr<State> st, int nIdleExitMs);
  // Wakes every idle thread (shutting down; under the lock).
  static void _WakeAll(State& st);

  std::shared_ptr<State> m_state;
  size_t m_ulMaxThreads;
  int m_nIdleExitMs;
};
