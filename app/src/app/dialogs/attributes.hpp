#pragma once
// The attributes dialog, its octal field's rules, and its messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

// Permission bits in octal with at least four digits ("0644").
std::string format_octal_mode(std::uint32_t mode);
// The mode an octal field names: octal digits only, leading zeros ignored, the value masked to
// the permission, set-id and sticky bits ("17777" is 07777); none for an empty text, a blank, a
// sign, any other character, or a number beyond 32 bits.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);

namespace dlg {
struct Attributes {
  std::vector<std::string> paths;
  std::string octal;
  std::optional<std::string> message;
  std::uint32_t mode = 0;
  DialogOrigin origin;
};
}  // namespace dlg

namespace attributes_msg {
struct ToggleBits {
  std::uint32_t mask = 0;
};
struct OctalChanged {
  std::string text;
};
struct Confirm {};
struct Cancel {};
}  // namespace attributes_msg
using AttributesMessage = std::variant<attributes_msg::ToggleBits, attributes_msg::OctalChanged,
                                       attributes_msg::Confirm, attributes_msg::Cancel>;

}  // namespace plimbar::app
