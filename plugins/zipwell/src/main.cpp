// zipwell: one ZIP archive served to the plugin host as a file tree.
#include <memory>

#include <plugin_protocol/runtime.hpp>

#include "zip_state.hpp"

namespace {

constexpr std::string_view MANIFEST = R"(id = "zip"
name = "Zip archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "zipwell"

[packer]
extensions = ["zip"]
mime = ["application/zip"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
icon = "\uf410"
)";

class ZipHandler final : public plugin_protocol::RequestHandler {
 public:
  explicit ZipHandler(const std::string& path) : state_(zipwell::zip_open_index(path)) {}
  plugin_protocol::Reply handle(std::uint64_t id, plugin_protocol::Op& op,
                                const plugin_protocol::ProgressSink& sink) override {
    return zipwell::zip_handle(state_, id, op, sink);
  }

 private:
  zipwell::ZipState state_;
};

}  // namespace

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program;
  program.hello_id = "zip";
  program.usage = "usage: zipwell <socket> <archive>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.kind = plugin_protocol::PluginKind::Archive;
  program.open = [](plugin_protocol::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<plugin_protocol::RequestHandler>, std::string> {
    return std::make_unique<ZipHandler>(args.values.at(0));
  };
  return plugin_protocol::run_plugin(argc, argv, program);
}
