#pragma once
// The dialog layer's data: the one optional open dialog with a record per dialog, the records
// the application keeps beside it, the messages every dialog view sends, and the four resizable
// dialogs with their size rule. Records are created whole by their opener and owned by the
// application until the dialog closes or is handed to execution.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/settings_state.hpp"
#include "config/config.hpp"
#include "plugin_host/manifest.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::app {

// A value kept on the heap that copies deeply; keeps a large record from growing the variant.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The panel a dialog's paths were taken from: its side and the store it listed through. A
// dialog acts on these when it is confirmed, whichever side is active by then.
struct DialogOrigin {
  std::uint8_t side = 0;
  plugin_host::VfsHandle vfs;
};

// One row of a folder comparison: the entry's name, which sides have it, and the copy direction
// (0 to the right, 1 to the left, 2 nothing); the sizes of the two files and the comparison's
// status (0 left only, 1 right only, 2 left newer, 3 right newer, 4 same, 5 differ).
struct SyncRow {
  std::string name;
  bool on_left = false;
  bool on_right = false;
  std::uint8_t direction = 2;
  std::uint64_t left_size = 0;
  std::uint64_t right_size = 0;
  std::uint8_t status = 4;
  bool operator==(const SyncRow&) const = default;
};
// A comparison row's status by size alone ([0]) and by size and time ([1]).
using SyncModeStatuses = std::array<std::uint8_t, 2>;

// Where a result list should scroll to: none, or a row with a fresh token.
struct ListScrollRequest {
  std::optional<std::uint64_t> row;
  std::uint64_t token = 0;
};
// A fresh, ever-increasing scroll request token.
std::uint64_t next_scroll_token();

enum class ContentMode : std::uint8_t { Literal = 0, Regex = 1, Hex = 2 };

namespace search_status {
struct Idle {};
struct Running {};
struct Done {};
struct Cancelled {};
struct Error {
  std::string text;
};
}  // namespace search_status
using SearchStatus = std::variant<search_status::Idle, search_status::Running, search_status::Done,
                                  search_status::Cancelled, search_status::Error>;

namespace update_status {
struct Available {};
struct Downloading {
  std::optional<float> progress;
};
struct Ready {};
struct Failed {
  std::string error;
};
}  // namespace update_status
using UpdateStatus = std::variant<update_status::Available, update_status::Downloading,
                                  update_status::Ready, update_status::Failed>;

// One packer plugin offered by the pack dialog.
struct PackerChoice {
  std::string id;
  std::string name;
  std::string extension;
  std::vector<std::string> levels;
  bool supports_password = false;
  bool supports_chunking = false;
  bool supports_encrypt_names = false;
};

namespace dlg {
struct Mkdir {
  std::string folder;
  std::string name;
  DialogOrigin origin;
};
struct Rename {
  std::string path;
  std::string name;
  DialogOrigin origin;
};
struct RenameConflict {
  std::string from;
  std::string to;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
struct Delete {
  std::vector<std::string> paths;
  bool permanent = false;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
struct QuitConfirm {
  std::string job_label;
  std::uint8_t focus = 0;
};
struct CopyMove {
  std::vector<std::string> paths;
  std::string destination;
  bool is_move = false;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
struct SelectMask {
  std::string mask;
  bool select = true;
  bool case_sensitive = false;
};
struct Filter {
  std::string mask;
};
struct Search {
  std::string mask;
  std::string exclude;
  std::string root;
  std::vector<std::string> results;
  std::string query;
  std::vector<std::string> failed_paths;
  std::vector<std::string> crashed_paths;
  std::optional<std::string> log_path;
  SearchStatus status;
  ListScrollRequest scroll_request;
  std::uint64_t selected = 0;
  bool find_content = false;
  bool case_sensitive = false;
  bool whole_word = false;
  bool negative = false;
  ContentMode mode = ContentMode::Literal;
  // A search ran (or a blank mask emptied the results) since the dialog opened: its results,
  // even none, are the ones the form found.
  bool searched = false;
};
// Whether two search dialogs hold the same form: masks, content query and its options (the
// folder aside, which every opening sets anew).
bool same_search_form(const Search& a, const Search& b);
struct EditorSetup {
  std::string file;
  std::string mime;
  std::string command;
};
struct Help {};
struct About {};
struct Alert {
  std::string title;
  std::string body;
};
struct Conflict {
  std::string target;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  std::uint8_t focus = 2;
  bool operator==(const Conflict&) const = default;
};
struct Connect {
  std::vector<std::pair<std::string, std::string>> plugins;
  std::vector<plugin_host::FieldSpec> fields;
  std::vector<std::string> values;
  std::string name;
  std::uint64_t plugin_index = 0;
  bool save = false;
  // The saved share this form edits: saving replaces it (and moves its password) instead of
  // adding another share.
  std::optional<config::NetworkShare> editing;
};
struct NetworkShares {
  std::vector<config::NetworkShare> shares;
  std::uint64_t selected = 0;
};
struct MultiRename {
  std::vector<plugin_host::VfsEntry> entries;
  std::string folder;
  std::string name_template = "[N]";
  std::string ext_template = "[E]";
  std::string counter_start = "1";
  std::string counter_step = "1";
  std::string counter_digits = "1";
  std::string search;
  std::string replace;
  std::uint8_t case_mode = 0;
  DialogOrigin origin;
  // The folder the entries are in, on the origin's store.
  std::string path;

  // Text 0 (`name_template`) to 6 (`replace`); none above 6.
  std::string* text(std::uint8_t index);
};
struct Bookmarks {
  std::vector<config::Bookmark> bookmarks;
  std::uint64_t selected = 0;
};
struct CommandOutput {
  std::string command;
  std::string output;
};
struct Settings {
  Boxed<SettingsState> state;
};
struct PluginInstall {
  std::string source;
  std::string target;
  std::string sha256;
  std::uint64_t size = 0;
  bool acknowledged = false;
};
struct Pack {
  std::vector<std::string> paths;
  std::string folder;
  std::string name;
  std::vector<PackerChoice> packers;
  std::string password;
  std::string password_confirm;
  std::string chunk_size;
  std::uint64_t packer_index = 0;
  std::uint64_t level_index = 0;
  bool encrypt = false;
  bool encrypt_names = false;
  bool reveal_password = false;
  DialogOrigin origin;
};
struct PackSymlinks {
  std::vector<std::string> links;
  std::uint64_t count = 0;
  std::uint8_t focus = 1;
};
struct Password {
  std::string location;
  std::string label;
  std::string password;
  std::optional<std::string> error;
  plugin_host::VfsHandle vfs;
  std::uint8_t side = 0;
  bool show_password = false;
  bool busy = false;
};
struct Synchronize {
  std::string left_path;
  std::string right_path;
  std::vector<SyncRow> rows;
  // Each row's status under either mode, worked out when the dialog opened: the mode switch
  // takes them from here rather than comparing the listings again.
  std::vector<SyncModeStatuses> mode_statuses;
  ListScrollRequest scroll_request;
  std::uint64_t selected = 0;
  bool compare_time = true;
  // The stores the two listings came from; the copies go through them.
  plugin_host::VfsHandle left_vfs;
  plugin_host::VfsHandle right_vfs;
};
struct Attributes {
  std::vector<std::string> paths;
  std::string octal;
  std::optional<std::string> message;
  std::uint32_t mode = 0;
  DialogOrigin origin;
};
struct UpdateAvailable {
  std::string version;
  std::string notes;
  UpdateStatus status;
};
}  // namespace dlg

using Dialog =
    std::variant<dlg::Mkdir, dlg::Rename, dlg::RenameConflict, dlg::Delete, dlg::QuitConfirm,
                 dlg::CopyMove, dlg::SelectMask, dlg::Filter, dlg::Search, dlg::EditorSetup,
                 dlg::Help, dlg::About, dlg::Alert, dlg::Conflict, dlg::Connect, dlg::NetworkShares,
                 dlg::MultiRename, dlg::Bookmarks, dlg::CommandOutput, dlg::Settings,
                 dlg::PluginInstall, dlg::Pack, dlg::PackSymlinks, dlg::Password, dlg::Synchronize,
                 dlg::Attributes, dlg::UpdateAvailable>;
static_assert(std::variant_size_v<Dialog> == 27);

// The names the window core used before the full set; the same records.
using AlertDialog = dlg::Alert;
using QuitConfirmDialog = dlg::QuitConfirm;
using ConflictDialog = dlg::Conflict;

// The four resizable dialogs; the value's key names the saved size in `dialog_sizes`.
enum class DialogKind : std::uint8_t { Search = 0, Synchronize = 1, MultiRename = 2, Settings = 3 };
std::string_view dialog_kind_key(DialogKind kind);

// The size a resizable dialog is drawn at: the saved one, else derived from the window.
config::DialogSize dialog_size(DialogKind kind,
                               const std::map<std::string, config::DialogSize>& saved,
                               float window_width, float window_height);

// The scroll state of the open dialog's list, as its view last reported it.
struct DialogListScroll {
  float offset = 0;
  float viewport_height = 0;
  float row_height = 0;
};

// Permission bits in octal with at least four digits ("0644").
std::string format_octal_mode(std::uint32_t mode);
// The mode an octal field names: octal digits only, leading zeros ignored, the value masked to
// the permission, set-id and sticky bits ("17777" is 07777); none for an empty text, a blank, a
// sign, any other character, or a number beyond 32 bits.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);

// Per-dialog messages.
namespace search_msg {
struct MaskChanged {
  std::string text;
};
struct ExcludeChanged {
  std::string text;
};
struct Start {};
struct Stop {};
struct Close {};
struct SelectRow {
  std::uint64_t row = 0;
};
struct OpenRow {
  std::uint64_t row = 0;
};
struct ShowInPanel {};
struct Preview {};
struct Edit {};
struct FindContentToggled {
  bool on = false;
};
struct QueryChanged {
  std::string text;
};
struct ModeSelected {
  ContentMode mode = ContentMode::Literal;
};
struct CaseToggled {
  bool on = false;
};
struct WholeWordToggled {
  bool on = false;
};
struct NegativeToggled {
  bool on = false;
};
struct ViewLog {};
struct ListScrolled {
  float offset = 0;
  float viewport_height = 0;
  float row_height = 0;
};
}  // namespace search_msg
using SearchMessage =
    std::variant<search_msg::MaskChanged, search_msg::ExcludeChanged, search_msg::Start,
                 search_msg::Stop, search_msg::Close, search_msg::SelectRow, search_msg::OpenRow,
                 search_msg::ShowInPanel, search_msg::Preview, search_msg::Edit,
                 search_msg::FindContentToggled, search_msg::QueryChanged, search_msg::ModeSelected,
                 search_msg::CaseToggled, search_msg::WholeWordToggled, search_msg::NegativeToggled,
                 search_msg::ViewLog, search_msg::ListScrolled>;

namespace pack_msg {
struct NameChanged {
  std::string text;
};
struct PackerSelected {
  std::uint64_t index = 0;
};
struct LevelSelected {
  std::uint64_t index = 0;
};
struct EncryptToggled {
  bool on = false;
};
struct EncryptNamesToggled {
  bool on = false;
};
struct PasswordChanged {
  std::string text;
};
struct PasswordConfirmChanged {
  std::string text;
};
struct RevealToggled {
  bool on = false;
};
struct ChunkSizeChanged {
  std::string text;
};
struct Confirm {};
struct Cancel {};
}  // namespace pack_msg
using PackMessage =
    std::variant<pack_msg::NameChanged, pack_msg::PackerSelected, pack_msg::LevelSelected,
                 pack_msg::EncryptToggled, pack_msg::EncryptNamesToggled, pack_msg::PasswordChanged,
                 pack_msg::PasswordConfirmChanged, pack_msg::RevealToggled,
                 pack_msg::ChunkSizeChanged, pack_msg::Confirm, pack_msg::Cancel>;

namespace password_msg {
struct PasswordChanged {
  std::string text;
};
struct ShowToggled {
  bool on = false;
};
struct Unlock {};
struct Cancel {};
}  // namespace password_msg
using PasswordMessage = std::variant<password_msg::PasswordChanged, password_msg::ShowToggled,
                                     password_msg::Unlock, password_msg::Cancel>;

namespace network_msg {
struct PluginSelected {
  std::uint64_t index = 0;
};
struct FieldChanged {
  std::string text;
  std::uint64_t field = 0;
};
struct NameChanged {
  std::string text;
};
struct SaveToggled {
  bool on = false;
};
struct ConnectShare {
  std::uint64_t index = 0;
};
struct EditShare {
  std::uint64_t index = 0;
};
struct DeleteShare {
  std::uint64_t index = 0;
};
struct Confirm {};
struct Cancel {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace network_msg
using NetworkMessage =
    std::variant<network_msg::PluginSelected, network_msg::FieldChanged, network_msg::NameChanged,
                 network_msg::SaveToggled, network_msg::ConnectShare, network_msg::EditShare,
                 network_msg::DeleteShare, network_msg::Confirm, network_msg::Cancel,
                 network_msg::ListScrolled>;

namespace multi_rename_msg {
struct TextChanged {
  std::string text;
  std::uint8_t index = 0;
};
struct CaseSelected {
  std::uint8_t mode = 0;
};
struct Confirm {};
struct Cancel {};
}  // namespace multi_rename_msg
using MultiRenameMessage =
    std::variant<multi_rename_msg::TextChanged, multi_rename_msg::CaseSelected,
                 multi_rename_msg::Confirm, multi_rename_msg::Cancel>;

namespace bookmarks_msg {
struct Open {
  std::uint64_t index = 0;
};
struct Delete {
  std::uint64_t index = 0;
};
struct Close {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace bookmarks_msg
using BookmarksMessage = std::variant<bookmarks_msg::Open, bookmarks_msg::Delete,
                                      bookmarks_msg::Close, bookmarks_msg::ListScrolled>;

namespace synchronize_msg {
struct CompareTimeToggled {
  bool on = false;
};
struct CycleRow {
  std::uint64_t row = 0;
};
struct Confirm {};
struct Cancel {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace synchronize_msg
using SynchronizeMessage =
    std::variant<synchronize_msg::CompareTimeToggled, synchronize_msg::CycleRow,
                 synchronize_msg::Confirm, synchronize_msg::Cancel, synchronize_msg::ListScrolled>;

namespace attributes_msg {
struct ToggleBits {
  std::uint32_t mask = 0;
};
struct OctalChanged {
  std::string text;
};
struct Confirm {};
struct Cancel {};
}  // namespace attributes_msg
using AttributesMessage = std::variant<attributes_msg::ToggleBits, attributes_msg::OctalChanged,
                                       attributes_msg::Confirm, attributes_msg::Cancel>;

namespace plugin_install_msg {
struct Acknowledge {
  bool on = false;
};
struct Install {};
struct Back {};
}  // namespace plugin_install_msg
using PluginInstallMessage = std::variant<plugin_install_msg::Acknowledge,
                                          plugin_install_msg::Install, plugin_install_msg::Back>;

namespace dmsg {
struct TextInput {
  std::string text;
};
struct MaskCaseToggled {
  bool on = false;
};
struct Confirm {};
struct Cancel {};
struct Close {};
// 0 skip, 1 skip all, 2 overwrite, 3 overwrite all, 255 cancel.
struct ConflictChoice {
  std::uint8_t choice = 0;
};
struct Search {
  SearchMessage message;
};
struct Settings {
  SettingsMessage message;
};
struct Pack {
  PackMessage message;
};
struct Password {
  PasswordMessage message;
};
struct Network {
  NetworkMessage message;
};
struct MultiRename {
  MultiRenameMessage message;
};
struct Bookmarks {
  BookmarksMessage message;
};
struct Synchronize {
  SynchronizeMessage message;
};
struct Attributes {
  AttributesMessage message;
};
// 0 opens the product web site, any other value closes.
struct AboutAction {
  std::uint8_t action = 0;
};
struct PluginInstall {
  PluginInstallMessage message;
};
// 0 download (also retry), 1 restart now, 2 later or close.
struct Update {
  std::uint8_t action = 0;
};
struct Resized {
  DialogKind kind = DialogKind::Search;
  float width = 0;
  float height = 0;
};
struct ResizeEnd {
  DialogKind kind = DialogKind::Search;
  float width = 0;
  float height = 0;
};
}  // namespace dmsg

using DialogMessage =
    std::variant<dmsg::TextInput, dmsg::MaskCaseToggled, dmsg::Confirm, dmsg::Cancel, dmsg::Close,
                 dmsg::ConflictChoice, dmsg::Search, dmsg::Settings, dmsg::Pack, dmsg::Password,
                 dmsg::Network, dmsg::MultiRename, dmsg::Bookmarks, dmsg::Synchronize,
                 dmsg::Attributes, dmsg::AboutAction, dmsg::PluginInstall, dmsg::Update,
                 dmsg::Resized, dmsg::ResizeEnd>;
static_assert(std::variant_size_v<DialogMessage> == 20);

}  // namespace plimbar::app
