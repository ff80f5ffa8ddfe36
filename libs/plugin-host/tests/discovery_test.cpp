// Discovery on real folders, and the registry finding the real test plugin.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <plugin_host/manifest.hpp>
#include <testkit/testkit.hpp>

using namespace plugin_host;
namespace fs = std::filesystem;

namespace {

using testkit::TempDir;
using testkit::write_file;

// Writes only the top-level keys, without a [packer] table, and uses the id as the executable name
// too. That is enough for the manifest to parse.
std::string manifest(std::string_view id, std::string_view version = "1.0") {
  return "id = \"" + std::string(id) + "\"\nname = \"N\"\nversion = \"" + std::string(version) +
         "\"\nkind = \"packer\"\nexe = \"" + std::string(id) + "\"\n";
}

std::vector<std::string> ids(const std::vector<PluginManifest>& v) {
  std::vector<std::string> out;
  for (auto& m : v)
    out.push_back(m.id);
  return out;
}

// Collects what the scan reports. The callback from log() captures this object by pointer, so the
// recorder must outlive every scan it is given to.
struct Recorder {
  std::vector<ManifestLogEvent> events;
  ManifestLog log() {
    return [this](const ManifestLogEvent& e) { events.push_back(e); };
  }
};

// The start folder counts as the first level, so one/two/three is the fourth and its manifest is
// found, while the one in "four" lies too deep. UP.TOML fails on the case of its extension, and a
// file named just ".toml" has no extension at all.
TEST(Discovery, WalksFourLevelsSortedSkippingLinksAndNonManifests) {
  TempDir t;
  const fs::path d = t.path() / "plugins";
  write_file(d / "one/two/three/deep.toml", manifest("deep"));
  write_file(d / "one/two/three/four/deeper.toml", manifest("deeper"));
  write_file(d / "b.toml", manifest("b"));
  write_file(d / "a.toml", manifest("a"));
  write_file(d / "UP.TOML", manifest("upper"));
  write_file(d / ".toml", manifest("dotonly"));
  write_file(d / "sub" / PACKAGE_FILE_NAME, manifest("package"));
  write_file(t.path() / "outside/o.toml", manifest("outside"));
  fs::create_directory_symlink(t.path() / "outside", d / "linked");
  fs::create_symlink(d / "a.toml", d / "c.toml");  // a link to a file is read through
  Recorder rec;
  const auto found = scan_manifest_dir(d, rec.log());
  // The ids follow file order: a.toml, b.toml, c.toml, then the subfolders. The second "a" is
  // c.toml, a link to a.toml; the scan itself does not remove duplicate ids.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"a", "b", "a", "deep"}));
  EXPECT_EQ(found[3].dir, d / "one/two/three");
  EXPECT_TRUE(rec.events.empty());
  // A missing folder gives an empty list and no warning.
  EXPECT_TRUE(scan_manifest_dir(t.path() / "missing", rec.log()).empty());
  EXPECT_TRUE(rec.events.empty());
}

// The three bad entries fail differently: bad.toml lacks required keys, latin1.toml holds a byte
// that is not valid UTF-8, and folder.toml is a directory. The last two count as read failures,
// the first as a malformed manifest.
TEST(Discovery, BadFilesCostOneFileAndAWarning) {
  TempDir t;
  write_file(t.path() / "bad.toml", "id = \"x\"\n");
  write_file(t.path() / "latin1.toml", "id = \"\xE9\"\n");
  fs::create_directories(t.path() / "folder.toml");
  write_file(t.path() / "good.toml", manifest("good"));
  Recorder rec;
  EXPECT_EQ(ids(scan_manifest_dir(t.path(), rec.log())), std::vector<std::string>{"good"});
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].message, "skipping malformed plugin manifest");
  EXPECT_EQ(rec.events[0].fields.at(1),
            (std::pair<std::string, std::string>{"path", (t.path() / "bad.toml").string()}));
  EXPECT_EQ(rec.events[1].message, "failed to read plugin manifest");
  EXPECT_EQ(rec.events[2].message, "failed to read plugin manifest");
}

// Both manifests carry the unfilled placeholder. The one with a package file beside it takes
// version 2.0.1 from there; the other stays in the list with no version and costs one warning that
// names its folder.
TEST(Discovery, PlaceholderVersionComesFromThePackageFile) {
  TempDir t;
  write_file(t.path() / "with/p.toml", manifest("p", "@@PLIMBAR_VERSION@@"));
  write_file(t.path() / "with" / PACKAGE_FILE_NAME,
             "[package]\nname = \"p\"\nversion = \"2.0.1\"\n");
  write_file(t.path() / "without/q.toml", manifest("q", "@@PLIMBAR_VERSION@@"));
  Recorder rec;
  const auto found = scan_manifest_dir(t.path(), rec.log());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].version, "2.0.1");
  EXPECT_EQ(found[1].version, std::nullopt);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].message, "plugin manifest is an unrendered template; version unknown");
  EXPECT_EQ(rec.events[0].fields.at(0).second, (t.path() / "without").string());
}

// Both folders offer the id zip. The per-user folder is read first, so its version 9 stays and the
// base folder's version 1 is dropped, while tar is added from the base. Two missing folders give
// an empty registry.
TEST(Registry, UserFolderFirstAndFirstIdWins) {
  TempDir t;
  write_file(t.path() / "user/zip.toml", manifest("zip", "9"));
  write_file(t.path() / "base/plugins/zip/zip.toml", manifest("zip", "1"));
  write_file(t.path() / "base/plugins/tar/tar.toml", manifest("tar"));
  const auto reg = load_plugin_registry(t.path() / "base", t.path() / "user");
  EXPECT_EQ(ids(reg), (std::vector<std::string>{"zip", "tar"}));
  EXPECT_EQ(reg[0].version, "9");
  EXPECT_TRUE(load_plugin_registry(t.path() / "none", t.path() / "none2").empty());
}

// Covers three rules in turn. An absolute path is returned as it is, even if nothing exists there;
// a relative name is taken beside the manifest if a file is found; otherwise it falls back to the
// base folder. A directory of that name does not count as a file, and the fallback path is
// returned without having to exist.
TEST(Registry, ResolvesExecutables) {
  TempDir t;
  PluginManifest m;
  m.dir = t.path() / "m";
  fs::create_directories(m.dir / "folderexe");
  write_file(m.dir / "zipwell", "");
  m.exe = "/nowhere/x";
  EXPECT_EQ(resolve_plugin_exe(m, t.path() / "base"), fs::path("/nowhere/x"));
  m.exe = "zipwell";
  EXPECT_EQ(resolve_plugin_exe(m, t.path() / "base"), m.dir / "zipwell");
  m.exe = "folderexe";
  EXPECT_EQ(resolve_plugin_exe(m, t.path() / "base"), t.path() / "base" / "folderexe");
}

TEST(Registry, FindsTheRealTestPluginByExtensionAndMime) {
  TempDir t;
  const fs::path dir = t.path() / "base/plugins/testplug";
  fs::create_directories(dir);
  fs::copy_file(std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug", dir / "testplug");
  // Only the executable was copied, so this run is what writes the manifest that the registry
  // finds next.
  ASSERT_EQ(std::system((dir / "testplug").string().append(" 2>/dev/null").c_str()), 0);
  const auto reg = load_plugin_registry(t.path() / "base", std::nullopt);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].version, "0.1.0");
  EXPECT_EQ(resolve_plugin_exe(reg[0], t.path() / "base"), dir / "testplug");
  struct Case {
    std::string name, mime;
    bool found;
  };
  // A matching type is enough whatever the name, and the name decides only when the type is the
  // generic application/octet-stream. A definite other type such as text/plain rules the plugin
  // out even with the right extension.
  const Case cases[] = {
      {"a.TPK", "application/x-testplug", true}, {"a.tpk", "application/octet-stream", true},
      {"a.bin", "application/x-testplug", true}, {"a.tpk", "text/plain", false},
      {"a.zip", "application/zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup_plugin(reg, PluginKind::Packer, c.name, c.mime) != nullptr, c.found) << c.name;
  // Listing the id as disabled hides a plugin that would otherwise match on both name and type.
  EXPECT_EQ(lookup_plugin(reg, PluginKind::Packer, "a.tpk", "application/x-testplug", {"testplug"}),
            nullptr);
  EXPECT_EQ(lookup_plugin(reg, PluginKind::Viewer, "a.tpk", "application/x-testplug"), nullptr);
}

TEST(Registry, ArchivePluginByContentFirst) {
  auto packer = [](std::string id, std::vector<std::string> ext, std::vector<std::string> mime) {
    PluginManifest m;
    m.id = std::move(id);
    m.kind = PluginKind::Packer;
    m.packer = PackerSpec{};
    m.packer->extensions = std::move(ext);
    m.packer->mime = std::move(mime);
    return m;
  };
  PluginManifest viewer;
  viewer.id = "pics";
  viewer.kind = PluginKind::Viewer;
  viewer.viewer = ContentSpec{{"zip"}, {"application/zip"}};
  // Order matters in this list. The viewer comes first and claims zip files too, so it would win
  // if the lookup ignored the plugin kind. Two packers claim the zip extension but with different
  // types, which lets the cases show when the second one takes over.
  const std::vector<PluginManifest> reg = {
      viewer,
      packer("tarwell", {"tar"}, {"application/x-tar"}),
      packer("zipwell", {"zip", "jar"}, {"application/zip"}),
      packer("other", {"zip"}, {"application/x-other"}),
      packer("sevenwell", {"7z"}, {"application/x-7z-compressed"}),
  };
  struct Case {
    std::string name, mime;
    std::vector<std::string> disabled;
    std::string chosen;  // empty: none
  };
  // With zipwell disabled, "other" still claims the name a.zip, but its type differs from
  // application/zip, so nothing is chosen. For application/octet-stream the same name is enough
  // and "other" wins.
  const Case cases[] = {
      {"a.zip", "application/zip", {}, "zipwell"},
      {"data.bin", "application/zip", {}, "zipwell"},        // content beats the name
      {"notes.zip", "text/plain", {}, ""},                   // the name alone is not enough
      {"a.ZIP", "application/octet-stream", {}, "zipwell"},  // unnamed content: the name
      {"a.7z", "application/zip", {}, "zipwell"},            // first claimant refuses
      {"a.zip", "application/x-other", {}, "other"},         // ... then by type
      {"a.zip", "application/zip", {"zipwell"}, ""},         // disabled
      {"a.zip", "application/octet-stream", {"zipwell"}, "other"},
      {"a.gz", "application/octet-stream", {}, ""},
  };
  for (const auto& c : cases) {
    const auto* m = lookup_archive_plugin(reg, c.name, c.mime, c.disabled);
    EXPECT_EQ(m ? m->id : std::string(), c.chosen) << c.name << " " << c.mime;
  }
}

}  // namespace
