#pragma once
// The plugin records of the registry, the program's plugin folder, the per-user plugin folder
// and the hosts of the running plugin processes.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "plugin_host/manifest.hpp"
#include "plugin_host/plugin_host.hpp"

namespace plimbar::app {

struct Plugins {
  std::vector<plugin_host::PluginManifest> manifests;
  std::filesystem::path dir;
  // The per-user plugin folder (none without a home folder): installs go below it.
  std::optional<std::filesystem::path> user_dir;
  std::shared_ptr<plugin_host::PluginHosts> hosts;
};

}  // namespace plimbar::app
