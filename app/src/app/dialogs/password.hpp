#pragma once
// The password dialog of a store that asks for one, and its messages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "plugin_host/vfs.hpp"

namespace plimbar::app {

namespace dlg {
struct Password {
  std::string location;
  std::string label;
  std::string password;
  std::optional<std::string> error;
  plugin_host::VfsHandle vfs;
  std::uint8_t side = 0;
  bool show_password = false;
  bool busy = false;
};
}  // namespace dlg

namespace password_msg {
struct PasswordChanged {
  std::string text;
};
struct ShowToggled {
  bool on = false;
};
struct Unlock {};
struct Cancel {};
}  // namespace password_msg
using PasswordMessage = std::variant<password_msg::PasswordChanged, password_msg::ShowToggled,
                                     password_msg::Unlock, password_msg::Cancel>;

}  // namespace plimbar::app
