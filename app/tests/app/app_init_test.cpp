// The window's start: the configured folders listed, the settings shaping the state, the
// update-check decision and the debugger check.
#include <gtest/gtest.h>

#include "app/app_startup.hpp"
#include "app/app_state.hpp"
#include "app_update_harness.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using test::names;

TEST(AppInit, BothSidesListTheirConfiguredFolders) {
  Harness h;
  EXPECT_EQ(h.app.panel(LEFT).path, h.left.string());
  EXPECT_EQ(h.app.panel(RIGHT).path, h.right.string());
  // The whole vector is compared, so the order of the rows counts as well as their names, and an
  // extra row would fail the test.
  EXPECT_EQ(names(h.app.panel(LEFT)),
            (std::vector<std::string>{"alpha", "beta", "delta.TXT", "gamma.txt"}));
  EXPECT_EQ(names(h.app.panel(RIGHT)), (std::vector<std::string>{"omega", "zeta.bin"}));
  EXPECT_EQ(h.app.active_side, LEFT);
  EXPECT_TRUE(fs::is_directory(h.dir.path() / "user-plugins"));
}

TEST(AppInit, SettingsShapeTheState) {
  struct Case {
    float ratio;
    float expected;
  };
  // The ratio is held between 0.1 and 0.9: 0.02 is raised to 0.1, 0.97 is lowered to 0.9, and 0.5
  // passes unchanged. Each case builds its own harness because the setting takes effect while the
  // state is being built.
  for (const Case c : {Case{0.02f, 0.1f}, Case{0.97f, 0.9f}, Case{0.5f, 0.5f}}) {
    Harness h([&](config::Config& cfg) { cfg.split_ratio = c.ratio; });
    EXPECT_FLOAT_EQ(h.app.split_ratio, c.expected) << c.ratio;
  }
}

TEST(AppInit, OnlyActiveTabsListAndAMissingFolderOpensHome) {
  Harness h([](config::Config& c) {
    // The braced list is built in full before the assignment replaces left_tabs, so reading
    // element 0 on the right still gives the harness's own left folder.
    c.left_tabs = {c.left_tabs[0], (fs::path(c.left_tabs[0]) / "alpha").string(),
                   "/no/such/folder/here"};
    // Index 1 is the alpha subfolder, which leaves tab 0 as a valid but inactive tab and tab 2 as
    // the missing folder.
    c.left_active = 1;
  });
  const auto& tabs = h.app.tab_list(LEFT);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs.active_index(), 1u);
  EXPECT_EQ(tabs.at(2).path, h.dir.path().string());  // home
  EXPECT_TRUE(tabs.at(0).entries.empty());            // not listed until selected
  EXPECT_FALSE(tabs.at(1).loading);
}

TEST(AppInit, UpdateCheckIsDueByTheRecordedTime) {
  using namespace std::chrono;
  // Noon UTC is passed in as the present, so the results don't depend on the real clock.
  const auto now = sys_days{2026y / 12 / 16} + 12h;
  struct Case {
    bool automatic;
    std::optional<std::string> last;
    std::uint64_t interval;
    bool due;
  };
  // A check recorded at 10:00 is two hours old, short of 6 but enough for an interval of 0; one
  // from 05:00 is seven hours old and due. Exactly one hour satisfies an interval of 1. Text that
  // is not a time counts like no record at all.
  const Case cases[] = {
      {true, std::nullopt, 6, true},
      {false, std::nullopt, 6, false},
      {true, "2026-12-16T10:00:00Z", 6, false},
      {true, "2026-12-16T10:00:00Z", 0, true},
      {true, "2026-12-16T05:00:00+00:00", 6, true},
      {true, "2026-12-16 11:00:00.25z", 1, false},  // 3599.75 s: whole seconds, 0 hours
      {true, "2026-12-16 11:00:00z", 1, true},
      {true, "yesterday", 6, true},
      {true, "2026-12-17T10:00:00Z", 0, false},  // the clock stands before the stored time
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.auto_check_updates = c.automatic;
    cfg.last_update_check = c.last;
    cfg.update_check_interval_hours = c.interval;
    EXPECT_EQ(update_check_due(cfg, now), c.due) << c.last.value_or("none") << " " << c.interval;
  }
}

TEST(AppStartup, TracerPidDecidesWhetherADebuggerIsAttached) {
  struct Case {
    const char* status;
    bool attached;
  };
  // Only a nonzero number after TracerPid means attached. Blanks and a carriage return around the
  // 0 are ignored, and a status without that line, or an empty one, counts as not attached.
  const Case cases[] = {
      {"Name:\tplimbar\nTracerPid:\t0\nUid:\t1000\n", false},
      {"TracerPid: \t 0 \t\r\n", false},
      {"Name:\tx\nTracerPid:\t1234\n", true},
      {"Name:\tx\nUid:\t1000\n", false},
      {"TracerPid:\t0\nTracerPid:\t99\n", false},  // the first line decides
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(debugger_attached_in(c.status), c.attached) << c.status;
}

}  // namespace
}  // namespace plimbar::app
