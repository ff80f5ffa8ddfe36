#pragma once
// One side of the window: the drive bar's place, the tab bar, the path editor with its
// completion list, the file list and the status line, in a frame that marks the active side.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

#include "app/drive_bar.hpp"
#include "views/file_list_view.hpp"
#include "views/view_message.hpp"

namespace plimbar::views {

// "Trash" or "Search" for the special listings, none for any other scheme.
std::optional<std::string> special_listing_label(std::string_view scheme);
// The label of one entered store, as the path editor and tabs show it.
std::string frame_label(const panel::NestedVfsFrame& frame);
// What the path editor shows: the entered stores' labels then the inner path, or the root label
// then the display path.
std::string path_bar_text(const panel::PanelState& panel);
// The counts, sizes, hidden, filter and quick-find parts, two spaces apart.
std::string status_line(const panel::PanelState& panel, bool binary_units, std::uint8_t decimals);

// What an edit of the path editor and its submission send. The editor shows the labels of the
// stores the panel is inside; a text that still begins with them is a path inside, so only the
// part after them reaches the panel (the panel would otherwise put the labels in front again
// on every keystroke). Any other text is a local location, sent on submission only.
struct PathEditRoute {
  std::optional<panel::PanelMessage> edit;
  panel::PanelMessage submit;
};
PathEditRoute route_path_edit(const panel::PanelState& panel, const std::string& text);

struct TabModel {
  std::uint64_t key = 0;
  std::string label;
  bool operator==(const TabModel&) const = default;
};

struct PanelViewInput {
  std::uint8_t side = 0;
  PanelRef panel;
  bool active = false;
  std::vector<TabModel> tabs;
  std::size_t active_tab = 0;
  std::shared_ptr<const ExtensionIcons> extension_icons;
  bool binary_units = true;
  std::uint8_t decimals = 1;
  std::vector<app::DriveBarEntry> drive_bar;
};

class PanelBody;
class DriveBarView;

class PanelView : public QWidget {
 public:
  PanelView(std::uint8_t side, ViewSink sink, QWidget* parent = nullptr);

  // Applies the state; idempotent and silent (no message is sent while syncing).
  void sync(const PanelViewInput& input);

  // An empty row above the tabs where the window puts the side's drive bar.
  QWidget* drive_bar_slot() const { return drive_slot_; }
  DriveBarView* drive_bar() const { return drive_bar_; }
  QTabBar* tab_bar() const { return tabs_; }
  QLineEdit* path_editor() const { return path_; }
  QScrollArea* completion_list() const { return completion_; }
  FileListView* file_list() const { return list_; }
  QLabel* status() const { return status_; }
  QFrame* body() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QToolButton* make_close_button();
  QIcon close_icon() const;
  // The tab bar, its close buttons, the frame and the completion list in the palette's colours.
  void apply_theme_styles();
  void emit_panel(panel::PanelMessage m);
  void sync_tabs(const PanelViewInput& input);
  void sync_completion(const panel::PanelState* panel);
  void apply_frame(bool active);

  std::uint8_t side_;
  ViewSink sink_;
  PanelRef panel_;
  QWidget* drive_slot_;
  DriveBarView* drive_bar_;
  QTabBar* tabs_;
  PanelBody* body_;
  QLineEdit* path_;
  QScrollArea* completion_;
  QWidget* completion_column_;
  FileListView* list_;
  QLabel* status_;
  std::vector<TabModel> tab_models_;
  std::vector<std::string> candidates_;
  std::optional<std::size_t> selected_;
  std::optional<std::string> synced_path_text_;
  std::optional<bool> active_;
  bool syncing_ = false;
};

}  // namespace plimbar::views
