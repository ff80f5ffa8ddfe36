// sftpbridge: the file tree of one SSH server as a plugin store.
#include "sftp_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = sftpbridge::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
