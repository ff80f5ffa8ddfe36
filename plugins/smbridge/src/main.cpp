// smbridge: the shares of one SMB2/3 server as a plugin store.
#include "smb_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = smbridge::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
