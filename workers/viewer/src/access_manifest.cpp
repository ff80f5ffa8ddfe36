#include "access_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>

#include <plugin_host/plugin_host.hpp>
#include <plugin_host/remote_vfs.hpp>
#include <strict_json/strict_json.hpp>

namespace plimbar::viewer {

namespace sj = strict_json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view KEYS[] = {"kind",           "vfs_path",   "display_name",
                                     "size",           "plugin_exe", "plugin_args",
                                     "plugin_secrets", "password",   "renderer_plugin_exe"};

sj::Result read_optional_string(const sj::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->kind == sj::Value::Kind::Null) return {};
  std::string s;
  if (auto r = sj::read_string(*v, s); !r) return r;
  out = std::move(s);
  return {};
}

sj::Result read_string_list(const sj::Value* v, std::vector<std::string>& out) {
  if (v == nullptr) return {};
  if (v->kind != sj::Value::Kind::Array) return sj::type_error(*v, "a sequence");
  for (const auto& item : v->items) {
    std::string s;
    if (auto r = sj::read_string(item, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

std::expected<AccessManifest, sj::Located> read_manifest(const sj::Value& j) {
  auto slots = sj::collect(j, KEYS, "AccessManifest", false);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  for (std::size_t k = 0; k < 4; ++k)
    if (s[k] == nullptr)
      return std::unexpected(sj::Located{fmt::format("missing field `{}`", KEYS[k]), j.end});
  AccessManifest m;
  std::string kind;
  if (s[0]->kind != sj::Value::Kind::String) return sj::type_error(*s[0], "a kind");
  kind = s[0]->s;
  if (kind == "local_mmap")
    m.kind = AccessManifest::Kind::LocalMmap;
  else if (kind == "plugin_chunk")
    m.kind = AccessManifest::Kind::PluginChunk;
  else
    return std::unexpected(sj::Located{
        fmt::format("unknown variant `{}`, expected `local_mmap` or `plugin_chunk`", kind),
        s[0]->end});
  const auto check = [](sj::Result r) -> std::optional<sj::Located> {
    if (!r) return r.error();
    return std::nullopt;
  };
  if (auto e = check(sj::read_string(*s[1], m.vfs_path))) return std::unexpected(*e);
  if (auto e = check(sj::read_string(*s[2], m.display_name))) return std::unexpected(*e);
  if (auto e = check(sj::read_u64(*s[3], m.size))) return std::unexpected(*e);
  if (auto e = check(read_optional_string(s[4], m.plugin_exe))) return std::unexpected(*e);
  if (auto e = check(read_string_list(s[5], m.plugin_args))) return std::unexpected(*e);
  if (auto e = check(read_string_list(s[6], m.plugin_secrets))) return std::unexpected(*e);
  if (auto e = check(read_optional_string(s[7], m.password))) return std::unexpected(*e);
  if (auto e = check(read_optional_string(s[8], m.renderer_plugin_exe))) return std::unexpected(*e);
  return m;
}

// The plugin's name for the status line: the executable's file name, or "plugin".
std::string plugin_label_of(const std::optional<std::string>& exe) {
  if (!exe) return "plugin";
  const fs::path p(*exe);
  if (!p.has_filename()) return "plugin";
  const std::string name = p.filename().string();
  return name.empty() || name == ".." || name == "." ? "plugin" : name;
}

// The data file goes only into a folder of this user that nobody else can write, so that no
// other user can swap a link or a file of their own in beside the manifest.
std::expected<void, std::string> check_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(plimbar::os_error_with_code(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(plimbar::os_error_with_code(ENOTDIR));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected("folder " + dir.string() + " is not private to this user");
  return {};
}

// Writes at `offset`: a store that wrote the data file itself has moved no file position here.
std::expected<void, std::string> write_all_at(int fd, const std::uint8_t* data, std::size_t n,
                                              std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(plimbar::os_error_with_code(errno));
    if (w == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Streams [0, size) of the plugin's file into the data file and maps it.
std::expected<SharedBytes, std::string> stream_plugin_file(const AccessManifest& m,
                                                           const fs::path& manifest_path,
                                                           const SourceOptions& options,
                                                           fs::path& data_path) {
  plugin_host::PluginTimeouts timeouts;
  timeouts.spawn = options.spawn_timeout;
  plugin_host::PluginHosts hosts(timeouts);
  // Shuts the plugin down on every way out once the host exists.
  struct Shutdown {
    plugin_host::PluginHosts& h;
    ~Shutdown() { h.shutdown_all_plugins(); }
  } shutdown{hosts};
  auto vfs = plugin_host::RemoteVfs::create(hosts, m.plugin_exe.value_or(std::string()),
                                            m.plugin_args, m.plugin_secrets, std::string());
  if (m.password) {
    if (auto r = vfs->unlock(*m.password); !r)
      return std::unexpected("open plugin source: vfs: " + r.error().text());
  }
  const fs::path parent = manifest_path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("manifest has no parent dir"));
  data_path = parent / DATA_FILE_NAME;
  if (auto ok = check_private_folder(parent); !ok)
    return std::unexpected("stream plugin source: io: " + ok.error());
  // A size the folder cannot hold stops before anything is written; nothing is reserved.
  struct statvfs fsinfo {};
  if (::statvfs(parent.c_str(), &fsinfo) == 0) {
    std::uint64_t free_bytes = 0;
    const bool huge =
        __builtin_mul_overflow(static_cast<std::uint64_t>(fsinfo.f_bavail),
                               static_cast<std::uint64_t>(fsinfo.f_frsize), &free_bytes);
    if (!huge && m.size > free_bytes)
      return std::unexpected("stream plugin source: io: " + plimbar::os_error_with_code(ENOSPC));
  }
  plimbar::posix::UniqueFd out(
      ::open(data_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid())
    return std::unexpected("stream plugin source: io: " + plimbar::os_error_with_code(errno));
  // A store with random access that writes local files itself (an uncompressed archive, a
  // network share) writes the data file directly: the bytes cross no socket and no buffer
  // here. Its capabilities are known once the process has started, so the first chunk of a
  // store not yet started comes by read_range.
  const auto writes_itself = [&] {
    const auto caps = vfs->caps();
    return caps.random_read && caps.local_transfer;
  };
  bool by_download = writes_itself();
  std::uint64_t offset = 0;
  while (offset < m.size) {
    if (by_download) {
      const std::uint64_t want =
          std::min(m.size - offset, std::max<std::uint64_t>(options.download_chunk, 1));
      auto done = vfs->download(m.vfs_path, data_path.string(), offset, want);
      if (!done && done.error().kind() == plugin_host::VfsError::Kind::Unsupported) {
        by_download = false;  // the capability was claimed but is not served: read instead
        continue;
      }
      if (!done) return std::unexpected("stream plugin source: vfs: " + done.error().text());
      struct stat st {};
      if (::fstat(out.get(), &st) != 0)
        return std::unexpected("stream plugin source: io: " + plimbar::os_error_with_code(errno));
      const std::uint64_t end = offset + want;
      auto have = static_cast<std::uint64_t>(st.st_size);
      // A store that wrote more than asked does not get to grow the file past `size`.
      if (have > end) {
        if (::ftruncate(out.get(), static_cast<off_t>(end)) != 0)
          return std::unexpected("stream plugin source: io: " + plimbar::os_error_with_code(errno));
        have = end;
      }
      // Less than asked: the file ended there.
      if (have < end) break;
      offset = end;
      continue;
    }
    const std::uint64_t want = std::min(m.size - offset, SOURCE_CHUNK);
    auto chunk = vfs->read_range(m.vfs_path, offset, want);
    if (!chunk) return std::unexpected("stream plugin source: vfs: " + chunk.error().text());
    if (chunk->empty()) break;
    // A plugin that sends more than asked does not get to grow the file past `size`.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), want));
    if (auto w = write_all_at(out.get(), chunk->data(), n, offset); !w)
      return std::unexpected("stream plugin source: io: " + w.error());
    offset += n;
    by_download = writes_itself();
  }
  if (::close(out.release()) != 0)
    return std::unexpected("stream plugin source: io: " + plimbar::os_error_with_code(errno));
  auto bytes = map_local_file(data_path.string());
  if (!bytes) return std::unexpected("map temp: " + bytes.error());
  return *bytes;
}

}  // namespace

std::expected<AccessManifest, std::string> parse_access_manifest(std::string_view json) {
  auto value = sj::parse(json);
  if (!value) return std::unexpected(sj::with_position(json, value.error()));
  auto m = read_manifest(*value);
  if (!m) return std::unexpected(sj::with_position(json, m.error()));
  return std::move(*m);
}

std::expected<std::shared_ptr<const ViewerSource>, std::string> open_source(
    const fs::path& manifest_path, const std::optional<std::string>& plugin,
    const SourceOptions& options) {
  std::string text;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in)
      return std::unexpected("read manifest: " +
                             plimbar::os_error_with_code(errno ? errno : ENOENT));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
      return std::unexpected("read manifest: " + plimbar::os_error_with_code(errno ? errno : EIO));
  }
  // The manifest may hold a password: it lives on only in memory from here.
  std::error_code ignored;
  fs::remove(manifest_path, ignored);
  auto manifest = parse_access_manifest(text);
  if (!manifest) return std::unexpected("parse manifest: " + manifest.error());
  const AccessManifest& m = *manifest;
  auto source = std::make_shared<ViewerSource>();
  source->display_name = m.display_name;
  source->renderer_exe = m.renderer_plugin_exe ? m.renderer_plugin_exe : plugin;
  if (m.kind == AccessManifest::Kind::LocalMmap) {
    auto bytes = map_local_file(m.vfs_path);
    if (!bytes) return std::unexpected("map source: " + bytes.error());
    source->path = m.vfs_path;
    source->status = "local";
    source->bytes = *bytes;
    return source;
  }
  fs::path data_path;
  auto bytes = stream_plugin_file(m, manifest_path, options, data_path);
  if (!bytes) return std::unexpected(bytes.error());
  source->path = data_path.string();
  source->status = "via " + plugin_label_of(m.plugin_exe) + " (streaming)";
  source->bytes = *bytes;
  return source;
}

}  // namespace plimbar::viewer
