#pragma once
// Waiting inside a Qt test: the event loop runs while the test waits for what it expects.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>

namespace plimbar::testing {

// Runs the event loop until `done` holds; gives up after 10 seconds.
inline bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace plimbar::testing
