#pragma once
// The dialog layer's data: the one optional open dialog with a record per dialog (each in its
// header under app/dialogs/), the messages every dialog view sends, and the four resizable
// dialogs with their size rule. Records are created whole by their opener and owned by the
// application until the dialog closes or is handed to execution.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "app/dialogs/about.hpp"
#include "app/dialogs/alert.hpp"
#include "app/dialogs/attributes.hpp"
#include "app/dialogs/bookmarks.hpp"
#include "app/dialogs/command_output.hpp"
#include "app/dialogs/common.hpp"
#include "app/dialogs/conflict.hpp"
#include "app/dialogs/connect.hpp"
#include "app/dialogs/copy_move.hpp"
#include "app/dialogs/delete.hpp"
#include "app/dialogs/editor_setup.hpp"
#include "app/dialogs/filter.hpp"
#include "app/dialogs/help.hpp"
#include "app/dialogs/mkdir.hpp"
#include "app/dialogs/multi_rename.hpp"
#include "app/dialogs/network_shares.hpp"
#include "app/dialogs/pack.hpp"
#include "app/dialogs/pack_symlinks.hpp"
#include "app/dialogs/password.hpp"
#include "app/dialogs/plugin_install.hpp"
#include "app/dialogs/quit_confirm.hpp"
#include "app/dialogs/rename.hpp"
#include "app/dialogs/rename_conflict.hpp"
#include "app/dialogs/search.hpp"
#include "app/dialogs/select_mask.hpp"
#include "app/dialogs/settings.hpp"
#include "app/dialogs/synchronize.hpp"
#include "app/dialogs/update_available.hpp"
#include "app/settings_state.hpp"
#include "config/config.hpp"

namespace plimbar::app {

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
