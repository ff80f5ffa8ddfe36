#pragma once
// Runners of tasks (task.hpp). The program's executor runs jobs and streams on the blocking
// pool and hands every message to the GUI thread through a GuiDispatcher, the one seam where
// the window's event loop plugs in. Tests use ManualExecutor instead: nothing runs until the
// test says so, and time moves only when the test moves its ManualClock, which makes races
// between answers (stale listings, tokens, generations) reproducible.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "plugin_host/thread_pool.hpp"
#include "runtime/task.hpp"

namespace plimbar::runtime {

template <class M>
class Executor {
 public:
  virtual ~Executor() = default;
  // Starts the task; returns at once. Called on the GUI thread.
  virtual void run(Task<M> task) = 0;
};

// How work reaches the GUI thread. The window implements it over its event loop; LoopDispatcher
// (event_loop.hpp) is a plain one.
class GuiDispatcher {
 public:
  virtual ~GuiDispatcher() = default;
  // Any thread: runs `fn` on the GUI thread after everything posted before it.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // GUI thread only: runs `fn` on the GUI thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) = 0;
};

namespace detail {
void log_task_failure(const char* what);
}

// Inside a catch block: the text of the exception being handled, its what() when it is a
// standard exception.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A blocking job that answers even when `job` throws anything: `on_failure` then makes the
// answer from the exception's text. For every task something waits on (a dialog kept busy
// until the answer comes): an executor only logs a job that throws, and the wait would never
// end.
template <class Job, class OnFailure>
auto answering(Job job, OnFailure on_failure) {
  using Answer = std::invoke_result_t<Job&>;
  return [job = std::move(job), on_failure = std::move(on_failure)]() mutable -> Answer {
    try {
      return job();
    } catch (...) {
      return on_failure(current_exception_text());
    }
  };
}

// The program's executor: jobs and streams run on `pool`. Messages go to `deliver` on the GUI
// thread, one at a time. Once the executor is destroyed, answers still in flight are dropped
// and streams see `stopped`.
template <class M>
class ThreadExecutor final : public Executor<M> {
 public:
  ThreadExecutor(std::shared_ptr<GuiDispatcher> gui, std::function<void(M)> deliver,
                 plugin_host::ThreadPool& pool)
      : state_(std::make_shared<State>(std::move(gui), std::move(deliver))), pool_(pool) {}
  ~ThreadExecutor() override { state_->closed.store(true); }
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void run(Task<M> task) override {
    switch (task.kind()) {
      case Task<M>::Kind::None:
        return;
      case Task<M>::Kind::Batch:
        for (auto& part : task.batch_parts())
          run(std::move(part));
        return;
      case Task<M>::Kind::Blocking:
        pool_.post([st = state_, job = std::move(task.job())]() mutable {
          if (st->closed.load()) return;
          try {
            send(st, job());
          } catch (const std::exception& e) {
            detail::log_task_failure(e.what());
          } catch (...) {
            detail::log_task_failure("unknown exception");
          }
        });
        return;
      case Task<M>::Kind::Delayed:
        state_->gui->post_after(task.delay(), [st = state_, job = std::move(task.job())]() mutable {
          if (!st->closed.load()) st->deliver(job());
        });
        return;
      case Task<M>::Kind::Stream:
        pool_.post([st = state_, body = std::move(task.stream_body())]() mutable {
          Emitter<M> sink([st](M m) { send(st, std::move(m)); },
                          [st] { return st->closed.load(); });
          try {
            body(sink);
          } catch (const std::exception& e) {
            detail::log_task_failure(e.what());
          } catch (...) {
            detail::log_task_failure("unknown exception");
          }
        });
        return;
    }
  }

 private:
  struct State {
    State(std::shared_ptr<GuiDispatcher> g, std::function<void(M)> d)
        : gui(std::move(g)), deliver(std::move(d)) {}
    std::shared_ptr<GuiDispatcher> gui;
    std::function<void(M)> deliver;
    std::atomic<bool> closed{false};
  };

  // Queues a message for the GUI thread; dropped there when the executor is gone by then.
  static void send(const std::shared_ptr<State>& st, M message) {
    st->gui->post([st, m = std::move(message)]() mutable {
      if (!st->closed.load()) st->deliver(std::move(m));
    });
  }

  std::shared_ptr<State> state_;
  plugin_host::ThreadPool& pool_;
};

// Time that moves only when a test moves it.
class ManualClock {
 public:
  using Duration = std::chrono::milliseconds;
  Duration now() const { return now_; }
  void advance(Duration d) { now_ += d; }

 private:
  Duration now_{0};
};

// Runs nothing by itself. Jobs and streams wait in start order until the test runs them (all,
// or one by index to stage a race); delayed messages fall due as the test advances the clock.
template <class M>
class ManualExecutor final : public Executor<M> {
 public:
  explicit ManualExecutor(ManualClock& clock) : clock_(clock) {}

  void run(Task<M> task) override {
    switch (task.kind()) {
      case Task<M>::Kind::None:
        return;
      case Task<M>::Kind::Batch:
        for (auto& part : task.batch_parts())
          run(std::move(part));
        return;
      case Task<M>::Kind::Blocking:
      case Task<M>::Kind::Stream:
        jobs_.push_back(std::move(task));
        return;
      case Task<M>::Kind::Delayed:
        timers_.push_back(Timer{clock_.now() + task.delay(), next_timer_++, std::move(task)});
        return;
    }
  }

  std::size_t pending_jobs() const { return jobs_.size(); }
  std::size_t pending_timers() const { return timers_.size(); }

  // Runs the job at `index` (start order) on this thread and returns what it sent.
  std::vector<M> run_job(std::size_t index) {
    Task<M> task = std::move(jobs_.at(index));
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
    std::vector<M> out;
    if (task.kind() == Task<M>::Kind::Blocking) {
      out.push_back(task.job()());
    } else {
      Emitter<M> sink([&out](M m) { out.push_back(std::move(m)); }, [] { return false; });
      task.stream_body()(sink);
    }
    return out;
  }

  // Runs every job waiting now, in start order.
  std::vector<M> run_jobs() {
    std::vector<M> out;
    while (!jobs_.empty()) {
      auto part = run_job(0);
      std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    return out;
  }

  // Moves the clock and returns the messages of the timers now due, earliest first.
  std::vector<M> advance(ManualClock::Duration d) {
    clock_.advance(d);
    std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    std::vector<M> out;
    while (!timers_.empty() && timers_.front().due <= clock_.now()) {
      out.push_back(timers_.front().task.job()());
      timers_.erase(timers_.begin());
    }
    return out;
  }

  // Runs jobs and feeds each message to `update` (which returns the next task) until no job
  // waits; timers stay pending.
  template <class Update>
  void settle(Update&& update) {
    while (!jobs_.empty()) {
      for (M& m : run_job(0))
        run(update(std::move(m)));
    }
  }

 private:
  struct Timer {
    ManualClock::Duration due;
    std::uint64_t seq;
    Task<M> task;
  };
  ManualClock& clock_;
  std::vector<Task<M>> jobs_;
  std::vector<Timer> timers_;
  std::uint64_t next_timer_ = 0;
};

}  // namespace plimbar::runtime
