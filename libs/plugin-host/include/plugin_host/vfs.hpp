#pragma once
// The file-system interface that panels and jobs use, the records that cross it and the
// default bodies of the operations a store may leave out.
//
// Every operation is blocking and thread-safe; callers that must not block (the GUI thread)
// run them on the blocking pool (thread_pool.hpp) and wait on the returned future.
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/os_error.hpp>

#include "plugin_protocol/wire.hpp"

namespace plugin_host {

using Bytes = plugin_protocol::Bytes;
using Caps = plugin_protocol::Caps;
using PackEntry = plugin_protocol::PackEntry;
// How `remove` treats a folder: one file, link or empty folder, or a whole tree.
using RemoveMode = plugin_protocol::RemoveMode;

// A point in time since the Unix epoch; `nanos` is below 1,000,000,000.
struct VfsTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const VfsTime&) const = default;
  auto operator<=>(const VfsTime&) const = default;
};

struct VfsEntry {
  std::string name;
  std::optional<VfsTime> mtime;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // laid out as st_mode; 0 when the store gives none
  bool is_dir = false;     // for a link: whether its target is a folder, where known
  bool is_symlink = false;
  bool operator==(const VfsEntry&) const = default;
};

// The error of every operation. The kind order is fixed (it is the variant index).
class VfsError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    TaskJoin,
    NotADirectory,
    Trash,
    AlreadyExists,
    TooLarge,
    ReadOnly,
    NotFound,
    Plugin,
    Unsupported,
    PasswordRequired,
    WrongPassword,
    PermissionDenied,
  };

  // An operating-system error: the system's message, " (os error N)".
  static VfsError io(int code);
  // An I/O error that carries no system code, with its own text.
  static VfsError io_message(std::string text);
  static VfsError task_join(std::string text) { return {Kind::TaskJoin, std::move(text)}; }
  static VfsError not_a_directory(std::string t) { return {Kind::NotADirectory, std::move(t)}; }
  static VfsError trash(std::string t) { return {Kind::Trash, std::move(t)}; }
  static VfsError already_exists(std::string t) { return {Kind::AlreadyExists, std::move(t)}; }
  static VfsError too_large(std::uint64_t size, std::uint64_t cap);
  static VfsError read_only(std::string t) { return {Kind::ReadOnly, std::move(t)}; }
  static VfsError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static VfsError plugin(std::string t) { return {Kind::Plugin, std::move(t)}; }
  static VfsError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static VfsError password_required(std::string t) {
    return {Kind::PasswordRequired, std::move(t)};
  }
  static VfsError wrong_password(std::string t) { return {Kind::WrongPassword, std::move(t)}; }
  static VfsError permission_denied(std::string t) {
    return {Kind::PermissionDenied, std::move(t)};
  }

  Kind kind() const { return kind_; }
  // The payload text (for Io the system error's description; empty for TooLarge).
  const std::string& text() const { return text_; }
  // The system error code of an Io error, 0 when it carries none.
  int os_code() const { return os_code_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }
  // The text users see.
  std::string display() const;

  bool operator==(const VfsError&) const = default;

 private:
  VfsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string text_;
  int os_code_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t cap_ = 0;
};

template <class T>
using VfsResult = std::expected<T, VfsError>;

struct ProgressReport {
  std::string message;
  std::uint64_t done = 0;
};

// Shared, thread-safe; called on the thread that runs the operation. Empty means none.
using ProgressCallback = std::function<void(const ProgressReport&)>;

struct PluginSpawnInfo {
  std::string exe;
  std::vector<std::string> args;  // after the socket name; empty text at every secret field
  std::vector<std::string> secret_values;
  std::optional<std::string> password;
  bool operator==(const PluginSpawnInfo&) const = default;
};

// The settings of a new archive made by `pack`.
struct PackOptions {
  std::uint32_t level = 0;        // position in the packer's list of compression levels
  std::string password;           // empty: not encrypted
  std::uint64_t volume_size = 0;  // bytes per volume; 0: one file
  bool encrypt_names = false;     // hide the entry names too, where the format can
  bool operator==(const PackOptions&) const = default;
};

struct TreeStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  bool operator==(const TreeStats&) const = default;
};

class Vfs;
using VfsHandle = std::shared_ptr<const Vfs>;

// Largest file the default `read_range` loads to cut a window from: a store without ranged
// reads must not pull an unbounded file into memory.
inline constexpr std::uint64_t DEFAULT_READ_RANGE_CAP = 256ull << 20;

// Operations in their fixed slot order. All are const: one object serves any number of
// threads at once, and an implementation guards its own mutable state.
class Vfs {
 public:
  virtual ~Vfs();

  virtual std::string scheme() const = 0;
  virtual std::string root_label() const;
  [[nodiscard]] virtual VfsResult<std::vector<VfsEntry>> list_dir(std::string_view path) const = 0;
  [[nodiscard]] virtual VfsResult<void> mkdir(std::string_view path) const = 0;
  [[nodiscard]] virtual VfsResult<void> rename(std::string_view from,
                                               std::string_view to) const = 0;
  [[nodiscard]] virtual VfsResult<void> remove(std::string_view path, RemoveMode mode) const = 0;
  [[nodiscard]] virtual VfsResult<void> trash(std::string_view path) const = 0;
  // Fails when the file holds more than `cap` bytes.
  [[nodiscard]] virtual VfsResult<Bytes> read(std::string_view path, std::uint64_t cap) const = 0;
  [[nodiscard]] virtual VfsResult<void> write(std::string_view path, Bytes data) const = 0;
  virtual Caps caps() const = 0;
  // At most `len` bytes from `offset`; fewer at the end of the file, none past it.
  [[nodiscard]] virtual VfsResult<Bytes> read_range(std::string_view path, std::uint64_t offset,
                                                    std::uint64_t len) const;
  [[nodiscard]] virtual VfsResult<void> write_chunk(std::string_view path, std::uint64_t offset,
                                                    Bytes data) const;
  [[nodiscard]] virtual VfsResult<std::uint64_t> open_read_stream(std::string_view path) const;
  // The next chunk; an empty chunk marks the end.
  [[nodiscard]] virtual VfsResult<Bytes> read_stream_chunk(std::uint64_t stream_id) const;
  [[nodiscard]] virtual VfsResult<void> close_read_stream(std::uint64_t stream_id) const;
  [[nodiscard]] virtual VfsResult<void> pack(std::string_view target,
                                             std::vector<PackEntry> entries, PackOptions options,
                                             ProgressCallback progress) const;
  [[nodiscard]] virtual VfsResult<VfsEntry> stat(std::string_view path) const = 0;
  [[nodiscard]] virtual VfsResult<TreeStats> stat_tree(std::string_view path) const;
  [[nodiscard]] virtual VfsResult<void> add_local(std::vector<PackEntry> entries,
                                                  ProgressCallback progress) const;
  [[nodiscard]] virtual VfsResult<void> unlock(std::string password) const;
  virtual std::optional<PluginSpawnInfo> spawn_info() const;
  // An independent second connection to the same store; null when there is none.
  virtual VfsHandle fork_session() const;
  [[nodiscard]] virtual VfsResult<void> set_perms(std::string_view path, std::uint32_t mode) const;
  [[nodiscard]] virtual VfsResult<void> upload(std::string_view local_path, std::string_view path,
                                               std::uint64_t offset, std::uint64_t size) const;
  [[nodiscard]] virtual VfsResult<void> download(std::string_view path, std::string_view local_path,
                                                 std::uint64_t offset, std::uint64_t len) const;
};

// Whether an error says that nothing is at the path: the store's "not found", or a system
// error "no such file or directory".
bool is_not_found(const VfsError& error);

// What is at a path: its entry, std::nullopt when nothing is there (every "not found" form
// alike), or the error when the store cannot tell (refused, unsupported, connection lost).
[[nodiscard]] VfsResult<std::optional<VfsEntry>> try_stat(const Vfs& vfs, std::string_view path);

// Display text of a location: the store's root label followed directly by the path.
std::string location_text(const Vfs& vfs, std::string_view path);

// Whether paths of a store with this scheme are local file-system paths.
bool is_local_scheme(std::string_view scheme);

// Canonical form of a path inside a store: absolute, '/'-separated, no empty, "." or ".."
// components, ".." never climbing above the root; the empty path is "/".
std::string normalize_path(std::string_view path);

// Waits for a Vfs future; a broken or throwing task becomes TaskJoin.
template <class T>
VfsResult<T> await_vfs(std::future<VfsResult<T>>& future) {
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(VfsError::task_join(e.what()));
  } catch (...) {
    return std::unexpected(VfsError::task_join("the task failed abnormally"));
  }
}

}  // namespace plugin_host
