#pragma once
// What the window's widgets report. Widgets never change state: each user action becomes one
// of these, handed to the window's sink, which turns it into the application's message.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "app/app_message.hpp"
#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"
#include "panel/panel_message.hpp"

namespace plimbar::views {

namespace view_msg {
// A panel message for the panel of one side (0 left, 1 right).
struct Panel {
  std::uint8_t side = 0;
  panel::PanelMessage message;
};
// A toolbar, button-bar or function-key button: run exactly as a key binding would.
struct Command {
  cmd::Command command;
};
struct TabActivated {
  std::uint8_t side = 0;
  std::uint64_t key = 0;
};
struct TabClosed {
  std::uint8_t side = 0;
  std::uint64_t key = 0;
};
// The divider of the two panels moved; `ratio` is the left pane's share of the width.
struct PaneResized {
  float ratio = 0.5f;
};
struct ShellLineChanged {
  std::string text;
};
struct ShellLineSubmitted {};
struct InstallUpdate {};
// A key press that no focused input took, for the key map and the dialog keys; `captured` when
// a text input took it too (only its copy chord is passed on so).
struct Key {
  cmd::ChordKey key;
  cmd::Modifiers modifiers;
  bool captured = false;
};
// The job drawer: a press on its handle, a waiting job's Remove, Cancel all, and the running
// job's own Cancel.
struct DrawerDragStarted {};
struct DequeueJob {
  std::uint64_t id = 0;
};
struct CancelAllJobs {};
struct CancelJob {
  std::uint64_t id = 0;
};
// An application message sent as it is (the drive bar's buttons).
struct App {
  app::AppMessage message;
};
}  // namespace view_msg

using ViewMessage =
    std::variant<view_msg::Panel, view_msg::Command, view_msg::TabActivated, view_msg::TabClosed,
                 view_msg::PaneResized, view_msg::ShellLineChanged, view_msg::ShellLineSubmitted,
                 view_msg::InstallUpdate, view_msg::Key, view_msg::DrawerDragStarted,
                 view_msg::DequeueJob, view_msg::CancelAllJobs, view_msg::CancelJob, view_msg::App>;

using ViewSink = std::function<void(ViewMessage)>;

}  // namespace plimbar::views
