#include "ops/vfs_transfer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <deque>

#include <plimbar/os_error.hpp>
#include <plimbar_posix/os.hpp>

#include "ops/cancel_watch.hpp"
#include "ops/local_copy.hpp"
#include "ops/vfs_copy.hpp"
#include "plugin_protocol/vfs_path.hpp"
#include "vfs/trash.hpp"

namespace plimbar::ops {

namespace {

using plugin_host::VfsError;

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

JobOutcome error(std::string text) {
  return outcome::Error{std::move(text)};
}

// Whether two local paths name one file (following links), by device and inode.
bool names_one_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// Whether two handles reach one store: the same object, or plugin stores that open the same
// thing. The same archive or saved share open in both panels gives two handles, and a job
// works on a forked session of a panel's; each is the same plugin with the same arguments (the
// archive's path, or the connection's values; secrets are not arguments). An archive reached
// under another name, through a link or a hard link, is the same archive.
bool same_store(const VfsHandle& a, const VfsHandle& b) {
  if (a == b) return true;
  if (a->scheme() != b->scheme()) return false;
  const auto x = a->spawn_info(), y = b->spawn_info();
  if (!x || !y || x->exe != y->exe) return false;
  if (x->args == y->args) return true;
  // An archive plugin's one argument is the archive's path.
  return x->args.size() == 1 && y->args.size() == 1 && x->args.front().starts_with('/') &&
         y->args.front().starts_with('/') && names_one_file(x->args.front(), y->args.front());
}

// A folder copied into itself, or below itself, inside one store would copy without end.
std::optional<std::string> into_itself(const VfsTransferItem& item) {
  // Search results and the trash listing hand out local paths too.
  if (plugin_host::is_local_scheme(item.src_vfs->scheme()) &&
      plugin_host::is_local_scheme(item.dst_vfs->scheme())) {
    if (auto r = check_not_into_itself(item.src, item.dst); !r) return r.error();
    return std::nullopt;
  }
  if (!same_store(item.src_vfs, item.dst_vfs)) return std::nullopt;
  const std::string s = plugin_protocol::vfs_path::normalize(item.src);
  const std::string d = plugin_protocol::vfs_path::normalize(item.dst);
  if (d == s || (s != "/" && d.starts_with(s + "/")) || s == "/") {
    return "cannot copy a folder into itself: " + item.src + " to " + item.dst;
  }
  return std::nullopt;
}

// Both sides name one local file (the same path, a hard link, a link to it), whichever local
// listing the item came from.
bool same_local_file(const VfsTransferItem& item) {
  if (!plugin_host::is_local_scheme(item.src_vfs->scheme()) ||
      !plugin_host::is_local_scheme(item.dst_vfs->scheme())) {
    return false;
  }
  struct stat a, b;
  return ::stat(item.src.c_str(), &a) == 0 && ::stat(item.dst.c_str(), &b) == 0 &&
         !S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

JobOutcome remove_sources(const std::vector<VfsTransferItem>& items, const CancelFlag& cancel) {
  for (const auto& item : items) {
    if (cancel.is_set()) return outcome::Cancelled{};
    if (auto r = item.src_vfs->remove(item.src, plugin_host::RemoveMode::Recursive); !r)
      return error(r.error().display());
    if (item.src_vfs->scheme() == "file") vfs::remove_trashinfo(item.src);
  }
  return outcome::Done{};
}

JobOutcome batch_way(const std::vector<VfsTransferItem>& items, const EventSender& events,
                     const CancelFlag& cancel) {
  const VfsHandle& dst_vfs = items.front().dst_vfs;
  for (const auto& item : items) {
    if (item.replace == ReplaceMode::Replace) continue;
    auto st = plugin_host::try_stat(*dst_vfs, item.dst);
    if (st && *st) return error("target already exists: " + item.dst);
    if (!st && st.error().kind() != VfsError::Kind::Unsupported) {
      return error(item.dst + ": destination check failed: " + st.error().display());
    }
  }
  std::uint64_t files = 0;
  for (const auto& item : items) {
    if (auto t = item.src_vfs->stat_tree(item.src)) files += t->file_count;
  }
  if (auto t = dst_vfs->stat_tree("/")) files += t->file_count;
  events.send(event::Totals{0, files});

  std::vector<PackEntry> entries;
  for (const auto& item : items) {
    const auto first = item.dst.find_first_not_of('/');
    entries.push_back(
        {item.src, first == std::string::npos ? std::string() : item.dst.substr(first)});
  }
  auto added = race_call(
      [v = dst_vfs, e = std::move(entries), cb = forward_progress(events)]() mutable {
        return v->add_local(std::move(e), std::move(cb));
      },
      cancel);
  if (!added) return outcome::Cancelled{};
  if (!*added.result) return error(added.result->error().display());
  if (!items.front().is_move) return outcome::Done{};
  return remove_sources(items, cancel);
}

struct WorkEntry {
  std::string src, dst;
  bool is_dir;
};

// The folders one item made between local folders. Each is made no wider than its source and
// gets its source's bits and time once the item is done, however it ended; the deepest first,
// since the walk makes every folder before those inside it.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() { (void)finish(); }

  // Makes the folder `dst` for the local source folder `src`: false when that cannot be done
  // this way (the source cannot be read), and the store is to make it.
  bool make(const std::string& src, const std::string& dst) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!umask_) umask_ = posix::process_umask();
    if (auto made = make_folder_for(dst, st, *umask_); made && *made)
      made_.push_back(std::move(**made));
    return true;  // a failure is the store's failed mkdir: ignored, the copies report it
  }

  // The first failure, as "<path>: <system text>".
  std::optional<std::string> finish() {
    std::optional<std::string> failed;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (const int code = finish_folder(*it); code != 0 && !failed)
        failed = it->path + ": " + plimbar::os_error_with_code(code);
    }
    made_.clear();
    return failed;
  }

 private:
  std::vector<MadeFolder> made_;
  std::optional<mode_t> umask_;
};

// Totals of one item by listing, breadth first, when the store cannot sum a tree itself. The
// listings race the cancel flag like the job's other store calls; false when it won.
bool measure_by_listing(const VfsTransferItem& item, std::uint64_t& bytes, std::uint64_t& files,
                        ProgressStamp& stamp, const EventSender& events, const CancelFlag& cancel) {
  std::deque<std::string> queue{item.src};
  while (!queue.empty()) {
    const std::string path = std::move(queue.front());
    queue.pop_front();
    auto raced = race_call([v = item.src_vfs, p = path] { return v->list_dir(p); }, cancel);
    if (!raced) return false;
    if (const auto& listed = *raced.result) {
      for (const auto& e : *listed) {
        if (e.is_dir) {
          queue.push_back(join(path, e.name));
        } else {
          bytes += e.size;
          files += 1;
        }
      }
    } else {
      const std::string parent = plugin_protocol::vfs_path::parent(path);
      const std::string name = plugin_protocol::vfs_path::file_name(path);
      if (!name.empty() && parent != path) {
        auto siblings =
            race_call([v = item.src_vfs, p = parent] { return v->list_dir(p); }, cancel);
        if (!siblings) return false;
        if (*siblings.result) {
          for (const auto& e : **siblings.result) {
            if (e.name == name) {
              bytes += e.size;
              files += 1;
              break;
            }
          }
        }
      }
    }
    if (progress_due(stamp)) events.send(event::Preparing{files, bytes});
  }
  return true;
}

}  // namespace

JobOutcome run_vfs_transfer(std::vector<VfsTransferItem> items, const EventSender& events,
                            const CancelFlag& cancel, const CancelFlag& quit) {
  events.send(event::Preparing{0, 0});
  for (const auto& item : items) {
    // A file copied onto itself in one store would be replaced by itself, and a move would
    // then remove it as its own source.
    if (same_local_file(item) || (same_store(item.src_vfs, item.dst_vfs) &&
                                  plugin_protocol::vfs_path::normalize(item.src) ==
                                      plugin_protocol::vfs_path::normalize(item.dst))) {
      auto st = item.src_vfs->stat(item.src);
      if (!st || !st->is_dir || st->is_symlink) {
        return error("cannot copy a file onto itself: " + item.dst);
      }
    }
    if (auto bad = into_itself(item)) {
      // Only folders can hold themselves; a file item names no folder to descend into.
      auto st = item.src_vfs->stat(item.src);
      if (st && (st->is_dir && !st->is_symlink)) return error(*bad);
    }
  }

  bool batch = !items.empty() && items.front().src_vfs->scheme() == "file" &&
               items.front().dst_vfs->caps().add_local;
  for (const auto& item : items) {
    if (item.src_vfs->scheme() != "file" || item.dst_vfs != items.front().dst_vfs) batch = false;
  }
  if (batch) return batch_way(items, events, cancel);

  std::uint64_t bytes_total = 0, files_total = 0;
  auto stamp = progress_start_stamp();
  for (const auto& item : items) {
    // Raced like every other store call of the job, so that a store that does not answer
    // cannot hold a cancel up while the totals are measured.
    auto tree = race_call([v = item.src_vfs, p = item.src] { return v->stat_tree(p); }, cancel);
    if (!tree) return outcome::Cancelled{};
    if (const auto& t = *tree.result) {
      bytes_total += t->total_bytes;
      files_total += t->file_count;
    } else if (!measure_by_listing(item, bytes_total, files_total, stamp, events, cancel)) {
      return outcome::Cancelled{};
    }
  }
  events.send(event::Totals{bytes_total, files_total});

  std::atomic<std::uint64_t> bytes_copied{0};
  const CopyJobContext job{cancel, quit, events, bytes_copied};
  // A folder that cannot be listed leaves its item incomplete: the job fails at the end
  // (after the other folders were copied) and a move keeps every source.
  std::optional<std::string> incomplete;
  for (const auto& item : items) {
    if (cancel.is_set()) return outcome::Cancelled{};
    bool is_dir = false;
    auto st = race_call([v = item.src_vfs, p = item.src] { return v->stat(p); }, cancel);
    if (!st) return outcome::Cancelled{};
    if (*st.result) {
      is_dir = (*st.result)->is_dir;
    } else if (st.result->error().kind() == VfsError::Kind::Unsupported) {
      auto listed = race_call([v = item.src_vfs, p = item.src] { return v->list_dir(p); }, cancel);
      if (!listed) return outcome::Cancelled{};
      is_dir = listed.result->has_value();
    }
    // Between local folders, the folders made keep their sources' bits and times.
    const bool local_pair =
        plugin_host::is_local_scheme(item.src_vfs->scheme()) && item.dst_vfs->scheme() == "file";
    MadeFolders made;
    std::deque<WorkEntry> queue{{item.src, item.dst, is_dir}};
    while (!queue.empty()) {
      if (cancel.is_set()) break;
      WorkEntry w = std::move(queue.front());
      queue.pop_front();
      if (w.is_dir) {
        if (!local_pair || !made.make(w.src, w.dst)) (void)item.dst_vfs->mkdir(w.dst);
        auto listed = race_call([v = item.src_vfs, p = w.src] { return v->list_dir(p); }, cancel);
        if (!listed) break;
        if (!*listed.result) {
          if (!incomplete) {
            incomplete = "cannot list " + w.src + ": " + listed.result->error().display();
          }
          continue;
        }
        for (const auto& e : **listed.result) {
          if (e.is_dir && e.is_symlink) {
            // Following links to folders can loop without end; the link is left out and
            // reported, and a move keeps its sources.
            if (!incomplete) incomplete = "not copied (link to a folder): " + join(w.src, e.name);
            continue;
          }
          queue.push_back({join(w.src, e.name), join(w.dst, e.name), e.is_dir});
        }
      } else {
        // The first file that fails ends the job, whatever the reason; a move keeps its sources.
        auto r = vfs_copy_file(item.src_vfs, w.src, item.dst_vfs, w.dst, item.replace, job);
        if (!r) return error(r.error());
      }
    }
    if (cancel.is_set()) return outcome::Cancelled{};
    if (auto failed = made.finish(); failed && !incomplete) incomplete = *failed;
  }
  if (incomplete) return error(*incomplete);
  if (!items.empty() && items.front().is_move) return remove_sources(items, cancel);
  return outcome::Done{};
}

}  // namespace plimbar::ops
