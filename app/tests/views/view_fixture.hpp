#pragma once
// A real folder in /tmp listed into real panels, and a window synced from them; messages the
// window sends are applied to the panels the way the application does it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cmd/keymap.hpp"
#include "panel/panel_state.hpp"
#include "testkit/testkit.hpp"
#include "vfs/local_vfs.hpp"
#include "views/main_window_view.hpp"

namespace plimbar::views::testing {

// The kit's temporary folder, its path as a field, with files and folders made in it.
struct TempDir : testkit::TempDir {
  std::filesystem::path path = testkit::TempDir::path();
  TempDir() : testkit::TempDir("plimbar-views") {}
  void file(const std::string& name, std::size_t size, mode_t mode = 0644) const {
    std::ofstream(path / name) << std::string(size, 'x');
    ::chmod((path / name).c_str(), mode);
  }
  void folder(const std::string& name) const { std::filesystem::create_directory(path / name); }
};

// A panel on `dir`, listed through the local store.
inline panel::PanelState listed_panel(const std::string& dir) {
  auto [p, task] = panel::PanelState::create(vfs::local_vfs(), dir, vfs::local_vfs());
  auto listing = vfs::local_vfs()->list_dir(dir);
  (void)p.update(panel::msg::Listed{
      listing ? std::move(*listing) : std::vector<plugin_host::VfsEntry>{}, p.location_token});
  return p;
}

// What the application does with a command that a key or a button sends, as far as the panel
// commands go.
inline std::vector<panel::PanelMessage> panel_messages_for(const cmd::Command& c) {
  using C = cmd::CommandId;
  namespace m = panel::msg;
  switch (c.id) {
    case C::CursorUp:
      return {m::CursorUp{}};
    case C::CursorDown:
      return {m::CursorDown{}};
    case C::PageUp:
      return {m::PageUp{}};
    case C::PageDown:
      return {m::PageDown{}};
    case C::GoToFirstFile:
      return {m::CursorFirst{}};
    case C::GoToLastFile:
      return {m::CursorLast{}};
    case C::MarkPlus:
      return {m::ToggleMark{}};
    case C::MarkToggleDown:
      return {m::ToggleMark{}, m::CursorDown{}};
    default:
      return {};
  }
}

struct Window {
  std::array<panel::PanelState, 2> panels;
  std::vector<ViewMessage> sent;
  std::vector<cmd::Command> commands;
  cmd::Keymap keymap = cmd::default_keymap();
  WindowInput input;
  MainWindowView view{[this](ViewMessage m) { sent.push_back(std::move(m)); }};

  explicit Window(const std::string& dir) : panels{listed_panel(dir), listed_panel(dir)} {
    for (std::uint8_t s = 0; s < 2; ++s) {
      input.sides[s].panel = [this, s] { return &panels[s]; };
      input.sides[s].tabs = {{s * 10ull + 1, panels[s].tab_label()}};
    }
    input.size_binary_units = false;
    view.resize(1400, 700);
    view.sync(input);
    view.show();
  }

  panel::PanelState& left() { return panels[0]; }
  ui_widgets::VirtualList* left_list() { return view.content()->panel(0)->file_list()->list(); }

  // Applies what the window sent, then syncs it, until nothing more comes.
  void settle() {
    for (int round = 0; round < 10; ++round) {
      view.content()->panel(0)->file_list()->list()->grab();  // a paint reports the viewport
      if (sent.empty()) break;
      auto batch = std::move(sent);
      sent.clear();
      for (auto& m : batch)
        apply(std::move(m));
      view.sync(input);
    }
  }

  void apply(ViewMessage m) {
    if (auto* p = std::get_if<view_msg::Panel>(&m)) {
      // As the application does: every panel message but these makes its side active.
      const auto& pm = p->message;
      if (!std::holds_alternative<panel::msg::Listed>(pm) &&
          !std::holds_alternative<panel::msg::ListScrolled>(pm) &&
          !std::holds_alternative<panel::msg::QuickFindExpired>(pm) &&
          !std::holds_alternative<panel::msg::CompletionMoved>(pm) &&
          !std::holds_alternative<panel::msg::CompletionClosed>(pm)) {
        input.active_side = p->side;
      }
      (void)panels[p->side].update(std::move(p->message));
    } else if (auto* k = std::get_if<view_msg::Key>(&m)) {
      if (auto c = cmd::command_for_key(keymap, k->key, k->modifiers)) {
        commands.push_back(*c);
        for (auto& pm : panel_messages_for(*c))
          (void)panels[input.active_side].update(std::move(pm));
      }
    } else if (auto* c = std::get_if<view_msg::Command>(&m)) {
      commands.push_back(c->command);
    }
  }
};

}  // namespace plimbar::views::testing
