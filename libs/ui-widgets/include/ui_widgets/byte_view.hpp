#pragma once
// What the text and hex widgets share: the byte buffer they show, the scroll-bar thumb rule, the
// navigation keys and the monospace cell they place characters in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace ui_widgets {

// An immutable byte buffer shared between the viewer state, its tasks and the widgets. The
// pointer's owner keeps the memory (a mapping, or a string) alive; nobody copies the bytes.
using SharedBytes = std::shared_ptr<const std::string_view>;

// A buffer that owns a copy of `bytes` (tests and small replies).
SharedBytes make_shared_bytes(std::string_view bytes);

inline constexpr float CELL_W = 7.2f;
inline constexpr float ROW_H = 18.0f;
inline constexpr float BAR_W = 12.0f;
inline constexpr float THUMB_W = 8.0f;
inline constexpr float THUMB_RADIUS = 3.0f;
inline constexpr float MIN_THUMB = 24.0f;
inline constexpr int TEXT_PX = 12;

// The thumb of a scroll bar: (start, length) along the track, or none when the track has no
// length or everything fits.
std::optional<std::pair<float, float>> scrollbar_thumb(float track_start, float track_len,
                                                       double offset, double content,
                                                       double viewport);

// The first shown row after a navigation key (Down, Up, PageDown, PageUp by `rows_per_screen`,
// Home, End), at least 0 and at most `max_first`; none for any other key.
std::optional<std::uint64_t> first_row_after_key(int key, std::uint64_t first,
                                                 std::uint64_t rows_per_screen,
                                                 std::uint64_t max_first);

}  // namespace ui_widgets
