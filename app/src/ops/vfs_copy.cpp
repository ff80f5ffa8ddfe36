#include "ops/vfs_copy.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <plimbar/os_error.hpp>
#include <plimbar_posix/replacer.hpp>

#include "ops/cancel_watch.hpp"
#include "ops/local_copy.hpp"
#include "plugin_protocol/vfs_path.hpp"
#include "runtime/logging.hpp"

namespace plimbar::ops {

namespace {

using plugin_host::Bytes;
using plugin_host::is_not_found;
using plugin_host::RemoveMode;
using plugin_host::VfsError;
using plugin_host::VfsResult;
using Clock = std::chrono::steady_clock;

constexpr const char* LOG_TARGET = "plimbar::ops::vfs_copy";

void send_progress(const CopyJobContext& job, const std::string& name, std::uint64_t bytes) {
  job.events.send(event::Progress{name, bytes, 0});
}

std::uint64_t ms(Clock::duration d) {
  return elapsed_ms(d);
}

// How the bytes reach their final name.
enum class Landing {
  Direct,     // written to the final name (a new file on a store, or one whole write)
  LocalTemp,  // a replacer's locked temporary beside a local file, committed into place
  StoreTemp,  // a temporary name in the store; the old file is removed, then it is renamed
};

// One file copy: the stores, the paths and what the copy learnt on the way.
struct FileCopy {
  const VfsHandle& src_vfs;
  const std::string& src;
  const VfsHandle& dst_vfs;
  const std::string& dst;
  const CopyJobContext& job;
  std::string name;
  bool dst_existed = true;  // unknown counts as existing: it is never removed
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> src_size;
  Landing landing = Landing::Direct;
  std::string target;                    // the path the bytes are written to
  std::optional<posix::Replacer> local;  // LocalTemp: the new file and its commit
  bool stopped = false;                  // a cancel was seen
  bool keeps_listed_time = false;        // LocalTemp from another store: its listed time is kept

  // A file brought from another store into a local folder takes the modification time the
  // store lists for it (plugin stores list whole seconds).
  void keep_listed_time(const plugin_host::VfsEntry& entry) {
    if (keeps_listed_time && entry.mtime) {
      local->set_modified(
          {static_cast<time_t>(entry.mtime->secs), static_cast<long>(entry.mtime->nanos)});
    }
  }

  // After a cancel: the abandoned call is let end, so that the clean-up comes after it.
  template <class T>
  std::expected<void, std::string> cancelled(Raced<T>& raced) {
    stopped = true;
    raced.settle();
    return {};
  }

  // A copy that failed or was cancelled leaves no partial file under the final name: its
  // temporary file goes, and so does a destination that this copy created.
  void discard() {
    switch (landing) {
      case Landing::LocalTemp:
        local->abandon();
        break;
      case Landing::StoreTemp:
        (void)dst_vfs->remove(target, RemoveMode::Single);
        break;
      case Landing::Direct:
        if (!dst_existed) (void)dst_vfs->remove(dst, RemoveMode::Single);
        break;
    }
  }

  std::expected<void, std::string> land();

  // The text of a failed store call.
  static std::string store_error(const VfsError& e) { return e.display(); }

  template <class F>
  auto call(F&& fn) {
    return race_call(std::forward<F>(fn), job.cancel);
  }

  // A short source is an error, not a short destination.
  std::expected<void, std::string> check_complete(std::uint64_t written) {
    if (src_size && written < *src_size) {
      return std::unexpected(
          fmt::format("{}: source ended after {} bytes, expected {}", src, written, *src_size));
    }
    return verify_target_size(*dst_vfs, target, written);
  }

  std::expected<void, std::string> ranged();
  std::expected<void, std::string> streamed();
  std::expected<void, std::string> whole();
  std::expected<void, std::string> local_transfer(bool upload);
};

// Moves a finished temporary file to the final name.
std::expected<void, std::string> FileCopy::land() {
  if (landing == Landing::LocalTemp) {
    if (auto r = local->commit(); !r) {
      local->abandon();
      if (r.error().exists()) return std::unexpected("target already exists: " + dst);
      return std::unexpected(dst + ": " + plimbar::os_error_with_code(r.error().code));
    }
    return {};
  }
  if (landing == Landing::StoreTemp) {
    if (auto r = dst_vfs->remove(dst, RemoveMode::Single); !r && !is_not_found(r.error())) {
      (void)dst_vfs->remove(target, RemoveMode::Single);
      return std::unexpected(dst + ": removing the old file: " + r.error().display());
    }
    if (auto r = dst_vfs->rename(target, dst); !r) {
      // The old file is gone; the new copy is kept under its temporary name.
      return std::unexpected(dst + ": the new copy could not take its name and stays at " + target +
                             ": " + r.error().display());
    }
  }
  return {};
}

std::expected<void, std::string> FileCopy::ranged() {
  std::uint64_t offset = 0;
  auto stamp = progress_start_stamp();
  const auto started = Clock::now();
  Clock::duration read_time{}, write_time{};
  for (;;) {
    auto t0 = Clock::now();
    auto got =
        call([v = src_vfs, p = src, offset] { return v->read_range(p, offset, RANGED_WINDOW); });
    if (!got) return cancelled(got);
    read_time += Clock::now() - t0;
    if (!*got.result) return std::unexpected(store_error(got.result->error()));
    Bytes data = std::move(**got.result);
    if (data.empty()) break;
    const std::uint64_t len = data.size();
    t0 = Clock::now();
    auto put = call([v = dst_vfs, p = target, offset, d = std::move(data)]() mutable {
      return v->write_chunk(p, offset, std::move(d));
    });
    if (!put) return cancelled(put);
    write_time += Clock::now() - t0;
    if (!*put.result) return std::unexpected(store_error(put.result->error()));
    offset += len;
    if (auto g = runaway_guard(*src_vfs, src, limit, offset); !g) return g;
    const std::uint64_t total = job.bytes_copied.fetch_add(len) + len;
    if (progress_due(stamp)) send_progress(job, name, total);
  }
  if (auto r = ensure_empty_target(*dst_vfs, target, offset); !r) return r;
  if (auto r = check_complete(offset); !r) return r;
  send_progress(job, name, job.bytes_copied.load());
  const auto elapsed = Clock::now() - started;
  const double secs = std::chrono::duration<double>(elapsed).count();
  runtime::log_debug(
      LOG_TARGET, "vfs_copy file done",
      {{"op", "vfs_copy"},
       {"file", name},
       {"bytes", std::to_string(offset)},
       {"elapsed_ms", std::to_string(ms(elapsed))},
       {"read_ms", std::to_string(ms(read_time))},
       {"write_ms", std::to_string(ms(write_time))},
       {"mb_per_s", fmt::format("{:.1f}", secs > 0 ? offset / secs / 1048576.0 : 0.0)},
       {"src_scheme", src_vfs->scheme()},
       {"dst_scheme", dst_vfs->scheme()}});
  return {};
}

std::expected<void, std::string> FileCopy::streamed() {
  auto opened = call([v = src_vfs, p = src] { return v->open_read_stream(p); });
  if (!opened) return cancelled(opened);
  if (!*opened.result) return std::unexpected(store_error(opened.result->error()));
  const std::uint64_t id = **opened.result;
  const auto close_stream = [&] { (void)src_vfs->close_read_stream(id); };
  std::uint64_t offset = 0;
  auto stamp = progress_start_stamp();
  for (;;) {
    auto got = call([v = src_vfs, id] { return v->read_stream_chunk(id); });
    if (!got) {
      close_stream();
      return cancelled(got);
    }
    if (!*got.result) {
      close_stream();
      return std::unexpected(store_error(got.result->error()));
    }
    Bytes data = std::move(**got.result);
    if (data.empty()) break;  // the store ends the stream itself
    const std::uint64_t len = data.size();
    auto put = call([v = dst_vfs, p = target, offset, d = std::move(data)]() mutable {
      return v->write_chunk(p, offset, std::move(d));
    });
    if (!put) {
      close_stream();
      return cancelled(put);
    }
    if (!*put.result) {
      close_stream();
      return std::unexpected(store_error(put.result->error()));
    }
    offset += len;
    if (auto g = runaway_guard(*src_vfs, src, limit, offset); !g) {
      close_stream();
      return g;
    }
    const std::uint64_t total = job.bytes_copied.fetch_add(len) + len;
    if (progress_due(stamp)) send_progress(job, name, total);
  }
  if (auto r = ensure_empty_target(*dst_vfs, target, offset); !r) return r;
  if (auto r = check_complete(offset); !r) return r;
  send_progress(job, name, job.bytes_copied.load());
  return {};
}

std::expected<void, std::string> FileCopy::whole() {
  auto got = call([v = src_vfs, p = src] { return v->read(p, WHOLE_COPY_CAP); });
  if (!got) return cancelled(got);
  if (!*got.result) return std::unexpected(store_error(got.result->error()));
  const std::uint64_t len = (*got.result)->size();
  auto put = call([v = dst_vfs, p = target, d = std::move(**got.result)]() mutable {
    return v->write(p, std::move(d));
  });
  if (!put) return cancelled(put);
  if (!*put.result) return std::unexpected(store_error(put.result->error()));
  send_progress(job, name, job.bytes_copied.fetch_add(len) + len);
  return {};
}

std::expected<void, std::string> FileCopy::local_transfer(bool upload) {
  auto st = call([v = src_vfs, p = src] { return v->stat(p); });
  if (!st) return cancelled(st);
  if (!*st.result) return std::unexpected(store_error(st.result->error()));
  const std::uint64_t size = (*st.result)->size;
  if (!upload) keep_listed_time(**st.result);
  const bool windowed = upload ? dst_vfs->caps().write_chunk : src_vfs->caps().random_read;
  const std::uint64_t base = job.bytes_copied.load();
  auto stamp = progress_start_stamp();
  std::uint64_t offset = 0;
  do {
    const std::uint64_t window = windowed ? std::min(size - offset, LOCAL_TRANSFER_WINDOW) : size;
    auto future = upload ? spawn_cancellable([v = dst_vfs, s = src, d = target, offset,
                                              window] { return v->upload(s, d, offset, window); },
                                             job.cancel)
                         : spawn_cancellable(
                               [v = src_vfs, s = src, d = target, offset, window, c = job.cancel] {
                                 auto r = v->download(s, d, offset, window);
                                 // A download that ends after its job gave up on it may have
                                 // written the temporary file the job already removed: it goes
                                 // again.
                                 if (c.is_set()) ::unlink(d.c_str());
                                 return r;
                               },
                               job.cancel);
    Raced<void> raced;
    if (upload) {
      raced = race_cancel<void>(std::move(future), job.cancel);
    } else {
      // A download shows progress by the growing local file, probed every 250 ms.
      auto next_probe = Clock::now();
      for (;;) {
        if (job.cancel.is_set()) {
          raced.abandoned = std::move(future);
          break;
        }
        if (Clock::now() >= next_probe) {
          struct stat lst;
          if (::stat(target.c_str(), &lst) == 0) {
            send_progress(job, name, base + static_cast<std::uint64_t>(lst.st_size));
          }
          next_probe += DOWNLOAD_PROBE_PERIOD;
        }
        if (future.wait_for(CANCEL_WATCH_PERIOD) == std::future_status::ready) {
          if (job.cancel.is_set()) {
            raced.abandoned = std::move(future);
            break;
          }
          raced.result = plugin_host::await_vfs(future);
          break;
        }
      }
    }
    if (!raced) return cancelled(raced);
    if (!*raced.result) return std::unexpected(store_error(raced.result->error()));
    offset += window;
    const std::uint64_t total = job.bytes_copied.fetch_add(window) + window;
    if (progress_due(stamp)) send_progress(job, name, total);
  } while (offset < size);
  if (auto r = verify_target_size(*dst_vfs, target, size); !r) return r;
  send_progress(job, name, job.bytes_copied.load());
  runtime::log_debug(LOG_TARGET, "local-transfer file done",
                     {{"op", "vfs_copy"},
                      {"file", name},
                      {"bytes", std::to_string(size)},
                      {"src_scheme", src_vfs->scheme()},
                      {"dst_scheme", dst_vfs->scheme()},
                      {"windowed", windowed ? "true" : "false"}});
  return {};
}

}  // namespace

std::expected<void, std::string> runaway_guard(const plugin_host::Vfs& src_vfs,
                                               const std::string& src,
                                               std::optional<std::uint64_t>& limit,
                                               std::uint64_t copied) {
  if (copied < RUNAWAY_CHECK_FROM) return {};
  if (!limit) {
    auto st = src_vfs.stat(src);
    if (st) {
      const std::uint64_t size = st->size;
      std::uint64_t l = size > UINT64_MAX - RUNAWAY_MARGIN ? UINT64_MAX : size + RUNAWAY_MARGIN;
      limit = std::max(l, RUNAWAY_CHECK_FROM + RUNAWAY_MARGIN);
    } else {
      limit = UINT64_MAX;
    }
  }
  if (copied > *limit) {
    return std::unexpected(src + ": source delivered more data than its reported size");
  }
  return {};
}

std::expected<void, std::string> ensure_empty_target(const plugin_host::Vfs& dst_vfs,
                                                     const std::string& dst, std::uint64_t copied) {
  if (copied != 0) return {};
  if (auto r = dst_vfs.write(dst, {}); !r) {
    return std::unexpected(dst + ": creating empty file: " + r.error().display());
  }
  return {};
}

std::expected<void, std::string> verify_target_size(const plugin_host::Vfs& dst_vfs,
                                                    const std::string& dst,
                                                    std::uint64_t expected) {
  auto st = dst_vfs.stat(dst);
  if (!st) {
    if (st.error().kind() == VfsError::Kind::Unsupported) return {};
    return std::unexpected(dst + ": post-copy size check failed: " + st.error().display());
  }
  if (st->size != expected) {
    return std::unexpected(fmt::format("{}: destination holds {} bytes after copy, expected {}",
                                       dst, st->size, expected));
  }
  return {};
}

std::expected<void, std::string> vfs_copy_file(const VfsHandle& src_vfs, const std::string& src,
                                               const VfsHandle& dst_vfs, const std::string& dst,
                                               ReplaceMode replace, const CopyJobContext& job) {
  FileCopy copy{src_vfs, src, dst_vfs, dst, job, item_name(src)};
  const bool src_local = src_vfs->scheme() == "file";
  const bool dst_local = dst_vfs->scheme() == "file";

  // Whether the destination exists; only "not found" counts as absent.
  auto existing = plugin_host::try_stat(*dst_vfs, dst);
  if (existing && *existing) {
    if (replace != ReplaceMode::Replace) return std::unexpected("target already exists: " + dst);
    if (dst_local && (*existing)->is_symlink) {
      struct stat st;
      if (::stat(dst.c_str(), &st) != 0 && errno == ENOENT) {
        return std::unexpected("not writing through dangling symlink: " + dst);
      }
    }
    if (src_local && dst_local) {
      struct stat a, b;
      if (::stat(src.c_str(), &a) == 0 && ::stat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino) {
        return std::unexpected("cannot copy a file onto itself: " + dst);
      }
    }
  } else if (existing) {
    copy.dst_existed = false;
  } else if (existing.error().kind() != VfsError::Kind::Unsupported) {
    return std::unexpected(dst + ": destination check failed: " + existing.error().display());
  }

  const std::string parent = plugin_protocol::vfs_path::parent(dst);
  if (!parent.empty() && parent != dst) (void)dst_vfs->mkdir(parent);

  const auto src_caps = src_vfs->caps();
  const auto dst_caps = dst_vfs->caps();
  enum class Way { Upload, Download, Ranged, Streamed, Whole };
  Way way = Way::Whole;
  if (src_local && dst_caps.local_transfer) {
    way = Way::Upload;
  } else if (dst_local && src_caps.local_transfer) {
    way = Way::Download;
  } else if (src_caps.random_read && dst_caps.write_chunk) {
    way = Way::Ranged;
  } else if (src_caps.read_stream && dst_caps.write_chunk) {
    way = Way::Streamed;
  }

  // Where the bytes go first. A local destination is written to a locked temporary beside
  // it, which the store fills by path and which takes the final name only when complete. On
  // a store, a file that is there already is replaced only after the new copy is complete,
  // unless one whole write carries it.
  copy.target = dst;
  if (dst_local) {
    // Between local folders the copy keeps its source's permission bits and modification
    // time, a replacement too, as the local copy engine does. From another store a new file
    // gets the mode a file created by the store would get and a replaced file keeps its own,
    // and both take the time the store lists. A link to a file is written through (the file
    // it points to is replaced).
    posix::ReplaceOptions options;
    options.mode = replace;
    options.sync = posix::SyncMode::WhenReplacing;
    options.written_by_path = true;
    if (plugin_host::is_local_scheme(src_vfs->scheme())) {
      struct stat sst;
      if (::stat(src.c_str(), &sst) == 0 && S_ISREG(sst.st_mode)) {
        options.new_file_mode = sst.st_mode & PERMISSION_BITS;
        options.apply_umask = false;
        options.keep_replaced_mode = false;
        options.modified = sst.st_mtim;
      }
    } else {
      copy.keeps_listed_time = true;
    }
    auto made = posix::Replacer::begin(dst, options);
    if (!made) {
      return std::unexpected(dst + ": " + plimbar::os_error_with_code(made.error().code));
    }
    copy.landing = Landing::LocalTemp;
    copy.target = made->temp_path();
    copy.local.emplace(std::move(*made));
  } else if (copy.dst_existed && way != Way::Whole) {
    const std::string dir = plugin_protocol::vfs_path::parent(dst);
    copy.landing = Landing::StoreTemp;
    copy.target = (dir == "/" ? "/" : dir + "/") + "." + plugin_protocol::vfs_path::file_name(dst) +
                  ".plimbar-part";
  }

  std::expected<void, std::string> r;
  switch (way) {
    case Way::Upload:
      r = copy.local_transfer(true);
      break;
    case Way::Download:
      r = copy.local_transfer(false);
      break;
    case Way::Ranged:
    case Way::Streamed:
      if (auto st = src_vfs->stat(src); st && !st->is_dir) {
        copy.src_size = st->size;
        copy.keep_listed_time(*st);
      }
      r = way == Way::Ranged ? copy.ranged() : copy.streamed();
      break;
    case Way::Whole:
      r = copy.whole();
      break;
  }
  if (!r || copy.stopped) {
    copy.discard();
    // Texts about the temporary file name the destination the user chose.
    if (!r && copy.target != dst && r.error().starts_with(copy.target)) {
      return std::unexpected(dst + r.error().substr(copy.target.size()));
    }
    return r;
  }
  return copy.land();
}

}  // namespace plimbar::ops
