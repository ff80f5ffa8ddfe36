// File operations from the keyboard in the real program, driven from outside through the X
// server: copy, move, new folder, trash, delete, rename, permissions and an overwrite question,
// each checked on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using plimbar::testing::eventually;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::XSession;

bool same_files(const fs::path& a, const fs::path& b) {
  return run_shell("cmp -s " + shell_word(a.string()) + " " + shell_word(b.string()) +
                   " && echo same") == "same\n";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

// The panel's row of `name` in `folder`: ".." first, then folders, then files, each by name.
int row_of(const fs::path& folder, const std::string& name) {
  std::vector<std::pair<bool, std::string>> rows;
  for (const auto& e : fs::directory_iterator(folder))
    rows.emplace_back(!e.is_directory(), e.path().filename().string());
  std::sort(rows.begin(), rows.end());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].second == name) return static_cast<int>(i) + 1;
  return -1;
}

class FileOps {
 public:
  XSession x;

  // Puts the left panel's cursor on `name`.
  void select(const std::string& name) {
    const int row = row_of(x.left, name);
    ASSERT_GT(row, 0) << name;
    std::string keys = "Home";
    for (int i = 0; i < row; ++i)
      keys += " Down";
    x.key(keys);
  }
  // Runs `act`, then waits until the left folder was listed again after it.
  void then_relisted(const std::function<void()>& act) {
    const std::size_t before = x.listings(x.left);
    act();
    EXPECT_TRUE(eventually([&] { return x.listings(x.left) > before; })) << x.log_text();
  }
};

TEST(WindowFileOps, KeyboardFileOperationsChangeTheDisk) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  FileOps t;
  XSession& x = t.x;
  const std::string payload(200000, 'p');
  for (const char* name : {"cp.txt", "mv.txt", "tr.txt", "rm.txt", "ren.txt", "perm.txt"})
    std::ofstream(x.left / name) << name << payload;
  std::ofstream(x.left / "over.txt") << "new";
  std::ofstream(x.right / "over.txt") << "old";
  const fs::path saved = x.root.path / "mv.saved";
  fs::copy_file(x.left / "mv.txt", saved);
  fs::permissions(x.left / "perm.txt", static_cast<fs::perms>(0644));
  ASSERT_TRUE(x.start()) << x.why;

  // F5 Enter copies the marked file.
  t.then_relisted([&] {
    t.select("cp.txt");
    x.key("Insert F5");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return same_files(x.left / "cp.txt", x.right / "cp.txt"); }))
        << x.log_text();
  });

  // F6 Enter moves it.
  t.then_relisted([&] {
    t.select("mv.txt");
    x.key("F6");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return !fs::exists(x.left / "mv.txt"); })) << x.log_text();
    EXPECT_TRUE(eventually([&] { return same_files(saved, x.right / "mv.txt"); }));
  });

  // F8 moves to the trash with its record.
  t.then_relisted([&] {
    t.select("tr.txt");
    x.key("F8");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return !fs::exists(x.left / "tr.txt"); })) << x.log_text();
  });
  const fs::path trash = x.data_dir / "Trash";
  EXPECT_TRUE(fs::is_regular_file(trash / "files" / "tr.txt"));
  EXPECT_NE(read(trash / "info" / "tr.txt.trashinfo").find("Path=" + (x.left / "tr.txt").string()),
            std::string::npos);

  // Shift+F8 deletes for good.
  t.then_relisted([&] {
    t.select("rm.txt");
    x.key("shift+F8");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return !fs::exists(x.left / "rm.txt"); })) << x.log_text();
  });
  EXPECT_FALSE(fs::exists(trash / "files" / "rm.txt"));

  // F2, a new name, Enter renames.
  t.then_relisted([&] {
    t.select("ren.txt");
    x.key("F2");  // the name is offered selected: typing replaces it
    x.type("renamed.txt");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return fs::exists(x.left / "renamed.txt"); })) << x.log_text();
  });
  EXPECT_FALSE(fs::exists(x.left / "ren.txt"));

  // Alt+Enter, "640", Enter sets the mode.
  t.then_relisted([&] {
    t.select("perm.txt");
    x.key("alt+Return");
    x.type("640");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return mode_of(x.left / "perm.txt") == 0640u; }))
        << std::oct << mode_of(x.left / "perm.txt") << "\n"
        << x.log_text();
  });

  // F5 onto an existing file asks; Enter on the focused Overwrite replaces it.
  t.then_relisted([&] {
    t.select("over.txt");
    x.key("F5");
    x.key("Return");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return read(x.right / "over.txt") == "new"; })) << x.log_text();
  });

  // F7, a name, Enter makes the folder.
  t.then_relisted([&] {
    x.key("F7");
    x.type("made");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return fs::is_directory(x.left / "made"); })) << x.log_text();
  });

  // F7 with x/y/z makes the whole chain and puts the cursor on x: Enter then opens it.
  t.then_relisted([&] {
    x.key("F7");
    x.type("x/y/z");
    x.key("Return");
    EXPECT_TRUE(eventually([&] { return fs::is_directory(x.left / "x" / "y" / "z"); }))
        << x.log_text();
  });
  const std::size_t before = x.listings(x.left / "x");
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return x.listings(x.left / "x") > before; })) << x.log_text();
  EXPECT_EQ(x.log_text().find("mkdir failed"), std::string::npos);
}

// The same archive opened in both panels, each on its own: F6 of a member onto its own path in
// the other panel, answered with the default choices (Enter, then Enter on Overwrite), ends the
// move with an error and leaves the member, and the whole archive, byte for byte as it was.
TEST(WindowFileOps, F6OfAnArchiveMemberOntoItselfInTheOtherPanelKeepsIt) {
  if (!XSession::tools_present()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  if (!have_tool("zip") || !have_tool("unzip")) GTEST_SKIP() << "zip or unzip is not installed";
  FileOps t;
  XSession& x = t.x;
  const fs::path src = x.root.path / "src";
  fs::create_directories(src);
  std::string payload;
  for (int i = 0; i < 20000; ++i)
    payload += std::to_string(i * 7919) + "\n";
  std::ofstream(src / "m.txt") << payload;
  const fs::path archive = x.left / "pack.zip";
  ASSERT_EQ(run_shell("cd " + shell_word(src.string()) + " && zip -q " +
                      shell_word(archive.string()) + " m.txt && echo made"),
            "made\n");
  const fs::path saved = x.root.path / "pack.saved";
  fs::copy_file(archive, saved);
  // Both panels show the folder that holds the archive.
  x.right = x.left;
  x.config.right_tabs = {x.left.string()};
  ASSERT_TRUE(x.start()) << x.why;

  // Enter opens the archive on the left, then, after Tab, on the right: two stores.
  const fs::path root = "/";
  t.select("pack.zip");
  x.key("Return");
  ASSERT_TRUE(eventually([&] { return x.listings(root) >= 1; })) << x.log_text();
  x.key("Tab");
  t.select("pack.zip");
  x.key("Return");
  ASSERT_TRUE(eventually([&] { return x.listings(root) >= 2; })) << x.log_text();
  x.key("Tab");

  // The cursor on m.txt (after ".."), F6 to the other panel's /m.txt, Enter, Enter.
  x.key("Home Down F6");
  x.key("Return");
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return x.logged("vfs_move failed"); })) << x.log_text();
  EXPECT_TRUE(x.logged("cannot copy a file onto itself: /m.txt")) << x.log_text();
  EXPECT_TRUE(same_files(archive, saved));
  EXPECT_EQ(run_shell("unzip -p " + shell_word(archive.string()) + " m.txt"), payload);
}

}  // namespace
}  // namespace plimbar::app
