#include "plugin_host/thread_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace plugin_host {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_gone;
  std::deque<Task> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  std::chrono::milliseconds keep_alive{0};
  bool stopping = false;
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
}

void ThreadPool::post(Task task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  // Threads that are idle but already promised to earlier queued work do not count.
  if (state_->idle >= state_->queue.size()) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker, state_).detach();
  } else {
    state_->work_ready.notify_one();
  }
}

void ThreadPool::worker(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      const bool woke = state->work_ready.wait_for(
          lock, state->keep_alive, [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woke) break;  // idle for the whole keep-alive time
      continue;
    }
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  --state->threads;
  if (state->threads == 0) state->all_gone.notify_all();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t ThreadPool::max_threads() const {
  return state_->max_threads;
}

void ThreadPool::forget_after_fork() {
  // The threads of the parent do not exist in a forked child, and the lock may have been
  // held by one of them: the old state is left alone (leaked) and a fresh one takes over.
  auto fresh = std::make_shared<State>();
  fresh->max_threads = state_->max_threads;
  fresh->keep_alive = state_->keep_alive;
  new std::shared_ptr<State>(std::move(state_));
  state_ = std::move(fresh);
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = [] {
    auto* p = new ThreadPool(512, std::chrono::seconds(10));
    // A forked child that uses the pool gets threads of its own instead of waiting for
    // threads that were not copied into it.
    ::pthread_atfork(nullptr, nullptr, [] { blocking_pool().forget_after_fork(); });
    return p;
  }();
  return *pool;
}

}  // namespace plugin_host
