// rarwell: RAR archives and volume sets as read-only folders.
#include <clocale>
#include <memory>

#include <plugin_protocol/runtime.hpp>

#include "rar_handler.hpp"
#include "rar_index.hpp"

namespace {

constexpr std::string_view MANIFEST = R"(id = "rar"
name = "RAR archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "rarwell"

[packer]
extensions = ["rar"]
mime = ["application/vnd.rar", "application/x-rar-compressed", "application/x-rar"]
can_pack = false
compression_levels = []
supports_password = false
supports_chunking = false
icon = ")"
                                      "\xEE\xB7\xA9"
                                      R"("
)";

}  // namespace

int main(int argc, char** argv) {
  // libarchive converts member names through the locale; without a UTF-8 one, names outside
  // ASCII come back empty.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  plugin_protocol::PluginProgram program;
  program.hello_id = "rar";
  program.usage = "usage: rarwell <socket> <archive>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.kind = plugin_protocol::PluginKind::Archive;
  program.open = [](plugin_protocol::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<plugin_protocol::RequestHandler>, std::string> {
    // A failed listing is not fatal: the handler answers every archive request with it.
    return std::make_unique<rarwell::RarHandler>(rarwell::build_index(args.values.at(0)));
  };
  return plugin_protocol::run_plugin(argc, argv, program);
}
