/*
 * Runs submitted tasks on detached threads that share one State through a shared_ptr, so each
 * thread keeps that state alive even after the pool object is destroyed. Submit queues a task,
 * then wakes the most recently idle thread, or starts a new one while below the bound, or leaves
 * the task for a busy thread to take. Threads loop over the queue, wait on their own Waiter when
 * it is empty, and end after the idle time. Shutdown and the destructor stop the pool and drop
 * queued tasks, but only Shutdown waits.
 */
#include "webservice/server/ORVAWorkerPool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "foundation/LogFile.h"

// A bound of 0 is raised to 1, so Submit can always start at least one thread.
CORVAWorkerPool::CORVAWorkerPool(size_t ulMaxThreads, int nIdleExitMs)
    : m_state(std::make_shared<State>()),
      m_ulMaxThreads(ulMaxThreads == 0 ? 1 : ulMaxThreads),
      m_nIdleExitMs(nIdleExitMs) {}

CORVAWorkerPool::~CORVAWorkerPool() {
  // Never waits: the last owner may be one of the pool's own threads.
  std::deque<std::function<void()>> dropped;
  // The swapped-out tasks live in dropped, which is declared before the guard, so their
  // destructors run after the lock is released.
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->bStop = true;
  dropped.swap(m_state->tasks);
  _WakeAll(*m_state);
}

void CORVAWorkerPool::_WakeAll(State& st) {
  for (Waiter* w : st.idle) {
    w->bWoken = true;
    w->wake.notify_one();
  }
  st.idle.clear();
}

bool CORVAWorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lk(m_state->lock);
  if (m_state->bStop) return false;
  m_state->tasks.push_back(std::move(task));
  // Threads woken earlier and not yet running are each meant for a task before this one.
  if (!m_state->idle.empty()) {
    Waiter* w = m_state->idle.back();
    m_state->idle.pop_back();
    w->bWoken = true;
    w->wake.notify_one();
    return true;
  }
  if (m_state->ulThreads >= m_ulMaxThreads) return true;  // waits for a thread to free up
  m_state->ulThreads++;
  // The count is raised before unlocking, so a concurrent Submit already sees this thread against
  // the bound.
  lk.unlock();
  try {
    std::thread(&CORVAWorkerPool::_Run, m_state, m_nIdleExitMs).detach();
  } catch (const std::system_error& e) {
    lk.lock();
    m_state->ulThreads--;
    ORVA_LOG_ERROR("CreateThread() failed! ret = 0x%x", static_cast<uint32_t>(e.code().value()));
    if (m_state->ulThreads == 0) {
      // Nothing will ever take it.
      m_state->tasks.pop_back();
      return false;
    }
  }
  return true;
}

void CORVAWorkerPool::_Run(std::shared_ptr<State> st, int nIdleExitMs) {
  std::unique_lock<std::mutex> lk(st->lock);
  for (;;) {
    if (st->tasks.empty() && !st->bStop) {
      Waiter me;
      st->idle.push_back(&me);
      st->ulIdle++;
      // The predicate is checked under the lock, so a wake that set bWoken counts even if the
      // timeout passes at the same moment.
      bool woken = me.wake.wait_for(lk, std::chrono::milliseconds(nIdleExitMs), [&] { return me.bWoken; });
      st->ulIdle--;
      if (!woken) {  // idle long enough: the thread ends
        // The Waiter lives on this frame, so it has to leave idle before the thread ends.
        std::erase(st->idle, &me);
        break;
      }
    }
    if (st->bStop) break;
    if (st->tasks.empty()) continue;  // a thread that came free first took it
    std::function<void()> task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      ORVA_LOG_ERROR("A command thread's task ended on an exception: %s", e.what());
    } catch (...) {
      ORVA_LOG_ERROR("A command thread's task ended on an exception!");
    }
    task = nullptr;  // what it holds goes before the next wait
    lk.lock();
  }
  st->ulThreads--;
  st->ended.notify_all();
}

size_t CORVAWorkerPool::Shutdown(int nWaitMs) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lk(m_state->lock);
  m_state->bStop = true;
  dropped.swap(m_state->tasks);
  _WakeAll(*m_state);
  // Each ending thread notifies ended; the wait stops when the count reaches 0 or nWaitMs passes.
  m_state->ended.wait_for(lk, std::chrono::milliseconds(nWaitMs),
                          [&] { return m_state->ulThreads == 0; });
  size_t left = m_state->ulThreads;
  lk.unlock();
  if (left != 0)
    ORVA_LOG_ERROR("%zu command threads did not end within %d ms; they are abandoned.", left,
                   nWaitMs);
  return left;
}

size_t CORVAWorkerPool::Threads() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->ulThreads;
}

size_t CORVAWorkerPool::Busy() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->ulThreads - m_state->ulIdle;
}
