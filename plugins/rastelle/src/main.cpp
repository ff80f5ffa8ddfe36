// rastelle: the raster picture preview plugin.
#include <plugin_protocol/render_service.hpp>

#include "decode_image.hpp"

namespace {

// The id is the same "image" that main puts into hello_id, so a change to one belongs in the other
// too.
constexpr std::string_view MANIFEST =
    R"toml(# Raster picture previews: the format is recognised from the content.
id = "image"
name = "Image viewer"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "rastelle"

[viewer]
extensions = ["jpg", "jpeg", "jpe", "png", "gif", "bmp", "dib", "tga", "tpic", "webp", "dds", "exr", "hdr", "qoi"]
mime = ["image/jpeg", "image/png", "image/gif", "image/bmp", "image/x-tga", "image/x-win-bitmap", "image/webp", "image/x-dds", "image/x-exr", "image/x-hdr", "image/qoi"]
)toml";

}  // namespace

int main(int argc, char** argv) {
  plugin_protocol::PreviewProgram program;
  program.hello_id = "image";
  program.usage = "usage: rastelle <socket>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {{"", MANIFEST}};
  // The capacity goes on to decode_image, which shrinks the picture until its container fits, so
  // nothing is cut down here.
  program.render = [](std::span<const std::uint8_t> input,
                      std::uint64_t capacity) -> plugin_protocol::RenderOutcome {
    auto result = rastelle::decode_image(input, capacity);
    // Each decoding failure goes out under the one code Other; only the text from decode_image
    // tells them apart.
    if (!result)
      return plimbar::unexpected(
          plugin_protocol::RenderFailure{plugin_protocol::ErrorCode::Other, result.error()});
    // Dereferenced only after the check above, and moved so the pixels are not copied.
    return std::move(*result);
  };
  return plugin_protocol::run_preview_plugin(argc, argv, program);
}
