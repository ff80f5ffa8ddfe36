// zipwell: one ZIP archive served to the plugin host as a file tree.
#include "zip_archive.hpp"
#include "zip_handler.hpp"

int main(int argc, char** argv) {
  zipwell::use_utc_for_dos_times();  // before any thread reads the environment
  plugin_protocol::PluginProgram program = zipwell::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
