#pragma once
// Saved tab locations back to stores: a plugin location through a saved network
// connection, anything else as a local folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_host/manifest.hpp"
#include "plugin_host/plugin_host.hpp"
#include "plugin_host/vfs.hpp"

namespace plugin_host {

// A saved network connection, as the configuration keeps it.
struct NetworkShare {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0: not set
  std::string user;
  std::map<std::string, std::string> fields;  // other form values by field key
};

// The credential store's secret for a share; nullopt when it holds none.
using SecretLoader = std::function<std::optional<std::string>(const NetworkShare&)>;

// What resolve_location needs of the application.
struct LocationContext {
  const std::vector<PluginManifest>& registry;
  std::filesystem::path base;  // the folder the registry was built from
  PluginHosts& hosts;
  const std::vector<NetworkShare>& shares;  // in saved order
  SecretLoader load_secret;
  VfsHandle local;   // the local file system
  std::string home;  // the user's home folder; "/" when empty
};

// A store and the path inside it.
struct ResolvedLocation {
  VfsHandle vfs;
  std::string path;
};

// The plugin's command-line values (empty at secret fields) and its secret values.
struct ConnectionArguments {
  std::vector<std::string> args;
  std::vector<std::string> secrets;
};

// Argument list and secrets of a share for the plugin's connection form.
ConnectionArguments connection_arguments(const PluginManifest& plugin, const NetworkShare& share,
                                         const std::string& secret);

// "scheme://user@host:port/share" from the form values (secrets read as empty); empty when
// the form has no host or the host is empty. The port appears only when not the default.
std::string connection_root_text(std::string_view scheme, const PluginManifest& plugin,
                                 const std::vector<std::string>& args);

// The store and path of a saved location; never fails (falls back to a local folder).
ResolvedLocation resolve_location(const LocationContext& context, std::string_view location);

}  // namespace plugin_host
