#include "ftp_handler.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <span>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>
#include "plimbar_posix/replacer.hpp"
#include "plugin_protocol/store_path.hpp"
#include "plugin_protocol/vfs_path.hpp"
#include "plugin_protocol/wire.hpp"

namespace ftpbridge {
namespace {

using Error = pp::reply::Error;
constexpr std::size_t PIECE = 8192;  // transfer buffer of writes, uploads and downloads

Error err(pp::ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

// "{op}: {text}"; the code comes from the reply code, never from the text.
Error ftp_error(const char* op, const FtpError& e) {
  return err(e.code == 550 ? pp::ErrorCode::NotFound : pp::ErrorCode::Other,
             std::string(op) + ": " + e.text);
}

pp::Entry entry_from_listing(const ListingEntry& l) {
  pp::Entry e;
  e.name = l.name;
  e.size = l.size;
  if (l.mtime && *l.mtime >= 0) e.mtime = l.mtime;
  e.is_dir = l.type == ListingEntry::Type::Directory;
  e.is_symlink = l.type == ListingEntry::Type::Symlink;
  e.mode = e.is_dir ? 0755 : 0644;
  return e;
}

// A listing as it arrives, cut into lines and parsed, keeping no more than one Entries reply
// can carry: a server that never stops sending fails the request instead of growing the
// plugin without end. Bounded are the entries a panel would show (the protocol's MAX_ENTRIES),
// the message the kept entries need (each its struct, its name as text and a word for a far
// pointer to it, against the protocol's MAX_MESSAGE_WORDS) and the line being read (never
// longer than that message). "." and ".." are not kept: no request names them.
class ListingReader {
 public:
  ListingReader(bool mlsd, std::vector<ListingEntry>& out)
      : mlsd_(mlsd), now_(std::time(nullptr)), out_(out) {}

  // The next piece of the listing; false once it passed a bound (failure() says which).
  bool take(std::span<const std::uint8_t> piece) {
    const char* p = reinterpret_cast<const char*>(piece.data());
    std::size_t n = piece.size();
    while (n > 0) {
      const auto* feed = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t length = feed ? static_cast<std::size_t>(feed - p) : n;
      if (line_.size() + length > MESSAGE_BYTES)
        return fail("listing line longer than the " + std::to_string(MESSAGE_BYTES) +
                    " bytes one reply carries");
      line_.append(p, length);
      if (!feed) break;
      if (!end_line()) return false;
      p += length + 1;
      n -= length + 1;
    }
    return true;
  }

  // The last line, when the listing does not end with a line feed.
  bool finish() { return line_.empty() || end_line(); }

  const std::optional<FtpError>& failure() const { return failure_; }

 private:
  static constexpr std::uint64_t MESSAGE_BYTES = pp::MAX_MESSAGE_WORDS * 8;
  // The message's root, the Response and the list's tag word, with room to spare.
  static constexpr std::uint64_t FIXED_WORDS = 16;

  bool end_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    auto e = mlsd_ ? parse_mlsx_line(line_) : parse_list_line(line_, now_);
    line_.clear();
    if (!e || e->name == "." || e->name == "..") return true;
    if (pp::listable_name(e->name) && ++listable_ > pp::MAX_ENTRIES)
      return fail("listing has more than " + std::to_string(pp::MAX_ENTRIES) +
                  " entries, the most one reply carries");
    words_ += 5 + (e->name.size() + 8) / 8;
    if (words_ > pp::MAX_MESSAGE_WORDS)
      return fail("listing needs more than the " + std::to_string(MESSAGE_BYTES) +
                  " bytes one reply carries");
    // Link targets are never shown or followed: not kept.
    std::string().swap(e->link_target);
    out_.push_back(std::move(*e));
    return true;
  }

  bool fail(std::string text) {
    failure_ = FtpError{0, std::move(text)};
    return false;
  }

  bool mlsd_;
  std::time_t now_;
  std::vector<ListingEntry>& out_;
  std::string line_;
  std::size_t listable_ = 0;
  std::uint64_t words_ = FIXED_WORDS;
  std::optional<FtpError> failure_;
};

// The answer a request gets before any connection is made, where it needs neither the
// server nor (for a refusal) the local file.
template <class O>
std::optional<pp::Reply> without_server(const O&) {
  return std::nullopt;
}

std::optional<pp::Reply> without_server(const pp::op::Stat& o) {
  if (pp::vfs_path::absolute(o.path) == "/")
    return pp::reply::Entry{pp::Entry{"/", 0, std::nullopt, 0755, true, false}};
  return std::nullopt;
}

std::optional<pp::Reply> without_server(const pp::op::Upload& o) {
  if (o.offset != 0) return Error{pp::ErrorCode::Unsupported, "FTP cannot resume writes"};
  // A local file that cannot be opened fails before any connection is made.
  int fd = ::open(o.local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error{pp::ErrorCode::Other, "open " + o.local_path + ": " + std::strerror(errno)};
  ::close(fd);
  return std::nullopt;
}

std::optional<pp::Reply> without_server(const pp::op::Download& o) {
  if (o.offset != 0) return Error{pp::ErrorCode::Unsupported, "FTP cannot resume reads"};
  return std::nullopt;
}

// The operations served over the control connection `c`.
class ServerOps {
 public:
  explicit ServerOps(FtpClient* c) : c_(c) {}

  pp::Reply operator()(pp::op::ListDir& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    std::vector<ListingEntry> list;
    if (auto e = list_entries(path, list)) return ftp_error("list", *e);
    std::vector<pp::Entry> out;
    for (auto& l : list)
      if (pp::listable_name(l.name)) out.push_back(entry_from_listing(l));
    // A listing of a file path answers with that file's own line.
    const std::string last = pp::vfs_path::file_name(path);
    if (out.size() == 1 && !out[0].is_dir && !last.empty() && out[0].name == last &&
        !listed_as_folder_)
      return err(pp::ErrorCode::WrongType, "not a directory: " + o.path);
    return pp::reply::Entries{std::move(out)};
  }

  pp::Reply operator()(pp::op::Stat& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    if (path == "/") return pp::reply::Entry{pp::Entry{"/", 0, std::nullopt, 0755, true, false}};
    const std::string parent = pp::vfs_path::parent(path);
    const std::string name = pp::vfs_path::file_name(path);
    std::vector<ListingEntry> list;
    if (auto e = list_entries(parent, list)) return ftp_error("stat", *e);
    for (auto& l : list)
      if (l.name == name) return pp::reply::Entry{entry_from_listing(l)};
    return err(pp::ErrorCode::NotFound, o.path + ": not found");
  }

  pp::Reply operator()(pp::op::Mkdir& o) {
    if (auto e = c_->expect("MKD " + pp::vfs_path::absolute(o.path), {257, 200}))
      return ftp_error("mkdir", *e);
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Rename& o) {
    if (auto e = c_->expect("RNFR " + pp::vfs_path::absolute(o.from), {350}))
      return ftp_error("rename", *e);
    if (auto e = c_->expect("RNTO " + pp::vfs_path::absolute(o.to), {250, 200}))
      return ftp_error("rename", *e);
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Remove& o) {
    if (auto e = remove(pp::vfs_path::absolute(o.path), pp::remove_mode(o))) return *e;
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Read& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    DataConnection data;
    if (auto e = c_->start_transfer("RETR " + path, data)) return ftp_error("read", *e);
    std::vector<std::uint8_t> bytes;
    // Never trust a size: stop once more than cap bytes have arrived.
    auto re = read_all(data.fd(), bytes, o.cap);
    const bool too_large = bytes.size() > o.cap;
    data.close();
    auto fe = end_transfer(!too_large && !re);
    if (re) return ftp_error("read", *re);
    if (too_large)
      return err(pp::ErrorCode::TooLarge,
                 std::to_string(bytes.size()) + " bytes exceeds cap " + std::to_string(o.cap));
    if (fe) return ftp_error("read", *fe);
    return pp::reply::Bytes{std::move(bytes)};
  }

  pp::Reply operator()(pp::op::ReadRange& o) {
    const std::string path = pp::vfs_path::absolute(o.path);
    if (o.length == 0) return pp::reply::Bytes{};
    std::uint64_t skip = 0;
    if (o.offset > 0) {
      FtpError e;
      auto r = c_->command("REST " + std::to_string(o.offset), e);
      if (!r) return ftp_error("read", e);
      if (r->code != 350) skip = o.offset;  // no restart: read from the start and skip
    }
    DataConnection data;
    if (auto e = c_->start_transfer("RETR " + path, data)) {
      // A restart point past the end of the file: nothing to read there.
      if (skip == 0 && o.offset > 0 && (e->code == 554 || e->code == 551))
        return pp::reply::Bytes{};
      return ftp_error("read", *e);
    }
    std::vector<std::uint8_t> bytes;
    const std::uint64_t end = o.length > UINT64_MAX - skip ? UINT64_MAX : skip + o.length;
    auto re = read_all(data.fd(), bytes, end == UINT64_MAX ? end : end - 1);
    const bool cut = bytes.size() >= end;
    data.close();
    // Stopping early aborts the transfer; the server then answers 426 or 226, either is fine.
    auto fe = end_transfer(!cut && !re);
    if (re) return ftp_error("read", *re);
    if (fe) return ftp_error("read", *fe);
    pp::Bytes out;
    if (bytes.size() > skip) {
      const std::size_t from = static_cast<std::size_t>(skip);
      const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end));
      out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return pp::reply::Bytes{std::move(out)};
  }

  pp::Reply operator()(pp::op::Write& o) {
    DataConnection data;
    if (auto e = c_->start_transfer("STOR " + pp::vfs_path::absolute(o.path), data))
      return ftp_error("write", *e);
    auto we = send_all(data.fd(), o.data.data(), o.data.size());
    data.close();
    auto fe = c_->finish_transfer();
    if (we) return ftp_error("write", *we);
    if (fe) return ftp_error("write", *fe);
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Upload& o) {
    if (o.offset != 0) return err(pp::ErrorCode::Unsupported, "FTP cannot resume writes");
    plimbar::posix::UniqueFd local(::open(o.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!local)
      return err(pp::ErrorCode::Other, "open " + o.local_path + ": " + std::strerror(errno));
    DataConnection data;
    if (auto e = c_->start_transfer("STOR " + pp::vfs_path::absolute(o.path), data))
      return ftp_error("upload", *e);
    std::optional<Error> failure;
    std::uint8_t buf[PIECE];
    std::uint64_t remaining = o.size;
    while (remaining > 0 && !failure) {
      ssize_t n = ::read(local.get(), buf,
                         static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = err(pp::ErrorCode::Other, "upload: " + std::string(std::strerror(errno)));
      } else if (n == 0) {
        // Reporting success here would leave a cut copy that looks complete.
        failure = err(pp::ErrorCode::Other, o.local_path + ": local file shorter than expected");
      } else if (auto we = send_all(data.fd(), buf, static_cast<std::size_t>(n))) {
        failure = ftp_error("upload", *we);
      } else {
        remaining -= static_cast<std::uint64_t>(n);
      }
    }
    data.close();
    auto fe = c_->finish_transfer();
    if (failure) return *failure;
    if (fe) return ftp_error("upload", *fe);
    return pp::reply::Ok{};
  }

  pp::Reply operator()(pp::op::Download& o) {
    if (o.offset != 0) return err(pp::ErrorCode::Unsupported, "FTP cannot resume reads");
    const std::string remote = pp::vfs_path::absolute(o.path);
    // The transfer lands in a temporary file beside the target, renamed over it at the end:
    // a failed transfer leaves an existing file as it was.
    // The new file has no name until it is complete; an existing file (or the file a link
    // leads to) keeps its mode and owner.
    plimbar::posix::ReplaceOptions options;
    options.mode = plimbar::posix::ReplaceMode::Replace;
    auto local = plimbar::posix::Replacer::begin(o.local_path, options);
    if (!local) {
      return err(pp::ErrorCode::Other,
                 "create " + o.local_path + ": " + plimbar::os_error_text(local.error().code));
    }

    DataConnection data;
    if (auto e = c_->start_transfer("RETR " + remote, data)) return ftp_error("download", *e);
    std::optional<Error> failure;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(data.fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = err(pp::ErrorCode::Other, "download " + remote + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (!write_local(local->fd(), buf, static_cast<std::size_t>(n))) {
        failure = err(pp::ErrorCode::Other, "download " + remote + ": " + std::strerror(errno));
        break;
      }
    }
    data.close();
    auto fe = end_transfer(!failure);
    if (failure) return *failure;
    if (fe) return ftp_error("download", *fe);
    if (auto committed = local->commit(); !committed) {
      return err(pp::ErrorCode::Other,
                 "create " + o.local_path + ": " + plimbar::os_error_text(committed.error().code));
    }
    return pp::reply::Ok{};
  }

 private:
  // MLSD where the server offers it (exact names and times), else LIST with the Unix and
  // DOS parsers. Unparsable lines are skipped.
  std::optional<FtpError> list_entries(const std::string& path, std::vector<ListingEntry>& out) {
    listed_as_folder_ = false;
    const bool mlsd = c_->has_feature("MLSD");
    DataConnection data;
    if (auto e = c_->start_transfer((mlsd ? "MLSD " : "LIST ") + path, data)) return e;
    ListingReader listing(mlsd, out);
    auto re = read_pieces(data.fd(),
                          [&](std::span<const std::uint8_t> piece) { return listing.take(piece); });
    const bool complete = !re && !listing.failure() && listing.finish();
    data.close();
    // A listing cut short at a bound ends its transfer with whatever reply the server gives.
    auto fe = end_transfer(complete);
    if (re) return re;
    if (listing.failure()) return listing.failure();
    if (fe) return fe;
    listed_as_folder_ = mlsd;  // MLSD refuses a file path, so its answer is always a folder
    return std::nullopt;
  }

  // DELE, and RMD when that fails. With Recursive, a folder is emptied first, but only one that
  // its parent's listing shows as a folder: a link to a folder is never listed or entered, so
  // whatever it leads to stays untouched.
  std::optional<Error> remove(const std::string& path, pp::RemoveMode mode) {
    FtpError e;
    auto dele = c_->command("DELE " + path, e);
    if (dele && (dele->code == 250 || dele->code == 200)) return std::nullopt;
    if (mode == pp::RemoveMode::Recursive && parent_lists_as_folder(path))
      return remove_folder(path);
    if (auto re = c_->expect("RMD " + path, {250, 200})) return ftp_error("remove", *re);
    return std::nullopt;
  }

  // Whether the parent's listing shows `path` as a folder (not as a link to one).
  bool parent_lists_as_folder(const std::string& path) {
    const std::string name = pp::vfs_path::file_name(path);
    if (path == "/" || name.empty()) return false;
    std::vector<ListingEntry> list;
    if (list_entries(pp::vfs_path::parent(path), list)) return false;
    for (const auto& l : list)
      if (l.name == name) return l.type == ListingEntry::Type::Directory;
    return false;
  }

  // A listed name for a message: NUL bytes shown as \0.
  static std::string printable(std::string_view name) {
    std::string out;
    for (char c : name) {
      if (c == '\0')
        out += "\\0";
      else
        out += c;
    }
    return out;
  }

  // A folder's contents, depth first, then the folder. Every listed name is checked before
  // anything is removed: a name that could lead elsewhere once joined to the path ends the
  // removal. A listing that cannot be read leaves the RMD to say why the folder stays.
  std::optional<Error> remove_folder(const std::string& path) {
    std::vector<ListingEntry> list;
    if (!list_entries(path, list)) {
      std::erase_if(list, [](const ListingEntry& l) { return l.name == "." || l.name == ".."; });
      for (const auto& l : list)
        if (!pp::StorePath::valid_name(l.name))
          return err(pp::ErrorCode::Other, "remove: the listing of " + path +
                                               " holds an unusable name: \"" + printable(l.name) +
                                               "\"");
      for (const auto& l : list) {
        const std::string child = pp::vfs_path::child(path, l.name);
        auto ce = l.type == ListingEntry::Type::Directory ? remove_folder(child)
                                                          : remove(child, pp::RemoveMode::Single);
        if (ce) return ce;
      }
    }
    if (auto re = c_->expect("RMD " + path, {250, 200})) return ftp_error("remove", *re);
    return std::nullopt;
  }

  // The closing reply of a transfer; after an early stop any reply ends it.
  std::optional<FtpError> end_transfer(bool complete) {
    if (complete) return c_->finish_transfer();
    FtpError e;
    (void)c_->read_reply(e);
    return std::nullopt;
  }

  static std::optional<FtpError> send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, std::min(n, PIECE), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return FtpError{0, std::string("data connection: ") + std::strerror(errno)};
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
  }

  static bool write_local(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  FtpClient* c_;
  bool listed_as_folder_ = false;
};

}  // namespace

Settings parse_arguments(const std::vector<std::string>& values, const std::string& password) {
  return pp::connection_settings<Settings>(values, password);
}

FtpHandler::FtpHandler(Settings settings, ClientTimeouts timeouts)
    : NetworkHandler(pp::Caps{.writable = true, .mkdir = true, .local_transfer = true}),
      settings_(std::move(settings)),
      timeouts_(timeouts) {}

std::variant<FtpClient*, std::string> FtpHandler::ensure_connected() {
  if (client_) return client_.get();
  if (remembered_) return *remembered_;
  auto c = std::make_unique<FtpClient>();
  std::optional<std::string> failure;
  if (auto oe = FtpClient::open(settings_.host, settings_.port, timeouts_, *c)) {
    failure = "connect: " + oe->text;
  } else {
    FtpError e;
    auto user = c->command("USER " + settings_.user, e);
    if (!user) {
      failure = "login: " + e.text;
    } else if (user->code == 331) {
      if (auto pe = c->expect("PASS " + settings_.password, {230})) failure = "login: " + pe->text;
    } else if (user->code != 230) {
      failure = "login: " + user->text;
    }
    if (!failure)
      if (auto te = c->expect("TYPE I", {200})) failure = "TYPE I: " + te->text;
  }
  if (failure) {
    remembered_ = failure;
    return *failure;
  }
  c->load_features();
  client_ = std::move(c);
  return client_.get();
}

pp::Reply FtpHandler::serve(pp::FileRequest request) {
  if (auto answer = std::visit([](auto* o) { return without_server(*o); }, request)) return *answer;
  auto c = ensure_connected();
  if (auto* e = std::get_if<std::string>(&c)) return Error{pp::ErrorCode::Other, *e};
  ServerOps ops(std::get<FtpClient*>(c));
  return std::visit([&](auto* o) { return ops(*o); }, request);
}

namespace {
constexpr std::string_view MANIFEST =
    R"(# Plugin manifest — read by the app at startup. The order of `fields` here is
# the order their values are handed to the plugin process as arguments.
id = "ftp"
name = "FTP"
version = "@@PLIMBAR_VERSION@@"
kind = "vfs"
exe = "ftpbridge"

[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "21" },
  { key = "user", label = "User", kind = "text", default = "anonymous" },
  { key = "password", label = "Password", kind = "secret" },
]
)";
}  // namespace

pp::PluginProgram program() {
  return pp::network_program(
      "ftp", "usage: ftpbridge <socket> <host> <port> <user> <password>", MANIFEST,
      [](const std::vector<std::string>& values, const std::string& password) {
        return std::make_unique<FtpHandler>(parse_arguments(values, password));
      });
}

}  // namespace ftpbridge
