#pragma once
// One file panel: the store it lists through and where, the listing in sort order and the
// display order over it, cursor, marks, folder sizes, sorting, filter, quick find, the path
// editor with its completion, history, the stack of stores entered from inside one another,
// and an outbox of requests for the application. Marks, quick find, the path editor, the
// history and the entered stores are parts of their own, each with the update of its messages;
// `update` routes to them. It changes only through `update`, on the GUI thread; background
// work comes back as messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "panel/entered_stores.hpp"
#include "panel/mask.hpp"
#include "panel/nav_history.hpp"
#include "panel/panel_message.hpp"
#include "panel/path_editor.hpp"
#include "panel/quick_find.hpp"
#include "panel/selection.hpp"
#include "panel/shown_entries.hpp"
#include "runtime/task.hpp"

namespace plimbar::panel {

using PanelTask = runtime::Task<PanelMessage>;

// The label of a store entered with no entry under the cursor.
inline constexpr std::string_view MOUNT_LABEL = "(mount)";

struct ScrollRequest {
  static constexpr std::uint32_t MAKE_VISIBLE = 0;
  static constexpr std::uint32_t OFFSET = 1;
  static constexpr std::uint32_t NONE = 2;
  std::uint32_t mode = NONE;
  float offset = 0;
  std::size_t row = 0;
  std::uint64_t token = 0;
};

// The next scroll-request token; one counter for the whole process.
std::uint64_t next_scroll_token();

struct Filter {
  std::string text;
  Mask mask;
};

class PanelState {
 public:
  plugin_host::VfsHandle vfs;
  std::string path;
  std::vector<VfsEntry> entries;
  std::vector<std::size_t> order;
  Selection selection;
  std::unordered_map<std::string, std::uint64_t> folder_sizes;
  std::vector<std::string> size_queue;
  QuickFind finder;
  std::optional<std::string> error;
  PathEditor path_editor;
  NavHistory nav;
  std::optional<Filter> filter;
  EnteredStores stores;
  std::optional<std::string> vfs_error;
  std::optional<std::string> open_file;
  std::optional<std::string> launch_file;
  std::optional<std::string> reselect;
  ScrollRequest scroll_request;
  std::size_t cursor = 0;
  std::uint64_t generation = 0;
  std::pair<float, float> scroll{0.0f, 0.0f};
  bool sort_ascending = true;
  SortColumn sort_column = SortColumn::Name;
  bool show_hidden = false;
  bool loading = true;
  // Folders whose size arrived under the size sort: they move to their places once, at the
  // end of the event-loop turn, however many arrived in it.
  std::vector<std::string> resort_names;
  // Where each of `resort_names` stood in `entries` when its size arrived, if known: a place
  // that still holds its name spares looking for it; otherwise every name is looked for.
  std::vector<std::size_t> resort_at;
  // Changes whenever the panel moves to another folder or store; listings carry it.
  std::uint64_t location_token = 0;
  // The local store, which a move to a local path switches to from any other.
  VfsHandle local_vfs;

  // A panel on `path` of `vfs` and the task that lists it; `local_vfs` is the program's local
  // store.
  static std::pair<PanelState, PanelTask> create(VfsHandle vfs, std::string path,
                                                 VfsHandle local_vfs);

  [[nodiscard]] PanelTask update(PanelMessage message);

  // Reading.
  bool has_parent_row() const;
  std::size_t row_count() const;
  std::vector<const VfsEntry*> visible_entries() const;
  const VfsEntry* visible_entry(std::size_t position) const;
  std::size_t cursor_entry_index() const;
  std::optional<std::string> cursor_entry_name() const;
  std::optional<std::string> cursor_path() const;
  std::vector<std::string> selected_paths() const;
  std::string display_path() const;
  // The entries shown, in display order, as the parts see them.
  ShownEntries shown() const { return {entries, order}; }
  std::string tab_label() const;
  // What a tab saves to come back here: the root label followed by the path. Inside an
  // archive it is the archive file's own location in the store outside plus the inner path,
  // never the inner path alone (which would name some other local folder); at the root of a
  // search or trash listing it is the folder shown before the listing was opened.
  std::string saved_location() const;
  // Lists the current folder again; changes nothing in the panel.
  PanelTask reload_task() const;

  void request_scroll_to_cursor();
  // Asks the list to scroll to an absolute offset (restoring a tab's last scroll position).
  void request_scroll_offset(float offset);
  void select_by_name(std::string_view name);

  // Display order and sorting.
  void recompute_order();
  void sort_entries();
  // Sorts again (a folder size arrived) with the cursor back on the entry it was on.
  void sort_keeping_cursor();
  // Moves the entries of `resort_names`, whose sort keys changed, to their places in the
  // otherwise sorted list, as a full stable sort would; the cursor stays on its entry.
  void place_resorted_entries();
  // The places in `entries`, ascending, of the entries named `names`: `noted` when it holds
  // one place per name and each still holds its name, else found by name.
  std::vector<std::size_t> find_changed_entries(std::vector<std::string> names,
                                                std::vector<std::size_t> noted) const;

  // Marking and completion.
  void toggle_mark_at_cursor();
  PanelTask apply_completion(std::size_t index);

  // Navigation.
  PanelTask navigate_to(std::string new_path);
  PanelTask set_path_and_reload(std::string new_path);
  PanelTask go_to_parent();
  PanelTask go_to_file(std::string_view file);
  PanelTask enter_vfs(VfsHandle inner);
  PanelTask begin_vfs_listing(VfsHandle inner, std::string label);
  PanelTask open_search_results(VfsHandle results);

 private:
  bool is_local() const;
  bool is_special() const;
  PanelTask listing() const;
  void reset_folder_state();
  PanelTask on_listed(msg::Listed&& m);
  PanelTask on_vfs_opened(msg::VfsOpened&& m);
  PanelTask activate();
  PanelTask double_click(std::size_t row);
  PanelTask reveal_file(std::string_view file);
  PanelTask on_quick_find(const QuickFind::Message& m);
  PanelTask on_path_editor(PathEditor::Message&& m);
  PanelTask on_history(const NavHistory::Message& m);
  void range_click(std::size_t row, bool keep);
  void set_filter(const std::optional<std::string>& text);
  void sort_by(SortColumn column);
  void move_cursor_to(std::size_t row);
};

// A location text cut to 28 characters, keeping a scheme prefix and the last component.
std::string shorten_label(std::string_view text);

// Whether `a` sorts before `b` under a column, a direction and the measured folder sizes.
bool entry_order_compare(const VfsEntry& a, const VfsEntry& b, SortColumn column, bool ascending,
                         const std::unordered_map<std::string, std::uint64_t>& folder_sizes);

// The mask of the filter and of mask marking; none when the text holds no valid pattern.
std::optional<Mask> compile_mask(std::string_view text, bool case_insensitive);

}  // namespace plimbar::panel
