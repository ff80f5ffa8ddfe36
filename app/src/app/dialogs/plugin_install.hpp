#pragma once
// The confirmation before a plugin program is installed, and its messages.
#include <cstdint>
#include <string>
#include <variant>

namespace plimbar::app {

namespace dlg {
struct PluginInstall {
  std::string source;
  std::string target;
  std::string sha256;
  std::uint64_t size = 0;
  bool acknowledged = false;
};
}  // namespace dlg

namespace plugin_install_msg {
struct Acknowledge {
  bool on = false;
};
struct Install {};
struct Back {};
}  // namespace plugin_install_msg
using PluginInstallMessage = std::variant<plugin_install_msg::Acknowledge,
                                          plugin_install_msg::Install, plugin_install_msg::Back>;

}  // namespace plimbar::app
