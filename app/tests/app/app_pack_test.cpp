// Packing through the update step with the manual executor: the dialog opened by the command,
// its confirmation, the link scan and its question, and the pack job run by the real packer
// plugins the build left in its program folder. Archives are checked with unzip, bsdtar and 7zz.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "app/pack.hpp"
#include "app_harness.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using cmd::CommandId;

using test::read;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The output of `command` run through the shell (with its errors unless `errors` is false), and
// whether it exited 0.
std::pair<std::string, bool> capture(const std::string& command, bool errors = true) {
  return test::capture(command + (errors ? " 2>&1" : " 2>/dev/null"));
}

// Two panels on real folders, the build's plugins, tasks run by hand.
class Packing : public test::AppHarness {
 public:
  explicit Packing(const std::function<void(config::Config&)>& tweak = {})
      : AppHarness(options(tweak)) {}
  ~Packing() { app.plugins.hosts->shutdown_all_plugins(); }

  void pack_msg(PackMessage m) { send(msg::Dialog{dmsg::Pack{std::move(m)}}); }
  void reload() {
    send(msg::ReloadSide{LEFT});
    settle();
  }
  // Marks `names` on the left and opens the pack dialog with the command. The outcome of the
  // job before is let go first, so that the pack starts at once.
  dlg::Pack& open(const std::vector<std::string>& names) {
    advance(JOB_OUTCOME_SHOWN);
    app.active_side = LEFT;
    reload();
    app.panel_mut(LEFT).selection.marked = {names.begin(), names.end()};
    send(msg::Command{cmd::Command(CommandId::PackFiles)});
    EXPECT_TRUE(app.dialogs.current && std::holds_alternative<dlg::Pack>(*app.dialogs.current));
    return std::get<dlg::Pack>(*app.dialogs.current);
  }
  std::size_t packer(const std::string& id) {
    const auto& d = std::get<dlg::Pack>(*app.dialogs.current);
    for (std::size_t i = 0; i < d.packers.size(); ++i)
      if (d.packers[i].id == id) return i;
    ADD_FAILURE() << "no packer " << id;
    return 0;
  }
  // Fills in the dialog and confirms it; the scan runs, and its question is answered with
  // Continue when it comes.
  void pack(const std::string& packer_id, const std::string& name,
            const std::vector<PackMessage>& more = {}) {
    pack_msg(pack_msg::PackerSelected{packer(packer_id)});
    pack_msg(pack_msg::NameChanged{name});
    for (const auto& m : more)
      pack_msg(m);
    pack_msg(pack_msg::Confirm{});
    settle();
    if (app.dialogs.current && std::holds_alternative<dlg::PackSymlinks>(*app.dialogs.current)) {
      send(msg::Dialog{dmsg::Confirm{}});
      settle();
    }
  }
  // The outcome of the job that ran last.
  ops::JobOutcome outcome() {
    if (!app.jobs.running || !app.jobs.running->outcome)
      return ops::outcome::Error{"no finished job"};
    return *app.jobs.running->outcome;
  }

 private:
  static test::HarnessOptions options(const std::function<void(config::Config&)>& tweak) {
    test::HarnessOptions o;
    o.config = tweak;
    o.plugin_dir = PLIMBAR_BIN_DIR;
    // The selection: a folder with a nested file, and a file beside it.
    o.prepare = [](test::AppHarness& h) {
      fs::create_directories(h.left / "docs" / "sub");
      std::ofstream(h.left / "docs" / "a.txt") << "alpha";
      std::ofstream(h.left / "docs" / "sub" / "b.txt") << "beta";
      std::ofstream(h.left / "top.txt") << "top";
    };
    return o;
  }
};

bool done(const ops::JobOutcome& o) {
  return std::holds_alternative<ops::outcome::Done>(o);
}
std::string error_of(const ops::JobOutcome& o) {
  const auto* e = std::get_if<ops::outcome::Error>(&o);
  return e ? e->text : std::string();
}

// The opener ------------------------------------------------------------------------------------

TEST(PackOpener, NamesPackersAndRememberedChoices) {
  EXPECT_EQ(default_pack_name({"/home/u/report.tar.gz"}, "/home/u"), "report.tar");
  EXPECT_EQ(default_pack_name({"/home/u/docs/a", "/home/u/docs/b"}, "/home/u/docs"), "docs");
  EXPECT_EQ(default_pack_name({"/a", "/b"}, "/"), "archive");
  EXPECT_EQ(default_pack_name({"/"}, "/"), "archive");
  EXPECT_EQ(default_pack_name({"/home/u/.bashrc"}, "/home/u"), ".bashrc");

  Packing h([](config::Config& c) { c.pack = {"tar.gz", "Best", "1G"}; });
  auto& d = h.open({"docs"});
  EXPECT_EQ(d.name, "docs");
  EXPECT_EQ(d.folder, h.left.string());
  EXPECT_EQ(d.paths, std::vector<std::string>{(h.left / "docs").string()});
  // Sorted by name in lower case: 7-Zip archive, Tar, Tar.bz2, ..., Zip archive.
  ASSERT_GE(d.packers.size(), 3u);
  EXPECT_EQ(d.packers.front().id, "7z");
  EXPECT_EQ(d.packers.back().id, "zip");
  EXPECT_EQ(d.packers[d.packer_index].id, "tar.gz");
  EXPECT_EQ(d.level_index, 2u);
  EXPECT_EQ(d.chunk_size, "");  // tar.gz writes no volumes
  EXPECT_EQ(d.packers[h.packer("zip")].extension, "zip");
  EXPECT_TRUE(d.packers[h.packer("7z")].supports_encrypt_names);
}

TEST(PackOpener, NoPackerNoSelectionAndStoresThatAreNotLocal) {
  Packing h([](config::Config& c) {
    c.disabled_plugins = {"zip", "7z", "tar", "tar.gz", "tgz", "tar.bz2", "tar.xz", "tar.zst"};
  });
  h.app.panel_mut(LEFT).selection.marked = {"top.txt"};
  h.send(msg::Command{cmd::Command(CommandId::PackFiles)});
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(std::get<dlg::Alert>(*h.app.dialogs.current).title, "No packer plugins");

  // A listing of search results: at its root the archive goes into the folder it was opened
  // from, not into the listing's "/".
  Packing s;
  auto results = std::make_shared<vfs::ResultsVfs>(
      std::vector<std::string>{(s.left / "top.txt").string(), (s.left / "docs" / "a.txt").string()},
      "search");
  s.exec.run(panel_task(s.app.panel_mut(LEFT).open_search_results(results), LEFT));
  s.settle();
  s.app.panel_mut(LEFT).selection.marked = {(s.left / "top.txt").string(),
                                            (s.left / "docs" / "a.txt").string()};
  auto actions = s.app.command_actions(cmd::Command(CommandId::PackFiles));
  ASSERT_EQ(actions.size(), 1u);
  const auto& act = std::get<action::Pack>(actions[0]);
  EXPECT_EQ(act.folder, s.left.string());
  EXPECT_EQ(act.name, "left");
  EXPECT_EQ(act.paths.size(), 2u);

  // Inside an archive (any store that is not the local disk) packing says it cannot.
  ASSERT_TRUE(capture("cd " + quoted(s.left) + " && zip -q in.zip top.txt").second);
  s.app.panel_mut(LEFT).vfs = plugin_host::open_plugin_vfs(
      *s.app.plugins.hosts, std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell",
      (s.left / "in.zip").string());
  s.app.panel_mut(LEFT).path = "/";
  auto refused = s.app.command_actions(cmd::Command(CommandId::PackFiles));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<action::Alert>(refused[0]).title, "Not supported");
  EXPECT_EQ(std::get<action::Alert>(refused[0]).body,
            "Packing is only available on the local filesystem.");
}

// The form -----------------------------------------------------------------------------------

TEST(PackForm, ValidityTable) {
  const PackerChoice locked{"7z", "7-Zip", "7z", {"Fast"}, true, false, true};
  const PackerChoice open{"tar", "Tar", "tar", {}, false, false, false};
  struct Case {
    const char* what;
    std::vector<PackerChoice> packers;
    std::uint64_t index;
    std::string name;
    bool encrypt;
    std::string password, confirm;
    bool reveal;
    bool valid;
  };
  const Case cases[] = {
      {"no packer", {}, 0, "a", false, "", "", false, false},
      {"blank name", {open}, 0, " \t", false, "", "", false, false},
      {"plain", {open}, 0, "a", false, "", "", false, true},
      {"encrypt without password support", {open}, 0, "a", true, "", "", false, true},
      {"index past the end takes the last", {open, locked}, 9, "a", true, "", "", false, false},
      {"empty password", {locked}, 0, "a", true, "", "", false, false},
      {"revealed, empty confirmation", {locked}, 0, "a", true, "pw", "", true, true},
      {"confirmation differs", {locked}, 0, "a", true, "pw", "pw ", false, false},
      {"confirmation matches", {locked}, 0, "a", true, "pw", "pw", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        pack_form_valid(c.name, c.packers, c.index, c.encrypt, c.password, c.confirm, c.reveal),
        c.valid)
        << c.what;
}

TEST(PackForm, MessagesAndLevelsOutsideThePackersList) {
  Packing h;
  h.open({"top.txt"});
  auto& d = std::get<dlg::Pack>(*h.app.dialogs.current);
  h.pack_msg(pack_msg::PackerSelected{h.packer("7z")});
  h.pack_msg(pack_msg::LevelSelected{3});
  EXPECT_EQ(d.level_index, 3u);
  // Fewer levels lower the index; a stale click on a level the packer lacks is ignored.
  h.pack_msg(pack_msg::PackerSelected{h.packer("tar.gz")});
  EXPECT_EQ(d.level_index, 2u);
  h.pack_msg(pack_msg::LevelSelected{3});
  EXPECT_EQ(d.level_index, 2u);
  h.pack_msg(pack_msg::PackerSelected{h.packer("tar")});
  EXPECT_EQ(d.level_index, 0u);
  h.pack_msg(pack_msg::LevelSelected{1});
  EXPECT_EQ(d.level_index, 0u);
  h.pack_msg(pack_msg::PackerSelected{99});
  EXPECT_EQ(d.packers[d.packer_index].id, "tar");
  // Encryption off empties both passwords and clears its flags; reveal empties the confirmation.
  h.pack_msg(pack_msg::EncryptToggled{true});
  h.pack_msg(pack_msg::PasswordChanged{"pw"});
  h.pack_msg(pack_msg::PasswordConfirmChanged{"pw"});
  h.pack_msg(pack_msg::RevealToggled{true});
  EXPECT_EQ(d.password_confirm, "");
  h.pack_msg(pack_msg::PasswordConfirmChanged{"pw"});
  h.pack_msg(pack_msg::EncryptNamesToggled{true});
  h.pack_msg(pack_msg::EncryptToggled{false});
  EXPECT_EQ(d.password, "");
  EXPECT_EQ(d.password_confirm, "");
  EXPECT_FALSE(d.encrypt_names);
  EXPECT_FALSE(d.reveal_password);
  // An invalid form stays open as typed.
  h.pack_msg(pack_msg::NameChanged{"  "});
  h.pack_msg(pack_msg::Confirm{});
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_EQ(std::get<dlg::Pack>(*h.app.dialogs.current).name, "  ");
  EXPECT_FALSE(h.app.jobs.parked_request);
}

// Packing with each packer ------------------------------------------------------------------

TEST(PackJob, EveryPackerWritesTheSelectionWithoutItsLinks) {
  Packing h;
  fs::create_symlink("a.txt", h.left / "docs" / "link-to-a");
  struct Case {
    std::string id, name, list, test, show_b;
  };
  auto tar_case = [](const std::string& id, const std::string& name) {
    return Case{id, name, "bsdtar -tf ", "bsdtar -tf ", "bsdtar -xOf "};
  };
  const std::vector<Case> cases = {
      {"zip", "z", "unzip -Z1 ", "unzip -t ", "unzip -p "},
      {"7z", "s", "7zz l -ba -slt ", "7zz t ", "7zz e -so "},
      tar_case("tar", "t"),
      tar_case("tar.gz", "tg"),
      tar_case("tgz", "tz"),
      tar_case("tar.bz2", "tb"),
      tar_case("tar.xz", "tx"),
      tar_case("tar.zst", "ts"),
  };
  for (const auto& c : cases) {
    h.open({"docs", "top.txt"});
    h.pack(c.id, c.name);
    const fs::path archive = h.left / (c.name + "." + c.id);
    ASSERT_TRUE(done(h.outcome())) << c.id << ": " << error_of(h.outcome());
    ASSERT_TRUE(fs::is_regular_file(archive)) << c.id;
    const auto [tested, ok] = capture(c.test + quoted(archive));
    EXPECT_TRUE(ok) << c.id << ": " << tested;
    const auto [listing, listed] = capture(c.list + quoted(archive));
    EXPECT_TRUE(listed) << listing;
    for (const char* member : {"top.txt", "docs/a.txt", "docs/sub/b.txt"})
      EXPECT_NE(listing.find(member), std::string::npos) << c.id << " lacks " << member;
    EXPECT_EQ(listing.find("link-to-a"), std::string::npos) << c.id << ": " << listing;
    EXPECT_EQ(capture(c.show_b + quoted(archive) + " docs/sub/b.txt", false).first, "beta") << c.id;
    // The marks went with the confirmation; the archive is listed once the job ended.
    EXPECT_TRUE(h.app.panel(LEFT).selection.marked.empty());
  }
  EXPECT_EQ(h.app.config.pack.last_packer, "tar.zst");
}

TEST(PackJob, PasswordsAndEncryptedNames) {
  Packing h;
  const PackMessage secret[] = {pack_msg::EncryptToggled{true}, pack_msg::PasswordChanged{"s3cret"},
                                pack_msg::PasswordConfirmChanged{"s3cret"}};
  h.open({"docs"});
  h.pack("7z", "hidden", {secret[0], secret[1], secret[2], pack_msg::EncryptNamesToggled{true}});
  ASSERT_TRUE(done(h.outcome())) << error_of(h.outcome());
  const fs::path seven = h.left / "hidden.7z";
  EXPECT_TRUE(capture("7zz t -ps3cret " + quoted(seven)).second);
  // The names themselves are sealed: without the password not even the list is readable.
  const auto [names, listed] = capture("7zz l -pwrong " + quoted(seven));
  EXPECT_FALSE(listed) << names;
  EXPECT_EQ(names.find("a.txt"), std::string::npos) << names;

  h.open({"docs"});
  h.pack("zip", "locked", {secret[0], secret[1], secret[2]});
  ASSERT_TRUE(done(h.outcome())) << error_of(h.outcome());
  const fs::path zip = h.left / "locked.zip";
  EXPECT_TRUE(capture("7zz t -ps3cret " + quoted(zip)).second);
  EXPECT_FALSE(capture("7zz t -pwrong " + quoted(zip)).second);
  EXPECT_EQ(capture("7zz e -so -ps3cret " + quoted(zip) + " docs/a.txt", false).first, "alpha");
}

// The gzip header's byte 8 tells the level the stream was written at: 4 fastest, 2 best.
TEST(PackJob, TheLevelWrittenIsTheLevelShown) {
  Packing h;
  struct Case {
    const char* name;
    std::vector<PackMessage> steps;
    std::uint64_t forced_index;  // set on the record directly when not 0
    unsigned char xfl;
    const char* remembered;
  };
  const Case cases[] = {
      {"fast", {pack_msg::LevelSelected{0}}, 0, 4, "Fast"},
      {"best", {pack_msg::LevelSelected{2}}, 0, 2, "Best"},
      {"stale", {pack_msg::LevelSelected{2}, pack_msg::LevelSelected{3}}, 0, 2, "Best"},
      {"past", {}, 9, 2, "Best"},
  };
  for (const auto& c : cases) {
    h.open({"top.txt"});
    h.pack_msg(pack_msg::PackerSelected{h.packer("tar.gz")});
    h.pack_msg(pack_msg::NameChanged{c.name});
    for (const auto& m : c.steps)
      h.pack_msg(m);
    if (c.forced_index != 0)
      std::get<dlg::Pack>(*h.app.dialogs.current).level_index = c.forced_index;
    h.pack_msg(pack_msg::Confirm{});
    h.settle();
    ASSERT_TRUE(done(h.outcome())) << c.name << ": " << error_of(h.outcome());
    const std::string bytes = read(h.left / (std::string(c.name) + ".tar.gz"));
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), c.xfl) << c.name;
    EXPECT_EQ(h.app.config.pack.compression, c.remembered) << c.name;
  }
}

// Links ----------------------------------------------------------------------------------------

TEST(PackLinks, SevenLinksAreAnnouncedThenLeftOutOrTheRequestDropped) {
  Packing h;
  for (int i = 0; i < 7; ++i)
    fs::create_symlink("a.txt", h.left / "docs" / ("l" + std::to_string(i)));
  h.open({"docs"});
  h.pack_msg(pack_msg::PackerSelected{h.packer("zip")});
  h.pack_msg(pack_msg::Confirm{});
  h.settle();
  ASSERT_TRUE(h.app.dialogs.current);
  const auto& q = std::get<dlg::PackSymlinks>(*h.app.dialogs.current);
  EXPECT_EQ(q.links.size(), 5u);
  EXPECT_EQ(q.count, 7u);
  EXPECT_EQ(q.focus, 1);
  ASSERT_TRUE(h.app.jobs.parked_request);
  EXPECT_EQ(std::get<ops::request::Pack>(h.app.jobs.parked_request->request).file_count, 2u);
  // Cancel drops the request: nothing runs, nothing is written.
  h.send(msg::Dialog{dmsg::Cancel{}});
  h.settle();
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.jobs.parked_request);
  EXPECT_FALSE(h.app.jobs.running);
  EXPECT_FALSE(fs::exists(h.left / "docs.zip"));
  // Continue packs without them.
  h.open({"docs"});
  h.pack("zip", "docs");
  ASSERT_TRUE(done(h.outcome())) << error_of(h.outcome());
  const auto [listing, ok] = capture("unzip -Z1 " + quoted(h.left / "docs.zip"));
  ASSERT_TRUE(ok) << listing;
  EXPECT_NE(listing.find("docs/a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("docs/sub/b.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("docs/l"), std::string::npos) << listing;
}

TEST(PackLinks, AnExistingFileOrDanglingLinkIsNeverTouched) {
  Packing h;
  std::ofstream(h.left / "taken.zip") << "keep me";
  fs::create_symlink("nowhere.tar.gz", h.left / "dangling.tar.gz");
  struct Case {
    std::string packer, name;
  };
  for (const Case& c : {Case{"zip", "taken"}, Case{"tar.gz", "dangling"}, Case{"7z", "taken"}}) {
    if (c.packer == "7z") std::ofstream(h.left / "taken.7z") << "keep me";
    h.open({"top.txt"});
    h.pack(c.packer, c.name);
    EXPECT_NE(error_of(h.outcome()).find("archive already exists"), std::string::npos)
        << c.packer << ": " << error_of(h.outcome());
  }
  EXPECT_EQ(read(h.left / "taken.zip"), "keep me");
  EXPECT_EQ(read(h.left / "taken.7z"), "keep me");
  EXPECT_TRUE(fs::is_symlink(h.left / "dangling.tar.gz"));
  EXPECT_FALSE(fs::exists(h.left / "nowhere.tar.gz"));
}

// Two confirmations whose scans answer in either order: only the request parked now is queued,
// with its own counts, and a stale question never opens.
TEST(PackLinks, AScanResultBelongsToItsOwnRequest) {
  for (bool first_answers_first : {true, false}) {
    Packing h;
    fs::create_symlink("a.txt", h.left / "docs" / "link");
    h.open({"docs"});  // with a link
    h.pack_msg(pack_msg::PackerSelected{h.packer("zip")});
    h.pack_msg(pack_msg::Confirm{});
    ASSERT_EQ(h.exec.pending_jobs(), 1u);
    h.app.panel_mut(LEFT).selection.marked = {"top.txt"};  // no link
    h.send(msg::Command{cmd::Command(CommandId::PackFiles)});
    h.pack_msg(pack_msg::PackerSelected{h.packer("zip")});
    h.pack_msg(pack_msg::Confirm{});
    ASSERT_EQ(h.exec.pending_jobs(), 2u);
    auto first = h.exec.run_job(first_answers_first ? 0 : 1);
    auto second = h.exec.run_job(0);
    for (auto& m : first)
      h.exec.run(h.app.update(std::move(m)));
    for (auto& m : second)
      h.exec.run(h.app.update(std::move(m)));
    h.settle();
    EXPECT_FALSE(h.app.dialogs.current) << first_answers_first;
    EXPECT_FALSE(h.app.jobs.parked_request);
    ASSERT_TRUE(done(h.outcome())) << error_of(h.outcome());
    EXPECT_TRUE(fs::exists(h.left / "top.zip"));
    EXPECT_FALSE(fs::exists(h.left / "docs.zip"));
    EXPECT_TRUE(h.app.jobs.pending.empty());
  }
}

// The request waits for its scan whatever other dialog comes and goes meanwhile.
TEST(PackLinks, AnotherDialogClosedDuringTheScanLeavesTheRequest) {
  Packing h;
  h.open({"top.txt"});
  h.pack_msg(pack_msg::PackerSelected{h.packer("zip")});
  h.pack_msg(pack_msg::Confirm{});
  ASSERT_TRUE(h.app.jobs.parked_request);
  h.app.dialogs.current = dlg::Mkdir{h.left.string(), "", h.app.dialog_origin(LEFT)};
  h.send(msg::Dialog{dmsg::Cancel{}});
  h.app.dialogs.current = dlg::Alert{"a", "b"};
  h.send(msg::Command{cmd::Command(CommandId::Escape)});
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_TRUE(h.app.jobs.parked_request);
  h.settle();
  ASSERT_TRUE(done(h.outcome())) << error_of(h.outcome());
  EXPECT_TRUE(fs::exists(h.left / "top.zip"));
}

}  // namespace
}  // namespace plimbar::app
