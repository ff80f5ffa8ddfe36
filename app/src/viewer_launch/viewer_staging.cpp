// The staged copy and the access manifest of a file the viewer cannot open by path.
#include "viewer_launch/viewer_staging.hpp"
#include "plimbar/utf8.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <span>

#include "editor/mime.hpp"
#include "runtime/logging.hpp"
#include "search_host/search_host.hpp"
#include "util/child_process.hpp"

namespace plimbar::viewer_launch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "plimbar::app::viewer";

std::string mime_of(std::span<const unsigned char> bytes, const std::string& name) {
  return editor::detect_mime_from_bytes(bytes, name);
}

}  // namespace

// Trailing slashes are dropped first, so "/docs/a.txt/" gives "a.txt", while "/" becomes empty and
// gives "file". A path without a slash is taken whole.
std::string viewer_display_name(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name becomes a file name in the staging folder: never a way out of it.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return "file";
  return std::string(name);
}

// Runs read, size check, type detection and write in that order, and returns the first failure as
// text. Nothing is on disk until the write, so the earlier failures leave no folder behind.
PrepareResult stage_file_for_viewer(const plugin_host::VfsHandle& vfs, const std::string& path) {
  auto bytes = vfs->read(path, STAGING_CAP);
  if (!bytes) return plimbar::unexpected(bytes.error().display());
  // The cap passed to read is a request that the plugin may not keep, so the result is measured
  // too. Exactly 33,554,432 bytes pass; one more is refused.
  if (bytes->size() > STAGING_CAP)
    return plimbar::unexpected(
        fmt::format("{}: plugin returned {} bytes, more than the requested "
                    "cap of {}",
                    path, bytes->size(), STAGING_CAP));
  const std::string name = viewer_display_name(path);
  const std::string mime =
      mime_of(std::span<const unsigned char>(bytes->data(), bytes->size()), name);
  auto written = search_host::write_private_temp_file(
      std::string(VIEWER_FOLDER_PREFIX), name,
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!written) return plimbar::unexpected(written.error());
  // The write yields a pair: first is the private folder, second the file in it. Both go into the
  // PreparedView, the folder so that it can be removed later.
  const std::string staged = written->second.string();
  if (!plimbar::is_valid_utf8(staged)) {
    // No viewer will take this copy, so nothing would ever remove its folder.
    std::error_code ec;
    // The error code is ignored because the path error below is what the caller needs to hear.
    fs::remove_all(written->first, ec);
    return plimbar::unexpected("non-UTF-8 staged path: " + plimbar::utf8_lossy(staged));
  }
  runtime::log_debug(TARGET, "staged for viewer",
                     {{"orig", path},
                      {"staged", staged},
                      {"bytes", std::to_string(bytes->size())},
                      {"mime", mime}});
  return PreparedView{path, staged, written->first.string(), mime};
}

// ordered_json keeps the keys in the order they are assigned, so moving a line here changes the
// document. The password key is present even without a password, holding null.
nlohmann::ordered_json viewer_manifest_document(const std::string& path,
                                                const std::string& display_name, std::uint64_t size,
                                                const plugin_host::PluginSpawnInfo& spawn) {
  nlohmann::ordered_json doc;
  doc["kind"] = "plugin_chunk";
  doc["vfs_path"] = path;
  doc["display_name"] = display_name;
  doc["size"] = size;
  doc["plugin_exe"] = spawn.exe;
  doc["plugin_args"] = spawn.args;
  // The values of the store's secret fields: the viewer's own plugin signs in with them (they
  // travel to it on standard input, never on a command line).
  doc["plugin_secrets"] = spawn.secret_values;
  if (spawn.password)
    doc["password"] = *spawn.password;
  else
    doc["password"] = nullptr;
  return doc;
}

// Only the start of the file is read, to tell its type; the manifest carries the path, size and
// plugin start data instead of the content. A failed stat, missing spawn data or a failed write
// ends the task, while a failed sniff does not.
PrepareResult write_viewer_manifest(const plugin_host::VfsHandle& vfs, const std::string& path) {
  auto entry = vfs->stat(path);
  if (!entry) return plimbar::unexpected(entry.error().display());
  const std::string name = viewer_display_name(path);
  // This type stays when the sniff read fails. find_viewer_plugin accepts it on the file extension
  // alone, so a preview plugin can still be matched by name.
  std::string mime = "application/octet-stream";
  if (auto head = vfs->read_range(path, 0, MANIFEST_SNIFF_WINDOW)) {
    mime = mime_of(std::span<const unsigned char>(head->data(), head->size()), name);
  } else {
    runtime::log_debug(TARGET, "viewer sniff read failed; detecting by name only",
                       {{"path", path}, {"error", head.error().display()}});
  }
  auto spawn = vfs->spawn_info();
  if (!spawn)
    return plimbar::unexpected(std::string("VFS has no plugin spawn info (not a RemoteVfs?)"));
  // JSON text must be UTF-8, and the JSON library throws by default when it serialises other
  // bytes. Checking these strings before the document is written turns such a path or argument
  // into an ordinary error. The pointers refer to path, name and spawn, which outlive the loop.
  std::vector<const std::string*> texts = {&path, &name, &spawn->exe};
  for (const auto& a : spawn->args)
    texts.push_back(&a);
  for (const std::string* t : texts)
    if (!plimbar::is_valid_utf8(*t))
      return plimbar::unexpected("non-UTF-8 path: " + plimbar::utf8_lossy(*t));
  auto written = search_host::write_temp_manifest(
      std::string(VIEWER_FOLDER_PREFIX), viewer_manifest_document(path, name, entry->size, *spawn));
  if (!written) return plimbar::unexpected(written.error());
  runtime::log_debug(TARGET, "prepared manifest for viewer",
                     {{"orig", path},
                      {"manifest", written->second.string()},
                      {"size", std::to_string(entry->size)},
                      {"mime", mime}});
  return PreparedView{path, written->second.string(), written->first.string(), mime};
}

}  // namespace plimbar::viewer_launch
