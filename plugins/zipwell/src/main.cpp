// zipwell: one ZIP archive served to the plugin host as a file tree.
#include "zip_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = zipwell::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
