// The multi-rename batch on a real FTP server through the ftpbridge plugin. FTP's RNTO replaces
// an existing target, so a change of letter case only must not go through when another entry
// already has the new name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "multirename/multirename.hpp"
#include "net_testkit/servers.hpp"
#include "plugin_host/plugin_host.hpp"
#include "plugin_host/remote_vfs.hpp"

namespace plimbar::multirename {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string FTPBRIDGE = std::string(PLIMBAR_PLUGIN_DIR) + "/ftpbridge/ftpbridge";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MultiRenameFtp, ACaseChangeOntoAnotherEntryIsRefusedAndDestroysNothing) {
  auto server = net_testkit::start_ftp_server();
  if (!server) GTEST_SKIP() << "cannot run the FTP server here: " << server.error();
  const fs::path root = server->root;
  std::ofstream(root / "low") << "bytes of low";
  std::ofstream(root / "LOW") << "bytes of LOW";
  std::ofstream(root / "other") << "bytes of other";
  plugin_host::PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 20s;
  t.close_grace = 500ms;
  std::optional<plugin_host::PluginHosts> hosts(std::in_place, t);
  auto vfs = plugin_host::RemoteVfs::create(
      *hosts, FTPBRIDGE, {"127.0.0.1", std::to_string(server->port), server->user, ""},
      {server->password}, "ftp://127.0.0.1");

  // "low" onto the separate "LOW" is refused; "other" to "OTHER" has no such entry and goes.
  const MultiRenameDone done =
      run_multi_rename(vfs, {{"/low", "/LOW"}, {"/other", "/OTHER"}}, "/", 1);
  EXPECT_EQ(done.failed, 1u);
  EXPECT_EQ(slurp(root / "low"), "bytes of low");
  EXPECT_EQ(slurp(root / "LOW"), "bytes of LOW");
  EXPECT_FALSE(fs::exists(root / "other"));
  EXPECT_EQ(slurp(root / "OTHER"), "bytes of other");
  vfs.reset();
  hosts.reset();
}

}  // namespace
}  // namespace plimbar::multirename
