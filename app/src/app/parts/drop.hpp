#pragma once
// Drops from other programs, the pointer and rows dragged from one panel to the other. What a
// drop or a drag pastes, and where, is the application's: this part only keeps track.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_message.hpp"

namespace plimbar::app {

// Rows dragged from one panel to the other: a row click arms the drag, the first pointer move
// after it is the origin, and a move of more than ROW_DRAG_THRESHOLD pixels from there makes it
// a drag that the pointer's release drops on the panel under it.
enum class RowDragPhase : std::uint8_t { Idle, Armed, OriginSet };
struct RowDrag {
  RowDragPhase phase = RowDragPhase::Idle;
  std::pair<float, float> origin{0.0f, 0.0f};
  Side source = LEFT;
  bool dragging = false;
};
inline constexpr float ROW_DRAG_THRESHOLD = 6.0f;
// How long a drop waits for the next drop event of the same gesture before it is pasted.
inline constexpr std::chrono::milliseconds DROP_SETTLE_DELAY{80};

struct DropAndPaste {
  // The pointer in window coordinates (none until it first moved).
  std::optional<std::pair<float, float>> pointer;
  // Whether a drag from another program is over the window.
  bool file_hover = false;
  // The existing paths of the drop events since the last paste, with the number of the newest
  // event, and the drop checks still running.
  std::vector<std::string> paths;
  std::uint64_t generation = 0;
  std::uint32_t checks_running = 0;
  RowDrag row_drag;

  // The hover of a drag from another program, a drop to check on the pool, a checked drop (which
  // settles after DROP_SETTLE_DELAY), and the pointer's moves that turn an armed row drag into a
  // drag.
  using Message = std::variant<msg::FileHovered, msg::FileHoverLeft, msg::FilesDropped,
                               msg::DropChecked, msg::PointerMoved>;
  [[nodiscard]] AppTask update(Message message);
};

}  // namespace plimbar::app
