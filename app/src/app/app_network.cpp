// Network connections, saved shares, bookmarks and the Password dialog: opening the dialogs,
// their messages, the execution of a confirmed connection and the unlock task. The credential
// store is only ever reached from the blocking pool: a keyring that prompts or hangs must not
// freeze the window.
#include <algorithm>

#include <plimbar/overloaded.hpp>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "i18n/localizer.hpp"
#include "keychain/keychain.hpp"
#include "panel/panel_path.hpp"
#include "plugin_host/locations.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/dirs.hpp"
#include "runtime/executor.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::config";

// The result points into the given vector, so it stays valid only while that vector is left
// unchanged. The id alone is not enough: a plugin of another kind with the same id is passed over,
// and null means that no match exists.
const plugin_host::PluginManifest* vfs_plugin(const std::vector<plugin_host::PluginManifest>& all,
                                              std::string_view id) {
  for (const auto& m : all)
    if (m.id == id && m.kind == plugin_host::PluginKind::Vfs) return &m;
  return nullptr;
}

// The work runs on the blocking pool and the answer is the same CredentialStoreDone whatever came
// of it, so work that can fail has to report that itself, as store_secret does in the log.
AppTask credential_task(std::move_only_function<void()> work) {
  return AppTask::blocking([work = std::move(work)]() mutable -> AppMessage {
    work();
    return msg::CredentialStoreDone{};
  });
}

// Stores the password of a share; success and failure are logged under the account.
void store_secret(const config::NetworkShare& share, const std::string& password) {
  const std::string account = share.identity();
  auto entry = keychain::keychain_entry(account);
  // An entry that cannot be opened is turned into the same result type as a failed write, so the
  // one check below reports both.
  auto stored =
      entry ? entry->set_password(password)
            : plimbar::expected<void, keychain::KeychainError>(plimbar::unexpected(entry.error()));
  if (stored)
    log_info(TARGET, "keychain: saved secret for " + account);
  else
    log_warn(TARGET, "keychain: failed to save secret for " + account + ": " + stored.error().text);
}

// Copies a saved share into the plugin host's own type. The lookup in open_saved_location compares
// these same five fields to find the saved share again, so a field added here belongs there too.
plugin_host::NetworkShare host_share(const config::NetworkShare& s) {
  return plugin_host::NetworkShare{s.scheme, s.host, s.port, s.user, s.fields};
}

template <class T>
void clamp_selected(T& d, std::size_t count) {
  // Zero is handled apart because count - 1 would wrap around for an unsigned count. With row 3
  // selected and 3 rows left the selection becomes 2; a selection still in range stays put.
  d.selected = count == 0 ? 0 : std::min<std::uint64_t>(d.selected, count - 1);
}

}  // namespace

AppTask App::open_connect_dialog() {
  if (auto form = ConnectionDialog::create(enabled_plugins(), 0))
    dialogs.current = std::move(*form);
  else
    dialogs.current = dlg::Alert{i18n::tr("alert-no-connection-plugins"),
                                 i18n::tr("alert-no-connection-plugins-body")};
  return {};
}

// Connecting ---------------------------------------------------------------------------------

AppTask App::execute_connect(dlg::Connect form) {
  // Nothing is saved or opened when the form's plugin index is out of range.
  if (form.plugin_index >= form.plugins.size()) return {};
  const std::string scheme = form.plugins[form.plugin_index].first;
  // Tasks are collected rather than returned one by one, because the saving work must still run
  // when the connection itself cannot be opened.
  std::vector<AppTask> tasks;

  if (form.save) {
    FormShare entered = share_from_form(form);
    const std::string account = entered.share.identity();
    auto& shares = config.network_shares;
    // The edited share is found by full equality with the copy the form was opened from. If it has
    // gone from the list meanwhile, slot stays empty, no password is moved, and the share is saved
    // like a new one.
    std::optional<std::size_t> slot;
    std::optional<config::NetworkShare> moved_from;
    if (form.editing) {
      for (std::size_t i = 0; i < shares.size() && !slot; ++i)
        if (shares[i] == *form.editing) slot = i;
      if (slot && form.editing->identity() != account) moved_from = *form.editing;
    }
    if (slot) {
      shares[*slot] = entered.share;
      // The edited share took the place of any other share saved under its new identity.
      for (std::size_t i = shares.size(); i-- > 0;)
        if (i != *slot && shares[i].identity() == account) {
          // Walking from the end keeps the indexes still to be visited valid after an erase.
          // Removing an entry before the edited one shifts it down, so slot follows: with slot 2
          // and a duplicate at 0, the erase leaves the edited share at 1.
          shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(i));
          if (i < *slot) --*slot;
        }
    } else {
      // Identities stay unique in the list: a share saved under an existing identity replaces that
      // entry, and only a new identity is appended.
      auto same = std::find_if(shares.begin(), shares.end(), [&](const config::NetworkShare& s) {
        return s.identity() == account;
      });
      if (same != shares.end())
        *same = entered.share;
      else
        shares.push_back(entered.share);
    }
    // With no new password and an unchanged identity the credential store is not touched, so the
    // password already stored there stays in use.
    if (!entered.password.empty() || moved_from) {
      tasks.push_back(credential_task(
          [share = entered.share, password = std::move(entered.password), moved_from]() {
            std::string secret = password;
            if (secret.empty() && moved_from) {
              // The share's identity changed without a new password: its stored one moves.
              if (auto entry = keychain::keychain_entry(moved_from->identity()))
                if (auto old = entry->get_password()) secret = std::move(*old);
            }
            // Still empty here means that nothing was typed and no old password could be read; an
            // empty password is never stored.
            if (!secret.empty()) store_secret(share, secret);
            // The old identity is forgotten last, because its password has to be read first.
            if (moved_from) keychain::forget_secret(*moved_from);
          }));
    }
    tasks.push_back(save_config_task());
  }

  // The form carries its own plugin list, so its scheme is looked up again among the current
  // manifests. If it is missing, the alert is shown but the tasks gathered so far are still
  // returned, and the share is saved all the same.
  const plugin_host::PluginManifest* manifest = vfs_plugin(plugins.manifests, scheme);
  if (manifest == nullptr) {
    dialogs.current = dlg::Alert{i18n::tr("alert-connection-failed"),
                                 "No plugin is installed for '" + scheme + "'."};
    return AppTask::batch(std::move(tasks));
  }
  const std::string location = plugin_host::connection_root_text(scheme, *manifest, form.values);
  const auto exe = plugin_host::resolve_plugin_exe(*manifest, plugins.dir);
  // Secret fields are separated from the ordinary ones and reach RemoteVfs::create as an argument
  // of their own.
  SplitValues split = split_secret_values(form.fields, form.values);
  plugin_host::VfsHandle vfs = plugin_host::RemoteVfs::create(
      *plugins.hosts, exe.string(), std::move(split.args), std::move(split.secrets), location);

  const Side side = active_side;
  auto [state, listing] = panel::PanelState::create(std::move(vfs), "/", local_vfs);
  tab_list(side).push(std::move(state));
  active_side = side;
  // The connection opens in a new tab, and the tab list must be copied into the config before the
  // save below. That save is needed even if the share was saved above, since the tab did not exist
  // then.
  sync_tabs_to_config();
  tasks.push_back(panel_task(std::move(listing), side));
  tasks.push_back(restore_panel_scroll(side));
  tasks.push_back(save_config_task());
  return AppTask::batch(std::move(tasks));
}

// The network messages, one arm each: a new one does not compile until it is handled ----------

AppTask App::handle_network_message(NetworkMessage& message) {
  // The dialog is looked up afresh for each message and may be null: a message can find the dialog
  // closed or replaced by another kind. The pointer must not be used after dialogs.current is
  // assigned or reset.
  auto connect_dialog = [this]() -> dlg::Connect* {
    return dialogs.current ? std::get_if<dlg::Connect>(&*dialogs.current) : nullptr;
  };
  auto shares_dialog = [this]() -> dlg::NetworkShares* {
    return dialogs.current ? std::get_if<dlg::NetworkShares>(&*dialogs.current) : nullptr;
  };
  // A saved share's form, to connect with at once or to edit; a saved password is read from the
  // credential store off the GUI thread first.
  auto open_share = [&](std::size_t index, bool edit) -> AppTask {
    auto* d = shares_dialog();
    if (!d || index >= d->shares.size()) return {};
    // A copy, because replacing the dialog below destroys the list that d points into.
    const config::NetworkShare share = d->shares[index];
    auto form = prefilled_connect(enabled_plugins(), share, std::nullopt);
    if (!form) return {};
    if (form_has_secret(*form)) {
      // The task takes copies of the share and of the saved list, so the pool thread never reads
      // the live config. Index and share travel back together so that share_secret_loaded can tell
      // whether the row still holds the same share.
      return AppTask::blocking([index, share, edit, saved = config.network_shares]() -> AppMessage {
        return msg::ShareSecretLoaded{index, share, edit, keychain::load_secret(share, saved)};
      });
    }
    if (edit) {
      form->editing = share;
      dialogs.current = std::move(*form);
      return {};
    }
    // With save off, execute_connect leaves the saved shares and the credential store alone; this
    // share is already saved.
    form->save = false;
    dialogs.current = std::move(*form);
    return confirm_dialog();
  };
  return std::visit(
      Overloaded{
          [&](network_msg::PluginSelected& m) -> AppTask {
            auto* d = dialogs.current ? std::get_if<dlg::Connect>(&*dialogs.current) : nullptr;
            if (!d) return {};
            auto form = ConnectionDialog::create(enabled_plugins(), m.index);
            if (!form) return {};
            // The new plugin gets a fresh form, but the share being edited is carried over.
            // Without it, execute_connect would add a share instead of replacing the edited one.
            // It is taken before the assignment below destroys the old form.
            form->editing = std::move(d->editing);
            dialogs.current = std::move(*form);
            return {};
          },
          [&](network_msg::ConnectShare& m) -> AppTask { return open_share(m.index, false); },
          [&](network_msg::EditShare& m) -> AppTask { return open_share(m.index, true); },
          [&](network_msg::DeleteShare& m) -> AppTask {
            auto& shares = config.network_shares;
            if (m.index >= shares.size()) return {};
            // Copied before the erase, because the credential task still needs the share to forget
            // its password.
            config::NetworkShare share = shares[m.index];
            shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(m.index));
            if (auto* d = shares_dialog()) {
              // The dialog shows its own copy of the list, so it is refreshed and its selection
              // brought back into range.
              d->shares = shares;
              clamp_selected(*d, shares.size());
            }
            std::vector<AppTask> tasks;
            tasks.push_back(
                credential_task([share = std::move(share)] { keychain::forget_secret(share); }));
            tasks.push_back(save_config_task());
            return AppTask::batch(std::move(tasks));
          },
          [&](network_msg::FieldChanged& f) -> AppTask {
            if (auto* d = connect_dialog())
              if (f.field < d->values.size()) d->values[f.field] = std::move(f.text);
            return {};
          },
          [&](network_msg::NameChanged& n) -> AppTask {
            if (auto* d = connect_dialog()) d->name = std::move(n.text);
            return {};
          },
          [&](network_msg::SaveToggled& s) -> AppTask {
            if (auto* d = connect_dialog()) d->save = s.on;
            return {};
          },
          [&](network_msg::Confirm&) { return confirm_dialog(); },
          [&](network_msg::Cancel&) -> AppTask {
            dialogs.current.reset();
            return {};
          },
          [&](network_msg::ListScrolled& s) -> AppTask {
            dialogs.list_scroll = {s.offset, s.viewport_height, s.row_height};
            return {};
          },
      },
      message);
}

AppTask App::share_secret_loaded(msg::ShareSecretLoaded& loaded) {
  // The answer counts only while the shares dialog it was asked from still shows that share.
  auto* d = dialogs.current ? std::get_if<dlg::NetworkShares>(&*dialogs.current) : nullptr;
  // If row 2 was deleted while the password was read, row 2 now holds another share or none, and
  // the answer is dropped.
  if (!d || loaded.index >= d->shares.size() || d->shares[loaded.index] != loaded.share) return {};
  auto form = prefilled_connect(enabled_plugins(), loaded.share, loaded.secret);
  if (!form) return {};
  // Editing comes before the check for a missing password, since a form can be edited without one.
  if (loaded.edit) {
    form->editing = loaded.share;
    dialogs.current = std::move(*form);
    return {};
  }
  if (form_secret_missing(*form)) {
    // The user types the password; the form stays saved.
    dialogs.current = std::move(*form);
    return {};
  }
  form->save = false;
  dialogs.current = std::move(*form);
  return confirm_dialog();
}

// Bookmarks -------------------------------------------------------------------------------------

AppTask App::handle_bookmarks_message(BookmarksMessage& message) {
  return std::visit(
      Overloaded{
          [&](bookmarks_msg::Open& m) -> AppTask {
            auto* d = dialogs.current ? std::get_if<dlg::Bookmarks>(&*dialogs.current) : nullptr;
            if (!d || m.index >= d->bookmarks.size()) return {};
            const std::string location = d->bookmarks[m.index].path;
            // The location is copied out first because the reset destroys the list. The reset
            // comes before the opening, which may put up a dialog of its own that must stay.
            dialogs.current.reset();
            return open_saved_location(active_side, location);
          },
          [&](bookmarks_msg::Delete& m) -> AppTask {
            auto& bookmarks = config.bookmarks;
            if (m.index >= bookmarks.size()) return {};
            bookmarks.erase(bookmarks.begin() + static_cast<std::ptrdiff_t>(m.index));
            if (auto* d =
                    dialogs.current ? std::get_if<dlg::Bookmarks>(&*dialogs.current) : nullptr) {
              d->bookmarks = bookmarks;
              clamp_selected(*d, bookmarks.size());
            }
            return save_config_task();
          },
          [&](bookmarks_msg::Close&) -> AppTask {
            dialogs.current.reset();
            return {};
          },
          [&](bookmarks_msg::ListScrolled& s) -> AppTask {
            dialogs.list_scroll = {s.offset, s.viewport_height, s.row_height};
            return {};
          },
      },
      message);
}

// A location containing "://" is resolved on the pool and finished in location_opened; others are
// tried as an archive and then as a local folder.
AppTask App::open_saved_location(Side side, const std::string& location) {
  if (side > RIGHT) return {};
  active_side = side;
  if (location.find("://") != std::string::npos) {
    // A connection's password comes from the credential store: resolved off the GUI thread.
    std::vector<plugin_host::NetworkShare> shares;
    for (const auto& s : config.network_shares)
      shares.push_back(host_share(s));
    const auto& tabs = tab_list(side);
    // The tab key and location token record where the panel stood when the request was made;
    // location_opened compares both.
    const std::uint64_t tab_key = tabs.key_at(tabs.active_index());
    const std::uint64_t token = panel(side).location_token;
    return AppTask::blocking([registry = plugins.manifests, base = plugins.dir,
                              hosts = plugins.hosts, saved = config.network_shares,
                              shares = std::move(shares), local = local_vfs, side, location,
                              tab_key, token]() -> AppMessage {
      plugin_host::LocationContext context{
          registry,
          base,
          *hosts,
          shares,
          [&saved](const plugin_host::NetworkShare& share) -> std::optional<std::string> {
            for (const auto& s : saved)
              if (s.scheme == share.scheme && s.host == share.host && s.port == share.port &&
                  s.user == share.user && s.fields == share.fields)
                return keychain::load_secret(s, saved);
            return std::nullopt;
          },
          local,
          runtime::home_dir_or_root()};
      auto resolved = plugin_host::resolve_location(context, location);
      return msg::LocationOpened{side, std::move(resolved.vfs), std::move(resolved.path), tab_key,
                                 token};
    });
  }
  if (auto archive = open_archive_location(*this, location)) {
    panel_mut(side) = std::move(archive->first);
    sync_tabs_to_config();
    return panel_task(std::move(archive->second), side);
  }
  return on_panel_message(side, panel::msg::NavigateLocal{location});
}

AppTask App::location_opened(msg::LocationOpened& opened) {
  // A location that could not be opened arrives without a vfs and leaves the panel as it is.
  if (opened.side > RIGHT || !opened.vfs) return {};
  // The user moved on (another tab, another folder) while the connection was opened: the
  // panel stays where the user took it.
  const auto& tabs = tab_list(opened.side);
  if (tabs.key_at(tabs.active_index()) != opened.tab_key ||
      panel(opened.side).location_token != opened.location_token)
    return {};
  auto [state, listing] =
      panel::PanelState::create(std::move(opened.vfs), std::move(opened.path), local_vfs);
  panel_mut(opened.side) = std::move(state);
  sync_tabs_to_config();
  return panel_task(std::move(listing), opened.side);
}

// Unlocking -------------------------------------------------------------------------------------

AppTask App::start_unlock() {
  auto* d = dialogs.current ? std::get_if<dlg::Password>(&*dialogs.current) : nullptr;
  // The busy flag stops a second unlock while the first is running. The side is checked here
  // because it is cast to Side below.
  if (!d || d->busy || d->password.empty() || !d->vfs || d->side > RIGHT) return {};
  d->busy = true;
  const auto side = static_cast<Side>(d->side);
  // The dialog stays busy until the answer comes, so a store that throws answers too.
  return AppTask::blocking(answering(
      [location = d->location, password = d->password, vfs = d->vfs, side]() mutable -> AppMessage {
        msg::UnlockResult result{side, std::move(location), vfs, msg::unlock_outcome::Ok{}};
        if (auto unlocked = vfs->unlock(std::move(password)); !unlocked) {
          // A wrong password is kept apart from other errors because it leaves the dialog open for
          // another try, while the others end in an alert.
          if (unlocked.error().kind() == plugin_host::VfsError::Kind::WrongPassword)
            result.outcome = msg::unlock_outcome::WrongPassword{};
          else
            result.outcome = msg::unlock_outcome::Failed{unlocked.error().display()};
        }
        return result;
      },
      [location = d->location, vfs = d->vfs, side](std::string error) -> AppMessage {
        return msg::UnlockResult{side, location, vfs,
                                 msg::unlock_outcome::Failed{std::move(error)}};
      }));
}

AppTask App::unlock_result(msg::UnlockResult& result) {
  // Only the Password dialog that asked takes the answer: after Cancel, or once another dialog
  // replaced it, a late answer changes nothing.
  auto* d = dialogs.current ? std::get_if<dlg::Password>(&*dialogs.current) : nullptr;
  if (!d || d->vfs != result.vfs || d->location != result.location || result.side > RIGHT)
    return {};
  return std::visit(
      Overloaded{
          [&](msg::unlock_outcome::Ok&) -> AppTask {
            // The reset destroys the dialog, so d is not used after it; the store to enter comes
            // from the result.
            dialogs.current.reset();
            return panel_task(panel_mut(result.side).enter_vfs(std::move(result.vfs)), result.side);
          },
          [&](msg::unlock_outcome::WrongPassword&) -> AppTask {
            d->password.clear();
            d->error = "Wrong password — try again.";
            // Clearing busy lets start_unlock run again, once a new password has been typed.
            d->busy = false;
            return {};
          },
          [&](msg::unlock_outcome::Failed& f) -> AppTask {
            dialogs.current = dlg::Alert{i18n::tr("alert-could-not-unlock"), std::move(f.error)};
            return {};
          },
      },
      result.outcome);
}

}  // namespace plimbar::app
