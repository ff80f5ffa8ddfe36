#pragma once
// A growable pool of threads for blocking work (file-system calls, plugin exchanges).
// A thread is added whenever work arrives and no thread is idle, up to a limit; threads that
// stay idle for the keep-alive time end. Work submitted through `submit` hands back a future.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace plugin_host {

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit ThreadPool(std::size_t max_threads = 512,
                      std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Runs the queued work to its end and waits for every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Task task);

  // Runs `fn` on a pool thread; its result (or exception) arrives through the future.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    post([t = std::move(task)]() mutable { t(); });
    return future;
  }

  std::size_t thread_count() const;
  std::size_t max_threads() const;

  // In a forked child: drops the parent's threads and queue, which the child does not have.
  void forget_after_fork();

 private:
  struct State;
  static void worker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The process-wide blocking pool. It is never destroyed, so a call still blocked at exit
// cannot hold the process up.
ThreadPool& blocking_pool();

// `blocking_pool().submit(fn)`.
template <class F>
auto spawn_blocking(F&& fn) {
  return blocking_pool().submit(std::forward<F>(fn));
}

}  // namespace plugin_host
