// rarwell: RAR archives and volume sets as read-only folders.
#include <clocale>

#include "rar_handler.hpp"

int main(int argc, char** argv) {
  // libarchive converts member names through the locale; without a UTF-8 one, names outside
  // ASCII come back empty.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  plugin_protocol::PluginProgram program = rarwell::program();
  program.version = PLIMBAR_PLUGIN_VERSION;
  return plugin_protocol::run_plugin(argc, argv, program);
}
