#pragma once
// The GUI thread's side of the program's executor: work posted from any thread runs on the
// thread that owns the dispatcher's QObject, in posting order; delayed work runs from a QTimer.
#include <QObject>

#include "runtime/executor.hpp"

namespace plimbar::app {

class QtDispatcher final : public GuiDispatcher {
 public:
  // Create on the GUI thread; `context` (default: the application object) owns the queue.
  explicit QtDispatcher(QObject* context = nullptr);
  void post(std::move_only_function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override;

 private:
  QObject* context_;
};

}  // namespace plimbar::app
