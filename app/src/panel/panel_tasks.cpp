/*
 * Wraps store listings and timers as tasks whose result is a panel message. A failed listing is
 * turned into message data: an error text, an OpenFailure or, for completion, an empty list. The
 * token or generation passed in goes back unchanged, which lets the receiver tell a late answer
 * from a current one.
 */
#include "panel/panel_tasks.hpp"

#include <sys/stat.h>

namespace plimbar::panel {

PanelTask listing_task(VfsHandle vfs, std::string path, std::uint64_t token) {
  return PanelTask::blocking([vfs = std::move(vfs), path = std::move(path), token]() {
    auto listed = vfs->list_dir(path);
    msg::Listed out;
    out.token = token;
    if (listed) {
      out.result = std::move(*listed);
    } else {
      out.result = std::unexpected(listed.error().display());
      if (vfs->scheme() == "file") {
        struct stat st {};
        // Links are followed, so a link to a folder counts as a folder; a stat that fails for
        // whatever reason counts as gone.
        out.folder_gone = ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
      }
    }
    return PanelMessage(std::move(out));
  });
}

PanelTask vfs_open_task(VfsHandle vfs, std::uint64_t generation) {
  return PanelTask::blocking([vfs = std::move(vfs), generation]() {
    // Listing the root doubles as the test whether the store opens; a missing password shows up as
    // this call's error kind.
    auto listed = vfs->list_dir("/");
    msg::VfsOpened out;
    out.generation = generation;
    if (listed) {
      out.result = std::move(*listed);
    } else if (listed.error().kind() == plugin_host::VfsError::Kind::PasswordRequired) {
      out.result = std::unexpected(OpenFailure{true, listed.error().display()});
    } else {
      out.result = std::unexpected(OpenFailure{false, listed.error().display()});
    }
    return PanelMessage(std::move(out));
  });
}

PanelTask completion_list_task(VfsHandle vfs, std::string folder, std::string prefix,
                               std::uint64_t token) {
  // `mutable` lets the body move its captured texts into the answer, which has to happen after
  // list_dir has used `folder`.
  return PanelTask::blocking([vfs = std::move(vfs), folder = std::move(folder),
                              prefix = std::move(prefix), token]() mutable {
    auto listed = vfs->list_dir(folder);
    msg::CompletionListed out{std::move(folder), std::move(prefix), {}, token};
    if (listed) out.entries = std::move(*listed);
    return PanelMessage(std::move(out));
  });
}

PanelTask completion_debounce_task(std::uint64_t token) {
  return PanelTask::delayed(COMPLETION_DEBOUNCE, msg::CompletionTick{token});
}

PanelTask quick_find_expiry_task(std::uint64_t token) {
  return PanelTask::delayed(QUICK_FIND_EXPIRY, msg::QuickFindExpired{token});
}

}  // namespace plimbar::panel
