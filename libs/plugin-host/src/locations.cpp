// Saved locations back to stores.
#include "plugin_host/locations.hpp"

#include <sys/stat.h>

#include "plugin_host/remote_vfs.hpp"

namespace plugin_host {
namespace {

// A plugin without a connection gets a reference to the shared empty list; otherwise the reference
// points into `plugin` and is valid only as long as it is.
const std::vector<FieldSpec>& form_of(const PluginManifest& plugin) {
  static const std::vector<FieldSpec> none;
  return plugin.connection ? plugin.connection->fields : none;
}

// Pairs arguments with form fields by index, so `args` must be in form order, as
// connection_arguments builds it. An unknown key, a list that is too short and a blank value all
// give an empty string.
std::string value_of(const PluginManifest& plugin, const std::vector<std::string>& args,
                     std::string_view key) {
  const auto& fields = form_of(plugin);
  for (std::size_t i = 0; i < fields.size() && i < args.size(); ++i)
    if (fields[i].key == key) return args[i];
  return {};
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Whichever branch runs, each form field adds exactly one entry to `args`, because value_of later
// finds a value by its field's position.
ConnectionArguments connection_arguments(const PluginManifest& plugin, const NetworkShare& share,
                                         const std::string& secret) {
  ConnectionArguments out;
  for (const auto& field : form_of(plugin)) {
    if (field.key == "host") {
      out.args.push_back(share.host);
    } else if (field.key == "port") {
      // Port 0 counts as unset: with a default of "22", 0 gives "22" and 2222 gives "2222".
      out.args.push_back(share.port != 0 ? std::to_string(share.port) : field.default_value);
    } else if (field.key == "user") {
      out.args.push_back(share.user);
    } else if (field.kind == FieldKind::Secret) {
      // The blank entry keeps the later arguments in step with their fields.
      out.args.emplace_back();  // secrets never go on a command line
      out.secrets.push_back(secret);
    } else {
      auto it = share.fields.find(field.key);
      // A saved value wins even when it is blank; the default serves only a key the share does not
      // hold.
      out.args.push_back(it != share.fields.end() ? it->second : field.default_value);
    }
  }
  return out;
}

std::string connection_root_text(std::string_view scheme, const PluginManifest& plugin,
                                 const std::vector<std::string>& args) {
  const std::string host = value_of(plugin, args, "host");
  if (!plugin.connection || host.empty()) return {};
  const std::string user = value_of(plugin, args, "user");
  const std::string port = value_of(plugin, args, "port");
  const std::string share = value_of(plugin, args, "share");
  std::string port_default;
  for (const auto& f : form_of(plugin))
    if (f.key == "port") port_default = f.default_value;
  std::string out = std::string(scheme) + "://";
  if (!user.empty()) out += user + "@";
  out += host;
  if (!port.empty() && port != port_default) out += ":" + port;
  if (!share.empty()) out += "/" + share;
  return out;
}

ResolvedLocation resolve_location(const LocationContext& context, std::string_view location) {
  if (const auto sep = location.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = location.substr(0, sep);
    const PluginManifest* plugin = nullptr;
    for (const auto& m : context.registry)
      if (m.id == scheme && m.kind == PluginKind::Vfs) {
        plugin = &m;
        break;
      }
    if (plugin) {
      // The first share in list order whose root fits wins, even if a later one has a longer root.
      for (const auto& share : context.shares) {
        if (share.scheme != scheme) continue;
        const std::string secret =
            context.load_secret ? context.load_secret(share).value_or("") : "";
        auto args = connection_arguments(*plugin, share, secret);
        // Must come before the call below moves `args.args` away.
        const std::string root = connection_root_text(scheme, *plugin, args.args);
        // Only at a "/" or the end: smb://nas/data must not capture smb://nas/database,
        // and an empty root would capture every location of the scheme.
        if (root.empty() || !location.starts_with(root)) continue;
        const std::string_view rest = location.substr(root.size());
        if (!rest.empty() && rest.front() != '/') continue;
        auto vfs =
            RemoteVfs::create(context.hosts, resolve_plugin_exe(*plugin, context.base).string(),
                              std::move(args.args), std::move(args.secrets), root);
        return {std::move(vfs), rest.empty() ? "/" : std::string(rest)};
      }
    }
  }
  // A location with a scheme that found no plugin or share also ends up here and is tried as a
  // local path before home is used.
  const std::string path(location);
  if (is_folder(path)) return {context.local, path};
  return {context.local, context.home.empty() ? "/" : context.home};
}

}  // namespace plugin_host
