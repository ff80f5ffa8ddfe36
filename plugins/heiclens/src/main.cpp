// heiclens: the preview plugin for HEIC and HEIF pictures, decoded by the system's libheif.
#include <csignal>

#include <plugin_protocol/render_service.hpp>

#include "heic_render.hpp"
#include "libheif_binding.hpp"

namespace {

constexpr std::string_view MANIFEST =
    R"(# Preview plugin for HEIC / HEIF pictures; needs the system's libheif at run time.
id = "heic"
name = "HEIC / HEIF viewer"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "heiclens"

[viewer]
extensions = ["heic", "heif", "hif", "heics", "heifs"]
mime = ["image/heic", "image/heif", "image/heic-sequence", "image/heif-sequence"]
)";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The library is loaded on the first render, not at start-up.
  static heiclens::HeicLens lens(heiclens::libheif);
  plugin_protocol::PreviewProgram program;
  program.hello_id = "heic";
  program.usage = "usage: heiclens <socket>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {plugin_protocol::ManifestRecord{"", MANIFEST}};
  program.render_path = [](const std::string& path, std::uint64_t) {
    return lens.render_path(path);
  };
  program.render = [](std::span<const std::uint8_t> bytes, std::uint64_t) {
    return lens.render_bytes(bytes);
  };
  program.render_level = [](std::uint32_t level, std::uint64_t) {
    return lens.render_level(level);
  };
  return plugin_protocol::run_preview_plugin(argc, argv, program);
}
