// tarwell: TAR archives, plain or compressed with gzip, bzip2, xz or Zstandard.
#include "tar_handler.hpp"

int main(int argc, char** argv) {
  plugin_protocol::PluginProgram program = tarwell::tar_program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
