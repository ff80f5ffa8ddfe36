/*
 * Reduces window messages to the state of a file drop and of a row drag, answering with the
 * follow-up task. Dropped paths travel through two tasks: a blocking check, whose DropChecked
 * result brings back the items, then a delay that ends in DropSettled. Hover and pointer messages
 * change only members and start nothing.
 */
#include "app/parts/drop.hpp"

#include <algorithm>
#include <iterator>

#include <plimbar/overloaded.hpp>

#include "app/paste_items.hpp"

namespace plimbar::app {

AppTask DropAndPaste::update(Message message) {
  return std::visit(Overloaded{
                        [this](msg::FileHovered&) -> AppTask {
                          file_hover = true;
                          return {};
                        },
                        [this](msg::FileHoverLeft&) -> AppTask {
                          file_hover = false;
                          return {};
                        },
                        [this](msg::FilesDropped& m) -> AppTask {
                          ++checks_running;
                          // The job owns the moved list and captures no member, so it shares no
                          // state with later updates.
                          return AppTask::blocking([items = std::move(m.paths)]() -> AppMessage {
                            return msg::DropChecked{existing_dropped_items(items)};
                          });
                        },
                        [this](msg::DropChecked& m) -> AppTask {
                          if (checks_running > 0) --checks_running;
                          // Appending lets the drops of one burst gather: checks returning 2 and 3
                          // items add 5 paths and raise the generation twice, so the first timer's
                          // number is then out of date.
                          std::move(m.paths.begin(), m.paths.end(), std::back_inserter(paths));
                          // The drop counts from here, when its items are known: the settling time
                          // runs from the last drop event of a burst, however long its check took.
                          ++generation;
                          return AppTask::delayed(DROP_SETTLE_DELAY,
                                                  AppMessage{msg::DropSettled{generation}});
                        },
                        [this](msg::PointerMoved& m) -> AppTask {
                          const float x = m.x;
                          const float y = m.y;
                          pointer = std::pair{x, y};
                          switch (row_drag.phase) {
                            case RowDragPhase::Armed:
                              // The first move after arming only fixes the origin, so it cannot
                              // start a drag itself.
                              row_drag.origin = {x, y};
                              row_drag.phase = RowDragPhase::OriginSet;
                              break;
                            case RowDragPhase::OriginSet: {
                              const float dx = x - row_drag.origin.first;
                              const float dy = y - row_drag.origin.second;
                              // Squared lengths spare the root: dx 3 and dy 4 give 25, a distance
                              // of 5. A distance equal to the threshold is not yet a drag. The
                              // origin stays put, so slow small moves add up.
                              if (dx * dx + dy * dy > ROW_DRAG_THRESHOLD * ROW_DRAG_THRESHOLD)
                                row_drag.dragging = true;
                              break;
                            }
                            case RowDragPhase::Idle:
                              break;
                          }
                          return {};
                        },
                    },
                    message);
}

}  // namespace plimbar::app
