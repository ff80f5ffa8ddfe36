// sevenwell: one 7z archive served to the plugin host as a file tree, and new 7z archives.
#include <memory>

#include <plugin_protocol/runtime.hpp>

#include "seven_state.hpp"

namespace {

constexpr std::string_view MANIFEST = R"(id = "7z"
name = "7-Zip archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "sevenwell"

[packer]
extensions = ["7z"]
mime = ["application/x-7z-compressed"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
supports_encrypt_names = true
icon = "\uf410"
)";

class SevenHandler final : public plugin_protocol::RequestHandler {
 public:
  explicit SevenHandler(const std::string& path) : state_(sevenwell::seven_open(path)) {}
  plugin_protocol::Reply handle(std::uint64_t id, plugin_protocol::Op& op,
                                const plugin_protocol::ProgressSink& sink) override {
    return sevenwell::seven_handle(state_, id, op, sink);
  }

 private:
  sevenwell::SevenState state_;
};

}  // namespace

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program;
  program.hello_id = "7z";
  program.usage = "usage: sevenwell <socket> <archive>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.kind = plugin_protocol::PluginKind::Archive;
  program.open = [](plugin_protocol::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<plugin_protocol::RequestHandler>, std::string> {
    return std::make_unique<SevenHandler>(args.values.at(0));
  };
  return plugin_protocol::run_plugin(argc, argv, program);
}
