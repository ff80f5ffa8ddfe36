/*
 * Turns a pressed key into the message that ViewerApp::update acts on. Small handlers each test
 * one shortcut and return its message or nothing; SHORTCUTS pairs them with their help texts, and
 * map_key asks them in table order. The handlers look at the key alone and know nothing of the
 * view mode, so update decides whether a message applies, for example by ignoring a zoom outside
 * an image.
 */
#include "shortcuts.hpp"

namespace plimbar::viewer {

namespace {

// Ctrl and Meta count alike, because Qt on macOS by default reports Cmd as Control and the Ctrl
// key as Meta.
bool ctrl_cmd(const KeyPress& k) {
  return k.mods & (Qt::ControlModifier | Qt::MetaModifier);
}
bool shift(const KeyPress& k) {
  return k.mods & Qt::ShiftModifier;
}
// The character the key produced; with Ctrl held, Qt reports a control code as text, so the
// key code stands in for letters and digits.
bool is_char(const KeyPress& k, char lower, char upper = 0) {
  if (k.text.size() == 1 &&
      (k.text[0] == QLatin1Char(lower) || (upper != 0 && k.text[0] == QLatin1Char(upper))))
    return true;
  // Ctrl+L may arrive as text 0x0C, below 0x20, or with no text; the test is then k.key ==
  // Qt::Key_A + 11, which is Key_L. Printable text that did not match above is not looked up by
  // key code.
  if (ctrl_cmd(k) && (k.text.isEmpty() || k.text[0].unicode() < 0x20)) {
    if (lower >= 'a' && lower <= 'z') return k.key == Qt::Key_A + (lower - 'a');
    if (lower >= '0' && lower <= '9') return k.key == Qt::Key_0 + (lower - '0');
  }
  return false;
}

std::optional<ViewerMessage> focus_find(const KeyPress& k) {
  if (ctrl_cmd(k) && is_char(k, 'f', 'F')) return msg::FocusFind{};
  return std::nullopt;
}
// Shift must be ruled out here: this row stands before find_previous in the table and would
// otherwise take Shift+F3 and Ctrl+Shift+G as well.
std::optional<ViewerMessage> find_next(const KeyPress& k) {
  if ((ctrl_cmd(k) && !shift(k) && is_char(k, 'g', 'G')) || (k.key == Qt::Key_F3 && !shift(k)))
    return msg::FindNext{};
  return std::nullopt;
}
std::optional<ViewerMessage> find_previous(const KeyPress& k) {
  if ((ctrl_cmd(k) && shift(k) && is_char(k, 'g', 'G')) || (k.key == Qt::Key_F3 && shift(k)))
    return msg::FindPrevious{};
  return std::nullopt;
}
std::optional<ViewerMessage> open_goto(const KeyPress& k) {
  if (ctrl_cmd(k) && is_char(k, 'l', 'L')) return msg::OpenGoToLine{};
  return std::nullopt;
}
// A plus counts with or without a modifier, but "=" needs Ctrl or Cmd, so that a bare "=" does not
// zoom.
std::optional<ViewerMessage> zoom_in(const KeyPress& k) {
  if (k.text == QLatin1String("+") ||
      (k.text == QLatin1String("=") && (k.mods & (Qt::ControlModifier | Qt::MetaModifier))))
    return msg::ZoomBy{1.0f};
  return std::nullopt;
}
std::optional<ViewerMessage> zoom_out(const KeyPress& k) {
  if (k.text == QLatin1String("-")) return msg::ZoomBy{-1.0f};
  return std::nullopt;
}
std::optional<ViewerMessage> reset_zoom(const KeyPress& k) {
  if (ctrl_cmd(k) && is_char(k, '0')) return msg::ResetZoom{};
  return std::nullopt;
}
std::optional<ViewerMessage> step_frame(const KeyPress& k) {
  if (k.key == Qt::Key_Left) return msg::StepFrame{-1};
  if (k.key == Qt::Key_Right) return msg::StepFrame{+1};
  return std::nullopt;
}
std::optional<ViewerMessage> toggle_help(const KeyPress& k) {
  if (k.key == Qt::Key_F1) return msg::ToggleHelp{};
  return std::nullopt;
}
std::optional<ViewerMessage> escape(const KeyPress& k) {
  if (k.key == Qt::Key_Escape) return msg::Escape{};
  return std::nullopt;
}

}  // namespace

// Rows with a null handler only document a key for the help. The array's size is fixed in the
// header too, so a new row needs both changed. Of two rows that take the same key, the upper one
// wins.
const std::array<ShortcutRow, 21> SHORTCUTS = {{
    {"Navigation", "↑ / ↓", "Scroll one line", nullptr},
    {"Navigation", "PgUp / PgDn", "Scroll one page", nullptr},
    {"Navigation", "Home / End", "Jump to top / bottom", nullptr},
    {"Navigation", "Scroll wheel", "Scroll", nullptr},
    {"Navigation", "Drag scrollbar", "Scroll to position", nullptr},
    {"Search", "Ctrl/Cmd+F", "Focus the find bar", focus_find},
    {"Search", "F3  ·  Ctrl/Cmd+G", "Next match", find_next},
    {"Search", "Shift+F3  ·  Ctrl/Cmd+Shift+G", "Previous match", find_previous},
    {"Text mode", "Ctrl/Cmd+L", "Go to line…", open_goto},
    {"Text mode", "Click + drag", "Select text", nullptr},
    {"Text mode", "Ctrl/Cmd+C", "Copy selection (or visible viewport)", nullptr},
    {"Hex mode", "Click + drag", "Select byte range (hex or ASCII column)", nullptr},
    {"Hex mode", "Ctrl/Cmd+C", "Copy selected bytes (or visible rows)", nullptr},
    {"Hex mode", "Find bar", "Hex byte query — e.g.  4f 4b", nullptr},
    {"Image mode", "Ctrl/Cmd + = / +", "Zoom in", zoom_in},
    {"Image mode", "Ctrl/Cmd + −", "Zoom out", zoom_out},
    {"Image mode", "Ctrl/Cmd + 0", "Reset zoom", reset_zoom},
    {"Image mode", "Middle-mouse drag", "Pan", nullptr},
    {"Image mode", "← / →", "Previous / next frame (animated)", step_frame},
    {"Window", "F1", "Toggle this help", toggle_help},
    {"Window", "Esc", "Close help / find bar / quit", escape},
}};

std::optional<ViewerMessage> map_key(const KeyPress& key) {
  for (const ShortcutRow& row : SHORTCUTS) {
    if (row.handler == nullptr) continue;
    if (auto m = row.handler(key)) return m;
  }
  return std::nullopt;
}

}  // namespace plimbar::viewer
