#pragma once
// Store calls raced against a job's cancel flag: the call runs on the blocking pool and the
// waiting side looks at the flag every 50 ms, so a cancel takes effect while a plugin works.
#include <chrono>
#include <future>
#include <optional>

#include "plugin_host/cancel_flag.hpp"
#include "plugin_host/thread_pool.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::ops {

inline constexpr std::chrono::milliseconds CANCEL_WATCH_PERIOD{50};

// A call that lost the race keeps running on the pool; its future is kept here so that a
// caller about to remove what the call writes can first let it end.
template <class T>
struct Raced {
  std::optional<plugin_host::VfsResult<T>> result;  // none: cancelled
  std::future<plugin_host::VfsResult<T>> abandoned;
  explicit operator bool() const { return result.has_value(); }

  // Waits a bounded time for an abandoned call to end.
  void settle(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    if (abandoned.valid()) abandoned.wait_for(limit);
  }
};

// The flag is looked at before the call's result at every wake-up, so a cancel that is
// already set wins even when the call has finished too.
template <class T>
Raced<T> race_cancel(std::future<plugin_host::VfsResult<T>> future,
                     const plugin_host::CancelFlag& cancel) {
  Raced<T> out;
  for (;;) {
    if (cancel.is_set()) {
      out.abandoned = std::move(future);
      return out;
    }
    if (future.wait_for(CANCEL_WATCH_PERIOD) == std::future_status::ready) {
      if (cancel.is_set()) {
        out.abandoned = std::move(future);
        return out;
      }
      out.result = plugin_host::await_vfs(future);
      return out;
    }
  }
}

// Runs `call` on the blocking pool with `cancel` as its caller's flag: a plugin request that
// the job gave up on is not sent (again) after the job cleaned up behind it.
template <class F>
auto spawn_cancellable(F&& call, const plugin_host::CancelFlag& cancel) {
  return plugin_host::spawn_blocking([call = std::forward<F>(call), cancel]() mutable {
    plugin_host::CallerCancelScope scope(cancel);
    return call();
  });
}

// Runs `call` on the blocking pool and races it against `cancel`.
template <class F>
auto race_call(F&& call, const plugin_host::CancelFlag& cancel) {
  auto future = spawn_cancellable(std::forward<F>(call), cancel);
  using R = typename decltype(future.get())::value_type;
  return race_cancel<R>(std::move(future), cancel);
}

}  // namespace plimbar::ops
