// What a confirmed dialog does: one branch per dialog that starts work, every other dialog
// simply closes. A dialog that carries a panel's paths acts on the side and store it was opened
// on, even when the other side became active meanwhile.
#include "app/dialog_execute.hpp"

#include <filesystem>
#include <type_traits>

#include "app/app_state.hpp"
#include "i18n/localizer.hpp"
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

AppMessage run_rename(const RenameJob& job) {
  std::optional<std::string> error;
  if (job.overwrite) {
    if (auto removed = job.vfs->remove(job.to, true); !removed)
      error = "could not remove existing target: " + removed.error().display();
  }
  if (!error) {
    if (auto renamed = job.vfs->rename(job.from, job.to); !renamed)
      error = renamed.error().display();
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
  if (done.failures.empty()) {
    dialog.reset();
  } else {
    std::string body;
    for (const auto& [path, error] : done.failures) {
      if (!body.empty()) body += '\n';
      body += path + ": " + error;
    }
    dialog = dlg::Alert{i18n::tr("alert-files-not-modified"), std::move(body)};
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

AppTask App::execute_dialog(Dialog confirmed) {
  const std::size_t kind = confirmed.index();
  return std::visit(
      [&](auto& d) -> AppTask {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, dlg::Mkdir>) {
          const std::string name = trimmed(d.name);
          auto side = origin_side(d.origin);
          if (name.empty() || !side) {
            if (side) dialog = std::move(d);
            return {};
          }
          const std::string target = (fs::path(d.folder) / name).string();
          const std::string reveal = entry_under_folder(d.folder, target);
          return AppTask::blocking([vfs = d.origin.vfs, target, reveal, s = *side]() -> AppMessage {
            if (auto made = vfs->mkdir(target); !made)
              log_warn(TARGET, "mkdir failed", {{"error", made.error().display()}});
            return msg::Panel{s, pm::RevealFile{reveal}};
          });
        } else if constexpr (std::is_same_v<T, dlg::Rename>) {
          const std::string name = trimmed(d.name);
          auto side = origin_side(d.origin);
          if (!side) return {};
          if (name.empty()) {
            dialog = std::move(d);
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
                dialog = dlg::RenameConflict{d.path, target, 1, d.origin};
                return {};
              }
          }
          return rename_task({d.origin.vfs, d.path, target, false, *side,
                              entry_under_folder(folder, target),
                              entry_under_folder(folder, d.path)});
        } else if constexpr (std::is_same_v<T, dlg::RenameConflict>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
          const std::string folder = parent_or_self(d.from);
          return rename_task({d.origin.vfs, d.from, d.to, true, *side,
                              entry_under_folder(folder, d.to),
                              entry_under_folder(folder, d.from)});
        } else if constexpr (std::is_same_v<T, dlg::Attributes>) {
          auto side = origin_side(d.origin);
          if (!side) return {};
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
        } else if constexpr (std::is_same_v<T, dlg::QuitConfirm>) {
          return confirm_quit();
        } else if constexpr (std::is_same_v<T, dlg::Connect>) {
          return execute_connect(std::move(d));
        } else if constexpr (std::is_same_v<T, dlg::Delete> || std::is_same_v<T, dlg::CopyMove> ||
                             std::is_same_v<T, dlg::Search> ||
                             std::is_same_v<T, dlg::EditorSetup> ||
                             std::is_same_v<T, dlg::MultiRename> || std::is_same_v<T, dlg::Pack> ||
                             std::is_same_v<T, dlg::PackSymlinks> ||
                             std::is_same_v<T, dlg::Synchronize>) {
          log_info(TARGET, "dialog execution not wired yet", {{"dialog", std::to_string(kind)}});
          return {};
        } else {
          return {};
        }
      },
      confirmed);
}

}  // namespace plimbar::app
