// isowell: ISO 9660 images (with Joliet names) as read-only folders.
#include "iso_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = isowell::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
