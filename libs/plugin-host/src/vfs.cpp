/*
 * Supplies the shared parts of the file system interface: building and printing errors, default
 * answers for operations a backend does not offer, and small free helpers on top of any backend.
 * Most optional operations fail with an unsupported error, while a few report absence through an
 * empty value. Ranged reading has a working default that goes through the backend's own whole-file
 * read. The helpers rely on the error kinds set here, so that a missing file can be told apart
 * from a real failure.
 */
#include "plugin_host/vfs.hpp"

#include <cerrno>
#include <cstring>

#include "plugin_protocol/vfs_path.hpp"

namespace plugin_host {

// Keeps the raw code beside the system's text, because is_not_found later compares os_code() with
// ENOENT. An error made by io_message sets no code here, so its text alone does not mark it as a
// missing file.
VfsError VfsError::io(int code) {
  VfsError e(Kind::Io, plimbar::os_error_with_code(code));
  e.os_code_ = code;
  return e;
}

VfsError VfsError::io_message(std::string text) {
  return {Kind::Io, std::move(text)};
}

// The text stays empty: display() builds the whole sentence from the two numbers.
VfsError VfsError::too_large(std::uint64_t size, std::uint64_t cap) {
  VfsError e(Kind::TooLarge, {});
  e.size_ = size;
  e.cap_ = cap;
  return e;
}

// TooLarge returns from inside the switch, since its message has no text_ part; the other kinds
// join a fixed prefix and text_. For example, too_large(20, 10) prints "file too large: 20 bytes
// (cap 10)".
std::string VfsError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Io:
      prefix = "io: ";
      break;
    case Kind::TaskJoin:
      prefix = "task join: ";
      break;
    case Kind::NotADirectory:
      prefix = "not a directory: ";
      break;
    case Kind::Trash:
      prefix = "trash: ";
      break;
    case Kind::AlreadyExists:
      prefix = "target already exists: ";
      break;
    case Kind::TooLarge:
      return "file too large: " + std::to_string(size_) + " bytes (cap " + std::to_string(cap_) +
             ")";
    case Kind::ReadOnly:
      prefix = "read-only filesystem: ";
      break;
    case Kind::NotFound:
      prefix = "not found: ";
      break;
    case Kind::Plugin:
      prefix = "plugin: ";
      break;
    case Kind::Unsupported:
      prefix = "scheme not yet implemented: ";
      break;
    case Kind::PasswordRequired:
      prefix = "password required: ";
      break;
    case Kind::WrongPassword:
      prefix = "wrong password: ";
      break;
    case Kind::PermissionDenied:
      prefix = "permission denied: ";
      break;
  }
  return prefix + text_;
}

Vfs::~Vfs() = default;

std::string Vfs::root_label() const {
  return {};
}

VfsResult<Bytes> Vfs::read_range(std::string_view path, std::uint64_t offset,
                                 std::uint64_t len) const {
  // Whole read, then cut; capped so that a huge file fails instead of filling memory.
  auto whole = read(path, DEFAULT_READ_RANGE_CAP);
  if (!whole) return std::unexpected(std::move(whole.error()));
  const std::uint64_t n = whole->size();
  // An offset past the end is not an error: start and end both become n and the result is empty.
  const std::uint64_t start = std::min(offset, n);
  // Guards against wrap-around. With offset 10 and len UINT64_MAX the plain sum would be 9,
  // putting the end before the start; it is raised to UINT64_MAX and then cut to n.
  const std::uint64_t sum = offset + len < offset ? UINT64_MAX : offset + len;
  const std::uint64_t end = std::min(sum, n);
  // The full range hands back the buffer already read instead of copying it.
  if (start == 0 && end == n) return whole;
  return Bytes(whole->begin() + static_cast<std::ptrdiff_t>(start),
               whole->begin() + static_cast<std::ptrdiff_t>(end));
}

VfsResult<void> Vfs::write_chunk(std::string_view, std::uint64_t, Bytes) const {
  return std::unexpected(VfsError::unsupported("write_chunk not supported"));
}

VfsResult<std::uint64_t> Vfs::open_read_stream(std::string_view) const {
  return std::unexpected(VfsError::unsupported("read stream not supported"));
}

VfsResult<Bytes> Vfs::read_stream_chunk(std::uint64_t) const {
  return std::unexpected(VfsError::unsupported("read stream not supported"));
}

// Succeeds although opening fails by default, so closing is harmless for a backend without
// streams.
VfsResult<void> Vfs::close_read_stream(std::uint64_t) const {
  return {};
}

VfsResult<void> Vfs::pack(std::string_view, std::vector<PackEntry>, PackOptions,
                          ProgressCallback) const {
  return std::unexpected(VfsError::unsupported("pack not supported"));
}

VfsResult<TreeStats> Vfs::stat_tree(std::string_view) const {
  return std::unexpected(VfsError::unsupported("stat_tree not supported"));
}

VfsResult<void> Vfs::add_local(std::vector<PackEntry>, ProgressCallback) const {
  return std::unexpected(VfsError::unsupported("add_local not supported"));
}

VfsResult<void> Vfs::unlock(std::string) const {
  return std::unexpected(VfsError::unsupported("unlock not supported"));
}

// An empty result, not an error, is the default here, so callers have to test for it.
std::optional<PluginSpawnInfo> Vfs::spawn_info() const {
  return std::nullopt;
}

// The default handle is null and must be checked before use.
VfsHandle Vfs::fork_session() const {
  return nullptr;
}

VfsResult<void> Vfs::set_perms(std::string_view, std::uint32_t) const {
  return std::unexpected(VfsError::unsupported("set_perms not supported"));
}

VfsResult<void> Vfs::upload(std::string_view, std::string_view, std::uint64_t,
                            std::uint64_t) const {
  return std::unexpected(VfsError::unsupported("local transfer not supported"));
}

VfsResult<void> Vfs::download(std::string_view, std::string_view, std::uint64_t,
                              std::uint64_t) const {
  return std::unexpected(VfsError::unsupported("local transfer not supported"));
}

// A missing file can arrive in two shapes: as the NotFound kind, or as an Io error carrying
// ENOENT.
bool is_not_found(const VfsError& error) {
  return error.kind() == VfsError::Kind::NotFound ||
         (error.kind() == VfsError::Kind::Io && error.os_code() == ENOENT);
}

// Separates three outcomes: an entry, an empty optional when nothing exists at the path, and an
// error for every other failure. Callers must check the result first and the optional second.
VfsResult<std::optional<VfsEntry>> try_stat(const Vfs& vfs, std::string_view path) {
  auto entry = vfs.stat(path);
  if (entry) return std::optional<VfsEntry>(std::move(*entry));
  if (is_not_found(entry.error())) return std::optional<VfsEntry>();
  return std::unexpected(std::move(entry.error()));
}

// With the default empty root label the text is just the path.
std::string location_text(const Vfs& vfs, std::string_view path) {
  std::string out = vfs.root_label();
  out += path;
  return out;
}

// The comparison is exact and case-sensitive, so "File" is not local.
bool is_local_scheme(std::string_view scheme) {
  return scheme == "file" || scheme == "search" || scheme == "trash";
}

std::string normalize_path(std::string_view path) {
  return plugin_protocol::vfs_path::normalize(path);
}

}  // namespace plugin_host
