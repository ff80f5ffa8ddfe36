#pragma once
// The connection form and its messages (shared with the saved network shares dialog).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"
#include "config/config.hpp"
#include "plugin_host/manifest.hpp"

namespace plimbar::app {

namespace dlg {
struct Connect {
  std::vector<std::pair<std::string, std::string>> plugins;
  std::vector<plugin_host::FieldSpec> fields;
  std::vector<std::string> values;
  std::string name;
  std::uint64_t plugin_index = 0;
  bool save = false;
  // The saved share this form edits: saving replaces it (and moves its password) instead of
  // adding another share.
  std::optional<config::NetworkShare> editing;
};
}  // namespace dlg

namespace network_msg {
struct PluginSelected {
  std::uint64_t index = 0;
};
struct FieldChanged {
  std::string text;
  std::uint64_t field = 0;
};
struct NameChanged {
  std::string text;
};
struct SaveToggled {
  bool on = false;
};
struct ConnectShare {
  std::uint64_t index = 0;
};
struct EditShare {
  std::uint64_t index = 0;
};
struct DeleteShare {
  std::uint64_t index = 0;
};
struct Confirm {};
struct Cancel {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace network_msg
using NetworkMessage =
    std::variant<network_msg::PluginSelected, network_msg::FieldChanged, network_msg::NameChanged,
                 network_msg::SaveToggled, network_msg::ConnectShare, network_msg::EditShare,
                 network_msg::DeleteShare, network_msg::Confirm, network_msg::Cancel,
                 network_msg::ListScrolled>;

}  // namespace plimbar::app
