// smbridge: the shares of one SMB2/3 server as a plugin store.
#include <memory>

#include "plugin_protocol/runtime.hpp"
#include "smb_dispatch.hpp"

namespace {

constexpr std::string_view MANIFEST =
    R"(# Plugin manifest — read by the app at startup to learn what this plugin
# is and how to present it. The app never spawns the plugin to discover it.
id = "smb"
name = "SMB"
version = "@@PLIMBAR_VERSION@@"
kind = "vfs"
exe = "smbridge"

# Connect-dialog fields. Their order here is also the order field values
# are handed to the plugin process as arguments.
[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "445" },
  { key = "user", label = "User", kind = "text" },
  { key = "password", label = "Password", kind = "secret" },
  { key = "share", label = "Share", kind = "text" },
]
)";

}  // namespace

int main(int argc, char** argv) {
  namespace pp = plugin_protocol;
  pp::PluginProgram program;
  program.hello_id = "smb";
  program.usage = "usage: smbridge <socket> <host> <port> <user> <password> <share>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {pp::ManifestRecord{"", MANIFEST}};
  program.kind = pp::PluginKind::Network;
  program.min_values = 0;
  program.open = [](pp::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<pp::RequestHandler>, std::string> {
    const std::string password = args.secrets.empty() ? std::string() : args.secrets.front();
    return std::make_unique<smbridge::SmbDispatch>(
        smbridge::parse_arguments(args.values, password));
  };
  return pp::run_plugin(argc, argv, program);
}
