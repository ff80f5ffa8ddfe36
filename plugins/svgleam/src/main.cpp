// svgleam: the preview plugin for SVG drawings, plain or gzip-compressed.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <plugin_protocol/render_service.hpp>

#include "svg_render.hpp"

namespace {

constexpr std::string_view MANIFEST = R"(# Preview plugin for SVG and SVGZ drawings.
id = "svg"
name = "SVG viewer"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "svgleam"

[viewer]
extensions = ["svg", "svgz"]
mime = ["image/svg+xml"]
)";

// Ceiling on the plugin's heap and private anonymous memory. A drawing can embed pictures as
// data: URLs, which the renderer decodes whole at the size their header declares: a PNG of a
// few kilobytes can declare 20000 × 20000 pixels and take gigabytes. Above the ceiling such an
// allocation fails, and the renderer leaves that picture out. The largest legitimate needs
// stay well below it: 512 MiB of inflated SVGZ text, a 64 MiB bitmap and the renderer's layers.
// The ceiling counts from what the process holds at start-up, which is large where a sanitizer
// has reserved its shadow memory.
constexpr rlim_t MEMORY_CEILING = rlim_t{1} << 30;

// The process's data size now (VmData), in bytes; 0 when unknown.
rlim_t data_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmData:"))
      return rlim_t{std::strtoull(line.c_str() + 7, nullptr, 10)} * 1024;
  return 0;
}

void limit_memory() {
  rlimit limit{};
  if (getrlimit(RLIMIT_DATA, &limit) != 0) return;
  const rlim_t ceiling = data_size() + MEMORY_CEILING;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= ceiling) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? ceiling : std::min(limit.rlim_max, ceiling);
  (void)setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  limit_memory();
  plugin_protocol::PreviewProgram program;
  program.hello_id = "svg";
  program.usage = "usage: svgleam <socket>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.render = svgleam::render_svg;
  return plugin_protocol::run_preview_plugin(argc, argv, program);
}
