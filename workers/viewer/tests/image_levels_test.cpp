// Level tables: the formulas, the caches and captions, and the whole road against testpreview
// with the image body drawn offscreen.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <cstdlib>
#include <fstream>
#include <testpreview/pattern.hpp>

#include "image_levels.hpp"
#include "image_view.hpp"
#include "runtime/executor.hpp"
#include "test_dir.hpp"
#include "viewer_window.hpp"

namespace plimbar::viewer {
namespace {

namespace fs = std::filesystem;
namespace pp = plugin_protocol;

// Adds IMG_FLAG_LEVEL_TABLE to whatever flags a test passes. The sizes keep their given order, so
// a level's index is its place in the list.
std::shared_ptr<const pp::ImgContainer> table_of(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes, std::uint8_t flags = 4) {
  auto t = pp::level_table(sizes, static_cast<std::uint8_t>(flags | pp::IMG_FLAG_LEVEL_TABLE));
  return std::make_shared<const pp::ImgContainer>(std::move(t));
}

ViewGeometry window_1024() {
  ViewGeometry g;
  g.window = std::pair{1024.0f, 768.0f};
  return g;
}

// A grey picture with four bytes per pixel. The cache tests use it at 1 × 1, where just the keys
// matter and not the pixels.
CachedLevel picture(std::uint32_t w, std::uint32_t h) {
  pp::ImgEntry e;
  e.width = w;
  e.height = h;
  e.pixels.assign(std::size_t{w} * h * 4, 0x80);
  return CachedLevel{std::make_shared<const pp::ImgEntry>(std::move(e)), w, h};
}

TEST(ImageLevels, LevelChoiceByFormula) {
  // The height limits the fit: 678 / 3000 = 0.226 against 1008 / 4000 = 0.252, and 4000 × 0.226 =
  // 904.
  const auto [nw, nh] = needed_pixel_size(4000, 3000, 1008, 678, 1, 1);
  EXPECT_NEAR(nw, 904, 0.5);
  EXPECT_NEAR(nh, 678, 0.5);
  // An unknown window size counts as 1024 × 768, and a tiny window is held at 64 each way.
  EXPECT_EQ(view_size(std::nullopt), (std::pair{1024.0f, 768.0f}));
  EXPECT_EQ(view_size(std::pair{40.0f, 40.0f}), (std::pair{64.0f, 64.0f}));

  // 1000 × 1000 is the first level large enough; it is small, so no region.
  LevelState s(nullptr, table_of({{100, 100}, {4000, 3000}, {1000, 1000}}, 8));
  EXPECT_EQ(s.order, (std::vector<std::uint32_t>{0, 2, 1}));
  // The answer is an index into the table, not a place in the order: 2 is the 1000 × 1000 level,
  // which stands second by size.
  EXPECT_EQ(ensure_level(s, window_1024(), 0), std::optional<std::uint32_t>(2));
  EXPECT_EQ(ensure_level(s, window_1024(), 0), std::nullopt);  // in flight
  EXPECT_EQ(ensure_region(s, window_1024()), std::nullopt);
  EXPECT_FALSE(s.wanted_region);

  // A smallest level above the budget is asked whole.
  LevelState big(nullptr, table_of({{4000, 3000}, {8000, 6000}}));
  EXPECT_EQ(ensure_level(big, window_1024(), 0), std::optional<std::uint32_t>(0));

  // Separate levels follow the frame and never use regions.
  LevelState icons(nullptr, table_of({{16, 16}, {32, 32}, {40000, 30000}}, 2 | 8));
  // Frame 7 is past the three entries and is held at the last, index 2; wrapping round would give
  // 7 mod 3 = 1. The level is asked for despite its 1.2 billion pixels.
  EXPECT_EQ(ensure_level(icons, window_1024(), 7), std::optional<std::uint32_t>(2));
  EXPECT_EQ(ensure_region(icons, window_1024()), std::nullopt);

  // Sizes near the top of 32 bits count in 64 bits.
  LevelState huge(nullptr, table_of({{65536, 65536}, {100, 100}}, 8));
  // 65536 × 65536 is 2^32, which wraps to 0 in 32 bits and would sort before the 10,000 pixels of
  // the other level.
  EXPECT_EQ(huge.order, (std::vector<std::uint32_t>{1, 0}));
}

TEST(ImageLevels, RegionsOnTheGridAndWithinTheBudget) {
  // The whole of a 10000 × 10000 level is wanted: shrunk around its centre to 2828².
  const Rect r = visible_region(10000, 10000, 10000, 10000, 20000, 20000, 1, 0, 0, 0);
  EXPECT_EQ(r.width, 2828u);
  EXPECT_EQ(r.height, 2828u);
  // The cut is equal on both sides: (10000 − 2828) / 2 = 3586.
  EXPECT_EQ(r.x, (10000u - 2828u) / 2);
  EXPECT_EQ(r.y, (10000u - 2828u) / 2);
  EXPECT_LE(std::uint64_t{r.width} * r.height, LEVEL_BUDGET);

  // Zoomed in on a 40000 × 30000 level: 64-pixel aligned, with the margin.
  LevelState s(nullptr, table_of({{1000, 750}, {40000, 30000}}, 8));
  ViewGeometry g = window_1024();
  g.zoom = 20;
  auto wanted = ensure_region(s, g);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->first, 1u);
  EXPECT_EQ(wanted->second.x % 64, 0u);
  EXPECT_EQ(wanted->second.y % 64, 0u);
  // The geometry sets no pan, so the view begins at the level's left edge and the margin cannot
  // reach below 0.
  EXPECT_EQ(wanted->second.x, 0u);
  // Fitted into 1008 × 678, the level is scaled by 678 / 30000 = 0.0226; zoom 20 makes that 0.452,
  // so the view spans 1008 / 0.452, about 2230 level pixels.
  EXPECT_GT(wanted->second.width, 2230u);        // more than the view, for the margin
  EXPECT_EQ(ensure_region(s, g), std::nullopt);  // in flight
  // Cleared by hand, as no reply arrives here. Were it left set, the later call would return none
  // for that reason and prove nothing about the cache.
  s.region_in_flight.reset();
  store_region(s, 1, wanted->second, picture(1, 1).image);
  store_region(s, 1, wanted->second, picture(1, 1).image);
  EXPECT_EQ(s.region_cache.size(), 1u);          // the same region twice is kept once
  EXPECT_EQ(ensure_region(s, g), std::nullopt);  // the cache covers the view
  for (std::uint32_t i = 1; i <= 4; ++i)
    store_region(s, 1, Rect{i * 64, 0, 64, 64}, picture(1, 1).image);
  // Five different regions have gone in, at x = 0, 64, 128, 192 and 256. The oldest leave first,
  // so those at 0 and 64 are gone and 128 is at the front.
  EXPECT_EQ(s.region_cache.size(), REGION_CACHE);
  EXPECT_EQ(s.region_cache.front().rect.x, 128u);
}

TEST(ImageLevels, EvictionKeepsTheNearestLevels) {
  LevelState s(nullptr, table_of({{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}, {60, 60}}));
  // The sizes grow with the index, so distance in size order is just the difference from level 1.
  s.chosen_level = 1;
  for (std::uint32_t l : {0u, 1u, 2u, 3u})
    store_level(s, l, picture(1, 1));
  EXPECT_EQ(s.level_cache.size(), 4u);
  // A fifth entry goes out farthest from the chosen level in size order, never the new one.
  store_level(s, 5, picture(1, 1));
  // Distances from level 1 are 1, 0, 1 and 2 for levels 0 to 3. Level 5 is farther still, at 4,
  // but as the new entry it is spared, so level 3 goes.
  EXPECT_EQ(s.level_cache.size(), 4u);
  EXPECT_TRUE(s.level_cache.contains(5));
  EXPECT_FALSE(s.level_cache.contains(3));
  // Level 5 is now an old entry and, four steps away, the one to give way by the same rule; the
  // chosen level stays.
  store_level(s, 4, picture(1, 1));
  EXPECT_TRUE(s.level_cache.contains(4));
  EXPECT_TRUE(s.level_cache.contains(1));
  EXPECT_EQ(shown_level(s), std::optional<std::uint32_t>(1));
}

TEST(ImageLevels, RepliesAreCheckedWithSizesIn64Bits) {
  const auto bytes = [](const pp::ImgContainer& c) {
    const auto v = pp::write_img_container(c);
    return std::string(v.begin(), v.end());
  };
  EXPECT_EQ(check_level_reply("plain text").error(), "level reply is not an image");
  EXPECT_EQ(check_level_reply(bytes(pp::level_table({{4, 4}}))).error(),
            "level reply is itself a level table");
  // 3 × 2 pixels at four bytes each make the 24 bytes.
  auto ok = check_level_reply(bytes(pp::still_picture(3, 2, std::vector<std::uint8_t>(24, 1))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width, 3u);
  // A 32768 × 32768 entry without its pixels never passes.
  pp::ImgEntry e;
  // 32768 × 32768 × 4 is 2^32 bytes, which is 0 in 32 bits: with such a product, an entry with no
  // pixels would seem complete.
  e.width = 32768;
  e.height = 32768;
  EXPECT_FALSE(has_whole_pixels(e));
  e.pixels.resize(16);
  EXPECT_FALSE(has_whole_pixels(e));
}

TEST(ImageLevels, Captions) {
  // The buffer has four bytes per pixel, 4000 × 4 = 16000, while the caption tells of the 3
  // channels and 24 bits given as the last two arguments.
  pp::ImgContainer bitmap = pp::still_picture(4000, 1, std::vector<std::uint8_t>(16000, 0), 3, 24);
  CaptionInput in;
  in.image = &bitmap;
  in.width = 4000;
  in.height = 1;
  in.scale = 0.25f;
  EXPECT_EQ(image_caption(in), "4000×1  RGB  24bpp  zoom:25%");

  auto frames = pp::level_table({{2, 2}, {4, 4}, {8, 8}}, pp::IMG_FLAG_SEPARATE_LEVELS);
  // Assigning the flags outright leaves just this one, so the three entries count as frames and
  // not as levels of one picture.
  frames.flags = pp::IMG_FLAG_SEPARATE_LEVELS;
  in.image = &frames;
  // Frames count from 0 in the input and from 1 in the caption, so 1 reads as 2/3.
  in.frame = 1;
  in.scale = 1;
  in.width = in.height = 4;
  EXPECT_EQ(image_caption(in), "frame 2/3  4×4  RGBA  32bpp  zoom:100%");
  frames.flags = pp::IMG_FLAG_ANIMATION;
  EXPECT_EQ(image_caption(in), "4×4  RGBA  32bpp  zoom:100%  frame:2/3");

  auto table = table_of({{100, 100}, {1000, 1000}, {4000, 3000}});
  LevelState s(nullptr, table);
  s.chosen_level = 1;
  // Level 1 is chosen but just level 0 is cached, so the caption names the level on show and ends
  // in "…" until the chosen one arrives.
  store_level(s, 0, picture(100, 100));
  in.image = table.get();
  in.levels = &s;
  in.width = 4000;
  in.height = 3000;
  // 22.6 percent is rounded to 23.
  in.scale = 0.226f;
  EXPECT_EQ(image_caption(in), "4000×3000  RGBA  32bpp  zoom:23%  level 1/3 100×100…");
  store_level(s, 1, picture(1000, 1000));
  s.level_error = "level 3: plugin error: no";
  EXPECT_EQ(image_caption(in),
            "4000×3000  RGBA  32bpp  zoom:23%  level 2/3 1000×1000  level 3: plugin error: no");
}

// The viewer window over a manual executor whose blocking jobs the test runs.
struct Viewer {
  // Declared first because exec is built from it. The window comes last, so it is destroyed before
  // the executor and the clock.
  runtime::ManualClock clock;
  std::shared_ptr<runtime::ManualExecutor<ViewerMessage>> exec =
      std::make_shared<runtime::ManualExecutor<ViewerMessage>>(clock);
  std::unique_ptr<ViewerWindow> window;
  Viewer() {
    ViewerApp a;
    a.content = ViewContent::loaded(ui_widgets::make_shared_bytes({}));
    // Passing exec keeps the window from making a thread executor, so jobs wait until settle runs
    // them.
    window = std::make_unique<ViewerWindow>(std::move(a), ViewerCommand{}, exec);
    window->resize(1024, 768);
    window->show();
  }
  // Runs jobs until none is left; false when that takes more rounds than a busy loop would.
  bool settle(int max_rounds = 50) {
    // Each round runs the oldest waiting job and dispatches its messages, which may queue further
    // jobs.
    for (int i = 0; i < max_rounds; ++i) {
      if (exec->pending_jobs() == 0) return true;
      for (auto& m : exec->run_job(0))
        window->dispatch(std::move(m));
    }
    // The last round may have emptied the queue, so the count is read once more.
    return exec->pending_jobs() == 0;
  }
};

// A log that does not exist cannot be opened and counts as 0 lines.
std::size_t count_lines(const fs::path& p, std::string_view prefix) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

struct Preview {
  // Stands before the two paths, which are built from it.
  TestDir dir;
  fs::path file = dir.path() / "p.tpv";
  fs::path log = dir.path() / "requests.log";
  explicit Preview(std::string_view first_line) {
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // plugin reads it. The log variable has to be set before render starts the plugin.
    std::ofstream(file) << first_line << "\n";
    ::setenv("TESTPREVIEW_LOG", log.c_str(), 1);
  }
  // Takes the variable out again, so that later tests do not write to this log.
  ~Preview() { ::unsetenv("TESTPREVIEW_LOG"); }
  RenderReply render() {
    auto r = connect_viewer_plugin(TESTPREVIEW_EXE, file.string());
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
};

TEST(ImageLevelsViewer, TheFittingLevelIsFetchedAndShown) {
  Preview p("levels 8 100x100 1000x1000 4000x3000");
  Viewer v;
  auto r = p.render();
  v.window->dispatch(msg::RenderFinished{r.bytes, {}, r.session});
  ASSERT_TRUE(v.settle());
  const ViewerApp& a = v.window->state();
  ASSERT_EQ(a.mode, ViewMode::Image);
  ASSERT_TRUE(a.levels);
  EXPECT_TRUE(a.levels->level_cache.contains(1));
  // The space in the prefix keeps a line that begins with "levels" out of the count.
  EXPECT_EQ(count_lines(p.log, "level "), 1u);
  EXPECT_EQ(count_lines(p.log, "region "), 0u);
  EXPECT_TRUE(
      v.window->image_view()->caption()->text().contains(QStringLiteral("level 2/3 1000×1000")));
}

TEST(ImageLevelsViewer, AFailingLevelIsAskedOncePerViewChange) {
  // The "!" makes the 60 × 60 level fail on request.
  Preview p("levels 0 50x50 60x60!");
  Viewer v;
  auto r = p.render();
  v.window->dispatch(msg::RenderFinished{r.bytes, {}, r.session});
  ASSERT_TRUE(v.settle());  // no busy loop of asking again
  EXPECT_EQ(count_lines(p.log, "level "), 1u);
  const ViewerApp& a = v.window->state();
  ASSERT_TRUE(a.levels);
  // The viewer counts levels from 1 and the plugin from 0, so "level 2" and "level 1" are the same
  // level.
  EXPECT_EQ(a.levels->level_error, "level 2: plugin error: level 1 fails on request");
  // A zoom changes the view, which permits one more request for the level that failed.
  v.window->dispatch(msg::ZoomBy{1});
  ASSERT_TRUE(v.settle());
  EXPECT_EQ(count_lines(p.log, "level "), 2u);
  // Answers that change nothing in the view ask nothing.
  v.window->dispatch(msg::ImageScrolled{a.pan});
  ASSERT_TRUE(v.settle());
  EXPECT_EQ(count_lines(p.log, "level "), 2u);
}

TEST(ImageLevelsViewer, ARegionOfAHugeLevelShowsItsOwnPixels) {
  Preview p("levels 8 1000x750 40000x30000");
  Viewer v;
  auto r = p.render();
  v.window->dispatch(msg::RenderFinished{r.bytes, {}, r.session});
  // The zoom steps are dispatched before any job is run, so the view reaches its final zoom first.
  for (int i = 0; i < 22; ++i)
    v.window->dispatch(msg::ZoomBy{1});
  ASSERT_TRUE(v.settle());
  const ViewerApp& a = v.window->state();
  ASSERT_TRUE(a.levels);
  ASSERT_FALSE(a.levels->region_cache.empty()) << a.levels->region_error.value_or("");
  const CachedRegion* region = shown_region(*a.levels);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->level, 1u);
  EXPECT_LE(std::uint64_t{region->rect.width} * region->rect.height, LEVEL_BUDGET);

  QWidget* canvas = v.window->image_view()->canvas();
  const QImage shot =
      canvas->grab(QRect(0, 0, 600, 450)).toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_FALSE(shot.isNull());
  // Canvas pixels per level pixel; the canvas stands for the entire 40000 × 30000 level at the
  // current zoom.
  const double sx = static_cast<double>(canvas->width()) / 40000.0;
  const double sy = static_cast<double>(canvas->height()) / 30000.0;
  // Points inside the region: their colours are the level's own pattern, not the stretched
  // small level's.
  int checked = 0;
  for (const auto& [cx, cy] : {std::pair{100, 80}, {333, 211}, {520, 400}}) {
    // Half a pixel is added to take the centre of the canvas pixel, and dividing by the scale
    // gives its place in the level.
    const double lx = (cx + 0.5) / sx, ly = (cy + 0.5) / sy;
    if (lx >= region->rect.x + region->rect.width || ly >= region->rect.y + region->rect.height)
      continue;
    const QColor got = shot.pixelColor(cx, cy);
    const auto want =
        testpreview::pixel(1, static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly));
    const auto near = [](int x, int y) {
      // Distance on a circle of 256 values, for a pattern that wraps: 254 and 1 differ by 253,
      // which counts as 256 − 253 = 3 and passes.
      const int d = std::abs(x - y) % 256;
      return std::min(d, 256 - d) <= 4;
    };
    EXPECT_TRUE(near(got.red(), want[0]))
        << cx << "," << cy << " " << got.red() << " vs " << int(want[0]);
    EXPECT_TRUE(near(got.green(), want[1]))
        << cx << "," << cy << " " << got.green() << " vs " << int(want[1]);
    ++checked;
  }
  // Points beyond the region are skipped, so without this the test could pass having compared
  // nothing.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace plimbar::viewer

namespace plimbar::viewer {
namespace {

// The update step over a manual executor whose blocking jobs run when the test says.
struct Flow {
  runtime::ManualClock clock;
  runtime::ManualExecutor<ViewerMessage> exec{clock};
  ViewerApp app;
  void start(const ViewerFlags& flags) {
    auto [a, cmd] = ViewerApp::init(flags, [] { return false; });
    app = std::move(a);
    exec.run(std::move(cmd.task));
  }
  // Runs the task and drops the command's effects, as there is no window here to carry them out.
  void send(ViewerMessage m) { exec.run(app.update(std::move(m)).task); }
  void settle() {
    // Stops after 50 jobs without reporting it; a flow that never comes to rest shows up in the
    // checks that follow.
    for (int i = 0; i < 50 && exec.pending_jobs() > 0; ++i)
      for (auto& m : exec.run_job(0))
        send(std::move(m));
  }
};

TEST(PreviewRoad, FramesOfALocalFileAndAPictureByManifest) {
  TestDir dir;
  const fs::path file = dir.path() / "anim.tpv";
  std::ofstream(file) << "frames 2x2:40 3x3:40 4x4:40\n";
  Flow f;
  ViewerFlags flags;
  flags.path = file.string();
  flags.plugin = TESTPREVIEW_EXE;
  f.start(flags);
  // The render job is queued but not run, so the state is still loading until settle.
  EXPECT_TRUE(f.app.loading);
  f.settle();
  EXPECT_FALSE(f.app.loading);
  ASSERT_EQ(f.app.mode, ViewMode::Image) << f.app.content.error.value_or("");
  ASSERT_EQ(f.app.frames.size(), 3u);
  EXPECT_EQ(f.app.frames[2]->width, 4u);
  // Stepping wraps at both ends: from frame 0 back to 2 of three, then forward to 0 again.
  f.send(msg::StepFrame{-1});
  EXPECT_EQ(f.app.frame, 2u);
  f.send(msg::StepFrame{1});
  EXPECT_EQ(f.app.frame, 0u);
  EXPECT_FALSE(f.app.levels);

  // By manifest: the source is opened, then its renderer renders the source's file.
  const fs::path folder = dir.path() / "plimbar-viewer-1";
  fs::create_directory(folder);
  std::ofstream(folder / "manifest.json")
      << "{\"kind\":\"local_mmap\",\"vfs_path\":\"" << file.string()
      << "\",\"display_name\":\"anim.tpv\",\"size\":0,\"renderer_plugin_exe\":\"" << TESTPREVIEW_EXE
      << "\"}";
  Flow m;
  ViewerFlags by_manifest;
  by_manifest.manifest = (folder / "manifest.json").string();
  m.start(by_manifest);
  // The display name is in the manifest, which has not been read before the first job runs.
  EXPECT_EQ(m.app.title, "Loading…");
  m.settle();
  EXPECT_EQ(m.app.title, "anim.tpv");
  EXPECT_EQ(m.app.status, "local");
  ASSERT_EQ(m.app.mode, ViewMode::Image) << m.app.content.error.value_or("");
  EXPECT_EQ(m.app.frames.size(), 3u);
  // This way the source's own bytes are kept as well, and the hex view shows them in preference to
  // the rendered content.
  EXPECT_TRUE(m.app.raw_bytes);

  // A renderer that fails shows its error in hex mode.
  std::ofstream(file) << "error 4 cannot draw this\n";
  Flow e;
  // The same flags serve again: the path is unchanged, but its content has just been replaced by
  // the error line.
  e.start(flags);
  e.settle();
  EXPECT_EQ(e.app.mode, ViewMode::Hex);
  EXPECT_EQ(e.app.content.error, "plugin error: cannot draw this");
}

}  // namespace
}  // namespace plimbar::viewer
