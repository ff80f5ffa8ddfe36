#pragma once
// The content of the window, top to bottom: the user's button bar, the two panels in a split
// pane, the job drawer's place, the shell command line and the function-key bar; while rows are
// dragged, a label follows the pointer.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPointF>
#include <QPushButton>
#include <QSplitter>
#include <QWidget>

#include "cmd/command.hpp"
#include "config/config.hpp"
#include "plugin_host/manifest.hpp"
#include "views/job_drawer_view.hpp"
#include "views/panel_view.hpp"

namespace plimbar::views {

struct FunctionKeyEntry {
  const char* key_label;
  cmd::CommandId command;
  const char* fluent_id;
};
// F1 to F8 and F10; the keys themselves are bound by the key map, not by this table.
extern const std::array<FunctionKeyEntry, 9> FUNCTION_KEYS;

inline constexpr char32_t DEFAULT_PACKER_ICON = 0xF410;

// Lower-case extensions of the enabled packer plugins to their icons; the first plugin to claim
// an extension keeps it, and "tar.gz" also registers "gz".
ExtensionIcons build_extension_icons(const std::vector<plugin_host::PluginManifest>& enabled);

// "Dragging 3 files…", the single file's name, or nothing.
std::optional<std::string> drag_label_text(const std::vector<std::string>& paths);

struct SideInput {
  PanelRef panel;
  std::vector<TabModel> tabs;
  std::size_t active_tab = 0;
  std::vector<app::DriveBarEntry> drive_bar;
};

struct RowDragInput {
  std::uint8_t source_side = 0;
  bool started = false;
  std::optional<QPointF> pointer;  // in the content area's coordinates
};

// Everything the window shows, read from the application state by the window's owner.
struct WindowInput {
  std::uint8_t active_side = 0;
  std::array<SideInput, 2> sides;
  float split_ratio = 0.5f;
  std::vector<config::ButtonDef> button_bar;
  std::string shell_line;
  std::optional<RowDragInput> row_drag;
  std::vector<plugin_host::PluginManifest> enabled_plugins;
  bool size_binary_units = true;
  std::uint8_t size_decimals = 1;
  bool update_available = false;
  bool dialog_open = false;
  // A key chord is being captured for a command: every key press goes to the application.
  bool key_capture = false;
  DrawerInput drawer;
};

class MainContentView : public QWidget {
 public:
  MainContentView(ViewSink sink, QWidget* parent = nullptr);

  void sync(const WindowInput& input);

  PanelView* panel(std::uint8_t side) const { return panels_[side & 1]; }
  QSplitter* splitter() const { return split_; }
  // The job drawer's place between the panels and the shell line; empty until filled.
  QWidget* drawer_slot() const { return drawer_slot_; }
  JobDrawerView* drawer() const { return drawer_; }
  QWidget* button_bar() const { return button_bar_; }
  QLineEdit* shell_line() const { return shell_; }
  const std::vector<QPushButton*>& function_keys() const { return fn_buttons_; }
  QLabel* drag_label() const { return drag_label_; }
  const std::shared_ptr<const ExtensionIcons>& extension_icons() const { return icons_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_ratio();
  void sync_button_bar(const std::vector<config::ButtonDef>& defs);
  void sync_drag(const WindowInput& input);
  void send(ViewMessage m);

  ViewSink sink_;
  QWidget* button_bar_;
  QSplitter* split_;
  std::array<PanelView*, 2> panels_{};
  QWidget* drawer_slot_;
  JobDrawerView* drawer_;
  QLineEdit* shell_;
  std::vector<QPushButton*> fn_buttons_;
  QLabel* drag_label_;
  std::vector<config::ButtonDef> button_defs_;
  std::vector<plugin_host::PluginManifest> plugins_;
  std::shared_ptr<const ExtensionIcons> icons_;
  std::optional<float> ratio_;
  bool syncing_ = false;
};

}  // namespace plimbar::views
