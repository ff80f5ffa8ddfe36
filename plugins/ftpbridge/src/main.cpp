// ftpbridge: one FTP server as a plugin store.
#include "ftp_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = ftpbridge::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
