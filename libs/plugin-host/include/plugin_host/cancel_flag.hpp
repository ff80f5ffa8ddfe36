#pragma once
// A flag shared between whoever asks a piece of work to stop and the work itself. Copies share
// one state. The work checks it at chunk boundaries, sized so that it reacts within about 50 ms.
#include <atomic>
#include <memory>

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

}  // namespace plugin_host
