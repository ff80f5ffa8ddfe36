#pragma once
// Packing from the window: the pack dialog's opener, its form check (shared with the view), the
// confirmation that parks the pack request and scans the selection for symbolic links, what the
// scan's result does, and the confirmation of the question about the links.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace plimbar::app {

// Whether the pack form may be confirmed: a packer and a name (trimmed) are needed; with
// encryption on a packer that takes passwords, a password, and unless it is shown in clear the
// same text again as its confirmation.
bool pack_form_valid(std::string_view name, const std::vector<PackerChoice>& packers,
                     std::uint64_t packer_index, bool encrypt, std::string_view password,
                     std::string_view password_confirm, bool reveal_password);
bool pack_form_valid(const dlg::Pack& form);

// The packer shown as chosen: `packer_index` limited to the last one. The list is not empty.
std::size_t chosen_packer_index(const dlg::Pack& form);
// The level shown as chosen and sent to the packer: `level_index` limited to the packer's last
// level, 0 for a packer without levels.
std::uint32_t chosen_level_index(const PackerChoice& packer, std::uint64_t level_index);

// The packers the dialog offers: every plugin of kind packer that can pack and is not disabled,
// sorted by its name in lower case, then by id.
std::vector<PackerChoice> packer_choices(const std::vector<plugin_host::PluginManifest>& plugins,
                                         const std::vector<std::string>& disabled);

// The archive name proposed for `paths` packed in `folder`: the stem of a single path, else the
// folder's own name, else "archive".
std::string default_pack_name(const std::vector<std::string>& paths, std::string_view folder);

// The folder a panel's selection is packed into: the panel's folder, or at the root of a search
// or trash listing the local folder the listing was opened from (else the first path's folder).
// None when the panel lists an archive or a connection, whose paths are no local paths.
std::optional<std::string> pack_folder(const panel::PanelState& panel,
                                       const std::vector<std::string>& paths);

// The action of the pack command on the active panel: none without a selection, an alert
// outside the local disk.
std::vector<AppAction> pack_command_actions(const App& app);
// Opens the pack dialog (or the alert that no packer is there).
AppTask open_pack_dialog(App& app, action::Pack act);

// A fresh token for a parked pack request and its scan.
std::uint64_t next_pack_token();
// The link scan of `paths` on the blocking pool, ending in PackSymlinksScanned with `token`.
AppTask pack_scan_task(std::vector<std::string> paths, std::uint64_t token);

// The two confirmations and the scan's result.
AppTask execute_pack(App& app, dlg::Pack form);
AppTask execute_pack_symlinks(App& app);
AppTask pack_scanned(App& app, msg::PackSymlinksScanned scanned);

}  // namespace plimbar::app
