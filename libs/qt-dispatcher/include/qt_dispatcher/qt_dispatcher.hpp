#pragma once
// The GUI thread's side of the program's executor: work posted from any thread runs on the
// thread that owns the dispatcher's QObject, in posting order; delayed work runs from a QTimer.
// The window and the viewer both run their executors on it.
#include <QObject>

#include "runtime/executor.hpp"

namespace plimbar {

class QtDispatcher final : public runtime::GuiDispatcher {
 public:
  // Create on the GUI thread; the work runs on the thread of `context` (default: the
  // application object).
  explicit QtDispatcher(QObject* context = nullptr);
  ~QtDispatcher() override;
  QtDispatcher(const QtDispatcher&) = delete;
  QtDispatcher& operator=(const QtDispatcher&) = delete;
  void post(std::move_only_function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;

 private:
  // The object the work is posted to, the dispatcher's own: pool threads hold the dispatcher
  // and may post after the window that made it is gone, and posting to a destroyed object is
  // undefined. Work posted for a closed window is dropped by the executor's own check.
  QObject* receiver_;
};

}  // namespace plimbar
