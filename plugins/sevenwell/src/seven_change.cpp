// Changing requests: each one rewrites the whole archive into a temporary file that then
// takes its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <plimbar_posix/os.hpp>
#include <plimbar_posix/replacer.hpp>
#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include "seven_state.hpp"
#include "seven_write.hpp"
#include "sevenz/writer.hpp"

namespace sevenwell {

namespace vp = plugin_protocol::vfs_path;

using namespace write_detail;

namespace {

// Carries out requests that change an archive: make a directory, rename, remove, write or upload
// one file, add local trees. Apart from adding trees, a request first edits the index and
// directory set in SevenState to the wanted result, and rewrite_archive() then copies the old
// entries under the names found there. run_rewrite() frames each rewrite: temporary file, writer,
// body, commit, reload. Callers copy the index and directories before editing them, so that a
// failure before the commit can put them back. Data moves through Pull functions, which borrow
// their source, so that source has to outlive the write.
Pull bytes_pull(const pp::Bytes& data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, pos](std::uint8_t* buf, std::size_t len) -> sevenz::Result<std::size_t> {
    std::size_t n = std::min(len, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct ArchiveEdit {
  std::string path;                   // absolute
  std::variant<pp::Bytes, int> data;  // bytes, or a local descriptor streamed in
  std::uint64_t size = 0;
};

// The result refers to the bytes or the descriptor held by e, so e must stay alive and unmoved
// until the entry is written.
Pull edit_pull(const ArchiveEdit& e) {
  if (auto* b = std::get_if<pp::Bytes>(&e.data)) return bytes_pull(*b);
  return fd_pull(std::get<int>(e.data));
}

// An archive without blocks gives false, so that an empty archive does not fix the rewrite at
// level 0.
bool all_copy(const sevenz::Archive& a) {
  if (a.folders.empty()) return false;
  for (const auto& f : a.folders)
    for (const auto& c : f.coders)
      if (c.method != sevenz::METHOD_COPY) return false;
  return true;
}

// The old archive's entries, in the order a rewrite copies them: blocks in order, then the
// entries without data.
using OldEntryFn = std::function<Out<>(std::uint32_t pos, const sevenz::FileEntry& f,
                                       sevenz::FolderReader* reader)>;

// Opens and parses the archive file anew instead of using the state's copy. pos is the position in
// the file list, the same number the index keeps in IndexEntry::file. The reader serves one block
// and stands at the current entry, so fn has to take the data before it returns. An error from fn
// ends the walk.
Out<> walk_old_archive(const SevenState& s, const std::string& password, const OldEntryFn& fn) {
  auto src = sevenz::FileSource::open(s.archive_path);
  if (!src) return plimbar::unexpected(other("open: " + src.error().message));
  auto parsed = sevenz::read_archive(**src, password);
  if (!parsed) return plimbar::unexpected(other("open: " + parsed.error().message));
  auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
  for (std::uint32_t b = 0; b < a->folders.size(); ++b) {
    auto reader = sevenz::open_folder(*src, a, b, password);
    if (!reader) return plimbar::unexpected(other("rewrite: " + reader.error().message));
    for (;;) {
      auto next = (*reader)->next_file();
      if (!next) return plimbar::unexpected(other("rewrite: " + next.error().message));
      if (!*next) break;
      if (auto r = fn(**next, a->files[**next], reader->get()); !r) return r;
    }
  }
  for (std::uint32_t i = 0; i < a->files.size(); ++i)
    if (!a->files[i].folder)
      if (auto r = fn(i, a->files[i], nullptr); !r) return r;
  return {};
}

// A null reader gives zero bytes at once, which is how entries without data are copied.
Pull reader_pull(sevenz::FolderReader* reader) {
  return [reader](std::uint8_t* buf, std::size_t len) -> sevenz::Result<std::size_t> {
    if (!reader) return std::size_t{0};
    return reader->read(buf, len);
  };
}

// Writes one old entry under a new name with its own modification time.
Out<> copy_entry(EntrySink& sink, const std::string& name, const sevenz::FileEntry& f,
                 sevenz::FolderReader* reader) {
  if (f.is_dir) {
    if (auto r = sink.dir(name, f.mtime); !r)
      return plimbar::unexpected(other("rewrite: " + r.error().message));
    return {};
  }
  auto r = sink.file(name, f.has_stream ? f.size : 0, reader_pull(f.has_stream ? reader : nullptr),
                     f.mtime);
  if (!r) {
    if (r.error().error.message == sevenz::RANDOM_FAILURE_TEXT) random_source_failed();
    return plimbar::unexpected(other("rewrite: " + r.error().error.message));
  }
  return {};
}

struct RewritePlan {
  std::uint32_t level = 2;
  std::optional<std::string> password;  // encrypts the new archive
  bool encrypt_header = false;
};

// Password and level of a rewrite. A held password encrypts the contents of the new archive,
// also when the old one was plain; an archive whose header was encrypted keeps its names
// hidden, since dropping that protection on an edit would expose them.
RewritePlan plan_rewrite(const SevenState& s) {
  RewritePlan p;
  p.level = s.archive && all_copy(*s.archive) ? 0 : 2;
  if (s.password) {
    p.password = *s.password;
    // Names are hidden only while a password is held; without one the new archive is written
    // plain.
    p.encrypt_header = s.archive && s.archive->header_encrypted;
  }
  return p;
}

struct Rewrite {
  std::string path;  // the file replaced: the archive, or the file its symbolic link names
  bool existed = false;
  // Taken before the rewrite starts, so that the commit can tell whether the path still names the
  // same file.
  struct stat before {};
};

// The rename and the reload after a complete rewrite.
pp::Reply commit_rewrite(SevenState& s, TempFile& tmp, const Rewrite& rw) {
  if (rw.existed) {
    // The commit keeps the archive's permission bits, and the owner where the system lets us.
    struct stat now {};
    // A different device or inode means that another file has taken this path since the rewrite
    // began. Renaming over it would throw that file away.
    if (::stat(rw.path.c_str(), &now) != 0 || now.st_dev != rw.before.st_dev ||
        now.st_ino != rw.before.st_ino)
      return other("persist: the archive was replaced while it was being rewritten");
  }
  if (auto r = tmp.persist(); !r) return r.error();
  // The new archive is already in place here, so a failure to reload must not bring back the old
  // index, which describes the file that is gone.
  if (auto r = reload_index(s); !r) return other("reload index: " + r.error().message);
  return pp::reply::Ok{};
}

// Runs `body` between the creation of the temporary file and writer and the commit; the
// index is rolled back when the rewrite fails before the archive is replaced.
pp::Reply run_rewrite(SevenState& s, const std::unordered_map<std::string, IndexEntry>& old_index,
                      const std::set<std::string>& old_dirs,
                      const std::function<Out<>(EntrySink&, const RewritePlan&, TempFile&)>& body) {
  auto rollback = [&](pp::Reply r) {
    s.index = old_index;
    s.dirs = old_dirs;
    return r;
  };
  Rewrite rw;
  // Through a symbolic link, the file it names is replaced and the link stays.
  auto real = pp::replace_target(s.archive_path);
  if (!real) return rollback(pp::io_error_reply(real.error()));
  rw.path = std::move(*real);
  // Through this flag a missing archive is a normal case: the rewrite then creates it, and the
  // commit has no earlier file to compare with.
  rw.existed = ::stat(rw.path.c_str(), &rw.before) == 0;
  RewritePlan plan = plan_rewrite(s);
  TempFile tmp;
  const auto mode =
      rw.existed ? plimbar::posix::ReplaceMode::Replace : plimbar::posix::ReplaceMode::Never;
  if (auto r = tmp.create(rw.path, mode); !r) return rollback(r.error());
  sevenz::WriterOptions o;
  o.preset = preset_for_level(plan.level);
  o.password = plan.password;
  o.encrypt_header = plan.encrypt_header;
  auto w = sevenz::Writer::create(tmp.fd(), o);
  if (!w) return rollback(writer_fail("create writer", w.error()));
  EntrySink sink(**w);
  if (auto r = body(sink, plan, tmp); !r) return rollback(r.error());
  if (auto r = sink.empties(); !r) return rollback(writer_fail("write empties", r.error()));
  if (auto r = (*w)->finish(); !r) return rollback(writer_fail("finish", r.error()));
  auto reply = commit_rewrite(s, tmp, rw);
  // The message prefix decides here: "persist: " means that the old archive is still in place and
  // its index is restored. A "reload index: " error comes after the replacement and is passed on
  // without a rollback. Changing either text changes this behaviour.
  if (auto* e = std::get_if<pp::reply::Error>(&reply); e && e->message.starts_with("persist: "))
    return rollback(reply);
  return reply;
}

// Where each entry of the old archive goes: its new name by position in the file list.
std::map<std::uint32_t, std::string> rename_map(const SevenState& s) {
  // Entries without a position, such as a directory just made, are left out; rewrite_archive()
  // writes them after the old ones.
  std::map<std::uint32_t, std::string> m;
  for (const auto& [k, e] : s.index)
    if (e.file) m[*e.file] = e.name;
  return m;
}

// The name entry `pos` of the old archive is written under, or none when it was removed.
std::optional<std::string> new_name_of(const SevenState& s,
                                       const std::map<std::uint32_t, std::string>& names,
                                       std::uint32_t pos, const sevenz::FileEntry& f) {
  if (auto it = names.find(pos); it != names.end()) return it->second;
  // The position was visible but no index entry claims it any more, so the request removed it. A
  // directory can lack an index entry and still be listed in s.dirs, and then it keeps its name.
  if (s.shown.count(pos)) {
    // Removed, unless a directory that is still there.
    if (f.is_dir && s.dirs.count(vp::normalize(f.name))) return f.name;
    return std::nullopt;
  }
  // Hidden behind a later entry of the same path: it goes where that entry goes.
  if (auto sh = s.shadowed_by.find(pos); sh != s.shadowed_by.end()) {
    // If /a.txt is stored twice and is renamed to /b.txt, the hidden copy becomes b.txt as well;
    // if the visible one is removed, the hidden one goes too. Otherwise old data would come back
    // into view under the old path.
    auto it = names.find(sh->second);
    if (it != names.end()) {
      std::string q = vp::normalize(it->second);
      return f.is_dir ? q.substr(1) + "/" : q.substr(1);
    }
    if (f.is_dir && s.dirs.count(vp::normalize(f.name))) return f.name;
    return std::nullopt;
  }
  return f.name;  // a name no request can reach (such as "."): carried over
}

pp::Reply rewrite_archive(SevenState& s,
                          const std::unordered_map<std::string, IndexEntry>& old_index,
                          const std::set<std::string>& old_dirs, const ArchiveEdit* edit) {
  return run_rewrite(
      s, old_index, old_dirs, [&](EntrySink& sink, const RewritePlan&, TempFile&) -> Out<> {
        // The map reads the index as the caller has already edited it, so renames and removals
        // need no further information here. edit adds new file data, and is null for requests that
        // only change names.
        auto names = rename_map(s);
        std::set<std::string> written_dirs;
        bool replaced = false;
        auto now = seven_time_now();
        if (s.archive || ::access(s.archive_path.c_str(), F_OK) == 0) {
          auto r = walk_old_archive(
              s, s.password.value_or(""),
              [&](std::uint32_t pos, const sevenz::FileEntry& f,
                  sevenz::FolderReader* reader) -> Out<> {
                auto new_name = new_name_of(s, names, pos, f);
                if (!new_name) return {};  // removed; its data is skipped by the block walk
                const std::string& name = *new_name;
                // A hidden entry can have the same path as the edited file. Only the one the index
                // points to takes the new data, and replaced makes sure that this happens once.
                const bool mapped = names.count(pos) > 0;
                std::string q = vp::normalize(name);
                if (edit && mapped && !f.is_dir && q == edit->path && !replaced) {
                  replaced = true;
                  auto w = sink.file(name, edit->size, edit_pull(*edit), now);
                  if (!w) {
                    // source tells a failure to read the new data from a failure to write the
                    // archive; the two get different replies.
                    if (w.error().source)
                      return plimbar::unexpected(other(w.error().error.message));
                    return plimbar::unexpected(writer_fail("write entry", w.error().error));
                  }
                  return {};
                }
                if (f.is_dir) written_dirs.insert(q);
                return copy_entry(sink, name, f, reader);
              });
          if (!r) return r;
        }
        // No old entry had this place, so the file is new and goes after the copied ones. Archive
        // names have no leading slash, hence substr(1).
        if (edit && !replaced) {
          auto w = sink.file(edit->path.substr(1), edit->size, edit_pull(*edit), now);
          if (!w) {
            if (w.error().source) return plimbar::unexpected(other(w.error().error.message));
            return plimbar::unexpected(writer_fail("write entry", w.error().error));
          }
        }
        // Directories that had no entry of their own get one now, such as the one from make_dir()
        // or parents added by write_edit(). The root has no name to store and is skipped.
        for (const auto& d : s.dirs) {
          if (d == "/" || written_dirs.count(d)) continue;
          if (auto r = sink.dir(d.substr(1) + "/", now); !r)
            return plimbar::unexpected(writer_fail("write dir", r.error()));
        }
        return {};
      });
}

// True for paths below dir, not for dir itself. The slash test keeps /ab from counting as part of
// /a, while /a/b does.
bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

pp::Reply make_dir(SevenState& s, const pp::op::Mkdir& op) {
  if (auto g = archive_guard(s)) return *g;
  std::string p = vp::absolute(op.path);
  if (s.dirs.count(p) || s.index.count(p))
    return err(pp::ErrorCode::AlreadyExists, "already exists: " + p);
  // Both copies have to be made before the first change, as they are what a failed rewrite
  // restores.
  auto old_index = s.index;
  auto old_dirs = s.dirs;
  IndexEntry e;
  e.name = p.substr(1) + "/";
  e.is_dir = true;
  s.index[p] = e;
  s.dirs.insert(p);
  return rewrite_archive(s, old_index, old_dirs, nullptr);
}

pp::Reply rename_path(SevenState& s, const pp::op::Rename& op) {
  if (auto g = archive_guard(s)) return *g;
  std::string from = vp::absolute(op.from), to = vp::absolute(op.to);
  if (s.index.count(to) || s.dirs.count(to))
    return err(pp::ErrorCode::AlreadyExists, "already exists: " + to);
  if (!s.index.count(from) && !s.dirs.count(from))
    return err(pp::ErrorCode::NotFound, "no such path: " + from);
  // Without this test, moving /a to /a/b would put the directory below a path that no longer
  // exists.
  if (under(to, from)) return other("cannot rename a directory into itself");
  auto old_index = s.index;
  auto old_dirs = s.dirs;
  bool is_dir = s.dirs.count(from) > 0;
  auto moved = [&](const std::string& k) { return k == from ? to : to + k.substr(from.size()); };
  // The keys are collected first, because taking entries out and putting them back under new keys
  // would disturb a loop over the same map.
  std::vector<std::string> keys;
  for (const auto& [k, e] : s.index)
    if (k == from || (is_dir && under(k, from))) keys.push_back(k);
  for (const auto& k : keys) {
    auto node = s.index.extract(k);
    IndexEntry& e = node.mapped();
    // Keeps the first name when an entry is renamed more than once, and must run before e.name is
    // overwritten below.
    if (!e.source) e.source = e.name;
    std::string nk = moved(k);
    e.name = nk.substr(1) + (e.is_dir ? "/" : "");
    node.key() = nk;
    s.index.insert(std::move(node));
  }
  // Directories can be known from s.dirs alone, so they are moved separately. Renaming /a to /b
  // turns /a/x into /b/x here as well.
  if (is_dir) {
    std::vector<std::string> ds;
    for (const auto& d : s.dirs)
      if (d == from || under(d, from)) ds.push_back(d);
    for (const auto& d : ds) {
      s.dirs.erase(d);
      s.dirs.insert(moved(d));
    }
  }
  return rewrite_archive(s, old_index, old_dirs, nullptr);
}

pp::Reply remove_path(SevenState& s, const pp::op::Remove& op) {
  if (auto g = archive_guard(s)) return *g;
  std::string p = vp::absolute(op.path);
  auto old_index = s.index;
  auto old_dirs = s.dirs;
  if (s.dirs.count(p)) {
    bool has_children = false;
    // Both collections are searched, since a child directory may have no index entry. The test
    // comes before anything is erased, so a refusal leaves the state as it was.
    for (const auto& [k, e] : s.index)
      has_children |= under(k, p);
    for (const auto& d : s.dirs)
      has_children |= under(d, p);
    if (has_children && pp::remove_mode(op) == pp::RemoveMode::Single)
      return other("directory not empty (use recursive remove)");
    std::erase_if(s.index, [&](const auto& kv) { return kv.first == p || under(kv.first, p); });
    std::erase_if(s.dirs, [&](const std::string& d) { return d == p || under(d, p); });
  } else if (s.index.count(p)) {
    s.index.erase(p);
  } else {
    return err(pp::ErrorCode::NotFound, "no such path: " + p);
  }
  return rewrite_archive(s, old_index, old_dirs, nullptr);
}

namespace {

pp::Reply write_edit(SevenState& s, ArchiveEdit edit) {
  const std::string& p = edit.path;
  if (s.dirs.count(p)) return err(pp::ErrorCode::AlreadyExists, "is a directory: " + p);
  auto old_index = s.index;
  auto old_dirs = s.dirs;
  // Adds missing parents from the bottom up and stops at the first known one: for /a/b/c.txt with
  // only /a known, /a/b is added.
  for (std::string d = vp::parent(p); d != "/" && !s.dirs.count(d); d = vp::parent(d))
    s.dirs.insert(d);
  IndexEntry e;
  e.name = p.substr(1);
  e.size = edit.size;
  // An existing entry keeps its position so the new data takes its place in the order.
  if (auto it = s.index.find(p); it != s.index.end() && !it->second.is_dir)
    e.file = it->second.file;
  s.index[p] = e;
  return rewrite_archive(s, old_index, old_dirs, &edit);
}

}  // namespace

pp::Reply write_member(SevenState& s, pp::op::Write& op) {
  if (auto g = archive_guard(s)) return *g;
  ArchiveEdit edit{vp::absolute(op.path), std::move(op.data), 0};
  // The size is read from the edit because op.data has been moved from by now.
  edit.size = std::get<pp::Bytes>(edit.data).size();
  return write_edit(s, std::move(edit));
}

pp::Reply upload_member(SevenState& s, const pp::op::Upload& op) {
  if (auto g = archive_guard(s)) return *g;
  // The archive is written anew as a whole, so there is no partly written member to continue.
  if (op.offset != 0)
    return err(pp::ErrorCode::Unsupported, "packer upload cannot resume at an offset");
  auto f = open_local(op.local_path, true);
  if (!f) return f.error();
  // The edit holds only the descriptor number; f stays in scope until write_edit() has returned,
  // which covers the whole rewrite.
  ArchiveEdit edit{vp::absolute(op.path), (*f)->fd, (*f)->size};
  return write_edit(s, std::move(edit));
}

pp::Reply add_local(SevenState& s, const pp::op::AddLocal& op, const pp::ProgressSink& sink) {
  if (auto g = archive_guard(s)) return *g;
  // A first walk over the local trees collects the names they will take, so that old entries of
  // the same path can be left out later. It also finds bad names and unreadable trees before a
  // temporary file exists. The archive itself is skipped in case it lies inside a tree being
  // packed.
  std::set<std::string> replaced;
  pp::PackSkipSet skip;
  skip.add_path(s.archive_path);
  for (const auto& entry : op.entries) {
    auto name = pp::check_pack_entry_name(entry.archive_name);
    if (!name) return name.error();
    pp::ProgressThrottle quiet(std::nullopt);
    auto walked = pp::collect_local_entries(
        entry.local_path, *name, quiet,
        [&](const pp::LocalItem& item) -> Out<> {
          replaced.insert(vp::normalize(item.archive_name));
          return {};
        },
        skip);
    if (!walked) return walked.error();
  }
  pp::ProgressThrottle throttle(op.progress ? std::optional<pp::ProgressSink>(sink) : std::nullopt);
  // This request does not edit the index beforehand, so the state's own index and directories can
  // stand in for the copies to restore.
  return run_rewrite(
      s, s.index, s.dirs, [&](EntrySink& out, const RewritePlan&, TempFile& tmp) -> Out<> {
        pp::PackSkipSet skip_tmp = skip;
        // The temporary file may lie in a tree being packed, and the rewrite would then read its
        // own output.
        skip_tmp.add_fd(tmp.fd());
        for (const auto& entry : op.entries) {
          auto name = pp::check_pack_entry_name(entry.archive_name);
          if (!name) return plimbar::unexpected(name.error());
          if (auto r = add_local_tree(out, entry.local_path, *name, throttle, skip_tmp); !r)
            return r;
        }
        // With no old archive, the new one consists of the local trees alone.
        if (::access(s.archive_path.c_str(), F_OK) != 0) return {};
        auto names = rename_map(s);
        return walk_old_archive(s, s.password.value_or(""),
                                [&](std::uint32_t pos, const sevenz::FileEntry& f,
                                    sevenz::FolderReader* reader) -> Out<> {
                                  auto new_name = new_name_of(s, names, pos, f);
                                  if (!new_name) return {};
                                  const std::string& name = *new_name;
                                  // The local file of this path has already been written, so the
                                  // old entry is dropped.
                                  if (replaced.count(vp::normalize(name))) return {};
                                  if (auto r = copy_entry(out, name, f, reader); !r) return r;
                                  throttle.tick(name);
                                  return {};
                                });
      });
}

}  // namespace sevenwell
