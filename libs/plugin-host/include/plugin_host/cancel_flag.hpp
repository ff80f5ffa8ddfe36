#pragma once
// A flag shared between whoever asks a piece of work to stop and the work itself. Copies share
// one state. The work checks it at chunk boundaries, sized so that it reacts within about 50 ms.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace plugin_host {

class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  explicit operator bool() const { return is_set(); }
  // Whether two flags are the same shared flag.
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

namespace detail {
inline thread_local std::optional<CancelFlag> caller_cancel;
}

// Names, for the store calls made on this thread while it lives, the flag by which their
// caller gives up on them. A caller that stops waiting for a call (a cancelled job) cleans up
// after it at once; a plugin request it gave up on is then neither sent nor sent again after
// its plugin was lost, so that nothing redoes what was cleaned up.
class CallerCancelScope {
 public:
  explicit CallerCancelScope(CancelFlag flag)
      : previous_(std::exchange(detail::caller_cancel, std::move(flag))) {}
  ~CallerCancelScope() { detail::caller_cancel = std::move(previous_); }
  CallerCancelScope(const CallerCancelScope&) = delete;
  CallerCancelScope& operator=(const CallerCancelScope&) = delete;

 private:
  std::optional<CancelFlag> previous_;
};

// Whether the caller of the store call running on this thread has given up on it.
inline bool caller_gave_up() {
  return detail::caller_cancel && detail::caller_cancel->is_set();
}

}  // namespace plugin_host
