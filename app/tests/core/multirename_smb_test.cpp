// The multi-rename batch on a real SMB share through the smbridge plugin, whose rename would
// replace an existing target: the batch must never let it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "multirename/multirename.hpp"
#include "net_testkit/servers.hpp"
#include "plugin_host/plugin_host.hpp"
#include "plugin_host/remote_vfs.hpp"

namespace plimbar::multirename {
namespace {

using namespace std::chrono_literals;

const std::string SMBRIDGE = std::string(PLIMBAR_PLUGIN_DIR) + "/smbridge/smbridge";

// Gives each test its own SMB server, plugin hosts and remote store. If the server cannot start,
// SetUp skips the test and the later members stay empty.
class MultiRenameSmb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net_testkit::start_smb_server();
    if (!s) GTEST_SKIP() << "cannot run smbd here: " << s.error();
    server_.emplace(std::move(*s));
    plugin_host::PluginTimeouts t;
    t.spawn = t.hello = t.quick = t.slow = 20s;
    t.close_grace = 500ms;
    hosts_.emplace(t);
    vfs_ = plugin_host::RemoteVfs::create(
        *hosts_, SMBRIDGE,
        {"127.0.0.1", std::to_string(server_->port), server_->user.name, "", "data"},
        {server_->password}, "smb://127.0.0.1/data");
  }
  // The store was created from the hosts, so it is released first. The server is destroyed only
  // with the fixture, so both shut down while it still exists. After a skipped SetUp these resets
  // do nothing.
  void TearDown() override {
    vfs_.reset();
    hosts_.reset();
  }
  // The text records the name a file started with, so after renames its content tells which file
  // it was.
  void put(const std::string& name) {
    const std::string text = "bytes of " + name;
    ASSERT_TRUE(vfs_->write("/" + name, plugin_host::Bytes(text.begin(), text.end())));
  }
  // An error comes back as text in angle brackets, so a failed comparison shows its reason.
  std::string content(const std::string& name) {
    auto r = vfs_->read("/" + name, 1 << 20);
    return r ? std::string(r->begin(), r->end()) : "<" + r.error().display() + ">";
  }
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    auto l = vfs_->list_dir("/");
    if (!l) return {"<" + l.error().display() + ">"};
    for (const auto& e : *l)
      out.push_back(e.name);
    // Byte order puts upper case first, hence "LOW" before "a" in the expected list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::uint64_t run(std::vector<std::pair<std::string, std::string>> names) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [f, t] : names)
      pairs.emplace_back("/" + f, "/" + t);
    return run_multi_rename(vfs_, pairs, "/", 0).failed;
  }

  std::optional<net_testkit::SmbServer> server_;
  std::optional<plugin_host::PluginHosts> hosts_;
  std::shared_ptr<plugin_host::RemoteVfs> vfs_;
};

// The steps build on each other: the refused swap leaves "a" and "b" in place for the chain, and
// the chain leaves "a" for the attempt on "keep".
TEST_F(MultiRenameSmb, SwapChainOutsideTargetAndCaseChangeLoseNothing) {
  put("a");
  put("b");
  put("keep");
  put("low");
  // A swap: both refused.
  EXPECT_EQ(run({{"a", "b"}, {"b", "a"}}), 2u);
  EXPECT_EQ(content("a"), "bytes of a");
  EXPECT_EQ(content("b"), "bytes of b");
  // A chain: the first step is refused, the second goes through.
  EXPECT_EQ(run({{"a", "b"}, {"b", "c"}}), 1u);
  // A target outside the batch.
  EXPECT_EQ(run({{"a", "keep"}}), 1u);
  // A change of letter case only.
  EXPECT_EQ(run({{"low", "LOW"}}), 0u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"LOW", "a", "c", "keep"}));
  EXPECT_EQ(content("a"), "bytes of a");
  // "b" moved to "c" after "a" to "b" had been refused; the refused pair is not tried again, so
  // "a" keeps its name.
  EXPECT_EQ(content("c"), "bytes of b");
  EXPECT_EQ(content("keep"), "bytes of keep");
  EXPECT_EQ(content("LOW"), "bytes of low");
}

}  // namespace
}  // namespace plimbar::multirename
