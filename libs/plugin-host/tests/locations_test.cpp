// Saved locations back to stores, with a real registry record and real folders.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <plugin_host/locations.hpp>
#include <plugin_host/remote_vfs.hpp>
#include <testkit/testkit.hpp>

using namespace plugin_host;
namespace fs = std::filesystem;

namespace {

// A store that only tells which one it is.
class MarkerVfs final : public Vfs {
 public:
  std::string scheme() const override { return "file"; }
  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view) const override { return {}; }
  VfsResult<void> mkdir(std::string_view) const override { return {}; }
  VfsResult<void> rename(std::string_view, std::string_view) const override { return {}; }
  VfsResult<void> remove(std::string_view, bool) const override { return {}; }
  VfsResult<void> trash(std::string_view) const override { return {}; }
  VfsResult<Bytes> read(std::string_view, std::uint64_t) const override { return Bytes{}; }
  VfsResult<void> write(std::string_view, Bytes) const override { return {}; }
  Caps caps() const override { return {}; }
  VfsResult<VfsEntry> stat(std::string_view) const override { return VfsEntry{}; }
};

// Goes through parse_manifest, so the tests use a record as the reader builds it. The order of the
// fields matters: SavedConnectionsResolveAtAPathBoundaryOnly expects the plugin's arguments in
// this same order.
PluginManifest smb_plugin() {
  auto m = parse_manifest(R"(id = "smb"
name = "SMB"
kind = "vfs"
exe = "smbridge"
[connection]
fields = [
  { key = "host", label = "Host", required = true },
  { key = "port", label = "Port", kind = "number", default = "445" },
  { key = "user", label = "User" },
  { key = "password", label = "Password", kind = "secret" },
  { key = "share", label = "Share" },
]
)");
  EXPECT_TRUE(m);
  return *m;
}

// Holds what a LocationContext is built from. context() takes the members as they are at the time
// of the call, so a test can assign `shares` anew and resolve again. Keeping `local` here lets a
// test recognise the local fallback by comparing handles.
struct Fixture {
  std::vector<PluginManifest> registry{smb_plugin()};
  PluginHosts hosts;
  std::vector<NetworkShare> shares;
  VfsHandle local = std::make_shared<MarkerVfs>();
  LocationContext context() {
    return LocationContext{registry,
                           "/opt/plimbar",
                           hosts,
                           shares,
                           [](const NetworkShare& s) -> std::optional<std::string> {
                             if (s.user == "nosecret") return std::nullopt;
                             return "pw-" + s.host;
                           },
                           local,
                           "/home/me"};
  }
};

TEST(Locations, SavedConnectionsResolveAtAPathBoundaryOnly) {
  Fixture f;
  // "data" is the beginning of "database", so a plain prefix comparison would mix up the first two
  // shares. Port 0 means that no port was saved: the root label leaves it out and the plugin is
  // given the manifest's default.
  f.shares = {{"smb", "nas", 0, "u", {{"share", "data"}}},
              {"smb", "nas", 2121, "u", {{"share", "database"}}},
              {"smb", "", 0, "", {}}};
  struct Case {
    std::string location;
    std::string root;  // empty: local fallback
    std::string path;
  };
  const Case cases[] = {
      {"smb://u@nas/data", "smb://u@nas/data", "/"},
      {"smb://u@nas/data/x/y", "smb://u@nas/data", "/x/y"},
      {"smb://u@nas:2121/database/z", "smb://u@nas:2121/database", "/z"},
      {"smb://u@nas/database", "", "/home/me"},  // not captured by .../data
      {"ftp://u@nas/data", "", "/home/me"},      // no plugin for the scheme
      {"smb://other/x", "", "/home/me"},         // the empty root matches nothing
  };
  for (const auto& c : cases) {
    auto r = resolve_location(f.context(), c.location);
    EXPECT_EQ(r.path, c.path) << c.location;
    if (c.root.empty()) {
      // Compares handles, not contents: the fallback must return the very store the context was
      // given.
      EXPECT_EQ(r.vfs, f.local) << c.location;
      continue;
    }
    ASSERT_NE(r.vfs, f.local) << c.location;
    EXPECT_EQ(r.vfs->root_label(), c.root);
    EXPECT_EQ(location_text(*r.vfs, r.path == "/" ? "" : r.path), c.location);
  }
  auto r = resolve_location(f.context(), "smb://u@nas/data");
  const auto info = r.vfs->spawn_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exe, "/opt/plimbar/smbridge");
  // One argument per manifest field: port 0 becomes the default "445", and the password's place
  // stays as an empty string so that the share keeps its position. The password itself is handed
  // over apart, in secret_values.
  EXPECT_EQ(info->args, (std::vector<std::string>{"nas", "445", "u", "", "data"}));
  EXPECT_EQ(info->secret_values, std::vector<std::string>{"pw-nas"});
  EXPECT_NE(r.vfs->fork_session(), nullptr);

  // Both roots fit: the connection saved first wins, though the other one's root is longer.
  f.shares = {{"smb", "nas", 0, "u", {}}, {"smb", "nas", 0, "u", {{"share", "data"}}}};
  auto first = resolve_location(f.context(), "smb://u@nas/data/x");
  EXPECT_EQ(first.vfs->root_label(), "smb://u@nas");
  EXPECT_EQ(first.path, "/data/x");
}

TEST(Locations, LocalTextsOpenExistingFoldersElseHome) {
  Fixture f;
  const testkit::TempDir tmp("ph-loc");
  const std::string dir = tmp.path().string();
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // lookups below. It exists but is no folder, which must lead home just as a missing name does.
  std::ofstream(dir + "/file") << "x";
  EXPECT_EQ(resolve_location(f.context(), dir).path, dir);
  EXPECT_EQ(resolve_location(f.context(), dir + "/file").path, "/home/me");
  EXPECT_EQ(resolve_location(f.context(), dir + "/none").path, "/home/me");
}

TEST(Locations, ArchiveArgumentIsTheRawPath) {
  PluginHosts hosts;
  // The hex escape ends at the dot, so this is the single byte 0xE9. In UTF-8 it would have to be
  // followed by continuation bytes.
  const std::string raw = "/tmp/caf\xE9.zip";  // Latin-1, not UTF-8
  auto vfs = open_plugin_vfs(hosts, "/opt/zipwell", raw);
  // The argument must equal the input byte for byte; a replaced or re-encoded 0xE9 would name
  // another file.
  EXPECT_EQ(vfs->spawn_info()->args, std::vector<std::string>{raw});
  EXPECT_TRUE(vfs->spawn_info()->secret_values.empty());
}

}  // namespace
