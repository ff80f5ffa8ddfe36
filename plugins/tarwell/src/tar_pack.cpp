// Packing local files and folders into a new TAR archive, plain or compressed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "tar_handler.hpp"
#include "tar_writer.hpp"

namespace tarwell {

namespace {

namespace reply = plugin_protocol::reply;
using plugin_protocol::LocalItem;

reply::Error other(std::string text) {
  return reply::Error{ErrorCode::Other, std::move(text)};
}

std::string parent_folder(const std::string& target) {
  auto slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return target.substr(0, slash);
}

// The temporary file beside the target; removed unless kept.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

plimbar::expected<void, reply::Error> create_temp(const std::string& folder, TempFile& temp) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i)
      name += ALPHABET[pick(rng)];
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.path = std::move(path);
      temp.fd = fd;
      return {};
    }
    if (errno != EEXIST)
      return plimbar::unexpected(
          other(fmt::format("{} at path {}", system_error_text(errno), path)));
  }
  return plimbar::unexpected(
      other(fmt::format("too many temporary files exist at path {}", folder)));
}

plimbar::expected<void, reply::Error> tar_add_item(TarWriter& writer, const LocalItem& item) {
  if (item.is_dir()) {
    auto path = member_path(item.archive_name, true);
    if (!path) return plimbar::unexpected(other(path.error()));
    TarHeader h;
    h.path = std::move(*path);
    h.type = '5';
    h.mode = 0755;
    h.mtime = std::max<std::int64_t>(0, item.meta.st_mtim.tv_sec);
    if (auto w = writer.append(h, nullptr); !w) return plimbar::unexpected(other(w.error()));
    return {};
  }
  // Only regular files carry data; FIFOs, devices and sockets are never opened (opening a
  // FIFO would block the pack until a writer appears).
  if (!S_ISREG(item.meta.st_mode)) return {};
  auto path = member_path(item.archive_name, false);
  if (!path) return plimbar::unexpected(other(path.error()));
  int fd = ::open(item.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return plimbar::unexpected(plugin_protocol::io_error_reply(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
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

std::optional<Reply> move_into_place(const std::string& temp_path, const std::string& target) {
  auto exists = [&] {
    return error_reply(ErrorCode::AlreadyExists, fmt::format("archive already exists: {}", target));
  };
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return std::nullopt;
  if (errno == EEXIST) return exists();
  if (errno != EINVAL && errno != ENOSYS)
    return error_reply(ErrorCode::Other, fmt::format("persist: {}", system_error_text(errno)));
  // A file system without the no-replace rename: a hard link fails on an existing name just
  // as well; where links are refused too, only a last look guards the name.
  if (::link(temp_path.c_str(), target.c_str()) == 0) {
    ::unlink(temp_path.c_str());
    return std::nullopt;
  }
  if (errno == EEXIST) return exists();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return exists();
  if (::rename(temp_path.c_str(), target.c_str()) != 0)
    return error_reply(ErrorCode::Other, fmt::format("persist: {}", system_error_text(errno)));
  return std::nullopt;
}

Reply tar_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink) {
  struct stat st {};
  if (::stat(op.target.c_str(), &st) == 0)
    return error_reply(ErrorCode::AlreadyExists,
                       fmt::format("archive already exists: {}", op.target));
  if (op.entries.empty()) return error_reply(ErrorCode::Other, "nothing to pack");
  if (!op.password.empty())
    return error_reply(ErrorCode::Unsupported, "tar archives do not support encryption");
  const Compression compression = compression_from_name(op.target);

  TempFile temp;
  if (auto t = create_temp(parent_folder(op.target), temp); !t) return t.error();
  FdSink file(temp.fd);
  auto encoder = make_encoder(compression, op.level, file);
  if (!encoder) return error_reply(ErrorCode::Other, encoder.error());
  TarWriter writer(**encoder);

  plugin_protocol::ProgressThrottle throttle(op.progress ? std::optional(sink) : std::nullopt);
  plugin_protocol::PackSkipSet skip;
  skip.add_fd(temp.fd);  // never pack the archive being written into itself
  const plugin_protocol::LocalAdder adder = [&](const LocalItem& item) {
    return tar_add_item(writer, item);
  };
  for (const auto& entry : op.entries) {
    auto walked = plugin_protocol::collect_local_entries(entry.local_path, entry.archive_name,
                                                         throttle, adder, skip);
    if (!walked) return walked.error();
  }
  if (auto f = writer.finish(); !f) return error_reply(ErrorCode::Other, f.error());
  if (auto f = (*encoder)->finish(); !f) return error_reply(ErrorCode::Other, f.error());
  if (::fsync(temp.fd) != 0) return error_reply(ErrorCode::Other, system_error_text(errno));

  if (auto moved = move_into_place(temp.path, op.target)) return *moved;
  temp.keep = true;
  return plugin_protocol::reply::Ok{};
}

}  // namespace tarwell
