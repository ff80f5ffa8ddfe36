/*
 * Serves file requests on an SFTP server through libssh2. For each request, serve() gets the open
 * SFTP channel from the session, builds a short-lived ServerOps around it and lets std::visit pick
 * the overload for the operation. The overloads turn the request path into an absolute one, make
 * the libssh2 calls and return either a result or an Error whose text comes from the session's
 * last error. That error state is shared by the whole connection, so it has to be read before
 * another libssh2 call replaces it. Listing and recursive removal both build on read_dir.
 */
#include "sftp_handler.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <plimbar/unique_fd.hpp>

#include "plugin_protocol/store_path.hpp"
#include "plugin_protocol/vfs_path.hpp"

namespace sftpbridge {
namespace {

using Error = pp::reply::Error;
constexpr std::size_t BUFFER = 524'288;  // one transfer buffer per upload or download

using RawListing = std::vector<std::pair<std::string, LIBSSH2_SFTP_ATTRIBUTES>>;

Error err(pp::ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

// A handle closed on every way out.
struct Handle {
  // Null after a failed open, in which case nothing is closed. On an error return the message is
  // built before this destructor runs, so closing the handle cannot replace the error being
  // reported.
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  ~Handle() {
    if (h) libssh2_sftp_close_handle(h);
  }
};

// A listed name for a message: NUL bytes shown as \0.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// A server may leave out any attribute, and flags tells which ones it sent. Fields without their
// flag hold no information and are not copied.
pp::Entry entry_from_attrs(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  pp::Entry e;
  e.name = std::move(name);
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) e.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) e.mtime = static_cast<std::int64_t>(a.mtime);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    // The permission word holds both the file type and the access bits: 040755 gives mode 0755 and
    // is_dir true, 0100644 gives mode 0644 and is_dir false.
    e.mode = static_cast<std::uint32_t>(a.permissions & 0777);
    e.is_dir = (a.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
  } else {
    // Without the permission word the file type is unknown too, so is_dir keeps its default and
    // only a usual file mode is filled in.
    e.mode = 0644;
  }
  return e;
}

// The operations served on the server.
class ServerOps {
 public:
  // Borrows the session and the channel; both must outlive this object, which serve() creates anew
  // for each request.
  ServerOps(SftpSession& s, LIBSSH2_SFTP* sftp) : s_(s), sftp_(sftp) {}

  pp::Reply operator()(pp::op::ListDir& o) {
    auto raw = read_dir(pp::vfs_path::absolute(o.path));
    if (auto* e = std::get_if<Error>(&raw)) return *e;
    std::vector<pp::Entry> out;
    for (auto& [name, attrs] : std::get<RawListing>(raw))
      // A name that is not valid UTF-8 cannot be passed on without naming another file.
      if (pp::listable_name(name)) out.push_back(entry_from_attrs(name, attrs));
    return pp::reply::Entries{std::move(out)};
  }

  pp::Reply operator()(pp::op::Stat& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    LIBSSH2_SFTP_ATTRIBUTES a{};
    // STAT follows links, so a link to a folder is reported as a folder here, whereas remove()
    // uses LSTAT to see the link itself.
    if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned>(path.size()),
                             LIBSSH2_SFTP_STAT, &a) != 0)
      return sftp_error("stat");
    // The root has no last component to use as a name, so it is named "/".
    std::string name = path == "/" ? "/" : pp::vfs_path::file_name(path);
    return pp::reply::Entry{entry_from_attrs(std::move(name), a)};
  }

  pp::Reply operator()(pp::op::Mkdir& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0755) != 0)
      return sftp_error("mkdir");
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Rename& o) {
    const std::string from = pp::vfs_path::absolute(o.from);
    const std::string to = pp::vfs_path::absolute(o.to);
    if (libssh2_sftp_rename_ex(sftp_, from.data(), static_cast<unsigned>(from.size()), to.data(),
                               static_cast<unsigned>(to.size()), 7) != 0)
      return sftp_error("rename");
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Remove& o) {
    if (auto e = remove(pp::vfs_path::absolute(o.path), pp::remove_mode(o))) return *e;
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Read& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    Handle f{open(path, LIBSSH2_FXF_READ, 0)};
    if (!f.h) return sftp_error("read");
    // Never trust a size: stop once more than cap bytes have arrived.
    pp::Bytes data;
    std::vector<char> buf(BUFFER);
    for (;;) {
      // n is the number of bytes that arrived, which may be less than the buffer holds; only a
      // zero marks the end of the file.
      ssize_t n = libssh2_sftp_read(f.h, buf.data(), buf.size());
      if (n == LIBSSH2_ERROR_EAGAIN) continue;
      if (n < 0) return plain_error("read");
      if (n == 0) break;
      data.insert(data.end(), buf.data(), buf.data() + n);
      // Checked after the append, so data may pass the cap by up to one read before the loop ends.
      // A file of exactly cap bytes is accepted. The number in the message is what has arrived so
      // far, not the file size: with a cap of 10 and a first read of 30 it says "30 bytes exceeds
      // cap 10".
      if (data.size() > o.cap)
        return err(pp::ErrorCode::TooLarge,
                   std::to_string(data.size()) + " bytes exceeds cap " + std::to_string(o.cap));
    }
    return pp::reply::Bytes{std::move(data)};
  }

  pp::Reply operator()(pp::op::ReadRange& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    Handle f{open(path, LIBSSH2_FXF_READ, 0)};
    if (!f.h) return sftp_error("read_chunk");
    libssh2_sftp_seek64(f.h, o.offset);
    pp::Bytes data;
    // Sized to the request when that is smaller, so a short range does not allocate the full half
    // megabyte.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(o.length, BUFFER)));
    while (data.size() < o.length) {
      // Limits the last read to what is still missing. For a length of 600,000, once 524,288 bytes
      // are in, want is 75,712, so the reply cannot be longer than asked.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), o.length - data.size()));
      ssize_t n = libssh2_sftp_read(f.h, buf.data(), want);
      if (n < 0) return plain_error("read_chunk");
      // A range that reaches past the end of the file is not an error: the reply holds the bytes
      // that exist.
      if (n == 0) break;
      data.insert(data.end(), buf.data(), buf.data() + n);
    }
    return pp::reply::Bytes{std::move(data)};
  }

  pp::Reply operator()(pp::op::Write& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    // Truncating on open means the new content replaces the old instead of overwriting only its
    // beginning.
    Handle f{open(path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644)};
    if (!f.h) return sftp_error("write");
    if (auto e =
            write_all(f.h, reinterpret_cast<const char*>(o.data.data()), o.data.size(), "write"))
      return *e;
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Upload& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    // The local file is opened first: a local failure never creates or empties the remote file.
    plimbar::posix::UniqueFd local(::open(o.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!local) return local_error("open local", errno);
    // The local file is moved to the same offset as the remote one below, so a resumed upload
    // sends only the rest.
    if (lseek(local.get(), static_cast<off_t>(o.offset), SEEK_SET) < 0)
      return local_error("seek local", errno);
    // A resumed upload must not truncate, which would wipe the part already sent, nor create: if
    // the remote file has vanished, the open fails instead of starting a new file with a gap at
    // its front.
    const unsigned long flags = o.offset == 0
                                    ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC
                                    : LIBSSH2_FXF_WRITE;
    Handle f{open(path, flags, 0644)};
    if (!f.h) return sftp_error("upload");
    if (o.offset != 0) libssh2_sftp_seek64(f.h, o.offset);
    // With size 0 the buffer is empty and the loop does not run, but the open above has already
    // created or emptied the remote file, which is the whole job for an empty upload at offset 0.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(o.size, BUFFER)));
    std::uint64_t remaining = o.size;
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, BUFFER));
      ssize_t n = ::read(local.get(), buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return local_error("read local", errno);
      // The local file ended before size bytes were read, for instance because it was shortened
      // meanwhile. What was sent so far stays on the server.
      if (n == 0)
        return err(pp::ErrorCode::Other, o.local_path + ": local file shorter than expected");
      // A chunk counts as sent only when write_all has passed all of it on; remaining is reduced
      // after that.
      if (auto e = write_all(f.h, buf.data(), static_cast<std::size_t>(n), "upload")) return *e;
      remaining -= static_cast<std::uint64_t>(n);
    }
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Download& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    // The remote file is opened before the local one, so a missing remote file neither creates nor
    // empties anything locally.
    Handle f{open(path, LIBSSH2_FXF_READ, 0)};
    if (!f.h) return sftp_error("download");
    if (o.offset != 0) libssh2_sftp_seek64(f.h, o.offset);
    // Mirrors the upload: only a download from offset 0 creates or truncates, while a resumed one
    // needs the existing local part.
    const int flags = O_WRONLY | O_CLOEXEC | (o.offset == 0 ? O_CREAT | O_TRUNC : 0);
    plimbar::posix::UniqueFd local(::open(o.local_path.c_str(), flags, 0666));
    if (!local) return local_error("open local", errno);
    if (lseek(local.get(), static_cast<off_t>(o.offset), SEEK_SET) < 0)
      return local_error("seek local", errno);
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(o.length, BUFFER)));
    std::uint64_t remaining = o.length;
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, BUFFER));
      ssize_t n = libssh2_sftp_read(f.h, buf.data(), want);
      if (n < 0) return plain_error("download");
      if (n == 0) break;
      std::size_t done = 0;
      // write() may take only part of the buffer. If 100 bytes arrived and 60 were written, the
      // next round starts at byte 60 with 40 to go.
      while (done < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(local.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return local_error("write local", errno);
        if (w == 0) return err(pp::ErrorCode::Other, "write local: failed to write whole buffer");
        done += static_cast<std::size_t>(w);
      }
      remaining -= static_cast<std::uint64_t>(n);
    }
    return pp::reply::Ok{};
  }

 private:
  // The path goes with its length instead of a terminating NUL. The mode matters only when the
  // flags let the server create the file.
  LIBSSH2_SFTP_HANDLE* open(const std::string& path, unsigned long flags, long mode) {
    return libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), flags, mode,
                                LIBSSH2_SFTP_OPENFILE);
  }

  // "{op}: {libssh2 text}", code NotFound for the SFTP status "no such file".
  Error sftp_error(const char* op) {
    // Fetched first, while the session still holds the error of the call that failed.
    std::string text = s_.last_error();
    pp::ErrorCode code = pp::ErrorCode::Other;
    // The SFTP status belongs to this failure only if the session reports a protocol error. After
    // a timeout or a lost connection it could be left over from an earlier request and turn the
    // failure into a false NotFound.
    if (libssh2_session_last_errno(s_.session()) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
      unsigned long status = libssh2_sftp_last_error(sftp_);
      if (status == LIBSSH2_FX_NO_SUCH_FILE) {
        code = pp::ErrorCode::NotFound;
        text += " (no such file)";
      } else if (status == LIBSSH2_FX_PERMISSION_DENIED) {
        text += " (permission denied)";
      } else {
        text += " (status " + std::to_string(status) + ")";
      }
    }
    return err(code, std::string(op) + ": " + text);
  }
  // For failures in the middle of a transfer, when the file is already open: there is no search
  // for a "no such file" status, and the code is Other.
  Error plain_error(const char* op) {
    return err(pp::ErrorCode::Other, std::string(op) + ": " + s_.last_error());
  }
  // Takes errno as an argument, so the value is captured at the call before building the message
  // can change it.
  static Error local_error(const char* op, int e) {
    return err(pp::ErrorCode::Other, std::string(op) + ": " + std::strerror(e));
  }

  // Sends all n bytes or returns an error. libssh2 may accept fewer than offered, so the pointer
  // and the count move on by what it took; a result of zero ends the loop, which would otherwise
  // spin without progress.
  std::optional<Error> write_all(LIBSSH2_SFTP_HANDLE* h, const char* p, std::size_t n,
                                 const char* op) {
    while (n > 0) {
      ssize_t w = libssh2_sftp_write(h, p, n);
      if (w < 0) return plain_error(op);
      if (w == 0)
        return err(pp::ErrorCode::Other, std::string(op) + ": the server accepted no bytes");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
  }

  // A folder (seen without following links) is emptied first when Recursive; a link, even
  // to a folder, is unlinked and never entered, so whatever it leads to stays untouched.
  std::optional<Error> remove(const std::string& path, pp::RemoveMode mode) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    // True only if the server clearly says "folder". When the query fails or carries no
    // permissions, the path is treated as a file, and the error the caller sees is that of the
    // unlink.
    bool is_dir = libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned>(path.size()),
                                       LIBSSH2_SFTP_LSTAT, &a) == 0 &&
                  (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                  (a.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
    if (!is_dir) {
      if (libssh2_sftp_unlink_ex(sftp_, path.data(), static_cast<unsigned>(path.size())) != 0)
        return sftp_error("remove");
      return std::nullopt;
    }
    // Without Recursive the folder goes straight to rmdir, which the server refuses while the
    // folder still has entries.
    if (mode == pp::RemoveMode::Recursive) {
      // Raw names here: a name the listing hides must still go, or the folder stays. Every name
      // is checked before anything is removed: a name that could lead elsewhere once joined to
      // the path ends the removal.
      auto raw = read_dir(path);
      // read_dir has closed its directory handle by now, so the recursion does not keep one open
      // per level.
      if (auto* e = std::get_if<Error>(&raw)) return *e;
      const RawListing& children = std::get<RawListing>(raw);
      // Covers this level only; the names inside a subfolder are checked when the recursion enters
      // it. A NUL in the refused name is made visible in the message.
      for (const auto& child : children)
        if (!pp::StorePath::valid_name(child.first))
          return err(pp::ErrorCode::Other, "remove: the listing of " + path +
                                               " holds an unusable name: \"" +
                                               printable(child.first) + "\"");
      // Stops at the first failure. Children removed before it stay removed, and this folder
      // itself is kept.
      for (const auto& child : children) {
        if (auto e = remove(pp::vfs_path::child(path, child.first), pp::RemoveMode::Recursive))
          return e;
      }
    }
    if (libssh2_sftp_rmdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size())) != 0)
      return sftp_error("rmdir");
    return std::nullopt;
  }

  // Every entry of a folder but "." and "..", with the attributes the server sent.
  std::variant<RawListing, Error> read_dir(const std::string& path) {
    Handle dir{libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0, 0,
                                    LIBSSH2_SFTP_OPENDIR)};
    if (!dir.h) return sftp_error("list");
    RawListing out;
    std::vector<char> name(4096);
    for (;;) {
      // Cleared for each entry, so attributes of the previous one cannot show up on an entry that
      // was sent without them.
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      int n = libssh2_sftp_readdir_ex(dir.h, name.data(), name.size(), nullptr, 0, &attrs);
      // The name did not fit. The buffer doubles, from 4096 to 8192 and so on, and the call is
      // repeated, so a long name is not lost from the listing.
      if (n == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
        name.resize(name.size() * 2);
        continue;
      }
      if (n < 0) return sftp_error("list");
      if (n == 0) break;
      // Built from the returned length rather than up to a NUL, so a name with a NUL inside
      // arrives whole and the name checks can see it.
      std::string entry(name.data(), static_cast<std::size_t>(n));
      if (entry != "." && entry != "..") out.emplace_back(std::move(entry), attrs);
    }
    return out;
  }

  SftpSession& s_;
  LIBSSH2_SFTP* sftp_;
};

}  // namespace

// The capabilities are fixed at construction and handed to the base class, before any connection
// exists.
SftpHandler::SftpHandler(Settings settings, Timeouts timeouts)
    : NetworkHandler(pp::Caps{.writable = true,
                              .set_perms = true,
                              .mkdir = true,
                              .random_read = true,
                              .local_transfer = true}),
      session_(std::move(settings), timeouts) {}

pp::Reply SftpHandler::serve(pp::FileRequest request) {
  // Opens the connection on the first request; later ones get the same channel back, or the same
  // failure text if the first attempt failed.
  auto c = session_.connect();
  if (auto* e = std::get_if<std::string>(&c)) return Error{pp::ErrorCode::Other, *e};
  ServerOps ops(session_, std::get<LIBSSH2_SFTP*>(c));
  // The request holds a pointer to one operation. A new operation type needs its own overload in
  // ServerOps, or this line no longer compiles.
  return std::visit([&](auto* o) { return ops(*o); }, request);
}

namespace {
// The fields stand in the same order as the arguments in the usage text of program(): host, port,
// user, password. A change to one must be made in the other.
constexpr std::string_view MANIFEST =
    R"(# Plugin manifest — read by the app at startup. The order of `fields` here is
# the order their values are handed to the plugin process as arguments.
id = "sftp"
name = "SFTP"
version = "@@PLIMBAR_VERSION@@"
kind = "vfs"
exe = "sftpbridge"

[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "22" },
  { key = "user", label = "User", kind = "text", required = true },
  { key = "password", label = "Password", kind = "secret" },
]
)";
}  // namespace

pp::PluginProgram program() {
  return pp::network_program(
      "sftp", "usage: sftpbridge <socket> <host> <port> <user> <password>", MANIFEST,
      [](const std::vector<std::string>& values, const std::string& password) {
        // Creates the handler from the parsed arguments. Nothing is connected here, so a wrong
        // host or password shows up with the first request and not at start.
        return std::make_unique<SftpHandler>(parse_arguments(values, password));
      });
}

}  // namespace sftpbridge
