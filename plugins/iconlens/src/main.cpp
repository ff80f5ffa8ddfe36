// iconlens: previews of Windows icon and cursor files and Apple icon families, one level per
// picture.
#include <plugin_protocol/render_service.hpp>

#include "icon_set.hpp"

namespace {

constexpr std::string_view MANIFEST = R"toml(id = "icons"
name = "Icon viewer (ICO/ICNS)"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "iconlens"

[viewer]
extensions = ["ico", "cur", "icns"]
mime = ["image/vnd.microsoft.icon", "image/x-icns"]
)toml";

}  // namespace

int main(int argc, char** argv) {
  // Static storage lets both captureless lambdas reach the set, and keeps it from one request to
  // the next.
  static iconlens::IconSet set;
  plugin_protocol::PreviewProgram program;
  program.hello_id = "icons";
  program.usage = "usage: iconlens <socket>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  // The manifest's id and `hello_id` are the same string, "icons"; change them together.
  program.manifests = {{"", MANIFEST}};
  program.render = [](std::span<const std::uint8_t> input, std::uint64_t) {
    return iconlens::load_icon_entries(input, set);
  };
  // Reads what the last successful render request stored; before one, it answers with an error.
  program.render_level = [](std::uint32_t level, std::uint64_t) {
    return iconlens::render_icon_level(set, level);
  };
  return plugin_protocol::run_preview_plugin(argc, argv, program);
}
