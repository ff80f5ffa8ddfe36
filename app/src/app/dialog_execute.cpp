// What a confirmed dialog does: one branch per dialog that starts work, every other dialog
// simply closes. A dialog that carries a panel's paths acts on the side and store it was opened
// on, even when the other side became active meanwhile.
#include "app/dialog_execute.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "app/pack.hpp"
#include "app/rename_sync.hpp"
#include "editor/editor_launch.hpp"
#include "i18n/localizer.hpp"
#include "panel/panel_path.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app::dialog_execute";
constexpr std::string_view DIALOG_TARGET = "plimbar::app::dialog";

namespace fs = std::filesystem;
namespace pm = panel::msg;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The parent of a path, or the path itself when it has none.
std::string parent_or_self(const std::string& path) {
  const fs::path p(path);
  return p.has_relative_path() && p.has_parent_path() ? p.parent_path().string() : path;
}

AppTask deliver(AppMessage message) {
  return AppTask::blocking([m = std::move(message)]() mutable { return std::move(m); });
}

}  // namespace

std::string entry_under_folder(const std::string& folder, const std::string& path) {
  const fs::path base = fs::path(folder).lexically_normal();
  fs::path current(path);
  while (current.has_relative_path() && current.has_parent_path()) {
    const fs::path parent = current.parent_path();
    if (parent.lexically_normal() == base ||
        (parent.lexically_normal() / "") == (base / "").lexically_normal())
      return current.string();
    if (parent == current) break;
    current = parent;
  }
  return path;
}

namespace {

// Makes `path` and, one by one from the top, those of its parents that are missing: a store's
// mkdir makes one folder only. The first failure is the result; a folder whose parent is there
// keeps its own error (it exists, or the store refuses it).
plugin_host::VfsResult<void> make_folder_chain(const plugin_host::Vfs& vfs,
                                               const std::string& path) {
  auto made = vfs.mkdir(path);
  if (made) return made;
  const auto parent = panel::path_parent(path);
  if (!parent || panel::same_path(*parent, path)) return made;
  // A parent the store cannot tell about leaves the folder's own error.
  if (auto there = plugin_host::try_stat(vfs, *parent); !there || *there) return made;
  if (auto up = make_folder_chain(vfs, *parent); !up) return up;
  return vfs.mkdir(path);
}

}  // namespace

AppMessage run_mkdir(const MkdirJob& job) {
  if (auto made = make_folder_chain(*job.vfs, job.target); !made)
    log_warn(TARGET, "mkdir failed", {{"error", made.error().display()}});
  return msg::Panel{job.side, pm::RevealFile{job.reveal}};
}

AppTask mkdir_task(MkdirJob job) {
  return AppTask::blocking([job = std::move(job)] { return run_mkdir(job); });
}

std::string aside_path(const std::string& path, unsigned n) {
  const std::string folder = panel::path_parent(path).value_or(std::string{});
  const std::string name = panel::path_file_name(path).value_or("entry");
  return panel::path_join(folder, "." + name + ".plimbar-aside-" + std::to_string(n));
}

namespace {

// Moves an existing `to` out of the way: the hidden name it now has, none when there was
// nothing to move, or the error text.
plimbar::expected<std::optional<std::string>, std::string> set_aside(const plugin_host::Vfs& vfs,
                                                                     const std::string& to) {
  // A target that is not there, or that the store cannot see, needs no room; should it exist
  // after all, the rename itself refuses it and nothing is lost.
  if (auto there = plugin_host::try_stat(vfs, to); !there || !*there)
    return std::optional<std::string>{};
  for (unsigned n = 0; n < 100; ++n) {
    const std::string aside = aside_path(to, n);
    // A name in use is passed over; one the store cannot tell about is tried, the rename
    // refusing it when taken.
    if (auto taken = plugin_host::try_stat(vfs, aside); taken && *taken) continue;
    if (auto moved = vfs.rename(to, aside); !moved) {
      if (moved.error().kind() == plugin_host::VfsError::Kind::AlreadyExists) continue;
      return plimbar::unexpected(moved.error().display());
    }
    return std::optional<std::string>{aside};
  }
  return plimbar::unexpected(std::string("no free name beside the target"));
}

}  // namespace

AppMessage run_rename(const RenameJob& job) {
  std::optional<std::string> error;
  std::optional<std::string> aside;
  if (job.replace == ops::ReplaceMode::Replace) {
    // The existing target is never deleted before the rename has succeeded.
    auto moved = set_aside(*job.vfs, job.to);
    if (!moved)
      error = "could not remove existing target: " + moved.error();
    else
      aside = std::move(*moved);
  }
  if (!error) {
    if (auto renamed = job.vfs->rename(job.from, job.to); !renamed) {
      error = renamed.error().display();
      if (aside) {
        if (auto back = job.vfs->rename(*aside, job.to); !back)
          log_error(DIALOG_TARGET, "could not put the rename target back",
                    {{"error", back.error().display()}, {"path", job.to}, {"aside", *aside}});
      }
    } else if (aside) {
      if (auto removed = job.vfs->remove(*aside, plugin_host::RemoveMode::Recursive); !removed)
        log_warn(DIALOG_TARGET, "could not remove the replaced target",
                 {{"error", removed.error().display()}, {"path", *aside}});
    }
  }
  if (error) {
    log_warn(DIALOG_TARGET, "rename failed",
             {{"error", *error}, {"from", job.from}, {"to", job.to}});
    return msg::Panel{job.side, pm::RevealFile{job.reveal_failed}};
  }
  return msg::Panel{job.side, pm::RevealFile{job.reveal_ok}};
}

AppTask rename_task(RenameJob job) {
  return AppTask::blocking([job = std::move(job)] { return run_rename(job); });
}

AppMessage run_attributes(const AttributesJob& job) {
  msg::AttributesDone done{job.folder, {}, job.side};
  for (const auto& path : job.paths)
    if (auto set = job.vfs->set_perms(path, job.mode & 07777u); !set)
      done.failures.emplace_back(path, set.error().display());
  return done;
}

AppTask attributes_task(AttributesJob job) {
  return AppTask::blocking([job = std::move(job)] { return run_attributes(job); });
}

AppTask App::attributes_applied(msg::AttributesDone done) {
  if (done.side > RIGHT) return {};
  // Only the attributes dialog belongs to this answer: a dialog the user opened meanwhile stays.
  const bool ours = !dialogs.current || std::holds_alternative<dlg::Attributes>(*dialogs.current);
  if (done.failures.empty()) {
    if (ours) dialogs.current.reset();
  } else {
    std::string body;
    for (const auto& [path, error] : done.failures) {
      if (!body.empty()) body += '\n';
      body += path + ": " + error;
    }
    if (ours)
      dialogs.current = dlg::Alert{i18n::tr("alert-files-not-modified"), std::move(body)};
    else
      log_warn(TARGET, "files not modified", {{"error", body}});
  }
  return on_panel_message(done.side, pm::NavigateTo{std::move(done.folder)});
}

namespace {

// The side a dialog's paths came from; none for a record without a store.
std::optional<Side> origin_side(const DialogOrigin& origin) {
  if (origin.side > RIGHT || !origin.vfs) return std::nullopt;
  return static_cast<Side>(origin.side);
}

}  // namespace

AppTask App::execute_copy_move(dlg::CopyMove d, Side side) {
  panel_mut(side).selection.marked.clear();
  const Side other = other_side(side);
  // The panel the destination is shown in, compared component by component.
  std::uint8_t destination_side = NO_SIDE;
  if (panel::same_path(d.destination, panel(other).path))
    destination_side = other;
  else if (panel::same_path(d.destination, panel(side).path))
    destination_side = side;
  const plugin_host::VfsHandle& src_vfs = d.origin.vfs;
  const plugin_host::VfsHandle dst_vfs =
      destination_side <= RIGHT ? panel(static_cast<Side>(destination_side)).vfs : panel(other).vfs;

  std::vector<std::string> targets;
  if (d.paths.size() == 1) {
    targets.push_back(d.destination);
    // One item names its target, not a folder: the side whose folder holds that target lists
    // the new entry when the job ends.
    if (destination_side == NO_SIDE) {
      auto holds = [&](Side s) {
        const auto folder = panel::path_components(panel(s).path);
        const auto target = panel::path_components(d.destination);
        return panel(s).vfs == dst_vfs &&
               d.destination.starts_with('/') == panel(s).path.starts_with('/') &&
               folder.size() < target.size() &&
               std::equal(folder.begin(), folder.end(), target.begin());
      };
      if (holds(other))
        destination_side = other;
      else if (holds(side))
        destination_side = side;
    }
  } else {
    for (const auto& path : d.paths)
      targets.push_back(panel::path_join(d.destination, transfer_name(src_vfs, path)));
  }

  if (is_local_vfs_id(src_vfs->scheme()) && dst_vfs->scheme() == "file") {
    std::vector<ops::CopyItem> items;
    for (std::size_t i = 0; i < d.paths.size(); ++i)
      items.push_back({d.paths[i], targets[i], ops::ReplaceMode::Never});
    return queue_transfer(d.is_move, std::move(items), side, destination_side);
  }
  std::vector<ops::VfsTransferItem> items;
  for (std::size_t i = 0; i < d.paths.size(); ++i)
    items.push_back({d.paths[i], targets[i], src_vfs, dst_vfs, d.is_move, ops::ReplaceMode::Never});
  return check_transfer_targets(*this, std::move(items), side, destination_side);
}

void App::start_editor(const std::string& command, const std::string& file) {
  auto started = editor::launch_editor(command, file);
  if (started) return;
  log_warn(TARGET, "failed to start the editor",
           {{"command", command}, {"error", started.error().error}});
  dialogs.current =
      dlg::Alert{i18n::tr("alert-editor-launch-failed"),
                 started.error().kind == editor::EditorLaunchFailure::Kind::Parse
                     ? i18n::tr_args("alert-editor-parse-body", {{"command", command}})
                     : i18n::tr_args("alert-editor-run-body",
                                     {{"command", command}, {"error", started.error().error}})};
}

AppTask App::execute_dialog(Dialog confirmed) {
  return std::visit(
      [&](auto& d) -> AppTask {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, dlg::Mkdir>) {
          const std::string name = trimmed(d.name);
          auto side = origin_side(d.origin);
          if (name.empty() || !side) {
            if (side) dialogs.current = std::move(d);
            return {};
          }
          const std::string target = (fs::path(d.folder) / name).string();
          return mkdir_task({d.origin.vfs, target, entry_under_folder(d.folder, target), *side});
        } else if constexpr (std::is_same_v<T, dlg::Rename>) {
          const std::string name = trimmed(d.name);
          auto side = origin_side(d.origin);
          if (!side) return {};
          if (name.empty()) {
            dialogs.current = std::move(d);
            return {};
          }
          if (fs::path(d.path).filename().string() == name) return {};
          const std::string folder = parent_or_self(d.path);
          const std::string target = (fs::path(folder) / name).string();
          // A taken name asks first; the origin panel's listing is only asked while it still
          // lists the store the path came from.
          const auto& p = panel(*side);
          if (p.vfs == d.origin.vfs) {
            for (const auto& e : p.entries)
              if (e.name == name) {
                dialogs.current = dlg::RenameConflict{d.path, target, 1, d.origin};
                return {};
              }
          }
          return rename_task({d.origin.vfs, d.path, target, ops::ReplaceMode::Never, *side,
                              entry_under_folder(folder, target),
                              entry_under_folder(folder, d.path)});
        } else if constexpr (std::is_same_v<T, dlg::RenameConflict>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          const std::string folder = parent_or_self(d.from);
          return rename_task({d.origin.vfs, d.from, d.to, ops::ReplaceMode::Replace, *side,
                              entry_under_folder(folder, d.to),
                              entry_under_folder(folder, d.from)});
        } else if constexpr (std::is_same_v<T, dlg::Delete>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          panel_mut(*side).selection.marked.clear();
          if (is_local_vfs_id(d.origin.vfs->scheme()))
            return enqueue_jobs(*this, ops::request::Delete{std::move(d.paths), d.permanent}, *side,
                                NO_SIDE);
          // Another store removes the items itself; it has no trash of its own.
          return enqueue_jobs(*this, ops::request::VfsDelete{std::move(d.paths), d.origin.vfs},
                              *side, NO_SIDE);
        } else if constexpr (std::is_same_v<T, dlg::CopyMove>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          return execute_copy_move(std::move(d), *side);
        } else if constexpr (std::is_same_v<T, dlg::Attributes>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          // Apply never acts on a text that names no mode: the dialog stays with its note.
          if (!parse_octal_mode(d.octal)) {
            d.message = i18n::tr("attr-octal-invalid");
            dialogs.current = std::move(d);
            return {};
          }
          std::string folder;
          if (!d.paths.empty() && fs::path(d.paths.front()).has_parent_path())
            folder = fs::path(d.paths.front()).parent_path().string();
          else
            folder = panel(*side).path;
          return attributes_task(
              {d.origin.vfs, std::move(d.paths), d.mode & 07777u, std::move(folder), *side});
        } else if constexpr (std::is_same_v<T, dlg::SelectMask>) {
          std::string mask = trimmed(d.mask);
          if (mask.empty()) mask = "*";
          return deliver(msg::Panel{active_side, pm::MarkByMask{mask, d.select, d.case_sensitive}});
        } else if constexpr (std::is_same_v<T, dlg::Filter>) {
          std::string mask = trimmed(d.mask);
          std::optional<std::string> text;
          if (!mask.empty()) text = std::move(mask);
          return deliver(msg::Panel{active_side, pm::SetFilter{std::move(text)}});
        } else if constexpr (std::is_same_v<T, dlg::MultiRename>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          auto pairs = rename_pairs(d.path, multi_rename_rows(d));
          if (pairs.empty()) return {};
          panel_mut(*side).selection.marked.clear();
          return multi_rename_task(d.origin.vfs, std::move(pairs), d.path, *side);
        } else if constexpr (std::is_same_v<T, dlg::Synchronize>) {
          if (!d.left_vfs || !d.right_vfs) return {};
          auto [left, right] = transfer_vfs_pair(d.left_vfs, d.right_vfs);
          auto items = sync_transfer_items(d, left, right);
          if (items.empty()) return {};
          return enqueue_jobs(*this, ops::request::VfsTransfer{std::move(items)}, LEFT, RIGHT);
        } else if constexpr (std::is_same_v<T, dlg::QuitConfirm>) {
          return confirm_quit();
        } else if constexpr (std::is_same_v<T, dlg::Pack>) {
          return execute_pack(*this, std::move(d));
        } else if constexpr (std::is_same_v<T, dlg::PackSymlinks>) {
          return execute_pack_symlinks(*this);
        } else if constexpr (std::is_same_v<T, dlg::Connect>) {
          return execute_connect(std::move(d));
        } else if constexpr (std::is_same_v<T, dlg::EditorSetup>) {
          const std::string command = trimmed(d.command);
          if (command.empty()) {
            dialogs.current = std::move(d);
            return {};
          }
          // The new entry is kept and saved whether or not the editor starts.
          config.editors.push_back(config::EditorEntry{d.mime, command});
          AppTask save = save_config_task();
          start_editor(command, d.file);
          return save;
        } else if constexpr (std::is_same_v<T, dlg::Search>) {
          return start_search(std::move(d));
        } else {
          return {};
        }
      },
      confirmed);
}

}  // namespace plimbar::app
