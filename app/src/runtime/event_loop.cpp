/*
 * Collects functions and timers from posting threads under one mutex and runs them on the thread
 * that calls run_once. Each post wakes that thread, which moves the ready work out under the lock
 * and calls it after unlocking. run_until repeats this until its condition holds or time is up.
 */
#include "runtime/event_loop.hpp"

#include <algorithm>

namespace plimbar::runtime {

namespace detail {
void log_task_failure(const char* what) {
  spdlog::error("[plimbar::app::task] background task failed error={}", what);
}
}  // namespace detail

void LoopDispatcher::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

void LoopDispatcher::post_after(std::chrono::milliseconds delay,
                                std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // The sequence number keeps timers with the same due time in the order they were posted.
    timers_.push_back(Timer{Clock::now() + delay, next_seq_++, std::move(fn)});
  }
  wake_.notify_all();
}

std::size_t LoopDispatcher::run_once(std::chrono::milliseconds timeout) {
  std::vector<std::move_only_function<void()>> ready;
  {
    std::unique_lock lock(mutex_);
    const auto limit = Clock::now() + timeout;
    for (;;) {
      const auto now = Clock::now();
      auto earliest = limit;
      for (const Timer& t : timers_)
        earliest = std::min(earliest, t.due);
      if (!queue_.empty() || earliest <= now) break;
      if (now >= limit) return 0;
      // A wake-up may come from a new post or from nothing at all, so the loop looks at the queue
      // and the timers again; a timer posted meanwhile can shorten the wait.
      wake_.wait_until(lock, earliest);
    }
    // Queued functions go ahead of due timers in the batch.
    while (!queue_.empty()) {
      ready.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    const auto now = Clock::now();
    auto due_end =
        std::find_if(timers_.begin(), timers_.end(), [now](const Timer& t) { return t.due > now; });
    for (auto it = timers_.begin(); it != due_end; ++it)
      ready.push_back(std::move(it->fn));
    timers_.erase(timers_.begin(), due_end);
  }
  // The mutex is free here, so a function may post more work without deadlock; that work waits for
  // the next call.
  for (auto& fn : ready)
    fn();
  return ready.size();
}

bool LoopDispatcher::run_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto limit = Clock::now() + timeout;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= limit) return done();
    run_once(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now));
  }
  return true;
}

}  // namespace plimbar::runtime
