#pragma once
// A GuiDispatcher without a window: a queue of functions and timers that the owning thread
// drains. It serves programs and tests that run the program's executor without Qt.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/executor.hpp"

namespace plimbar::runtime {

class LoopDispatcher final : public GuiDispatcher {
 public:
  void post(std::move_only_function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;

  // On the owning thread: waits up to `timeout` for queued work or a due timer, then runs all
  // that is ready. Returns how many functions ran.
  std::size_t run_once(std::chrono::milliseconds timeout);
  // Runs work until `done` holds or `timeout` has passed; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    std::uint64_t seq;
    std::move_only_function<void()> fn;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<Timer> timers_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace plimbar::runtime
