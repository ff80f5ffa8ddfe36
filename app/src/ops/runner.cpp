/*
 * Carries one request from start to finish: run_operation picks the handler for the request's
 * type, turns its result or exception into one outcome, and sends that last. Local steps that
 * block go through run_forwarded, which gives each its own event queue and passes the records on,
 * so totals and progress stay in order. A local move tries renames first, then copies and deletes
 * only what could not be renamed. Cancel is a flag polled between items; the blocking delete
 * helpers return plain success when they see it, so their callers must look at the flag again.
 */
#include "ops/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>

#include "ops/cancel_watch.hpp"
#include "ops/local_copy.hpp"
#include "ops/vfs_transfer.hpp"
#include "plugin_host/thread_pool.hpp"
#include "runtime/logging.hpp"
#include "vfs/trash.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::ops {

namespace {

constexpr const char* LOG_TARGET = "plimbar::ops";
using Clock = std::chrono::steady_clock;

std::string io_text(int code) {
  return plimbar::os_error_with_code(code);
}

// Turns the success of a blocking step into an outcome. Such a step also returns success when it
// stopped early for a cancel, so only the flag tells the two apart.
JobOutcome follow_flag(const CancelFlag& cancel) {
  if (cancel.is_set()) return outcome::Cancelled{};
  return outcome::Done{};
}

// Runs a blocking step on the pool with its own queue of events and forwards every record to
// the job's channel in order; the step's queue ends when the step returns.
template <class R, class F>
std::expected<R, std::string> run_forwarded(const EventSender& events, F step) {
  // The sender is moved into the step and none is kept here; one left in this scope would hold the
  // queue open and the loop below would wait forever.
  auto [tx, rx] = make_event_channel();
  auto future = plugin_host::spawn_blocking(
      [step = std::move(step), tx = std::move(tx)]() mutable { return step(std::move(tx)); });
  // Drains the queue before asking for the result, so the step's records are in the job's channel
  // before whatever the caller sends next.
  while (auto e = rx.recv())
    events.send(std::move(*e));
  try {
    return future.get();
  } catch (const std::exception& e) {
    // An exception becomes an error text, which leaves callers a single way to handle failure.
    return std::unexpected(std::string("task failed: ") + e.what());
  }
}

// Removes the entry `name` of `dirfd` and everything below it except the paths in `keep`;
// folders that still hold a kept entry stay. `path` is the entry's full path.
std::expected<bool, std::string> remove_keeping(int dirfd, const std::string& name,
                                                const std::string& path,
                                                const std::set<std::string>& keep) {
  // False means "something stays", not failure. Paths are compared as text, so `path` must be
  // spelled the way the entries of `keep` are.
  if (keep.count(path)) return false;
  struct stat st;
  // Not following links makes a link to a folder count as a plain entry: the link is unlinked and
  // the folder it points to is untouched.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(io_text(errno));
    return true;
  }
  // With `keep` holding /a/b/fifo and a call for /a, the call for /a/b returns false and so does
  // the one for /a: both folders stay, while a sibling /a/c is removed.
  bool all_gone = true;
  {
    posix::UniqueFd sub = vfs::open_subdir(dirfd, name.c_str());
    if (!sub) return std::unexpected(io_text(errno));
    // The names are collected before anything is deleted, because what readdir returns for entries
    // removed during the reading is not defined.
    std::vector<std::string> names;
    {
      // closedir also closes the descriptor it was given, so the listing gets a duplicate and
      // `sub` stays open for the recursion.
      int dup = ::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0);
      DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
      if (!d) {
        // fdopendir takes over the descriptor only when it succeeds.
        if (dup >= 0) ::close(dup);
        return std::unexpected(io_text(errno));
      }
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
          names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const auto& n : names) {
      // The entry is reached through the open folder and its bare name; the joined path serves
      // only the comparison with `keep`. The first error ends the removal, and what was already
      // deleted stays deleted.
      auto r = remove_keeping(sub.get(), n, path + "/" + n, keep);
      if (!r) return r;
      all_gone = all_gone && *r;
    }
  }
  // A folder with a kept entry is not empty, so removing it would fail and turn a normal result
  // into an error.
  if (!all_gone) return false;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(io_text(errno));
  return true;
}

std::expected<void, std::string> remove_local(const std::string& path,
                                              const std::set<std::string>& keep) {
  auto [parent, name] = vfs::split_parent(path);
  posix::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io_text(errno));
  // With nothing to keep, the general tree removal does the whole job.
  if (keep.empty()) {
    auto r = vfs::remove_tree_at(dir.get(), name.c_str());
    if (!r) return std::unexpected(r.error().text());
    return {};
  }
  // The bool is dropped on purpose: folders left standing for a kept entry are a success to the
  // caller.
  auto r = remove_keeping(dir.get(), name, path, keep);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The report is filled only when the copy step returned; after an error it is empty.
struct LocalCopyResult {
  JobOutcome outcome;
  LocalCopyReport report;
};

LocalCopyResult local_copy(std::vector<CopyItem> items, const EventSender& events,
                           const CancelFlag& cancel, const CancelFlag& quit) {
  // Measured first so that Totals goes out before the copy's own events. This step gets a copy of
  // the items, since the copy step below takes them over.
  auto totals = run_forwarded<std::pair<std::uint64_t, std::uint64_t>>(
      events, [items](EventSender) { return measure_copy_items(items); });
  if (!totals) return {outcome::Error{totals.error()}, {}};
  events.send(event::Totals{totals->first, totals->second});
  auto copied = run_forwarded<LocalCopyReport>(
      events, [items = std::move(items), cancel, quit](EventSender tx) mutable {
        return copy_tree_local(std::move(items), cancel, quit, std::move(tx));
      });
  if (!copied) return {outcome::Error{copied.error()}, {}};
  return {follow_flag(cancel), std::move(*copied)};
}

// A move of an entry onto itself (the same path, or a hard link of it) would end with one of
// the two names gone and a move reported that never happened; a folder moved into itself
// cannot be done at all.
std::optional<std::string> refuse_move(const CopyItem& item) {
  struct stat a, b;
  // A source that cannot be examined is not refused here; the rename that follows has to deal with
  // it.
  if (::lstat(item.src.c_str(), &a) != 0) return std::nullopt;
  // Inode numbers are unique only within one filesystem, so the device must match too. lstat
  // compares links themselves, not what they point to.
  if (::lstat(item.dst.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return "cannot move a file onto itself: " + item.dst;
  }
  if (S_ISDIR(a.st_mode) && !check_not_into_itself(item.src, item.dst)) {
    return "cannot move a folder into itself: " + item.src + " to " + item.dst;
  }
  return std::nullopt;
}

JobOutcome run_move(std::vector<CopyItem> items, const EventSender& events,
                    const CancelFlag& cancel, const CancelFlag& quit) {
  std::vector<CopyItem> fallback;
  std::uint64_t moved = 0;
  for (auto& item : items) {
    // A cancel or a refusal ends the job at once: items already renamed keep their new place, and
    // those waiting in `fallback` have not been touched.
    if (cancel.is_set()) return outcome::Cancelled{};
    if (auto refused = refuse_move(item)) return outcome::Error{std::move(*refused)};
    const auto started = Clock::now();
    // Never replaces an existing target unless replacing was chosen.
    if (rename_into_place(item.src, item.dst, item.replace) == 0) {
      ++moved;
      vfs::remove_trashinfo(item.src);
      log_file_done("move", item_name(item.src), 0, Clock::now() - started);
    } else {
      // Any failed rename lands here, not just one across filesystems.
      fallback.push_back(std::move(item));
    }
  }
  if (fallback.empty()) {
    // Renames carry no bytes, so only the item count is sent. Otherwise local_copy sends the
    // totals, for the fallback alone: with three items and two renamed, they cover the remaining
    // one.
    events.send(event::Totals{0, moved});
    return outcome::Done{};
  }
  // The sources go only after the copy has fully succeeded.
  auto copied = local_copy(fallback, events, cancel, quit);
  // A cancelled copy arrives as Cancelled, not Done, so its sources are never deleted.
  if (!std::holds_alternative<outcome::Done>(copied.outcome)) return copied.outcome;
  // Special files the copy passed over stay where they are, and so do the folders holding them.
  const auto& skipped = copied.report.skipped_special;
  // `fallback` can be moved because local_copy got its own copy; `skipped` is copied because the
  // message below still needs it.
  auto removed = run_forwarded<void>(
      events, [fallback = std::move(fallback), cancel, keep = skipped](EventSender) mutable {
        return remove_sources_blocking(std::move(fallback), cancel, keep);
      });
  if (!removed) return outcome::Error{"post-move delete: " + removed.error()};
  if (!skipped.empty()) {
    // Special files cannot be copied: they stay where they were, and the user is told.
    std::string text = "special files were not moved and stay in place:";
    for (const auto& p : skipped)
      text += " " + p;
    return outcome::Error{std::move(text)};
  }
  // A cancel during the removal ends as Cancelled with the copies complete and some sources still
  // in place.
  return follow_flag(cancel);
}

JobOutcome run_delete(const request::Delete& req, const EventSender& events,
                      const CancelFlag& cancel) {
  events.send(event::Totals{0, req.paths.size()});
  const auto started = Clock::now();
  // The paths are copied, since their count is still needed for the log.
  auto r = run_forwarded<void>(
      events, [paths = req.paths, permanent = req.permanent, cancel](EventSender tx) mutable {
        return delete_paths_blocking(std::move(paths), permanent, cancel, std::move(tx));
      });
  JobOutcome out = r ? follow_flag(cancel) : JobOutcome(outcome::Error{r.error()});
  log_batch_done(req.permanent ? "delete" : "trash", req.paths.size(), Clock::now() - started,
                 "file");
  return out;
}

JobOutcome run_vfs_delete(const request::VfsDelete& req, const EventSender& events,
                          const CancelFlag& cancel) {
  events.send(event::Totals{0, req.paths.size()});
  const auto started = Clock::now();
  const std::string scheme = req.vfs->scheme();
  // Each exit goes through this, so the batch is logged once whatever the outcome.
  const auto done = [&](JobOutcome o) {
    log_batch_done("delete", req.paths.size(), Clock::now() - started, scheme);
    return o;
  };
  for (std::size_t i = 0; i < req.paths.size(); ++i) {
    if (cancel.is_set()) return done(outcome::Cancelled{});
    // The index equals the number of paths already removed: three paths send 0, 1 and 2.
    events.send(event::Progress{item_name(req.paths[i]), 0, i});
    if (auto r = req.vfs->remove(req.paths[i], plugin_host::RemoveMode::Recursive); !r) {
      return done(outcome::Error{r.error().display()});
    }
  }
  // The flag is not read again: a cancel that comes during the last removal still ends as Done, as
  // everything is gone.
  return done(outcome::Done{});
}

JobOutcome run_pack(request::Pack& req, const EventSender& events) {
  // A file count of 0 falls back to the number of selected entries: 3 entries with a count of 0
  // give 3, with a count of 120 they give 120.
  const std::uint64_t files_total = req.file_count != 0 ? req.file_count : req.entries.size();
  events.send(event::Totals{0, files_total});
  events.send(event::Progress{item_name(req.archive), 0, 0});
  const auto started = Clock::now();
  // Not raced against `cancel`: an abandoned request would go on building the archive in the
  // plugin while the job claimed to be cancelled.
  auto packed = req.packer->pack(req.archive, std::move(req.entries), std::move(req.options),
                                 forward_progress(events));
  if (!packed) return outcome::Error{packed.error().display()};
  log_batch_done("pack", files_total, Clock::now() - started, "archive");
  return outcome::Done{};
}

}  // namespace

std::string operation_name(const OpRequest& request) {
  struct Namer {
    std::string operator()(const request::Copy&) const { return "copy"; }
    std::string operator()(const request::Move&) const { return "move"; }
    std::string operator()(const request::VfsTransfer& r) const {
      // The first item names the whole transfer; an empty one is called a copy.
      return !r.items.empty() && r.items.front().is_move ? "vfs_move" : "vfs_copy";
    }
    std::string operator()(const request::Delete& r) const {
      return r.permanent ? "delete" : "trash";
    }
    std::string operator()(const request::VfsDelete&) const { return "vfs_delete"; }
    std::string operator()(const request::Pack&) const { return "pack"; }
  };
  return std::visit(Namer{}, request);
}

JobOutcome run_local_copy(std::vector<CopyItem> items, const EventSender& events,
                          const CancelFlag& cancel, const CancelFlag& quit) {
  // Only the outcome is passed on; the report of skipped special files is used by run_move.
  return local_copy(std::move(items), events, cancel, quit).outcome;
}

std::expected<void, std::string> delete_paths_blocking(std::vector<std::string> paths,
                                                       bool permanent, CancelFlag cancel,
                                                       EventSender progress) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Returns success with the remaining paths untouched; run_delete turns this into Cancelled.
    if (cancel.is_set()) return {};
    const std::string& path = paths[i];
    progress.send(event::Progress{item_name(path), 0, i});
    if (permanent) {
      struct stat st;
      // lstat, so that a link to a folder is unlinked instead of having its target emptied.
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_text(errno));
      if (S_ISDIR(st.st_mode)) {
        if (auto r = remove_local(path, {}); !r) return r;
      } else if (::unlink(path.c_str()) != 0) {
        return std::unexpected(io_text(errno));
      }
      vfs::remove_trashinfo(path);
    } else if (auto r = vfs::move_to_trash(path); !r) {
      return std::unexpected("Error during a `trash` operation: " + r.error());
    }
  }
  return {};
}

std::expected<void, std::string> remove_sources_blocking(std::vector<CopyItem> items,
                                                         CancelFlag cancel,
                                                         std::vector<std::string> keep) {
  const std::set<std::string> kept(keep.begin(), keep.end());
  for (const auto& item : items) {
    if (cancel.is_set()) return {};
    // The item itself may be a special file that was not copied, and deleting it would lose it.
    if (kept.count(item.src)) continue;
    struct stat st;
    if (::lstat(item.src.c_str(), &st) != 0) return std::unexpected(io_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_local(item.src, kept); !r) return r;
    } else if (::unlink(item.src.c_str()) != 0) {
      return std::unexpected(io_text(errno));
    }
    struct stat after;
    // remove_local also succeeds when a folder stays for a kept entry, so the path is checked
    // again and this runs only if it is really gone.
    if (::lstat(item.src.c_str(), &after) != 0) vfs::remove_trashinfo(item.src);
  }
  return {};
}

void run_operation(OpRequest request, EventSender events, CancelFlag cancel, CancelFlag quit) {
  // Taken before the visit, because handlers move the items out of the request: a transfer emptied
  // that way would be named vfs_copy even if it was a move.
  const std::string op = operation_name(request);
  JobOutcome out;
  // A handler that throws must still end in an outcome, or the Finished event below would not be
  // sent.
  try {
    out = std::visit(
        [&](auto& req) -> JobOutcome {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, request::Copy>) {
            return run_local_copy(std::move(req.items), events, cancel, quit);
          } else if constexpr (std::is_same_v<T, request::Move>) {
            return run_move(std::move(req.items), events, cancel, quit);
          } else if constexpr (std::is_same_v<T, request::VfsTransfer>) {
            return run_vfs_transfer(std::move(req.items), events, cancel, quit);
          } else if constexpr (std::is_same_v<T, request::Delete>) {
            return run_delete(req, events, cancel);
          } else if constexpr (std::is_same_v<T, request::VfsDelete>) {
            return run_vfs_delete(req, events, cancel);
          } else {
            return run_pack(req, events);
          }
        },
        request);
  } catch (const std::exception& e) {
    out = outcome::Error{std::string("task failed: ") + e.what()};
  }
  // Logged before the send, which moves the outcome away.
  if (const auto* err = std::get_if<outcome::Error>(&out)) {
    runtime::log_warn(LOG_TARGET, op + " failed", {{"op", op}, {"error", err->text}});
  } else if (std::holds_alternative<outcome::Cancelled>(out)) {
    runtime::log_debug(LOG_TARGET, op + " cancelled", {{"op", op}});
  }
  events.send(event::Finished{std::move(out)});
}

}  // namespace plimbar::ops
