/*
 * Stateless helpers that copy bytes into shared storage and turn scroll positions and navigation
 * keys into a thumb and a first row.
 */
#include "ui_widgets/byte_view.hpp"

#include <Qt>

#include <algorithm>
#include <string>

namespace ui_widgets {

SharedBytes make_shared_bytes(std::string_view bytes) {
  struct Owned {
    std::string data;
    std::string_view view;
  };
  auto owned = std::make_shared<Owned>();
  owned->data.assign(bytes);
  // Taken only once the string is in its final place, since a short string may keep its characters
  // inside the object. The pointer returned below shares ownership of both.
  owned->view = owned->data;
  return SharedBytes(owned, &owned->view);
}

std::optional<std::pair<float, float>> scrollbar_thumb(float track_start, float track_len,
                                                       double offset, double content,
                                                       double viewport) {
  if (track_len <= 0 || viewport >= content) return std::nullopt;
  const double ratio = std::min(1.0, std::max(0.05, viewport / content));
  const double thumb = std::min<double>(track_len, std::max(ratio * track_len, double{MIN_THUMB}));
  const double pos = std::min(1.0, std::max(0.0, offset / (content - viewport)));
  // Track 1000 from 0, offset 450, content 1000, viewport 100: the thumb is 100 (if MIN_THUMB is
  // no larger), pos is 0.5 and start is 450.
  const double start = track_start + std::max(track_len - thumb, 0.0) * pos;
  return std::pair{static_cast<float>(start), static_cast<float>(thumb)};
}

std::optional<std::uint64_t> first_row_after_key(int key, std::uint64_t first,
                                                 std::uint64_t rows_per_screen,
                                                 std::uint64_t max_first) {
  const auto down = [&](std::uint64_t n) {
    // Comparing the room left avoids overflow in first + n: at 95 of 100 with n = 10, 5 < 10 gives
    // 100.
    return max_first - std::min(first, max_first) < n ? max_first : first + n;
  };
  const auto up = [&](std::uint64_t n) {
    return std::min(first < n ? std::uint64_t{0} : first - n, max_first);
  };
  switch (key) {
    case Qt::Key_Down:
      return down(1);
    case Qt::Key_Up:
      return up(1);
    case Qt::Key_PageDown:
      return down(rows_per_screen);
    case Qt::Key_PageUp:
      return up(rows_per_screen);
    case Qt::Key_Home:
      return 0;
    case Qt::Key_End:
      return max_first;
    default:
      return std::nullopt;
  }
}

}  // namespace ui_widgets
