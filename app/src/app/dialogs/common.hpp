#pragma once
// What several dialog records share: the heap box that keeps a large record from growing the
// `Dialog` variant, the panel a dialog acts on, the scroll request of a result list and the
// scroll state and report of the open dialog's list.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "plugin_host/vfs.hpp"

namespace plimbar::app {

// A value kept on the heap that copies deeply; keeps a large record from growing the variant.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The panel a dialog's paths were taken from: its side and the store it listed through. A
// dialog acts on these when it is confirmed, whichever side is active by then.
struct DialogOrigin {
  std::uint8_t side = 0;
  plugin_host::VfsHandle vfs;
};

// Where a result list should scroll to: none, or a row with a fresh token.
struct ListScrollRequest {
  std::optional<std::uint64_t> row;
  std::uint64_t token = 0;
};
// A fresh, ever-increasing scroll request token.
std::uint64_t next_scroll_token();

// The scroll state of the open dialog's list, as its view last reported it.
struct DialogListScroll {
  float offset = 0;
  float viewport_height = 0;
  float row_height = 0;
};

// What a dialog's list view reports when it scrolls; the other list dialogs name it too.
namespace search_msg {
struct ListScrolled {
  float offset = 0;
  float viewport_height = 0;
  float row_height = 0;
};
}  // namespace search_msg

}  // namespace plimbar::app
