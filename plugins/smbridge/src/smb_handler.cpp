/*
 * Answers file requests with libsmbclient calls and describes the plugin to its host. SmbHandler
 * receives a request, makes sure the session has a context and passes the request to a short-lived
 * ShareOps, whose overload for that operation does the work. What outlives a request is kept in
 * SmbSession: at most one pending write and one open read, so consecutive chunks or ranges of a
 * file reuse one handle. Operations therefore settle those handles first, or the server could
 * still lack bytes that were already acknowledged. Error numbers are taken from errno before any
 * clean-up call can change them.
 */
#include "smb_handler.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <plimbar/unique_fd.hpp>
#include "plugin_protocol/store_path.hpp"

namespace smbridge {
namespace {

using Kind = SharePath::Kind;
constexpr std::size_t PIECE = 4 * 1024 * 1024;  // transfer piece of uploads and downloads

Error err(pp::ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}
// The error number is a parameter because callers may have to clean up between the failing call
// and this one.
Error local_error(const char* op, const std::string& path, int e) {
  return err(pp::ErrorCode::Other, std::string(op) + " " + path + ": " + std::strerror(e));
}

// A name the host could join into a path safely.
bool acceptable_name(std::string_view n) {
  return pp::StorePath::valid_name(n);
}

pp::Entry entry_from_stat(std::string name, const struct stat& st) {
  pp::Entry e;
  e.name = std::move(name);
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtime >= 0) e.mtime = st.st_mtime;  // before 1970: no time
  // The mode is derived from the kind alone; the permission bits in st are not passed on.
  e.mode = e.is_dir ? 0755 : 0644;
  return e;
}

// "a/b.txt" gives "b.txt", a path without a slash comes back whole, and one that ends in a slash
// gives an empty name.
std::string last_component(const std::string& path) {
  auto s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// The operations served on the server.
class ShareOps {
 public:
  // Only a reference is kept: this object lives for one request, while the handles it opens stay
  // in the session for later ones.
  explicit ShareOps(SmbSession& s) : s_(s) {}

  // The root lists the server's shares; any other path lists a folder within a share. The pending
  // write is finished first so that the listing can show the file's final size.
  pp::Reply operator()(pp::op::ListDir& o) {
    if (auto e = s_.finish_pending()) return *e;
    auto sp = s_.split(o.path);
    if (sp.kind == Kind::Root) {
      auto shares = s_.list_shares();
      if (auto* e = std::get_if<Error>(&shares)) return *e;
      return pp::reply::Entries{std::move(std::get<std::vector<pp::Entry>>(shares))};
    }
    if (auto e = s_.connect_share(sp.share)) return *e;
    auto list = list_dir(sp.share, sp.path);
    if (auto* e = std::get_if<Error>(&list)) return *e;
    return pp::reply::Entries{std::move(std::get<std::vector<pp::Entry>>(list))};
  }

  pp::Reply operator()(pp::op::Mkdir& o) {
    // If an earlier write fails to finish, its error becomes the reply to this request and the
    // folder is not created. The same holds for the other operations that begin with prologue().
    if (auto e = prologue()) return *e;
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside)
      return err(pp::ErrorCode::ReadOnly, "cannot create shares directly");
    if (auto e = s_.connect_share(sp.share)) return *e;
    if (smbc_getFunctionMkdir(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(), 0755) != 0)
      return map_smb_write_error({errno});
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Rename& o) {
    if (auto e = prologue()) return *e;
    auto from = s_.split(o.from);
    if (from.kind != Kind::Inside)
      return err(pp::ErrorCode::Unsupported, "can only rename files within a share");
    auto to = s_.split(o.to);
    // Both paths must lie in the same share, because only from.share is connected below.
    if (to.kind != Kind::Inside || to.share != from.share)
      return err(pp::ErrorCode::Unsupported, "cross-share rename not supported");
    if (auto e = s_.connect_share(from.share)) return *e;
    if (smbc_getFunctionRename(ctx())(ctx(), s_.url(from.share, from.path).c_str(), ctx(),
                                      s_.url(to.share, to.path).c_str()) != 0)
      return map_smb_write_error({errno});
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Remove& o) {
    if (auto e = prologue()) return *e;
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::Unsupported, "cannot remove shares");
    if (auto e = s_.connect_share(sp.share)) return *e;
    if (pp::remove_mode(o) == pp::RemoveMode::Single) {
      // libsmbclient's unlink can answer success for a folder and leave it: ask first.
      struct stat st {};
      const std::string u = s_.url(sp.share, sp.path);
      // If the stat fails, the code goes on to unlink, whose error then becomes the reply, for
      // example when the path does not exist.
      if (smbc_getFunctionStat(ctx())(ctx(), u.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (auto e = remove_empty_dir(sp.share, sp.path)) return *e;
        return pp::reply::Ok{};
      }
      if (smbc_getFunctionUnlink(ctx())(ctx(), u.c_str()) != 0) return map_smb_write_error({errno});
      return pp::reply::Ok{};
    }
    if (auto e = remove_tree(sp.share, sp.path)) return *e;
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Read& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    // Finishes a pending write to this same path, so the read sees the bytes of earlier chunks.
    if (auto e = s_.finish_pending_for(sp.share, sp.path)) return *e;
    if (auto e = s_.connect_share(sp.share)) return *e;
    SMBCFILE* f =
        smbc_getFunctionOpen(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(), O_RDONLY, 0);
    if (!f) return map_smb_error({errno});
    // Never trust the size the server reports: read at most cap + 1 bytes.
    pp::Bytes data;
    // The extra byte tells a file of exactly cap bytes from a larger one: with a cap of 10, up to
    // 11 bytes are read, and an 11th means TooLarge. At UINT64_MAX the addition would wrap to 0
    // and nothing would be read, so that cap is used as it is.
    const std::uint64_t want = o.cap == UINT64_MAX ? o.cap : o.cap + 1;
    std::optional<Error> failure;
    // A small cap gets a small buffer, and a huge cap never allocates more than one piece at once.
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(want, PIECE));
    while (data.size() < want) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - data.size()));
      ssize_t got = smbc_getFunctionRead(ctx())(ctx(), f, buf.data(), n);
      // The loop is left with break rather than return so that the file is still closed below.
      if (got < 0) {
        failure = map_smb_error({errno});
        break;
      }
      if (got == 0) break;
      data.insert(data.end(), buf.begin(), buf.begin() + got);
    }
    // The close stands first in the condition, so it runs after a failed read too; the read's
    // error then takes precedence over the close's.
    if (smbc_getFunctionClose(ctx())(ctx(), f) != 0 && !failure) failure = map_smb_error({errno});
    if (failure) return *failure;
    if (data.size() > o.cap)
      return err(pp::ErrorCode::TooLarge,
                 "file too large: more than " + std::to_string(o.cap) + " bytes");
    return pp::reply::Bytes{std::move(data)};
  }

  // The file is emptied when it is opened, so a write that fails later leaves it shorter than the
  // data and not with its old content.
  pp::Reply operator()(pp::op::Write& o) {
    if (auto e = prologue()) return *e;
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    if (auto e = s_.connect_share(sp.share)) return *e;
    SMBCFILE* f = smbc_getFunctionOpen(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f) return map_smb_write_error({errno});
    auto written = write_all(f, o.data.data(), o.data.size());
    // A failed close counts as a failed write, because the server's refusal of data may surface
    // only there. An earlier write error is kept.
    if (smbc_getFunctionClose(ctx())(ctx(), f) != 0 && !written)
      written = map_smb_write_error({errno});
    if (written) return *written;
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Stat& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    if (auto e = s_.finish_pending_for(sp.share, sp.path)) return *e;
    if (auto e = s_.connect_share(sp.share)) return *e;
    struct stat st {};
    if (smbc_getFunctionStat(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(), &st) != 0)
      return map_smb_error({errno});
    // The name is cut from the request's path, as a stat of one path does not deliver it.
    return pp::reply::Entry{entry_from_stat(last_component(sp.path), st)};
  }

  pp::Reply operator()(pp::op::ReadRange& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    // This has to come before the open: ensure_open_read stores the size it finds, and that size
    // should include the pending bytes.
    if (auto e = s_.finish_pending_for(sp.share, sp.path)) return *e;
    if (auto e = ensure_open_read(sp)) return *e;
    pp::Bytes out;
    if (auto e = read_at(o.offset, o.length, out)) return *e;
    return pp::reply::Bytes{std::move(out)};
  }

  // Success means that the bytes were written to the open file. The file stays open for the next
  // chunk, so an error on closing it can only be reported by a later request that finishes the
  // pending write.
  pp::Reply operator()(pp::op::WriteChunk& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    if (auto e = ensure_writer(sp, o.offset)) return *e;
    if (auto e = write_all(s_.pending->file, o.data.data(), o.data.size())) {
      // After a failure it is unknown how many bytes arrived, so next_offset can no longer be
      // relied on and the writer is given up.
      s_.discard_pending();
      return *e;
    }
    // Moves only after the whole chunk is written: 4096 bytes at offset 0 make it 4096, and a
    // chunk at 4096 then continues on the same handle.
    s_.pending->next_offset += o.data.size();
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Upload& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    // The local file is opened first, so a missing or unreadable one never leaves the remote
    // file created or emptied.
    int fd = ::open(o.local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return local_error("open", o.local_path, errno);
    plimbar::posix::UniqueFd closer(fd);
    // The offset counts in both files: local byte 100 goes to remote byte 100.
    if (lseek(fd, static_cast<off_t>(o.offset), SEEK_SET) < 0)
      return local_error("seek", o.local_path, errno);
    // At offset 0 this creates or empties the remote file, so an upload of size 0 still leaves an
    // empty file there.
    if (auto e = ensure_writer(sp, o.offset)) return *e;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(o.size, PIECE)));
    std::uint64_t remaining = o.size;
    while (remaining > 0) {
      // For 10 MiB the chunks are 4, 4 and 2 MiB.
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE));
      std::size_t filled = 0;
      // read may return less than asked for, so the chunk is filled completely before it is sent.
      while (filled < chunk) {
        ssize_t n = ::read(fd, buf.data() + filled, chunk - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // discard_pending may change errno, so the value is saved first.
          int e = errno;
          s_.discard_pending();
          return local_error("read", o.local_path, e);
        }
        // End of file before the promised size. Full chunks sent before this point have already
        // reached the remote file.
        if (n == 0) {
          s_.discard_pending();
          return err(pp::ErrorCode::Other, o.local_path + ": local file shorter than expected");
        }
        filled += static_cast<std::size_t>(n);
      }
      if (auto e = write_all(s_.pending->file, buf.data(), chunk)) {
        s_.discard_pending();
        return *e;
      }
      s_.pending->next_offset += chunk;
      remaining -= chunk;
    }
    // As with WriteChunk, the remote file is still open here and a later request closes it. An
    // upload that starts at next_offset carries on with the same handle.
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Download& o) {
    auto sp = s_.split(o.path);
    if (sp.kind != Kind::Inside) return err(pp::ErrorCode::WrongType, "not a file path");
    if (auto e = s_.finish_pending_for(sp.share, sp.path)) return *e;
    // The remote file is opened before the local one, so a missing remote file neither creates nor
    // empties anything locally.
    if (auto e = ensure_open_read(sp)) return *e;
    // Only a download from offset 0 creates or empties the local file. Any other offset needs an
    // existing file and keeps its content, which lets successive ranges build up one file.
    int flags = O_WRONLY | O_CLOEXEC | (o.offset == 0 ? O_CREAT | O_TRUNC : 0);
    int fd = ::open(o.local_path.c_str(), flags, 0666);
    if (fd < 0) return local_error("open", o.local_path, errno);
    plimbar::posix::UniqueFd closer(fd);
    std::uint64_t pos = o.offset;
    // Stops at UINT64_MAX when the sum wraps: offset 5 with length UINT64_MAX would give 4 and end
    // the loop before it began.
    const std::uint64_t end = o.offset + o.length < o.offset ? UINT64_MAX : o.offset + o.length;
    while (pos < end) {
      const std::uint64_t want = std::min<std::uint64_t>(end - pos, PIECE);
      pp::Bytes piece;
      if (auto e = read_at(pos, want, piece)) return *e;
      // Nothing at this position means the remote file has ended, which also makes a range past
      // the end a success.
      if (piece.empty()) break;
      std::size_t done = 0;
      while (done < piece.size()) {
        // Writes at the same position the bytes have in the remote file, and repeats for the rest
        // when pwrite takes only part of them.
        ssize_t n =
            ::pwrite(fd, piece.data() + done, piece.size() - done, static_cast<off_t>(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return local_error("write", o.local_path, errno);
        if (n == 0)
          return err(pp::ErrorCode::Other,
                     "write " + o.local_path + ": failed to write whole buffer");
        done += static_cast<std::size_t>(n);
      }
      pos += piece.size();
      // A piece shorter than asked for is the last one, which saves another read. A 10 MiB file
      // read to its end gives 4, 4 and 2 MiB and stops here.
      if (piece.size() < want) break;
    }
    return pp::reply::Ok{};
  }

 private:
  // std::get throws if the session has no context. on_share checks for that before it builds a
  // ShareOps, so the operations can call this freely.
  SMBCCTX* ctx() { return std::get<SMBCCTX*>(s_.context()); }

  // Finishes the pending write and closes the open read, as every changing request does.
  std::optional<Error> prologue() {
    // The error is held back until the open read is closed as well, so neither handle is skipped
    // when finishing the write fails.
    auto e = s_.finish_pending();
    s_.close_open_read();
    return e;
  }

  std::variant<std::vector<pp::Entry>, Error> list_dir(const std::string& share,
                                                       const std::string& path) {
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx())(ctx(), s_.url(share, path).c_str());
    if (!dir) return map_smb_error({errno});
    std::vector<pp::Entry> out;
    for (;;) {
      struct stat st {};
      const struct libsmb_file_info* fi = smbc_getFunctionReaddirPlus2(ctx())(ctx(), dir, &st);
      // The null result ends the loop, and the directory is closed before the caller does anything
      // with the entries.
      if (!fi) break;
      std::string name = fi->name ? fi->name : "";
      // Names the host could not join safely into a local path are left out.
      if (!acceptable_name(name)) continue;
      pp::Entry e = entry_from_stat(name, st);
      // Either source can mark a folder: the mode in st or bit 0x10 of the attributes. The mode is
      // therefore set again, since entry_from_stat judged by st alone. Size and time are replaced
      // by the values in fi.
      e.is_dir = S_ISDIR(st.st_mode) || (fi->attrs & 0x10) != 0;
      e.mode = e.is_dir ? 0755 : 0644;
      e.size = fi->size;
      if (fi->mtime_ts.tv_sec >= 0) {
        e.mtime = fi->mtime_ts.tv_sec;
      } else {
        // entry_from_stat may have set a time from st, which must not remain when fi has none that
        // can be used.
        e.mtime.reset();
      }
      out.push_back(std::move(e));
    }
    smbc_getFunctionClosedir(ctx())(ctx(), dir);
    return out;
  }

  // Works from the bottom up: subfolders, then files, then the emptied folder itself. The first
  // error stops it, and what was deleted by then stays deleted. Names that list_dir leaves out are
  // not deleted, so a folder holding one is not empty at the end and the remove reports an error.
  std::optional<Error> remove_tree(const std::string& share, const std::string& path) {
    auto list = list_dir(share, path);
    if (auto* e = std::get_if<Error>(&list)) {
      // WrongType means that the path is not a folder and so could not be listed; it is then
      // removed as a file. Any other error is final.
      if (e->code != pp::ErrorCode::WrongType) return *e;
      if (smbc_getFunctionUnlink(ctx())(ctx(), s_.url(share, path).c_str()) != 0)
        return map_smb_write_error({errno});
      return std::nullopt;
    }
    std::vector<std::string> dirs, files;
    for (auto& e : std::get<std::vector<pp::Entry>>(list)) {
      // "a" with the entry "b" becomes "a/b"; for an empty path the name stands alone, without a
      // leading slash.
      std::string child = path.empty() ? e.name : path + "/" + e.name;
      (e.is_dir ? dirs : files).push_back(std::move(child));
    }
    for (auto& d : dirs)
      if (auto e = remove_tree(share, d)) return e;
    for (auto& f : files)
      if (smbc_getFunctionUnlink(ctx())(ctx(), s_.url(share, f).c_str()) != 0)
        return map_smb_write_error({errno});
    return remove_empty_dir(share, path);
  }

  // libsmbclient can report success for a folder that is not empty and so was kept: check.
  std::optional<Error> remove_empty_dir(const std::string& share, const std::string& path) {
    const std::string u = s_.url(share, path);
    if (smbc_getFunctionRmdir(ctx())(ctx(), u.c_str()) != 0) return map_smb_write_error({errno});
    struct stat st {};
    // A stat that succeeds after the rmdir means the folder is still there. A stat that fails is
    // taken as proof that it is gone.
    if (smbc_getFunctionStat(ctx())(ctx(), u.c_str(), &st) == 0)
      return err(pp::ErrorCode::Other, std::strerror(ENOTEMPTY));
    return std::nullopt;
  }

  // Repeats until all n bytes are taken, as one call may accept only part of them. Zero accepted
  // bytes is treated as an error, since the loop would otherwise never end; n of 0 succeeds at
  // once.
  std::optional<Error> write_all(SMBCFILE* f, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = smbc_getFunctionWrite(ctx())(ctx(), f, p, n);
      if (w < 0) return map_smb_write_error({errno});
      if (w == 0) return err(pp::ErrorCode::Other, "SMB write accepted no bytes");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
  }

  // Continues the pending write at exactly its next offset, or opens a new writer.
  std::optional<Error> ensure_writer(const SharePath& sp, std::uint64_t offset) {
    // An open read remembers the file's size from when it was opened. Closing it makes the next
    // read open the file again and learn the new size.
    if (s_.open_read && s_.open_read->share == sp.share && s_.open_read->path == sp.path)
      s_.close_open_read();
    // Offset 0 always means a fresh start, even if the pending write also stands at 0, because the
    // file must be emptied again. With next_offset at 4096, a chunk at 4096 continues, while one
    // at 8192 closes this writer and opens another.
    if (offset != 0 && s_.pending && s_.pending->share == sp.share && s_.pending->path == sp.path &&
        s_.pending->next_offset == offset)
      return std::nullopt;
    if (auto e = s_.finish_pending()) return e;
    if (auto e = s_.connect_share(sp.share)) return e;
    // Only offset 0 empties the file; a writer opened further in keeps the bytes around its
    // window.
    const int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
    SMBCFILE* f =
        smbc_getFunctionOpen(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(), flags, 0644);
    if (!f) return map_smb_write_error({errno});
    if (offset != 0 &&
        smbc_getFunctionLseek(ctx())(ctx(), f, static_cast<off_t>(offset), SEEK_SET) < 0) {
      int e = errno;
      smbc_getFunctionClose(ctx())(ctx(), f);
      return map_smb_write_error({e});
    }
    // Stored only after the open and the seek have both worked, so a pending write always has a
    // handle at next_offset.
    s_.pending = PendingWrite{sp.share, sp.path, f, offset};
    return std::nullopt;
  }

  // Requests for the same path share one handle, so reading a file range by range opens it once.
  // Another path replaces it.
  std::optional<Error> ensure_open_read(const SharePath& sp) {
    if (s_.open_read && s_.open_read->share == sp.share && s_.open_read->path == sp.path)
      return std::nullopt;
    s_.close_open_read();
    if (auto e = s_.connect_share(sp.share)) return e;
    SMBCFILE* f =
        smbc_getFunctionOpen(ctx())(ctx(), s_.url(sp.share, sp.path).c_str(), O_RDONLY, 0);
    if (!f) return map_smb_error({errno});
    struct stat st {};
    // The size is read here once and bounds each read through this handle. On failure the handle
    // is closed at once, as nothing has stored it yet.
    if (smbc_getFunctionFstat(ctx())(ctx(), f, &st) != 0) {
      int e = errno;
      smbc_getFunctionClose(ctx())(ctx(), f);
      return map_smb_error({e});
    }
    s_.open_read = OpenRead{sp.share, sp.path, f, static_cast<std::uint64_t>(st.st_size)};
    return std::nullopt;
  }

  // Reads up to `len` bytes at `offset` through the open read (bounded by the size known
  // when it was opened). A failure closes the handle and drops it.
  std::optional<Error> read_at(std::uint64_t offset, std::uint64_t len, pp::Bytes& out) {
    // Needs an open read, so callers go through ensure_open_read successfully first.
    const std::uint64_t size = s_.open_read->size;
    // At or past the end, out stays as the caller passed it and the result is a success. The test
    // also keeps the subtraction below from wrapping.
    if (offset >= size || len == 0) return std::nullopt;
    // For a size of 10, offset 7 and length 100 this gives 3.
    std::uint64_t want = std::min(len, size - offset);
    out.resize(static_cast<std::size_t>(want));
    SMBCFILE* f = s_.open_read->file;
    if (smbc_getFunctionLseek(ctx())(ctx(), f, static_cast<off_t>(offset), SEEK_SET) < 0) {
      int e = errno;
      s_.discard_open_read();
      return map_smb_error({e});
    }
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = smbc_getFunctionRead(ctx())(ctx(), f, out.data() + got,
                                              static_cast<std::size_t>(want) - got);
      if (n < 0) {
        int e = errno;
        // Dropping the handle makes the next request open the file anew and not reuse one that has
        // failed.
        s_.discard_open_read();
        out.clear();
        return map_smb_error({e});
      }
      // The file can have become shorter since it was opened; the buffer is then cut to the bytes
      // that really came.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return std::nullopt;
  }

  SmbSession& s_;
};

}  // namespace

// Capability flags not named here keep their defaults in pp::Caps. A flag should be set only for
// something ShareOps can serve.
SmbHandler::SmbHandler(Settings settings)
    : NetworkHandler(pp::Caps{.writable = true,
                              .mkdir = true,
                              .write_chunk = true,
                              .random_read = true,
                              .local_transfer = true}),
      session_(std::move(settings)) {}

// The common entry to ShareOps. The type O selects the overload at compile time, so a request type
// without one does not compile.
template <class O>
pp::Reply SmbHandler::on_share(O& o) {
  // Without a usable context its error is the reply, and no operation starts.
  auto c = session_.context();
  if (auto* e = std::get_if<Error>(&c)) return *e;
  return ShareOps(session_)(o);
}

pp::Reply SmbHandler::serve(pp::FileRequest request) {
  // The variant holds pointers to the operations, so each is handed on by reference and not
  // copied.
  return std::visit([&](auto* o) { return on_share(*o); }, request);
}
// Chunks arrive here and not through serve, but take the same path and share the same pending
// write.
pp::Reply SmbHandler::on_write_chunk(pp::op::WriteChunk& o, const pp::ProgressSink&) {
  return on_share(o);
}

namespace {
// The field order is part of the interface with the process: the usage text in program() names the
// same five in the same order, so a change to one needs the same change in the other.
constexpr std::string_view MANIFEST =
    R"(# Plugin manifest — read by the app at startup to learn what this plugin
# is and how to present it. The app never spawns the plugin to discover it.
id = "smb"
name = "SMB"
version = "@@PLIMBAR_VERSION@@"
kind = "vfs"
exe = "smbridge"

# Connect-dialog fields. Their order here is also the order field values
# are handed to the plugin process as arguments.
[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "445" },
  { key = "user", label = "User", kind = "text" },
  { key = "password", label = "Password", kind = "secret" },
  { key = "share", label = "Share", kind = "text" },
]
)";
}  // namespace

// The handler is made by the lambda from the connection values, with the password as a separate
// argument. main fills in the version afterwards, before it runs the program.
pp::PluginProgram program() {
  return pp::network_program(
      "smb", "usage: smbridge <socket> <host> <port> <user> <password> <share>", MANIFEST,
      [](const std::vector<std::string>& values, const std::string& password) {
        return std::make_unique<SmbHandler>(parse_arguments(values, password));
      });
}

}  // namespace smbridge
