// sevenwell: one 7z archive served to the plugin host as a file tree, and new 7z archives.
#include "seven_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = sevenwell::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
