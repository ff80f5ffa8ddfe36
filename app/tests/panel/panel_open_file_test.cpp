// Opening local files from a panel with real child processes: programs run, everything else
// goes to the desktop's opener and is never run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "panel/open_file.hpp"
#include "panel_test_support.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"

namespace plimbar::paneltest {
namespace {

namespace fs = std::filesystem;

void write_mode(const fs::path& p, const std::string& content, mode_t mode) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for a file that a detached child writes; gives up after a generous bound so that a
// broken child fails the test instead of hanging it.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer finish
  return fs::exists(p);
}

struct OpenFolder {
  testing::TempDir tmp;
  fs::path opener;
  fs::path opened;
  OpenFolder() : opener(tmp.path() / "opener.sh"), opened(tmp.path() / "opened") {
    // The stand-in opener records what it was given, under another name first so that the
    // record appears whole.
    write_mode(opener,
               "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" +
                   opened.string() + ".part' '" + opened.string() + "'\n",
               0755);
    fs::copy_file("/bin/true", tmp.path() / "elf-exec");
    ::chmod((tmp.path() / "elf-exec").c_str(), 0755);
    fs::copy_file("/bin/true", tmp.path() / "elf-plain");
    ::chmod((tmp.path() / "elf-plain").c_str(), 0644);
    write_mode(tmp.path() / "script", "#!/bin/sh\npwd > ran\n", 0755);
    write_mode(tmp.path() / "script-plain", "#!/bin/sh\npwd > ran\n", 0644);
    // A document with execute bits, as on FAT or SMB mounts, that would act if run.
    write_mode(tmp.path() / "notes.txt", "touch executed\n", 0777);
    fs::create_directories(tmp.path() / "folder");
    fs::create_symlink(tmp.path() / "script", tmp.path() / "link-to-script");
  }
};

TEST(PanelOpenFile, WhatCountsAsAProgram) {
  OpenFolder f;
  struct Case {
    const char* name;
    bool runnable;
  };
  const Case cases[] = {
      {"elf-exec", true},   {"elf-plain", false}, {"script", true},   {"script-plain", false},
      {"notes.txt", false}, {"folder", false},    {"missing", false}, {"link-to-script", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_runnable_file((f.tmp.path() / c.name).string()), c.runnable) << c.name;
}

TEST(PanelOpenFile, ScriptRunsInItsFolderAndTheSideIsListedAgain) {
  OpenFolder f;
  fs::create_directories(f.tmp.path() / "sub");
  write_mode(f.tmp.path() / "sub/run.sh", "#!/bin/sh\npwd > ran\n", 0755);
  runtime::ManualClock clock;
  runtime::ManualExecutor<ProgramExited> exec(clock);
  exec.run(open_local_file((f.tmp.path() / "sub/run.sh").string(), 1, f.opener.string()));
  ASSERT_EQ(exec.pending_jobs(), 1u);
  const auto answers = exec.run_jobs();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].side, 1);
  EXPECT_EQ(slurp(f.tmp.path() / "sub/ran"), fs::canonical(f.tmp.path() / "sub").string() + "\n");
  EXPECT_FALSE(fs::exists(f.opened));
}

// The file is looked at when the task runs on the pool, not when the GUI thread makes it: a
// script that appears only by then is run.
TEST(PanelOpenFile, TheFileIsLookedAtOffTheGuiThread) {
  OpenFolder f;
  const fs::path script = f.tmp.path() / "later.sh";
  runtime::ManualClock clock;
  runtime::ManualExecutor<ProgramExited> exec(clock);
  exec.run(open_local_file(script.string(), 1, f.opener.string()));
  write_mode(script, "#!/bin/sh\npwd > ran\n", 0755);
  const auto answers = exec.run_jobs();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(slurp(f.tmp.path() / "ran"), fs::canonical(f.tmp.path()).string() + "\n");
  EXPECT_FALSE(fs::exists(f.opened));
}

TEST(PanelOpenFile, DocumentsGoToTheOpenerAndNeverRun) {
  struct Case {
    const char* name;
    bool staged;  // a local copy of an archive or share member
  };
  const Case cases[] = {
      {"notes.txt", false}, {"script-plain", false}, {"script", true}, {"elf-exec", true}};
  for (const Case& c : cases) {
    OpenFolder f;
    const std::string path = (f.tmp.path() / c.name).string();
    runtime::ManualClock clock;
    runtime::ManualExecutor<ProgramExited> exec(clock);
    exec.run(c.staged ? opener_task(path, f.opener.string())
                      : open_local_file(path, 0, f.opener.string()));
    // The opener starts off the GUI thread, from a task that answers nothing.
    ASSERT_EQ(exec.pending_jobs(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(f.opened));
    EXPECT_TRUE(exec.run_jobs().empty()) << c.name;
    ASSERT_TRUE(wait_for_file(f.opened)) << c.name;
    EXPECT_EQ(slurp(f.opened), path);
    EXPECT_FALSE(fs::exists(f.tmp.path() / "executed")) << c.name;
    EXPECT_FALSE(fs::exists(f.tmp.path() / "ran")) << c.name;
  }
}

TEST(PanelOpenFile, MissingOpenerIsIgnored) {
  OpenFolder f;
  runtime::ManualClock clock;
  runtime::ManualExecutor<ProgramExited> exec(clock);
  exec.run(open_local_file((f.tmp.path() / "notes.txt").string(), 0,
                           (f.tmp.path() / "no-such-opener").string()));
  EXPECT_TRUE(exec.run_jobs().empty());
  // A program that cannot start still counts as ended: the side is listed again.
  write_mode(f.tmp.path() / "broken", "#!/no/such/interpreter\n", 0755);
  exec.run(open_local_file((f.tmp.path() / "broken").string(), 1, f.opener.string()));
  const auto answers = exec.run_jobs();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].side, 1);
}

}  // namespace
}  // namespace plimbar::paneltest
