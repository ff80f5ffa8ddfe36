#include "qt_dispatcher/qt_dispatcher.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <memory>
#include <mutex>
#include <vector>

namespace plimbar {

namespace {
// Receivers left to the process's end stay reachable from here, so that a leak check does not
// count them as lost.
void keep_to_the_end(QObject* receiver) {
  static std::mutex mutex;
  static auto* kept = new std::vector<QObject*>;
  std::lock_guard lock(mutex);
  kept->push_back(receiver);
}

// Qt's functor slots must be copyable; the work itself is moved exactly once.
auto shared_call(std::move_only_function<void()> fn) {
  auto holder = std::make_shared<std::move_only_function<void()>>(std::move(fn));
  return [holder] {
    if (*holder) {
      auto f = std::move(*holder);
      f();
    }
  };
}
}  // namespace

QtDispatcher::QtDispatcher(QObject* context) : receiver_(new QObject) {
  QObject* owner = context != nullptr ? context : QCoreApplication::instance();
  if (owner != nullptr && owner->thread() != receiver_->thread())
    receiver_->moveToThread(owner->thread());
}

// The last holder may be a pool thread; deleteLater hands the deletion to the receiver's thread.
// While the application object is being torn down, the last holder can be a posted event that Qt
// deletes with its event queue locked: posting (or deleting the receiver, which removes its
// posted events) would wait for that lock forever, so the receiver is left to the process's end.
QtDispatcher::~QtDispatcher() {
  if (QCoreApplication::closingDown()) {
    keep_to_the_end(receiver_);
    return;
  }
  receiver_->deleteLater();
}

void QtDispatcher::post(std::move_only_function<void()> fn) {
  QMetaObject::invokeMethod(receiver_, shared_call(std::move(fn)), Qt::QueuedConnection);
}

void QtDispatcher::post_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
  QTimer::singleShot(delay, receiver_, shared_call(std::move(fn)));
}

}  // namespace plimbar
