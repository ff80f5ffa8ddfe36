// Access manifests against real store plugins: testplug serving a folder, tarwell reading a
// TAR archive made by tar, sftpbridge signed in to a loopback sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "access_manifest.hpp"
#include "net_testkit/servers.hpp"
#include "test_dir.hpp"

namespace plimbar::viewer {
namespace {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A private folder holding the store and the manifest folder, as the main program makes them.
struct Fixture {
  TestDir dir;
  fs::path store = dir.path() / "store";
  fs::path folder = dir.path() / "plimbar-viewer-x";
  fs::path manifest = folder / "manifest.json";
  Fixture() {
    fs::create_directory(store);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
  }
  // A plugin_chunk manifest for testplug over the store; `extra` goes before the closing brace.
  std::string chunk(std::string_view vfs_path, std::uint64_t size, std::string_view extra = {}) {
    return "{\"kind\":\"plugin_chunk\",\"vfs_path\":" + quote(vfs_path) +
           ",\"display_name\":\"shown.bin\",\"size\":" + std::to_string(size) +
           ",\"plugin_exe\":" + quote(TESTPLUG_EXE) + ",\"plugin_args\":[" + quote(store.string()) +
           "]" + std::string(extra) + "}";
  }
  std::expected<std::shared_ptr<const ViewerSource>, std::string> open(
      std::string_view json, std::optional<std::string> plugin = std::nullopt,
      std::uint64_t download_chunk = DOWNLOAD_CHUNK) {
    write_file(manifest, json);
    return open_source(manifest, std::move(plugin),
                       SourceOptions{std::chrono::milliseconds(5000), download_chunk});
  }
};

std::string view(const std::shared_ptr<const ViewerSource>& s) {
  return std::string(*s->bytes);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data)
    c = static_cast<char>(rng());
  return data;
}

// An archive made by tar in `dir` of member.bin holding `data`, then the files `after` (name,
// bytes): the archive's path and the member as tar extracts it again; none where tar fails.
struct TarMade {
  fs::path tar;
  std::string member;
};
std::optional<TarMade> tar_member_bin(
    const fs::path& dir, const std::string& data,
    const std::vector<std::pair<std::string, std::string>>& after = {}) {
  const fs::path src = dir / "src";
  fs::create_directory(src);
  write_file(src / "member.bin", data);
  std::string names = "member.bin";
  for (const auto& [name, bytes] : after) {
    write_file(src / name, bytes);
    names += " " + name;
  }
  const fs::path tar = dir / "a.tar";
  const std::string make = "tar -cf '" + tar.string() + "' -C '" + src.string() + "' " + names;
  if (std::system(make.c_str()) != 0) return std::nullopt;
  const fs::path out = dir / "extracted";
  const std::string extract = "tar -xOf '" + tar.string() + "' member.bin > '" + out.string() + "'";
  if (std::system(extract.c_str()) != 0) return std::nullopt;
  return TarMade{tar, read_file(out)};
}

// A plugin_chunk manifest for tarwell over member.bin of `tar`; `extra` goes before the closing
// brace.
std::string tar_chunk(const fs::path& tar, std::uint64_t size, std::string_view extra = {}) {
  return "{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/member.bin\",\"display_name\":"
         "\"member.bin\",\"size\":" +
         std::to_string(size) + ",\"plugin_exe\":" + quote(TARWELL_EXE) + ",\"plugin_args\":[" +
         quote(tar.string()) + "]" + std::string(extra) + "}";
}

TEST(AccessManifest, ALargeFileStreamsByteIdenticalThroughAShortAnsweringPlugin) {
  for (const char* mode : {"", "short-read", "long-read"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    // 10 MiB and one byte: two whole chunks and a tail of one byte past the third.
    std::string data(10 * 1024 * 1024 + 1, '\0');
    std::mt19937 rng(7);
    for (auto& c : data)
      c = static_cast<char>(rng());
    write_file(f.store / "big.bin", data);
    if (*mode) write_file(f.store / ".testplug-mode", mode);
    // With short answers the file arrives in many more requests; keep that one smaller.
    const std::string& want =
        std::string_view(mode) == "short-read" ? data.substr(0, 300'001) : data;
    if (std::string_view(mode) == "short-read") write_file(f.store / "big.bin", want);
    auto s = f.open(f.chunk("/big.bin", want.size()));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(view(*s) == want);
    EXPECT_EQ((*s)->status, "via testplug (streaming)");
    EXPECT_EQ((*s)->display_name, "shown.bin");
    EXPECT_EQ((*s)->path, (f.folder / "viewer-data.bin").string());
    EXPECT_FALSE(fs::exists(f.manifest));
    struct stat st {};
    ASSERT_EQ(::stat((*s)->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(AccessManifest, PasswordsSecretsAndArguments) {
  Fixture f;
  write_file(f.store / ".testplug-password", "sesame");
  write_file(f.store / "locked.txt", "inside");
  auto wrong = f.open(f.chunk("/locked.txt", 6, ",\"password\":\"nope\""));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "open plugin source: vfs: wrong password");
  EXPECT_FALSE(fs::exists(f.folder / "viewer-data.bin"));
  auto right = f.open(f.chunk("/locked.txt", 6, ",\"password\":\"sesame\""));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(view(*right), "inside");
  fs::remove(f.store / ".testplug-password");

  // Secrets reach the plugin on its standard input, never among its arguments.
  auto secrets = f.open(f.chunk("/.stdin", 11, ",\"plugin_secrets\":[\"s3cret\",\"two\"]"));
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(view(*secrets), "s3cret\ntwo");
  auto args = f.open(f.chunk("/.args", 1000, ",\"plugin_secrets\":[\"s3cret\"]"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(view(*args), f.store.string());  // a short file is not an error
}

TEST(AccessManifest, SizeZeroNeverStartsThePlugin) {
  Fixture f;
  const std::string json =
      "{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/x\",\"display_name\":\"x\",\"size\":0,"
      "\"plugin_exe\":\"/nonexistent/plugin\"}";
  auto s = f.open(json);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->bytes->empty());
  EXPECT_EQ((*s)->status, "via plugin (streaming)");
  EXPECT_TRUE(fs::exists(f.folder / "viewer-data.bin"));
  // Nothing on disk holds the size: the data file is exactly as long as what arrived.
  auto missing =
      f.open("{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/x\",\"display_name\":\"x\",\"size\":5}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("stream plugin source: vfs: ")) << missing.error();
}

TEST(AccessManifest, ParseRules) {
  Fixture f;
  write_file(f.dir.path() / "local.txt", "local bytes");
  const std::string local = quote((f.dir.path() / "local.txt").string());
  // Any key order, unknown keys skipped, the manifest's renderer before --plugin.
  auto s =
      f.open("{\"size\":1,\"extra\":{\"a\":[1,2]},\"display_name\":\"d\",\"vfs_path\":" + local +
                 ",\"renderer_plugin_exe\":\"/r/manifest\",\"kind\":\"local_mmap\"}\n ",
             "/r/flag");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(view(*s), "local bytes");
  EXPECT_EQ((*s)->status, "local");
  EXPECT_EQ((*s)->renderer_exe, "/r/manifest");
  auto flag = f.open(
      "{\"kind\":\"local_mmap\",\"vfs_path\":" + local + ",\"display_name\":\"d\",\"size\":0}",
      "/r/flag");
  ASSERT_TRUE(flag);
  EXPECT_EQ((*flag)->renderer_exe, "/r/flag");

  struct Case {
    std::string json;
    std::string starts;
  };
  const Case cases[] = {
      {"{\"kind\":\"local_mmap\",\"kind\":\"local_mmap\"}",
       "parse manifest: duplicate field `kind` at line 1 column"},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/x\",\"display_name\":\"d\"}",
       "parse manifest: missing field `size`"},
      {"{\"kind\":\"zip\",\"vfs_path\":\"/x\",\"display_name\":\"d\",\"size\":0}",
       "parse manifest: unknown variant `zip`"},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/x\",\"display_name\":\"d\",\"size\":-1}",
       "parse manifest: invalid "},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/x\",\"display_name\":\"d\",\"size\":1.5}",
       "parse manifest: invalid "},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":7,\"display_name\":\"d\",\"size\":1}",
       "parse manifest: invalid type"},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/x\",\"display_name\":\"d\",\"size\":1} x",
       "parse manifest: "},
      {"{\"kind\":\"local_mmap\",\"vfs_path\":\"/nonexistent/x\",\"display_name\":\"d\","
       "\"size\":1}",
       "map source: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = f.open(c.json);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    // Gone once read, also when the parse failed.
    EXPECT_FALSE(fs::exists(f.manifest));
  }
  auto gone = open_source(f.folder / "absent.json", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("read manifest: ")) << gone.error();
}

TEST(AccessManifest, TheDataFileGoesOnlyIntoAPrivateFolder) {
  Fixture f;
  write_file(f.store / "a.txt", "abc");
  // A folder others may write to: someone could plant a link there.
  ::chmod(f.folder.c_str(), 0777);
  auto open_world = f.open(f.chunk("/a.txt", 3));
  ASSERT_FALSE(open_world);
  EXPECT_TRUE(open_world.error().starts_with("stream plugin source: io: ")) << open_world.error();
  ::chmod(f.folder.c_str(), 0700);
  // A link in the data file's place is not followed.
  fs::create_symlink(f.dir.path() / "victim", f.folder / "viewer-data.bin");
  auto linked = f.open(f.chunk("/a.txt", 3));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("stream plugin source: io: ")) << linked.error();
  EXPECT_FALSE(fs::exists(f.dir.path() / "victim"));
  fs::remove(f.folder / "viewer-data.bin");
  // A size no disk holds stops before anything is written.
  auto huge = f.open(f.chunk("/a.txt", std::uint64_t{1} << 62));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "stream plugin source: io: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(f.folder / "viewer-data.bin"));
}

TEST(AccessManifest, APlainTarMemberMatchesTar) {
  Fixture f;
  const std::string data = random_bytes(3 * 1024 * 1024 + 17, 11);
  const auto tar = tar_member_bin(f.dir.path(), data);
  ASSERT_TRUE(tar);
  auto s = f.open(tar_chunk(tar->tar, data.size(), ",\"plugin_secrets\":[]"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(view(*s) == tar->member);
  EXPECT_EQ((*s)->status, "via tarwell (streaming)");
}

// A store with ranged reads that writes local files itself fills the data file directly after
// the first chunk, range by range in order; whatever it writes past a range is cut, a short
// last range ends the file, and a store that claims it but does not serve it is read instead.
TEST(AccessManifest, AStoreThatWritesTheDataFileItselfFillsItRangeByRange) {
  const std::string data = random_bytes(10 * 1024 * 1024 + 1, 5);
  struct Case {
    const char* mode;
    std::uint64_t size;  // the manifest's size
    std::size_t want;    // bytes the data file ends with
  };
  const Case cases[] = {
      {"download", data.size(), data.size()},
      {"long-download", data.size(), data.size()},
      {"long-download", 6 * 1024 * 1024 + 5, 6 * 1024 * 1024 + 5},
      {"download", data.size() + 3 * 1024 * 1024, data.size()},  // the file is shorter
      {"unserved-download", data.size(), data.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.size));
    Fixture f;
    write_file(f.store / "big.bin", data);
    write_file(f.store / ".testplug-mode", c.mode);
    // 4 MiB by read_range, then ranges of 1.5 MiB: the last one is short.
    auto s = f.open(f.chunk("/big.bin", c.size), std::nullopt, 3 * 512 * 1024);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(view(*s) == data.substr(0, c.want));
    EXPECT_EQ((*s)->status, "via testplug (streaming)");
    struct stat st {};
    ASSERT_EQ(::stat((*s)->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.want);
  }
}

TEST(AccessManifest, AStoreFailingMidWayWhileWritingStopsWithItsError) {
  Fixture f;
  const std::string data = random_bytes(6 * 1024 * 1024, 9);
  write_file(f.store / "big.bin", data);
  write_file(f.store / ".testplug-mode", "broken-download");
  auto s = f.open(f.chunk("/big.bin", data.size()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "stream plugin source: vfs: download broke");
  // What arrived before the failure stays in the folder.
  EXPECT_EQ(fs::file_size(f.folder / "viewer-data.bin"), SOURCE_CHUNK);
}

TEST(AccessManifest, APlainTarMemberLargerThanAChunkMatchesTar) {
  Fixture f;
  const std::string data = random_bytes(9 * 1024 * 1024 + 17, 13);
  const auto tar = tar_member_bin(f.dir.path(), data, {{"after.txt", "after"}});
  ASSERT_TRUE(tar);
  // The manifest asks one byte more than the member holds: the next member's header stays out.
  auto s = f.open(tar_chunk(tar->tar, data.size() + 1), std::nullopt, 2 * 1024 * 1024);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(view(*s) == tar->member);
  EXPECT_EQ((*s)->status, "via tarwell (streaming)");
}

// A file on an SSH server fills the data file with the server's bytes: the first chunk by a
// ranged read, the rest by ranges the plugin writes itself, the last one short.
TEST(AccessManifest, AFileOverSftpMatchesTheServersFile) {
  auto server = net_testkit::start_ssh_server();
  if (!server) GTEST_SKIP() << "cannot run sshd here: " << server.error();
  Fixture f;
  const fs::path remote = fs::path(server->root) / "remote.bin";
  write_file(remote, random_bytes(11 * 1024 * 1024 + 123, 5));
  ASSERT_EQ(::chown(remote.c_str(), server->user.uid, server->user.gid), 0);
  // The server's key is known up front: nothing is trusted on first use.
  const fs::path home = f.dir.path() / "home";
  fs::create_directories(home / ".ssh");
  write_file(home / ".ssh" / "known_hosts",
             "[127.0.0.1]:" + std::to_string(server->port) + " " + server->host_public_key + "\n");
  testkit::ScopedEnv env("HOME", home.string());
  const std::string json =
      "{\"kind\":\"plugin_chunk\",\"vfs_path\":" + quote(remote.string()) +
      ",\"display_name\":\"remote.bin\",\"size\":" + std::to_string(fs::file_size(remote)) +
      ",\"plugin_exe\":" + quote(SFTPBRIDGE_EXE) + ",\"plugin_args\":[\"127.0.0.1\",\"" +
      std::to_string(server->port) + "\"," + quote(server->user.name) +
      ",\"\"],\"plugin_secrets\":[" + quote(server->user.password) + "]}";
  auto s = f.open(json, std::nullopt, 3 * 1024 * 1024);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->status, "via sftpbridge (streaming)");
  const std::string cmp = "cmp -s '" + remote.string() + "' '" + (*s)->path + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
}

}  // namespace
}  // namespace plimbar::viewer
