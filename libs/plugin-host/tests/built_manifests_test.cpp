// The manifests the build leaves beside each product plugin in bin/plugins/, read as the
// program reads them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <plugin_host/manifest.hpp>
#include <plugin_protocol/runtime.hpp>

using namespace plugin_host;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Looks exactly one folder deep: each folder below the plugin directory, then the .toml files
// directly inside it. One folder may hold several manifests, so the ids are gathered from files
// and not from folder names.
TEST(BuiltManifests, EveryProductPluginHasOneBesideItsExecutable) {
  const fs::path plugins = PLIMBAR_PLUGIN_DIR;
  ASSERT_TRUE(fs::is_directory(plugins)) << plugins;
  // A multiset keeps duplicates, so an id claimed by two manifests makes the final comparison fail
  // instead of vanishing.
  std::multiset<std::string> ids;
  for (const auto& folder : fs::directory_iterator(plugins)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      if (file.path().extension() != ".toml") continue;
      SCOPED_TRACE(file.path().string());
      auto m = parse_manifest(slurp(file.path()));
      ASSERT_TRUE(m.has_value()) << m.error().message;
      ids.insert(m->id);
      ASSERT_TRUE(m->version.has_value());
      // A version still equal to the placeholder would mean the build copied the template without
      // filling it in.
      EXPECT_NE(*m->version, plugin_protocol::VERSION_PLACEHOLDER);
      EXPECT_FALSE(m->version->empty());
      // The program starts the executable named by the manifest, found beside it.
      m->dir = folder.path();
      // The program's folder is passed as the base, but the expected answer lies beside the
      // manifest, so a fallback to the base folder would fail here.
      EXPECT_EQ(resolve_plugin_exe(*m, PLIMBAR_BIN_DIR), folder.path() / m->exe);
      EXPECT_TRUE(fs::is_regular_file(folder.path() / m->exe));
    }
  }
  const std::multiset<std::string> want{"zip",     "tar", "tar.gz", "tgz",   "tar.bz2", "tar.xz",
                                        "tar.zst", "7z",  "rar",    "iso",   "ftp",     "sftp",
                                        "smb",     "svg", "image",  "icons", "exeinfo", "heic"};
  EXPECT_EQ(ids, want);
}

TEST(BuiltManifests, RegistryOfTheBuiltProgramFolderOffersArchivesAndConnections) {
  // Passing no per-user folder keeps plugins installed on the test machine out of the result.
  const auto reg = load_plugin_registry(PLIMBAR_BIN_DIR, std::nullopt);
  struct Case {
    const char* file;
    const char* mime;
    const char* id;
  };
  // The tar.gz and tgz cases share one MIME type but expect different ids, so the file name has to
  // decide between them. The 7z case carries the generic application/octet-stream type, where
  // again only the name can lead to the plugin.
  for (const Case& c :
       {Case{"a.zip", "application/zip", "zip"}, Case{"a.tar", "application/x-tar", "tar"},
        Case{"a.tar.gz", "application/x-compressed-tar", "tar.gz"},
        Case{"a.tgz", "application/x-compressed-tar", "tgz"},
        Case{"a.tar.bz2", "application/x-bzip-compressed-tar", "tar.bz2"},
        Case{"a.tar.xz", "application/x-xz-compressed-tar", "tar.xz"},
        Case{"a.tar.zst", "application/x-zstd-compressed-tar", "tar.zst"},
        Case{"a.7z", "application/octet-stream", "7z"}, Case{"a.rar", "application/vnd.rar", "rar"},
        Case{"a.iso", "application/x-iso9660-image", "iso"}}) {
    SCOPED_TRACE(c.file);
    const PluginManifest* m = lookup_plugin(reg, PluginKind::Packer, c.file, c.mime);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, c.id);
  }
  std::vector<std::string> connections;
  for (const auto& m : reg)
    if (m.connection) connections.push_back(m.id);
  // Sorted because only the set of ids matters here, not the registry's order.
  std::ranges::sort(connections);
  EXPECT_EQ(connections, (std::vector<std::string>{"ftp", "sftp", "smb"}));
  EXPECT_TRUE(std::ranges::none_of(reg, [](const PluginManifest& m) { return m.id == "testplug"; }))
      << "the test plugin must not be offered by the program";
}
