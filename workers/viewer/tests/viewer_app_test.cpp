/*
 * Drives the viewer's update step without a window, real timers or background threads. Each
 * message goes through ViewerApp::update, which changes the state and returns effects and a task;
 * the harness records the effects and gives the task to a manual executor. Nothing delayed happens
 * until a test advances the clock, and no queued job runs until it settles the executor, so a test
 * can stop between a request and its result. Most state is set and read directly on the app, while
 * the startup cases go through ViewerApp::init and the settings cases through real files in a
 * temporary folder.
 */
#include "viewer_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/executor.hpp"
#include "test_dir.hpp"

namespace plimbar::viewer {
namespace {

using Clock = runtime::ManualClock;
using Exec = runtime::ManualExecutor<ViewerMessage>;
using std::chrono::milliseconds;

// Builds a result list without searching: each hit sits at the start of its line, since the tests
// that use it look only at the line numbers.
TextMatches text_hits(std::vector<std::uint64_t> lines) {
  std::vector<text_scan::TextMatch> out;
  for (auto l : lines)
    out.push_back({l, 0, 1});
  return std::make_shared<const std::vector<text_scan::TextMatch>>(std::move(out));
}

// The update step driven by a manual executor and clock: messages go in, tasks wait until the
// test runs them, timers fall due as the test moves the clock.
struct Harness {
  // Declared before the executor because members are initialised in this order and the executor is
  // built from the clock.
  Clock clock;
  Exec exec{clock};
  ViewerApp app;
  std::vector<UiEffect> effects;

  explicit Harness(ViewerApp a) : app(std::move(a)) {}

  // Queues the task but runs none of its jobs; their messages come back only through advance() or
  // settle().
  void send(ViewerMessage m) {
    ViewerCommand cmd = app.update(std::move(m));
    for (auto& e : cmd.effects)
      effects.push_back(std::move(e));
    exec.run(std::move(cmd.task));
  }
  // Feeds the messages of the timers that fell due back into the app. A search started that way is
  // only queued, so a test usually calls settle() next.
  void advance(int ms) {
    for (auto& m : exec.advance(milliseconds(ms)))
      send(std::move(m));
  }
  // Takes the oldest job until none is left. A result may queue further jobs, which is why the
  // count is read again on each round. The clock stands still here, so waiting timers stay
  // waiting.
  void settle() {
    while (exec.pending_jobs() > 0) {
      for (auto& m : exec.run_job(0))
        send(std::move(m));
    }
  }
  // Counts over everything sent since the harness was built, so a later check includes earlier
  // effects.
  template <class E>
  int count_effects() const {
    int n = 0;
    for (const auto& e : effects)
      n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }
};

// Sets the fields by hand instead of calling init, so there is no startup task or effect. No
// settings path is given either, and tests that want a file written must set one.
ViewerApp text_app(std::string text) {
  ViewerApp a;
  a.content = ViewContent::loaded(ui_widgets::make_shared_bytes(text));
  a.mode = ViewMode::Text;
  a.text_available = true;
  return a;
}

// The entries stay empty of pixels; zooming, panning and stepping need only the image and its
// number of frames.
ViewerApp image_app(std::size_t entries) {
  ViewerApp a;
  a.mode = ViewMode::Image;
  plugin_protocol::ImgContainer c;
  c.entries.resize(entries);
  a.image = std::make_shared<const plugin_protocol::ImgContainer>(std::move(c));
  return a;
}

TEST(ViewerInit, Roads) {
  TestDir dir;
  std::ofstream(dir.path() / "empty");
  std::ofstream(dir.path() / "a.txt") << "hello\nworld\n";
  std::ofstream(dir.path() / "b.bin", std::ios::binary) << std::string("\x01\x02\x00\x03", 4);
  // Expected state right after init, before any job has run. A plugin or manifest with a usable
  // path leaves the app loading with one job queued, and a manifest has no name to show yet. A
  // missing path fails at once with no job, even when a plugin is given. A path ending in two dots
  // keeps the whole path as its title.
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> plugin, manifest;
    std::string title;
    ViewMode mode;
    bool text_available, loading, failed;
    std::size_t jobs;
  } cases[] = {
      {"empty file",
       (dir.path() / "empty").string(),
       {},
       {},
       "empty",
       ViewMode::Hex,
       false,
       false,
       false,
       0},
      {"text",
       (dir.path() / "a.txt").string(),
       {},
       {},
       "a.txt",
       ViewMode::Text,
       true,
       false,
       false,
       0},
      {"binary",
       (dir.path() / "b.bin").string(),
       {},
       {},
       "b.bin",
       ViewMode::Hex,
       false,
       false,
       false,
       0},
      {"folder",
       dir.path().string(),
       {},
       {},
       dir.path().filename().string(),
       ViewMode::Hex,
       false,
       false,
       true,
       0},
      {"missing with plugin",
       (dir.path() / "nope").string(),
       "plug",
       {},
       "nope",
       ViewMode::Hex,
       false,
       false,
       true,
       0},
      {"plugin",
       (dir.path() / "a.txt").string(),
       "plug",
       {},
       "a.txt",
       ViewMode::Text,
       false,
       true,
       false,
       1},
      {"manifest",
       (dir.path() / "a.txt").string(),
       {},
       "m.json",
       "Loading…",
       ViewMode::Text,
       false,
       true,
       false,
       1},
      {"empty path", "", {}, {}, "", ViewMode::Hex, false, false, true, 0},
      {"dot dot",
       (dir.path() / "..").string(),
       {},
       {},
       (dir.path() / "..").string(),
       ViewMode::Hex,
       false,
       false,
       true,
       0},
  };
  for (const auto& c : cases) {
    ViewerFlags flags;
    flags.path = c.path;
    flags.plugin = c.plugin;
    flags.manifest = c.manifest;
    flags.config.search_unicode = true;
    auto [app, cmd] = ViewerApp::init(flags, [] { return true; });
    EXPECT_EQ(app.title, c.title) << c.name;
    EXPECT_EQ(app.mode, c.mode) << c.name;
    EXPECT_EQ(app.text_available, c.text_available) << c.name;
    EXPECT_EQ(app.loading, c.loading) << c.name;
    EXPECT_EQ(app.content.is_failed(), c.failed) << c.name;
    EXPECT_TRUE(app.config.search_unicode) << c.name;
    Clock clock;
    Exec exec(clock);
    // The executor only queues the task, so the count shows what init left for later.
    exec.run(std::move(cmd.task));
    EXPECT_EQ(exec.pending_jobs(), c.jobs) << c.name;
    EXPECT_TRUE(std::holds_alternative<effect::SetTheme>(cmd.effects.front())) << c.name;
  }
}

// The names are matched exactly: "Dark" with a capital is not "dark", so it asks the desktop and
// takes its answer.
TEST(ViewerInit, ThemeAsksTheDesktopOnlyForOtherNames) {
  const struct {
    const char* theme;
    bool desktop_dark;
    bool dark;
    int asked;
  } cases[] = {{"light", true, false, 0},
               {"dark", false, true, 0},
               {"system", false, false, 1},
               {"system", true, true, 1},
               {"Dark", false, false, 1}};
  for (const auto& c : cases) {
    // Counts the calls, because the right colour alone would not show that the desktop was left
    // alone for "light" and "dark".
    int asked = 0;
    EXPECT_EQ(theme_is_dark(c.theme,
                            [&] {
                              ++asked;
                              return c.desktop_dark;
                            }),
              c.dark)
        << c.theme;
    EXPECT_EQ(asked, c.asked) << c.theme;
  }
}

TEST(ViewerUpdate, ZoomSteps) {
  Harness h(image_app(1));
  h.send(msg::ZoomBy{1});
  EXPECT_FLOAT_EQ(h.app.zoom, 1.15f);
  // Each step multiplies by 1.15. Twenty-one steps give about 18.8 and the twenty-second would
  // give 21.6, so the zoom stops at 20 before this loop ends.
  for (int i = 0; i < 22; ++i)
    h.send(msg::ZoomBy{1});
  EXPECT_FLOAT_EQ(h.app.zoom, 20.0f);
  h.send(msg::ResetZoom{});
  EXPECT_FLOAT_EQ(h.app.zoom, 1.0f);
  h.send(msg::ZoomBy{-1});
  EXPECT_FLOAT_EQ(h.app.zoom, 0.85f);
  h.send(msg::ZoomBy{-1});
  EXPECT_NEAR(h.app.zoom, 0.7225f, 1e-6);
  // Each step down multiplies by 0.85. Eighteen steps give about 0.054 and the nineteenth would
  // fall to 0.046, so the zoom stays at the floor of 0.05.
  for (int i = 0; i < 40; ++i)
    h.send(msg::ZoomBy{-1});
  EXPECT_FLOAT_EQ(h.app.zoom, 0.05f);
  h.send(msg::ResetZoom{});
  // The pan grows by the same factor as the zoom: 100 * 1.15 = 115 and 40 * 1.15 = 46.
  h.app.pan = {100, 40};
  h.send(msg::ZoomBy{1});
  EXPECT_NEAR(h.app.pan.x, 115, 1e-3);
  EXPECT_NEAR(h.app.pan.y, 46, 1e-3);

  // The image has three frames here too, so only the mode can be the reason that nothing moves.
  for (const ViewMode m : {ViewMode::Text, ViewMode::Hex}) {
    Harness other(text_app("x"));
    other.app.mode = m;
    plugin_protocol::ImgContainer c;
    c.entries.resize(3);
    other.app.image = std::make_shared<const plugin_protocol::ImgContainer>(std::move(c));
    other.send(msg::ZoomBy{1});
    other.send(msg::StepFrame{1});
    // Set away from 1 so that a reset which took effect would show.
    other.app.zoom = 2;
    other.send(msg::ResetZoom{});
    EXPECT_FLOAT_EQ(other.app.zoom, 2.0f);
    EXPECT_EQ(other.app.frame, 0u);
  }
}

TEST(ViewerUpdate, FrameStepsWrapAround) {
  Harness h(image_app(3));
  h.send(msg::StepFrame{-1});
  EXPECT_EQ(h.app.frame, 2u);
  h.send(msg::StepFrame{1});
  EXPECT_EQ(h.app.frame, 0u);
}

TEST(ViewerUpdate, FindStepsWrapAndCounterReads) {
  Harness h(text_app("x"));
  h.app.search.query = "q";
  // Equal to the query, so a find step walks the given list instead of starting a search.
  h.app.search.searched_query = "q";
  h.app.search.text_matches = text_hits({4, 9, 20});
  EXPECT_EQ(match_counter(h.app), "0/3");
  h.send(msg::FindPrevious{});
  EXPECT_EQ(h.app.search.current, 2u);
  EXPECT_EQ(h.app.text_scroll_to, 20u);
  h.send(msg::FindNext{});
  EXPECT_EQ(h.app.search.current, 0u);
  EXPECT_EQ(match_counter(h.app), "1/3");
  h.send(msg::QueryChanged{""});
  EXPECT_EQ(match_counter(h.app), "");
}

TEST(ViewerUpdate, TypingWithinTheDebounceStartsOneSearch) {
  Harness h(text_app("ab\nxab\nabab\n"));
  h.send(msg::QueryChanged{"a"});
  h.advance(100);
  h.send(msg::QueryChanged{"ab"});
  h.advance(100);  // the first timer fires now, for an old generation
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  // The clock is now at 280 ms, 180 ms after the second keystroke, so the timer of the current
  // generation has fired and queued its search.
  h.advance(80);
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  h.settle();
  EXPECT_EQ(h.app.search.searched_query, "ab");
  // One hit in "ab", one in "xab" and two in "abab". The finished search also selects the first
  // hit, hence 1/4.
  EXPECT_EQ(h.app.search.text_matches->size(), 4u);
  EXPECT_EQ(h.app.search.current, 0u);
  EXPECT_EQ(match_counter(h.app), "1/4");
  // Clearing empties both lists at once and starts nothing.
  h.send(msg::QueryChanged{""});
  EXPECT_TRUE(h.app.search.text_matches->empty());
  h.advance(1000);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  // A query with no hits.
  h.send(msg::QueryChanged{"zz"});
  h.advance(180);
  h.settle();
  EXPECT_EQ(match_counter(h.app), "no matches");
}

TEST(ViewerUpdate, ALateResultOfTheOtherModeIsDropped) {
  Harness h(text_app("4f 4b OK"));
  h.app.text_available = true;
  h.send(msg::QueryChanged{"4f"});
  h.advance(180);
  ASSERT_EQ(h.exec.pending_jobs(), 1u);  // the text search, still running
  // Switching modes must raise the generation, since that number is how the result of the running
  // text search is recognised as stale.
  const std::uint64_t before = h.app.search.generation;
  h.send(msg::ToggleHex{ViewMode::Hex});
  EXPECT_GT(h.app.search.generation, before);
  EXPECT_EQ(h.app.search.query, "4f");
  // Starts the debounce for the hex search, whose timer is still waiting while settle() runs the
  // old text job.
  h.send(msg::QueryChanged{"4f"});
  h.settle();  // the text result arrives late and is dropped
  EXPECT_TRUE(h.app.search.text_matches->empty());
  EXPECT_TRUE(h.app.search.searched_query.empty());
  h.advance(180);
  h.settle();
  EXPECT_EQ(h.app.search.hex_matches->size(), 1u);  // the byte 0x4f ("O")
  // The scroll target is a byte offset: "4f 4b " takes bytes 0 to 5, so the "O" is byte 6.
  EXPECT_EQ(h.app.hex_scroll_to, 6u);
}

TEST(ViewerUpdate, FindStepSearchesAtOnceWhenTheQueryChanged) {
  Harness h(text_app("aa\nbb aa\n"));
  h.send(msg::QueryChanged{"AA"});
  // The debounce has not ended and nothing is settled afterwards, so the step itself must have
  // searched and chosen the first hit.
  h.send(msg::FindNext{});
  EXPECT_EQ(h.app.search.text_matches->size(), 2u);
  EXPECT_EQ(h.app.search.current, 0u);
  h.send(msg::ToggleHex{ViewMode::Hex});
  h.app.search.query = "6161";
  // The bytes 61 61 stand at offsets 0 and 6 of "aa\nbb aa\n"; a fresh search started by stepping
  // back lands on the last.
  h.send(msg::FindPrevious{});
  ASSERT_EQ(h.app.search.hex_matches->size(), 2u);
  EXPECT_EQ(h.app.hex_scroll_to, 6u);
  h.app.search.query = "6";  // malformed: no hits, nothing reported
  h.send(msg::FindNext{});
  EXPECT_TRUE(h.app.search.hex_matches->empty());
  EXPECT_EQ(match_counter(h.app), "no matches");
}

TEST(ViewerUpdate, GoToLine) {
  // Input counts lines from 1 and the scroll target from 0, so 12 becomes 11. Spaces around the
  // number are dropped, Unicode ones included. Zero, negative and non-numeric input, and a number
  // one past the 64-bit maximum, scroll nowhere. The literal with the Unicode space is split in
  // two because the digit 7 would otherwise be read as part of the hex escape before it.
  const struct {
    std::string input;
    std::optional<std::uint64_t> scroll;
  } cases[] = {{"  12 ", 11},
               {"+3", 2},
               {"\xE2\x80\x83"
                "7\t",
                6},
               {"0", {}},
               {"-3", {}},
               {"abc", {}},
               {"", {}},
               {"18446744073709551616", {}},
               {"18446744073709551615", 18446744073709551614ull}};
  for (const auto& c : cases) {
    Harness h(text_app("x"));
    h.send(msg::OpenGoToLine{});
    ASSERT_TRUE(h.app.goto_input.has_value());
    h.send(msg::GoToLineInput{c.input});
    h.send(msg::GoToLineSubmit{});
    EXPECT_EQ(h.app.text_scroll_to, c.scroll) << c.input;
    // The bar closes after a submit even when the input was refused.
    EXPECT_FALSE(h.app.goto_input.has_value());
  }
  Harness hex(text_app("x"));
  hex.app.mode = ViewMode::Hex;
  hex.send(msg::OpenGoToLine{});
  EXPECT_FALSE(hex.app.goto_input.has_value());
}

TEST(ViewerUpdate, EscapeClosesHelpThenBarThenEnds) {
  Harness h(text_app("x"));
  // Help is opened before the bar yet closes first, so the order of closing is fixed and does not
  // follow the order of opening.
  h.send(msg::ToggleHelp{});
  h.send(msg::OpenGoToLine{});
  h.send(msg::Escape{});
  EXPECT_FALSE(h.app.help_shown);
  EXPECT_TRUE(h.app.goto_input.has_value());
  EXPECT_EQ(h.count_effects<effect::Exit>(), 0);
  h.send(msg::Escape{});
  EXPECT_FALSE(h.app.goto_input.has_value());
  EXPECT_EQ(h.count_effects<effect::Exit>(), 0);
  h.send(msg::Escape{});
  EXPECT_EQ(h.count_effects<effect::Exit>(), 1);
}

TEST(ViewerUpdate, PanningMovesOnlyPastHalfAPixelAndNeverBelowZero) {
  Harness h(image_app(1));
  h.send(msg::PanStart{});
  // The first move after the start only sets the reference point, so the pan is still zero.
  h.send(msg::PanMove{{100, 100}});
  // Steps of 0.3 pixels to the right, ending at x = 106. Moving right lowers the pan, which is
  // already zero, so no scroll effect is sent.
  for (int i = 1; i <= 20; ++i)
    h.send(msg::PanMove{{100 + 0.3f * static_cast<float>(i), 100}});
  EXPECT_EQ(h.app.pan, (Vec2{0, 0}));
  EXPECT_EQ(h.count_effects<effect::ScrollImageBy>(), 0);
  // Measured from where the pointer last was, not from the start of the drag: 106 - 90 = 16 and
  // 100 - 80 = 20.
  h.send(msg::PanMove{{90, 80}});  // pointer left and up: pan grows
  EXPECT_NEAR(h.app.pan.x, 16, 1e-3);
  EXPECT_NEAR(h.app.pan.y, 20, 1e-3);
  h.send(msg::PanMove{{200, 200}});  // far right and down: clamps at zero
  EXPECT_EQ(h.app.pan, (Vec2{0, 0}));
  h.send(msg::PanEnd{});
  // With the drag still active, this move from 200 to 0 would have raised the pan by 200 on both
  // axes.
  h.send(msg::PanMove{{0, 0}});
  EXPECT_EQ(h.app.pan, (Vec2{0, 0}));
}

TEST(ViewerUpdate, SettingsWrites) {
  TestDir dir;
  // Neither "cfg" nor "plimbar" exists yet, so the first save has to create both folders.
  const auto path = dir.path() / "cfg" / "plimbar" / "viewer.toml";
  Harness h(text_app("abc abc"));
  h.app.config_path = path;
  // A burst of resizes writes once, with the last size.
  for (int i = 0; i < 5; ++i) {
    h.send(msg::WindowResized{{800.0f + static_cast<float>(i), 600}});
    h.advance(100);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The last resize came at 400 ms and the clock now reaches 900 ms. Timers of earlier resizes
  // carry older generations and write nothing, so the file appears only after this wait.
  h.advance(400);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(load_viewer_config(path).window_width, 804.0f);
  // Another process changed the file meanwhile: the change survives the next write.
  ViewerConfig on_disk = load_viewer_config(path);
  on_disk.search_unicode = true;
  ASSERT_TRUE(save_viewer_config(path, on_disk).has_value());
  h.send(msg::SetCaseSensitive{true});  // empty query: only saved
  EXPECT_EQ(h.exec.pending_timers(), 0u);
  // The app's own copy still had this setting off, so a save must start from the file on disk and
  // change only its own value.
  EXPECT_TRUE(load_viewer_config(path).search_unicode);
  EXPECT_TRUE(load_viewer_config(path).search_case_sensitive);
  // With a query the search runs again at once.
  h.send(msg::QueryChanged{"ABC"});
  h.advance(180);
  h.settle();
  EXPECT_EQ(h.app.search.text_matches->size(), 0u);  // case-sensitive now
  h.send(msg::SetCaseSensitive{false});
  // No debounce is waited for: moving the clock by zero is enough to bring the search to the
  // queue.
  h.advance(0);
  h.settle();
  EXPECT_EQ(h.app.search.text_matches->size(), 2u);
  // An old size generation, or the stored size, writes nothing.
  std::filesystem::remove(path);
  h.send(msg::SaveWindowSize{h.app.size_generation - 1});
  h.send(msg::SaveWindowSize{h.app.size_generation});
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ViewerUpdate, SettingsWithoutAFolderOrWithABlockedOne) {
  Harness none(text_app("x"));
  // Without a settings path the change still applies in memory, and not saving it is no error.
  none.send(msg::SetUnicode{true});
  EXPECT_TRUE(none.app.config.search_unicode);
  EXPECT_FALSE(none.app.last_save_error.has_value());

  TestDir dir;
  // A plain file takes the folder's name, so the folder cannot be created and the save fails. The
  // setting must still take effect for this session.
  std::ofstream(dir.path() / "plimbar") << "a file where the folder should be";
  Harness blocked(text_app("x"));
  blocked.app.config_path = dir.path() / "plimbar" / "viewer.toml";
  blocked.send(msg::SetUnicode{true});
  EXPECT_TRUE(blocked.app.config.search_unicode);
  EXPECT_TRUE(blocked.app.last_save_error.has_value());

  // Without remembering, resizes start no timer.
  Harness fixed(text_app("x"));
  fixed.app.config.remember_window_size = false;
  fixed.send(msg::WindowResized{{500, 400}});
  EXPECT_EQ(fixed.exec.pending_timers(), 0u);
  // The size is still tracked in the app; only saving it is switched off.
  EXPECT_EQ(fixed.app.window_size, (WindowSize{500, 400}));
}

TEST(ViewerUpdate, SourceAndRenderResults) {
  Harness h(text_app(""));
  h.app.loading = true;
  h.send(msg::SourceOpened{nullptr, "read manifest: gone"});
  EXPECT_EQ(h.app.title, "Error");
  EXPECT_FALSE(h.app.loading);
  EXPECT_EQ(h.app.content.error, "read manifest: gone");
  h.send(msg::QueryChanged{"x"});
  h.send(msg::FindNext{});  // nothing to search
  EXPECT_TRUE(h.app.search.text_matches->empty());

  // Sent to the same app that has just failed, so a good source must replace the error, title and
  // loading state.
  auto source = std::make_shared<ViewerSource>();
  source->display_name = "member.txt";
  source->status = "via zipwell (streaming)";
  source->bytes = ui_widgets::make_shared_bytes("plain text");
  h.send(msg::SourceOpened{source, {}});
  EXPECT_EQ(h.app.title, "member.txt");
  EXPECT_EQ(h.app.status, "via zipwell (streaming)");
  EXPECT_EQ(h.app.mode, ViewMode::Text);
  EXPECT_TRUE(h.app.text_available);

  h.send(msg::RenderFinished{nullptr, "render: broke"});
  // A failed render leaves text mode even though text was shown a moment before.
  EXPECT_EQ(h.app.mode, ViewMode::Hex);
  EXPECT_TRUE(h.app.content.is_failed());
}

TEST(SearchTask, ALargeSparseMappingIsSearchedInBoundedMemory) {
  TestDir dir;
  const auto file = dir.path() / "sparse.bin";
  constexpr off_t SIZE = off_t{1} << 30;
  ASSERT_TRUE(write_sparse_file(file, SIZE, "Needle\nneedle", 100));
  auto bytes = map_local_file(file.string());
  ASSERT_TRUE(bytes.has_value());
  const long before = rss_anon_kib();
  // rss_anon_kib() gives -1 when it finds no value, which would make the difference at the end
  // meaningless.
  ASSERT_GE(before, 0);
  Clock clock;
  Exec exec(clock);
  // The 7 is the generation, which the result must carry back so that the app can tell whether it
  // is still wanted.
  exec.run(search_task("NEEDLE", *bytes, 7, false, false, false));
  auto out = exec.run_jobs();
  const long after = rss_anon_kib();
  ASSERT_EQ(out.size(), 1u);
  const auto& done = std::get<msg::SearchFinished>(out.front());
  EXPECT_EQ(done.generation, 7u);
  ASSERT_EQ(done.text->size(), 2u);
  EXPECT_EQ((*done.text)[1], (text_scan::TextMatch{1, 0, 6}));
  // A lowered copy of the whole file would add 1 GiB; the windows add about 1 MiB.
  EXPECT_LT(after - before, shadow_allowance_kib(64 * 1024, SIZE)) << before << " -> " << after;
}

// A search job that failed answers with empty lists for its generation and the reason, which
// the find bar shows instead of "no matches" until a newer generation starts. (The job itself
// cannot be made to fail from outside: the program's allocator ends the process when memory
// runs out instead of throwing.)
TEST(ViewerUpdate, AFailedSearchSaysSoInTheFindBar) {
  Harness h(text_app("plain text"));
  h.send(msg::QueryChanged{"q"});
  const auto failed = [](std::uint64_t generation) {
    return msg::SearchFinished{std::make_shared<const std::vector<text_scan::TextMatch>>(),
                               std::make_shared<const std::vector<text_scan::HexMatch>>(),
                               generation, "unknown exception"};
  };
  // The counter stays empty because the current query has no finished search yet.
  h.send(failed(h.app.search.generation - 1));  // an older generation's: dropped
  EXPECT_EQ(match_counter(h.app), "");
  h.send(failed(h.app.search.generation));
  EXPECT_TRUE(h.app.search.text_matches->empty());
  EXPECT_TRUE(h.app.search.hex_matches->empty());
  EXPECT_EQ(match_counter(h.app), "search failed: unknown exception");
  // A new query raises the generation and clears the failure, so the next finished search reports
  // its own result.
  h.send(msg::QueryChanged{"zz"});
  h.advance(180);
  h.settle();
  EXPECT_EQ(match_counter(h.app), "no matches");
}

}  // namespace
}  // namespace plimbar::viewer
