// Packing local files and folders into a new TAR archive, plain or compressed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <plimbar_posix/replacer.hpp>

#include "tar_handler.hpp"
#include "tar_writer.hpp"

namespace tarwell {

namespace {

namespace reply = plugin_protocol::reply;
using plugin_protocol::LocalItem;

reply::Error other(std::string text) {
  return reply::Error{ErrorCode::Other, std::move(text)};
}

// Appends one item of the walk. A folder is described by the metadata the walk collected, a
// regular file by the descriptor opened here, and anything else is left out and still counts as
// success.
plimbar::expected<void, reply::Error> tar_add_item(TarWriter& writer, const LocalItem& item) {
  if (item.is_dir()) {
    auto path = member_path(item.archive_name, true);
    if (!path) return plimbar::unexpected(other(path.error()));
    TarHeader h;
    h.path = std::move(*path);
    h.type = '5';
    h.mode = 0755;
    // Times before 1970 are stored as 0.
    h.mtime = std::max<std::int64_t>(0, item.meta.st_mtim.tv_sec);
    if (auto w = writer.append(h, nullptr); !w) return plimbar::unexpected(other(w.error()));
    return {};
  }
  // Only regular files carry data; FIFOs, devices and sockets are never opened (opening a
  // FIFO would block the pack until a writer appears).
  if (!S_ISREG(item.meta.st_mode)) return {};
  auto path = member_path(item.archive_name, false);
  if (!path) return plimbar::unexpected(other(path.error()));
  // The path may have changed since the walk: O_NOFOLLOW refuses a symlink in its last component,
  // and O_NONBLOCK keeps a FIFO put there from blocking the open.
  int fd = ::open(item.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return plimbar::unexpected(plugin_protocol::io_error_reply(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return plimbar::unexpected(plugin_protocol::io_error_reply(err));
  }
  if (!S_ISREG(st.st_mode)) {  // replaced since the walk looked at it
    ::close(fd);
    return {};
  }
  FileSource data(fd);  // owns fd from here
  TarHeader h;
  h.path = std::move(*path);
  // Size and times come from the open descriptor, the same one the data is read from, not from the
  // earlier walk.
  h.size = static_cast<std::uint64_t>(st.st_size);
  h.mode = st.st_mode;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mtime = st.st_mtim.tv_sec;
  h.type = '0';
  if (auto w = writer.append(h, &data); !w) return plimbar::unexpected(other(w.error()));
  return {};
}

}  // namespace

// Rejects bad requests before a temporary file is created, then streams the entries into it and
// commits last. Each error return lies before a successful commit, so a failed pack does not put
// an archive at the target.
Reply tar_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink) {
  struct stat st {};
  // An early answer that saves the work; the commit below still has to handle a target created
  // after this check.
  if (::stat(op.target.c_str(), &st) == 0)
    return error_reply(ErrorCode::AlreadyExists,
                       fmt::format("archive already exists: {}", op.target));
  if (op.entries.empty()) return error_reply(ErrorCode::Other, "nothing to pack");
  if (!op.password.empty())
    return error_reply(ErrorCode::Unsupported, "tar archives do not support encryption");
  const Compression compression = compression_from_name(op.target);

  // The archive has no name until it is complete, never replaces a file that appeared
  // meanwhile, and gets the permissions 0600 (less the umask).
  plimbar::posix::ReplaceOptions options;
  options.new_file_mode = 0600;
  auto temp = plimbar::posix::Replacer::begin(op.target, options);
  if (!temp) {
    return error_reply(ErrorCode::Other,
                       fmt::format("{} at path {}", system_error_text(temp.error().code),
                                   std::filesystem::path(op.target).parent_path().string()));
  }
  // Data flows from the writer through the encoder into the temporary file. Each stage refers to
  // the next, so the sink and the encoder must outlive the writer.
  FdSink file(temp->fd());
  auto encoder = make_encoder(compression, op.level, file);
  if (!encoder) return error_reply(ErrorCode::Other, encoder.error());
  TarWriter writer(**encoder);

  // The throttle gets the sink only if the request asked for progress.
  plugin_protocol::ProgressThrottle throttle(op.progress ? std::optional(sink) : std::nullopt);
  plugin_protocol::PackSkipSet skip;
  skip.add_fd(temp->fd());  // never pack the archive being written into itself
  const plugin_protocol::LocalAdder adder = [&](const LocalItem& item) {
    return tar_add_item(writer, item);
  };
  for (const auto& entry : op.entries) {
    auto walked = plugin_protocol::collect_local_entries(entry.local_path, entry.archive_name,
                                                         throttle, adder, skip);
    if (!walked) return walked.error();
  }
  // The order matters: the writer finishes into the encoder, then the encoder into the file, and
  // only then may the commit give the file its name.
  if (auto f = writer.finish(); !f) return error_reply(ErrorCode::Other, f.error());
  if (auto f = (*encoder)->finish(); !f) return error_reply(ErrorCode::Other, f.error());
  if (auto committed = temp->commit(); !committed) {
    // Something took the target's name during the packing, so the reply is the same as for the
    // check at the start.
    if (committed.error().exists())
      return error_reply(ErrorCode::AlreadyExists,
                         fmt::format("archive already exists: {}", op.target));
    return error_reply(ErrorCode::Other,
                       fmt::format("persist: {}", system_error_text(committed.error().code)));
  }
  return plugin_protocol::reply::Ok{};
}

}  // namespace tarwell
