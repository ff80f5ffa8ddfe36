// sftpbridge: the file tree of one SSH server as a plugin store.
#include <memory>

#include "plugin_protocol/runtime.hpp"
#include "sftp_dispatch.hpp"

namespace {

constexpr std::string_view MANIFEST =
    R"(# Plugin manifest — read by the app at startup. The order of `fields` here is
# the order their values are handed to the plugin process as arguments.
id = "sftp"
name = "SFTP"
version = "@@PLIMBAR_VERSION@@"
kind = "vfs"
exe = "sftpbridge"

[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "22" },
  { key = "user", label = "User", kind = "text", required = true },
  { key = "password", label = "Password", kind = "secret" },
]
)";

}  // namespace

int main(int argc, char** argv) {
  namespace pp = plugin_protocol;
  pp::PluginProgram program;
  program.hello_id = "sftp";
  program.usage = "usage: sftpbridge <socket> <host> <port> <user> <password>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {pp::ManifestRecord{"", MANIFEST}};
  program.kind = pp::PluginKind::Network;
  program.min_values = 0;
  program.open = [](pp::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<pp::RequestHandler>, std::string> {
    const std::string password = args.secrets.empty() ? std::string() : args.secrets.front();
    return std::make_unique<sftpbridge::SftpDispatch>(
        sftpbridge::parse_arguments(args.values, password));
  };
  return pp::run_plugin(argc, argv, program);
}
