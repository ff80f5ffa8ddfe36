// tarwell: TAR archives, plain or compressed with gzip, bzip2, xz or Zstandard.
#include <plugin_protocol/runtime.hpp>

#include "tar_handler.hpp"

int main(int argc, char** argv) {
  return plugin_protocol::run_plugin(argc, argv, tarwell::tar_program());
}
