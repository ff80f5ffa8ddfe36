// isowell: ISO 9660 images (with Joliet names) as read-only folders.
#include <memory>

#include <plugin_protocol/runtime.hpp>

#include "iso_handler.hpp"

namespace {

constexpr std::string_view MANIFEST = R"(id = "iso"
name = "ISO 9660 image"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "isowell"

[packer]
extensions = ["iso"]
mime = ["application/x-iso9660-image"]
can_pack = false
compression_levels = []
supports_password = false
supports_chunking = false
icon = "\uEDE9"
)";

}  // namespace

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program;
  program.hello_id = "iso";
  program.usage = "usage: isowell <socket> <image>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.kind = plugin_protocol::PluginKind::Archive;
  program.open = [](plugin_protocol::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<plugin_protocol::RequestHandler>, std::string> {
    // An image that cannot be opened or parsed is not fatal: requests answer with the error.
    return std::make_unique<isowell::IsoHandler>(isowell::load_image(args.values.at(0)));
  };
  return plugin_protocol::run_plugin(argc, argv, program);
}
