// The six manifests of tarwell, made from one table of archive forms: one packer kind per form,
// all naming this program.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "tar_handler.hpp"

namespace tarwell {

namespace {

// One archive form: its manifest file, its id (also its one extension), the name shown for it
// and its MIME type. Every form but plain tar is compressed and offers the levels.
struct TarForm {
  std::string_view file_name;
  std::string_view id;
  std::string_view name;
  std::string_view mime;
  bool compressed;
};

constexpr TarForm FORMS[] = {
    {"tar.toml", "tar", "Tar", "application/x-tar", false},
    {"tar-gz.toml", "tar.gz", "Tar.gz", "application/x-compressed-tar", true},
    {"tgz.toml", "tgz", "Tgz", "application/x-compressed-tar", true},
    {"tar-bz2.toml", "tar.bz2", "Tar.bz2", "application/x-bzip-compressed-tar", true},
    {"tar-xz.toml", "tar.xz", "Tar.xz", "application/x-xz-compressed-tar", true},
    {"tar-zst.toml", "tar.zst", "Tar.zst", "application/x-zstd-compressed-tar", true},
};

std::string manifest_text(const TarForm& form) {
  return fmt::format(R"toml(id = "{0}"
name = "{1}"
version = "{2}"
kind = "packer"
exe = "tarwell"

[packer]
extensions = ["{0}"]
mime = ["{3}"]
can_pack = true
compression_levels = [{4}]
supports_password = false
supports_chunking = false
icon = "󰿺"
)toml",
                     form.id, form.name, plugin_protocol::VERSION_PLACEHOLDER, form.mime,
                     form.compressed ? R"("Fast", "Normal", "Best")" : "");
}

}  // namespace

std::vector<plugin_protocol::ManifestRecord> tar_manifests() {
  // A record only points at its text, so the texts live as long as the program.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const TarForm& form : FORMS)
      out.push_back(manifest_text(form));
    return out;
  }();
  std::vector<plugin_protocol::ManifestRecord> records;
  for (std::size_t i = 0; i < texts.size(); ++i)
    records.push_back({std::string(FORMS[i].file_name), texts[i]});
  return records;
}

plugin_protocol::PluginProgram tar_program() {
  return plugin_protocol::archive_program(
      "tar", "usage: tarwell <socket> <archive>", tar_manifests(), [](const std::string& archive) {
        return std::make_unique<TarHandler>(
            tar_open_index(archive, compression_from_name(archive)));
      });
}

}  // namespace tarwell
