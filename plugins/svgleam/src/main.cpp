// svgleam: the preview plugin for SVG drawings, plain or gzip-compressed.
#include <csignal>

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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  plugin_protocol::PreviewProgram program;
  program.hello_id = "svg";
  program.usage = "usage: svgleam <socket>";
  program.version = "1.0.3";
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.render = svgleam::render_svg;
  return plugin_protocol::run_preview_plugin(argc, argv, program);
}
