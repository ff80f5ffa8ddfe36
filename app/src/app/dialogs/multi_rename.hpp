#pragma once
// The multi-rename dialog and its messages.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::app {

namespace dlg {
struct MultiRename {
  std::vector<plugin_host::VfsEntry> entries;
  std::string folder;
  std::string name_template = "[N]";
  std::string ext_template = "[E]";
  std::string counter_start = "1";
  std::string counter_step = "1";
  std::string counter_digits = "1";
  std::string search;
  std::string replace;
  std::uint8_t case_mode = 0;
  DialogOrigin origin;
  // The folder the entries are in, on the origin's store.
  std::string path;

  // Text 0 (`name_template`) to 6 (`replace`); none above 6.
  std::string* text(std::uint8_t index);
};
}  // namespace dlg

namespace multi_rename_msg {
struct TextChanged {
  std::string text;
  std::uint8_t index = 0;
};
struct CaseSelected {
  std::uint8_t mode = 0;
};
struct Confirm {};
struct Cancel {};
}  // namespace multi_rename_msg
using MultiRenameMessage =
    std::variant<multi_rename_msg::TextChanged, multi_rename_msg::CaseSelected,
                 multi_rename_msg::Confirm, multi_rename_msg::Cancel>;

}  // namespace plimbar::app
