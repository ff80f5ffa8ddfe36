// The six manifests of tarwell: one packer kind per archive form, all naming this program.
#include "tar_handler.hpp"

namespace tarwell {

namespace {
constexpr std::string_view MANIFEST_0 = R"toml(id = "tar"
name = "Tar"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tar"]
mime = ["application/x-tar"]
can_pack = true
compression_levels = []
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr std::string_view MANIFEST_1 = R"toml(id = "tar.gz"
name = "Tar.gz"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tar.gz"]
mime = ["application/x-compressed-tar"]
can_pack = true
compression_levels = ["Fast", "Normal", "Best"]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr std::string_view MANIFEST_2 = R"toml(id = "tgz"
name = "Tgz"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tgz"]
mime = ["application/x-compressed-tar"]
can_pack = true
compression_levels = ["Fast", "Normal", "Best"]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr std::string_view MANIFEST_3 = R"toml(id = "tar.bz2"
name = "Tar.bz2"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tar.bz2"]
mime = ["application/x-bzip-compressed-tar"]
can_pack = true
compression_levels = ["Fast", "Normal", "Best"]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr std::string_view MANIFEST_4 = R"toml(id = "tar.xz"
name = "Tar.xz"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tar.xz"]
mime = ["application/x-xz-compressed-tar"]
can_pack = true
compression_levels = ["Fast", "Normal", "Best"]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr std::string_view MANIFEST_5 = R"toml(id = "tar.zst"
name = "Tar.zst"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["tar.zst"]
mime = ["application/x-zstd-compressed-tar"]
can_pack = true
compression_levels = ["Fast", "Normal", "Best"]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml";
constexpr bool has_placeholder(std::string_view text) {
  return text.find(plugin_protocol::VERSION_PLACEHOLDER) != std::string_view::npos;
}
static_assert(has_placeholder(MANIFEST_0) && has_placeholder(MANIFEST_1) &&
              has_placeholder(MANIFEST_2) && has_placeholder(MANIFEST_3) &&
              has_placeholder(MANIFEST_4) && has_placeholder(MANIFEST_5));

}  // namespace

std::vector<plugin_protocol::ManifestRecord> tar_manifests() {
  return {
      {"tar.toml", MANIFEST_0},     {"tar-gz.toml", MANIFEST_1}, {"tgz.toml", MANIFEST_2},
      {"tar-bz2.toml", MANIFEST_3}, {"tar-xz.toml", MANIFEST_4}, {"tar-zst.toml", MANIFEST_5},
  };
}

plugin_protocol::PluginProgram tar_program() {
  plugin_protocol::PluginProgram program;
  program.hello_id = "tar";
  program.usage = "usage: tarwell <socket> <archive>";
  program.manifests = tar_manifests();
  program.kind = plugin_protocol::PluginKind::Archive;
  program.open = [](plugin_protocol::PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<plugin_protocol::RequestHandler>, std::string> {
    const std::string& archive = args.values.at(0);
    return std::make_unique<TarHandler>(tar_open_index(archive, compression_from_name(archive)));
  };
  return program;
}

}  // namespace tarwell
