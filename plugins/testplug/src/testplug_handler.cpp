/*
 * Serves a local folder as a store over the plugin protocol and fails in chosen ways, so that a
 * host can be tested against it. run picks the behaviour from a mode string, then either enters an
 * odd start-up or gives pp::run_plugin a factory that builds the handler around one TestplugState.
 * handle deals with the hang marker, fault paths, diagnostic paths and the lock, in that order,
 * before the base class takes over. The on_ methods map store paths below the root and share
 * read_range and write_at. Marker files in the root carry state from one process to the next.
 */
#include "testplug_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <plugin_protocol/vfs_path.hpp>

namespace testplug {

namespace pp = plugin_protocol;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFEST = R"(id = "testplug"
name = "Test plugin"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "testplug"

[packer]
extensions = ["tpk"]
mime = ["application/x-testplug"]
can_pack = true
compression_levels = ["Store"]
supports_password = true
supports_chunking = false
)";

// A missing or unreadable file gives an empty string, which is why the mode file is optional.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// pause returns after a signal handler has run, so the loop goes back to sleep.
[[noreturn]] void sleep_forever() {
  for (;;)
    ::pause();
}

// Error numbers without a case become Other but keep their system text. Callers that still have a
// descriptor to close save errno first, because close may change it.
pp::reply::Error errno_reply(int err) {
  pp::ErrorCode code = pp::ErrorCode::Other;
  switch (err) {
    case ENOENT:
      code = pp::ErrorCode::NotFound;
      break;
    case EEXIST:
    case ENOTEMPTY:
      code = pp::ErrorCode::AlreadyExists;
      break;
    case ENOTDIR:
    case EISDIR:
      code = pp::ErrorCode::WrongType;
      break;
    case EACCES:
    case EPERM:
      code = pp::ErrorCode::PermissionDenied;
      break;
    case EROFS:
      code = pp::ErrorCode::ReadOnly;
      break;
    default:
      break;
  }
  return {code, std::strerror(err)};
}

// Takes what lstat found, so a link is reported as a link. Folders, links and special files get
// size 0, and the mask drops the file type bits: 0100644 becomes 0644.
pp::Entry entry_of(const std::string& name, const struct stat& st) {
  pp::Entry e;
  e.name = name;
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.mtime = st.st_mtim.tv_sec;
  e.mode = st.st_mode & 07777;
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_symlink = S_ISLNK(st.st_mode);
  return e;
}

// Puts newlines between the parts and none at the end: {"a", "b"} gives "a\nb".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? "\n" : "") + parts[i];
  return out;
}

// Reads at most length bytes, cut to the end of the file. With size 7, offset 5 and length 100, n
// is 2; an offset at or past the end gives empty bytes, not an error. The offset test comes first
// so that size - offset cannot wrap around.
pp::Reply read_range(const std::string& p, std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_reply(errno);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t n = offset >= size ? 0 : std::min(length, size - offset);
  pp::Bytes data(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // End of file here means the file shrank after fstat; the resize below then drops the unfilled
    // tail.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  return pp::reply::Bytes{std::move(data)};
}

// Whether a write starts the file afresh or changes it in place.
enum class WriteStart { Truncate, InPlace };

// Creates the file if needed and writes all of data at offset, going on after partial writes.
// InPlace keeps the bytes outside the written range, so pieces of one file can arrive in separate
// calls.
pp::Reply write_at(const std::string& p, std::uint64_t offset, const pp::Bytes& data,
                   WriteStart start) {
  const int fd =
      ::open(p.c_str(),
             O_WRONLY | O_CREAT | O_CLOEXEC | (start == WriteStart::Truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) return errno_reply(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t r =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return errno_reply(err);
    }
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return pp::reply::Ok{};
}

}  // namespace

// Requests without a path member, such as a rename with its from and to, get an empty path here
// and so pass by the fault and diagnostic paths.
Reply TestplugHandler::handle(std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) {
  std::string path = std::visit(
      [](auto& o) -> std::string {
        if constexpr (requires { o.path; })
          return pp::vfs_path::normalize(o.path);
        else
          return {};
      },
      op);
  const std::string asked = path;
  // "/.hang-once/<path>": a download of it hangs in the first process that serves it (the
  // pid in the marker file, so that a test can stop or kill that one); any other request, and
  // a download in a later process, serves <path>.
  if (path.starts_with("/.hang-once/")) {
    const std::string marker = state_.root + "/.testplug-hung";
    if (std::holds_alternative<pp::op::Download>(op) && ::access(marker.c_str(), F_OK) != 0) {
      // The pid goes into a .part file that is renamed once it is closed, so whoever sees the
      // marker also finds the complete pid in it.
      std::ofstream{marker + ".part"} << ::getpid() << "\n";
      std::rename((marker + ".part").c_str(), marker.c_str());
      sleep_forever();
    }
    // Cuts 11 characters and keeps the next slash: "/.hang-once/a.txt" becomes "/a.txt".
    path = path.substr(std::string_view("/.hang-once").size());
  }
  // Runs before the lock check, so faults also work on a locked store. It may rewrite path, for
  // instance to "/" after a slow start.
  if (auto r = faults(id, path, sink)) return *r;
  // The on_ methods read the path from the request, not from this local, so a changed path has to
  // be written back into whichever request type is held.
  if (path != asked)
    std::visit(
        [&](auto& o) {
          if constexpr (requires { o.path; }) o.path = path;
        },
        op);
  const bool read_op = std::holds_alternative<pp::op::Read>(op);
  const auto* range = std::get_if<pp::op::ReadRange>(&op);
  if ((read_op || range) &&
      (path == "/.args" || path == "/.stdin" || path == "/.socket" || path == "/.id")) {
    // Tests read these paths to see what reached the process: its values, its secret lines, the
    // socket name or the id of this very request. They are answered without a file and before the
    // lock check.
    std::string text = path == "/.args"     ? join(state_.args.values)
                       : path == "/.stdin"  ? join(state_.args.secrets)
                       : path == "/.socket" ? state_.socket_name
                                            : std::to_string(id);
    // Mimics a ranged file read: an offset at or past the end gives empty text, and substr cuts a
    // length that runs over. Text of 5 characters, offset 3 and length 10 give the last 2.
    if (range)
      text =
          range->offset >= text.size()
              ? std::string()
              : text.substr(
                    static_cast<std::size_t>(range->offset),
                    static_cast<std::size_t>(std::min<std::uint64_t>(range->length, text.size())));
    return pp::reply::Bytes{pp::Bytes(text.begin(), text.end())};
  }
  // Caps must get through because its reply tells the host that the store is locked, and Unlock
  // because it is the way out of that state.
  if (state_.locked && !std::holds_alternative<pp::op::Caps>(op) &&
      !std::holds_alternative<pp::op::Unlock>(op))
    return pp::reply::Error{pp::ErrorCode::Locked, "store is locked"};
  return pp::HandlerBase::handle(id, op, sink);
}

// Returns a reply to send instead of the normal one, or nullopt to let the request go on with the
// possibly rewritten path. Some paths do not return at all.
std::optional<Reply> TestplugHandler::faults(std::uint64_t id, std::string& path,
                                             const pp::ProgressSink& sink) {
  // _Exit ends the process without destructors or a reply, so the host sees the connection drop in
  // the middle of a request.
  if (path == "/.drop") std::_Exit(1);
  if (path == "/.hang") sleep_forever();
  if (path == "/.throw") throw std::runtime_error("testplug failed on request");
  // The marker is created before the exit, so the next process on this store finds it and serves
  // the root instead. Nothing here deletes it, so the drop happens once per store folder.
  if (path == "/.drop-once") {
    const std::string marker = state_.root + "/.testplug-dropped";
    if (::access(marker.c_str(), F_OK) != 0) {
      std::ofstream{marker};
      std::_Exit(1);
    }
    path = "/";
  }
  // Ten progress messages 100 ms apart keep the request busy for about a second; then the root is
  // served.
  if (path == "/.slow") {
    for (int i = 1; i <= 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pp::send_progress(sink, static_cast<std::uint64_t>(i), "slow");
    }
    path = "/";
  }
  if (path == "/.ok") return pp::reply::Ok{};  // the wrong reply for most requests
  // One entry more than a listing carries, and bytes more than one message holds.
  if (path == "/.many") return pp::reply::Entries{std::vector<pp::Entry>(pp::MAX_ENTRIES + 1)};
  if (path == "/.huge") return pp::reply::Bytes{pp::Bytes(65u << 20, 'x')};
  if (path == "/.unsafe") {
    // A listing with every kind of name a host must not use as a file name.
    std::vector<pp::Entry> e;
    // The explicit length 3 keeps the zero byte inside "a\0b"; without it the string would stop
    // after "a". The two long names are one byte apart, 4097 and 4096, and a plain "ok" closes the
    // list.
    for (std::string n : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3), std::string(4097, 'x'),
                          std::string(4096, 'y'), std::string("ok")})
      e.push_back(pp::Entry{n});
    return pp::reply::Entries{std::move(e)};
  }
  // The bytes go straight to the descriptor, past the message encoder, and the usual Ok is still
  // returned afterwards.
  if (path == "/.garbage") {
    // One segment of one word whose root pointer is no struct pointer.
    const std::uint8_t bytes[16] = {0,    0,    0,    0,    1,    0,    0,    0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    (void)!::write(sink.fd, bytes, sizeof bytes);
    return pp::reply::Ok{};
  }
  // Sends the first half of a properly encoded reply and exits, so the host is left waiting for
  // bytes that cannot come.
  if (path == "/.half") {
    const auto bytes = pp::encode_message(pp::Response{id, pp::reply::Ok{}});
    (void)!::write(sink.fd, bytes.data(), bytes.size() / 2);
    std::_Exit(1);
  }
  return std::nullopt;
}

// Expects a normalized path, which starts with a slash. With root "/tmp/s", "/a" becomes
// "/tmp/s/a", while "/" gives the root itself without a trailing slash.
std::string TestplugHandler::local(const std::string& normalized) const {
  return normalized == "/" ? state_.root : state_.root + normalized;
}

std::string TestplugHandler::local_of(std::string_view p) const {
  return local(pp::vfs_path::normalize(p));
}

Reply TestplugHandler::on_caps(pp::op::Caps&, const pp::ProgressSink&) {
  pp::Caps c;
  c.writable = c.mkdir = c.write_chunk = c.random_read = c.read_stream = true;
  c.stat_tree = c.add_local = true;
  // UnservedDownload and BrokenDownload also announce local transfer although on_download does not
  // serve them, so that a host meets a promised capability that then fails.
  c.local_transfer =
      state_.read_mode == ReadMode::Download || state_.read_mode == ReadMode::LongDownload ||
      state_.read_mode == ReadMode::UnservedDownload ||
      state_.read_mode == ReadMode::BrokenDownload || state_.read_mode == ReadMode::LocalTransfer;
  c.locked = state_.locked;
  return pp::reply::Caps{c};
}

// Compares with the first line of the password file. Success clears the lock in this process
// alone; the file stays, so a newly started process is locked again.
Reply TestplugHandler::on_unlock(pp::op::Unlock& o, const pp::ProgressSink&) {
  if (read_first_line(state_.password_file) != o.password)
    return pp::reply::Error{pp::ErrorCode::WrongPassword, "wrong password"};
  state_.locked = false;
  return pp::reply::Ok{};
}

Reply TestplugHandler::on_list_dir(pp::op::ListDir& o, const pp::ProgressSink&) {
  const std::string dir = local_of(o.path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno_reply(errno);
  std::vector<pp::Entry> out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Hides testplug's own mode, password and marker files, so that tests see just the contents
    // they put there.
    if (name == "." || name == ".." || name.starts_with(".testplug")) continue;
    struct stat st {};
    // An entry that vanished since readdir is left out instead of failing the whole listing.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) out.push_back(entry_of(name, st));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes listings repeatable.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return pp::reply::Entries{std::move(out)};
}

// Uses lstat like the listing, so both describe a link itself and not its target.
Reply TestplugHandler::on_stat(pp::op::Stat& o, const pp::ProgressSink&) {
  struct stat st {};
  const std::string norm = pp::vfs_path::normalize(o.path);
  if (::lstat(local(norm).c_str(), &st) != 0) return errno_reply(errno);
  return pp::reply::Entry{entry_of(pp::vfs_path::file_name(norm), st)};
}

Reply TestplugHandler::on_read(pp::op::Read& o, const pp::ProgressSink&) {
  struct stat st {};
  const std::string p = local_of(o.path);
  if (::stat(p.c_str(), &st) != 0) return errno_reply(errno);
  // Checked before reading, so a large file costs no memory. A file of exactly cap bytes is still
  // served.
  if (static_cast<std::uint64_t>(st.st_size) > o.cap)
    return pp::reply::Error{pp::ErrorCode::TooLarge, "file too large"};
  return read_range(p, 0, static_cast<std::uint64_t>(st.st_size));
}

Reply TestplugHandler::on_read_range(pp::op::ReadRange& o, const pp::ProgressSink&) {
  // Reading by ranges past the start fails in the download modes, so a test notices when the host
  // does not use download for the rest of a file.
  if ((state_.read_mode == ReadMode::Download || state_.read_mode == ReadMode::LongDownload) &&
      o.offset != 0)
    return pp::reply::Error{pp::ErrorCode::Other, "asked by read_range past the start"};
  // Gives about a third of what was asked: 100 becomes 33. The minimum of 1 lets a caller that
  // repeats the request for the remainder still advance, since 2 / 3 would be 0.
  if (state_.read_mode == ReadMode::Short)
    return read_range(local_of(o.path), o.offset, std::max<std::uint64_t>(o.length / 3, 1));
  pp::Reply r = read_range(local_of(o.path), o.offset, o.length);
  // Appends 100 bytes beyond what the file gave, so the reply is longer than the file or the asked
  // range accounts for.
  if (state_.read_mode == ReadMode::Long)
    if (auto* b = std::get_if<pp::reply::Bytes>(&r)) b->data.resize(b->data.size() + 100, 'X');
  return r;
}

// Writes the asked range of the file into the local file at the same offset.
Reply TestplugHandler::on_download(pp::op::Download& o, const pp::ProgressSink& sink) {
  if (state_.read_mode == ReadMode::BrokenDownload)
    return pp::reply::Error{pp::ErrorCode::Other, "download broke"};
  if (state_.read_mode == ReadMode::LocalTransfer) return download_beside(o);
  // The modes left over, UnservedDownload among them, get whatever the base class answers.
  if (state_.read_mode != ReadMode::Download && state_.read_mode != ReadMode::LongDownload)
    return pp::HandlerBase::on_download(o, sink);
  pp::Reply r = read_range(local_of(o.path), o.offset, o.length);
  auto* b = std::get_if<pp::reply::Bytes>(&r);
  if (!b) return r;
  if (state_.read_mode == ReadMode::LongDownload) b->data.resize(b->data.size() + 100, 'X');
  // The piece at offset 0 empties the local file and later pieces keep what is there, so the first
  // piece has to come first.
  const int fd = ::open(o.local_path.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (o.offset == 0 ? O_TRUNC : 0), 0666);
  if (fd < 0) return errno_reply(errno);
  std::size_t done = 0;
  while (done < b->data.size()) {
    const ssize_t w = ::pwrite(fd, b->data.data() + done, b->data.size() - done,
                               static_cast<off_t>(o.offset + done));
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping for ever.
    if (w <= 0) {
      const int err = w < 0 ? errno : EIO;
      ::close(fd);
      return errno_reply(err);
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return pp::reply::Ok{};
}

Reply TestplugHandler::on_write(pp::op::Write& o, const pp::ProgressSink&) {
  return write_at(local_of(o.path), 0, o.data, WriteStart::Truncate);
}

// A chunk at offset 0 starts the file afresh and must come first: sent after a chunk at offset
// 100, it would discard that one.
Reply TestplugHandler::on_write_chunk(pp::op::WriteChunk& o, const pp::ProgressSink&) {
  return write_at(local_of(o.path), o.offset, o.data,
                  o.offset == 0 ? WriteStart::Truncate : WriteStart::InPlace);
}

// Creates one level; a missing parent is answered with NotFound and an existing name with
// AlreadyExists.
Reply TestplugHandler::on_mkdir(pp::op::Mkdir& o, const pp::ProgressSink&) {
  if (::mkdir(local_of(o.path).c_str(), 0755) != 0) return errno_reply(errno);
  return pp::reply::Ok{};
}

Reply TestplugHandler::on_rename(pp::op::Rename& o, const pp::ProgressSink&) {
  if (::rename(local_of(o.from).c_str(), local_of(o.to).c_str()) != 0) return errno_reply(errno);
  return pp::reply::Ok{};
}

Reply TestplugHandler::on_remove(pp::op::Remove& o, const pp::ProgressSink&) {
  const std::string norm = pp::vfs_path::normalize(o.path);
  // Refused before either branch, because the root is the store folder itself and also holds the
  // marker files.
  if (norm == "/") return pp::reply::Error{pp::ErrorCode::Other, "cannot remove the root"};
  std::error_code ec;
  if (o.recursive) {
    // remove_all does not treat a missing path as an error, so absence is tested first.
    // symlink_status looks at the link itself, so a dangling link still counts as present and can
    // be removed.
    if (!fs::exists(fs::symlink_status(local(norm)))) return errno_reply(ENOENT);
    fs::remove_all(local(norm), ec);
    if (ec) return errno_reply(ec.value());
  } else if (::remove(local(norm).c_str()) != 0) {
    return errno_reply(errno);
  }
  return pp::reply::Ok{};
}

Reply TestplugHandler::on_stat_tree(pp::op::StatTree& o, const pp::ProgressSink&) {
  std::uint64_t bytes = 0, files = 0;
  std::error_code ec;
  // The iterator does not enter linked folders, but is_regular_file follows links, so a link to a
  // file counts with the size of its target. Folders add nothing to either sum.
  for (fs::recursive_directory_iterator it(local_of(o.path), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec)) {
      ++files;
      bytes += it->file_size(ec);
    }
  if (ec) return errno_reply(ec.value());
  return pp::reply::TreeStats{bytes, files};
}

Reply TestplugHandler::on_open_stream(pp::op::OpenStream& o, const pp::ProgressSink&) {
  struct stat st {};
  const std::string p = local_of(o.path);
  if (::stat(p.c_str(), &st) != 0) return errno_reply(errno);
  // Opening a folder for reading succeeds on POSIX systems, so without this test the mistake would
  // not show until the stream is read.
  if (S_ISDIR(st.st_mode)) return pp::reply::Error{pp::ErrorCode::WrongType, "is a folder"};
  // The stream table lives in the state, since later read and close requests find the stream by
  // its id.
  return state_.streams.open(pp::file_region_producer(p, 0, std::nullopt));
}

Reply TestplugHandler::on_read_stream(pp::op::ReadStream& o, const pp::ProgressSink&) {
  return state_.streams.read(o.stream_id);
}

Reply TestplugHandler::on_close_stream(pp::op::CloseStream& o, const pp::ProgressSink&) {
  return state_.streams.close(o.stream_id);
}

// Packs into a plain listing: one "name<TAB>size" line per item, in walk order.
Reply TestplugHandler::on_pack(pp::op::Pack& o, const pp::ProgressSink& sink) {
  // The target is a local path and is not mapped into the store. It is emptied before the walk, so
  // a failed pack leaves an empty file behind.
  const int fd = ::open(o.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return pp::io_error_reply(errno);
  pp::PackSkipSet skip;
  // The target may lie inside a folder being packed; the skip set keeps it from listing itself.
  skip.add_fd(fd);
  std::string listing;
  pp::ProgressThrottle throttle(o.progress ? std::optional(sink) : std::nullopt);
  // A folder "docs" holding a 7-byte "a.txt" gives "docs/", tab, 0 and then "docs/a.txt", tab, 7.
  auto adder = [&](const pp::LocalItem& item) -> plimbar::expected<void, pp::reply::Error> {
    listing += item.archive_name + (item.is_dir() ? "/" : "") + "\t" +
               std::to_string(item.is_dir() ? 0 : item.meta.st_size) + "\n";
    return {};
  };
  for (const auto& e : o.entries) {
    auto name = pp::check_pack_entry_name(e.archive_name);
    // The comma closes the descriptor before the error is returned; every way out after the open
    // has to close it.
    if (!name) return ::close(fd), name.error();
    if (auto r = pp::collect_local_entries(e.local_path, *name, throttle, adder, skip); !r)
      return ::close(fd), r.error();
  }
  // The listing goes out in one write, and a short count is treated as a failure.
  const bool ok =
      ::write(fd, listing.data(), listing.size()) == static_cast<ssize_t>(listing.size());
  ::close(fd);
  if (!ok) return pp::io_error_reply(EIO);
  return pp::reply::Ok{};
}

// Copies local items into the store.
Reply TestplugHandler::on_add_local(pp::op::AddLocal& o, const pp::ProgressSink& sink) {
  pp::ProgressThrottle throttle(o.progress ? std::optional(sink) : std::nullopt);
  // Archive names are taken as store paths, so "x/a" lands in folder x below the root. Existing
  // files are overwritten, and what was copied before an error stays.
  auto adder = [&](const pp::LocalItem& item) -> plimbar::expected<void, pp::reply::Error> {
    const std::string dest = local_of(item.archive_name);
    std::error_code ec;
    if (item.is_dir()) {
      fs::create_directories(dest, ec);
    } else {
      // Makes the parent folders first, because copy_file does not create them.
      fs::create_directories(fs::path(dest).parent_path(), ec);
      fs::copy_file(item.local_path, dest, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return plimbar::unexpected(pp::io_error_reply(ec));
    return {};
  };
  for (const auto& e : o.entries) {
    auto name = pp::check_pack_entry_name(e.archive_name);
    if (!name) return name.error();
    if (auto r = pp::collect_local_entries(e.local_path, *name, throttle, adder); !r)
      return r.error();
  }
  return pp::reply::Ok{};
}

// The counterpart of download_beside: the same helpers with the local file as source and the store
// as target. An upload in pieces must begin with offset 0, which truncates the stored file.
Reply TestplugHandler::on_upload(pp::op::Upload& o, const pp::ProgressSink& sink) {
  if (state_.read_mode != ReadMode::LocalTransfer) return pp::HandlerBase::on_upload(o, sink);
  pp::Reply got = read_range(o.local_path, o.offset, o.size);
  auto* bytes = std::get_if<pp::reply::Bytes>(&got);
  if (!bytes) return got;
  return write_at(local_of(o.path), o.offset, bytes->data,
                  o.offset == 0 ? WriteStart::Truncate : WriteStart::InPlace);
}

// Writes the first piece to a neighbouring file and renames it over the target, so the target
// becomes a different file from one the host may have made beforehand. Later pieces go into that
// file in place.
Reply TestplugHandler::download_beside(pp::op::Download& o) {
  const std::string norm = pp::vfs_path::normalize(o.path);
  pp::Reply got = read_range(local(norm), o.offset, o.length);
  auto* bytes = std::get_if<pp::reply::Bytes>(&got);
  if (!bytes) return got;
  // For such names half of the piece is written and the request then fails: 10 bytes leave 5 in
  // the target along with an error reply.
  const bool broken = pp::vfs_path::file_name(norm).starts_with("broken-");
  if (broken) bytes->data.resize(bytes->data.size() / 2);
  if (o.offset != 0) {
    pp::Reply written = write_at(o.local_path, o.offset, bytes->data, WriteStart::InPlace);
    if (!std::holds_alternative<pp::reply::Ok>(written)) return written;
  } else {
    // After a successful rename the unlink below finds nothing; after a failure it clears away the
    // partial file.
    const std::string beside = o.local_path + ".testplug-part";
    pp::Reply written = write_at(beside, 0, bytes->data, WriteStart::Truncate);
    if (std::holds_alternative<pp::reply::Ok>(written) &&
        ::rename(beside.c_str(), o.local_path.c_str()) != 0)
      written = errno_reply(errno);
    ::unlink(beside.c_str());
    if (!std::holds_alternative<pp::reply::Ok>(written)) return written;
  }
  if (broken) return pp::reply::Error{pp::ErrorCode::Other, "download broke off"};
  return pp::reply::Ok{};
}

namespace {

// Modes that need the connection but not the ordinary start-up.
int odd_start(const std::string& mode, const char* socket_name) {
  auto fd = pp::connect_host(socket_name);
  if (!fd) return 101;
  // Connected but without a greeting, so the host has to rely on its own time limit.
  if (mode == "silent") sleep_forever();
  if (mode == "progress-first") (void)pp::write_message(*fd, pp::Progress{0, 1, "early"});
  (void)pp::write_message(*fd,
                          pp::Hello{mode == "protocol2" ? 2u : pp::PROTOCOL_VERSION, "testplug"});
  for (;;) {
    auto got = pp::read_plugin_message(*fd);
    if (!got || std::holds_alternative<pp::EndOfStream>(*got)) return 0;
    // Messages other than requests are ignored. Caps gets a default reply and everything else a
    // bare Ok, whatever was asked.
    if (auto* req = std::get_if<pp::Request>(&std::get<pp::WireMessage>(*got))) {
      if (mode == "no-caps" && std::holds_alternative<pp::op::Caps>(req->op)) continue;
      // foreign-id answers under an id the host never used.
      const std::uint64_t id = mode == "foreign-id" ? req->id + 1000 : req->id;
      const bool ok = std::holds_alternative<pp::op::Caps>(req->op)
                          ? pp::write_message(*fd, pp::Response{id, pp::reply::Caps{}}).has_value()
                          : pp::write_message(*fd, pp::Response{id, pp::reply::Ok{}}).has_value();
      if (!ok) return 101;
    }
  }
}

// Writes one line of 10000 characters, then 31145 lines of 101 bytes, just under 3 MiB. A pipe
// holds far less, so start-up blocks unless the host keeps reading stderr.
void flood_stderr() {
  std::string line(100, 'x');
  line += '\n';
  const std::string long_line(10'000, 'y');
  (void)!::write(STDERR_FILENO, long_line.data(), long_line.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  for (int i = 0; i < 3 * 1024 * 1024 / 101; ++i)
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int run(int argc, char** argv) {
  std::string mode;
  // The environment wins over the mode file in the store, which can be looked up just when a store
  // argument was given.
  if (const char* m = std::getenv("TESTPLUG_MODE"))
    mode = m;
  else if (argc >= 3)
    mode = read_first_line(std::string(argv[2]) + "/.testplug-mode");

  const std::string socket_name = argc >= 2 ? argv[1] : "";
  // Modes that do not concern reading, and unknown ones, leave this at Exact, which serves files
  // unaltered.
  ReadMode read_mode = ReadMode::Exact;
  if (mode == "short-read") read_mode = ReadMode::Short;
  if (mode == "long-read") read_mode = ReadMode::Long;
  if (mode == "download") read_mode = ReadMode::Download;
  if (mode == "long-download") read_mode = ReadMode::LongDownload;
  if (mode == "unserved-download") read_mode = ReadMode::UnservedDownload;
  if (mode == "broken-download") read_mode = ReadMode::BrokenDownload;
  if (mode == "local-transfer") read_mode = ReadMode::LocalTransfer;
  // These start-up faults need both the socket and the store argument; a call with fewer goes
  // straight to pp::run_plugin.
  if (argc >= 3) {
    if (mode == "never-connect") sleep_forever();
    if (mode == "exit-early") return 3;
    if (mode == "late-connect") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (mode == "silent" || mode == "progress-first" || mode == "protocol2" ||
        mode == "foreign-id" || mode == "no-caps")
      return odd_start(mode, argv[1]);
    // Floods before connecting and then starts normally, so the host must drain stderr while it
    // still waits for the greeting.
    if (mode == "flood-stderr") flood_stderr();
  }

  pp::PluginProgram program;
  program.hello_id = "testplug";
  program.usage = "usage: testplug <socket> <store> [values...]";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {{"", MANIFEST}};
  program.kind = pp::PluginKind::Network;  // every value and the stdin lines reach the store
  // The first value is the store folder, which open reads with values.at(0).
  program.min_values = 1;
  // The captures by reference hold because run_plugin is called below, while mode, socket_name and
  // read_mode are still alive.
  program.open = [&](pp::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<pp::RequestHandler>, std::string> {
    if (mode == "echo") {
      std::string text = "args:";
      for (auto& v : args.values)
        text += " " + v;
      text += "\nstdin:";
      for (auto& s : args.secrets)
        text += " " + s;
      text += "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
    TestplugState state;
    state.root = args.values.at(0);
    state.password_file = state.root + "/.testplug-password";
    // The mere presence of the password file locks the store at start-up; its content matters just
    // for unlocking.
    state.locked = ::access(state.password_file.c_str(), F_OK) == 0;
    state.socket_name = socket_name;
    state.read_mode = read_mode;
    // Moved last, since root is taken from these values above.
    state.args = std::move(args);
    return std::make_unique<TestplugHandler>(std::move(state));
  };
  const int status = pp::run_plugin(argc, argv, program);
  // The session is over by now, but the process stays and ignores SIGTERM, so the host has to use
  // SIGKILL to end it.
  if (mode == "ignore-close") {
    std::signal(SIGTERM, SIG_IGN);
    sleep_forever();
  }
  return status;
}

}  // namespace testplug
