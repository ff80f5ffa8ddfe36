#pragma once
// The viewer's whole state, its messages and the update step, as plain C++: no widget is
// touched here. The window (viewer_window) shows the state and turns Qt events into messages;
// what the update asks of the toolkit (clipboard, focus, quitting, the theme) comes back as
// effects beside the task.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image_levels.hpp"
#include "render_link.hpp"
#include "runtime/task.hpp"
#include "source.hpp"
#include "text_scan/find_engine.hpp"
#include "viewer_config.hpp"
#include "viewer_flags.hpp"

namespace plimbar::viewer {

enum class ViewMode : std::uint8_t { Text = 0, Hex = 1, Image = 2 };

struct ViewContent {
  // Loaded bytes, or the error text when `failed`.
  SharedBytes bytes;
  std::optional<std::string> error;
  static ViewContent loaded(SharedBytes b) { return {std::move(b), std::nullopt}; }
  static ViewContent failed(std::string e) { return {nullptr, std::move(e)}; }
  bool is_failed() const { return error.has_value(); }
};

using TextMatches = std::shared_ptr<const std::vector<text_scan::TextMatch>>;
using HexMatches = std::shared_ptr<const std::vector<text_scan::HexMatch>>;

struct SearchState {
  std::optional<std::size_t> current;
  std::string query;
  std::string searched_query;
  TextMatches text_matches = std::make_shared<const std::vector<text_scan::TextMatch>>();
  HexMatches hex_matches = std::make_shared<const std::vector<text_scan::HexMatch>>();
  std::uint64_t generation = 0;
  // Why the search of `error_generation` failed: the find bar says so instead of "no matches"
  // until a newer generation starts.
  std::optional<std::string> error;
  std::uint64_t error_generation = 0;
};

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

namespace msg {
struct ToggleHex {
  ViewMode mode;
};
struct ZoomBy {
  float step;
};
struct ResetZoom {};
struct StepFrame {
  std::int32_t step;
};
struct SourceOpened {
  std::shared_ptr<const ViewerSource> source;
  std::string error;
};
struct RenderFinished {
  SharedBytes reply;
  std::string error;
  RenderSessionHandle session;  // the link, kept while a level table is shown
};
struct LevelFetched {
  std::uint32_t level;
  SharedBytes reply;
  std::string error;
};
struct RegionFetched {
  std::uint32_t level;
  Rect rect;
  SharedBytes reply;
  std::string error;
};
struct ImageScrolled {
  Vec2 offset;
};
struct WindowResized {
  WindowSize size;
};
struct CopyText {
  std::string text;
};
struct QueryChanged {
  std::string text;
};
struct FindNext {};
struct FindPrevious {};
struct SearchDebounced {
  std::uint64_t generation;
};
struct FocusFind {};
struct CopyBytes {
  std::string text;
};
struct SearchFinished {
  TextMatches text;
  HexMatches hex;
  std::uint64_t generation;
  // Set when the search failed; both lists are then empty.
  std::optional<std::string> error;
};
struct SetCaseSensitive {
  bool on;
};
struct SetUnicode {
  bool on;
};
struct SaveWindowSize {
  std::uint64_t generation;
};
struct OpenGoToLine {};
struct GoToLineInput {
  std::string text;
};
struct GoToLineSubmit {};
struct CloseGoToLine {};
struct ToggleHelp {};
struct PanStart {};
struct PanMove {
  Vec2 position;
};
struct PanEnd {};
struct WindowAction {
  std::uint64_t window;
};
struct Noop {};
struct Escape {};
}  // namespace msg

using ViewerMessage =
    std::variant<msg::ToggleHex, msg::ZoomBy, msg::ResetZoom, msg::StepFrame, msg::SourceOpened,
                 msg::RenderFinished, msg::LevelFetched, msg::RegionFetched, msg::ImageScrolled,
                 msg::WindowResized, msg::CopyText, msg::QueryChanged, msg::FindNext,
                 msg::FindPrevious, msg::SearchDebounced, msg::FocusFind, msg::CopyBytes,
                 msg::SearchFinished, msg::SetCaseSensitive, msg::SetUnicode, msg::SaveWindowSize,
                 msg::OpenGoToLine, msg::GoToLineInput, msg::GoToLineSubmit, msg::CloseGoToLine,
                 msg::ToggleHelp, msg::PanStart, msg::PanMove, msg::PanEnd, msg::WindowAction,
                 msg::Noop, msg::Escape>;

using ViewerTask = runtime::Task<ViewerMessage>;

// What the update asks of the toolkit.
enum class WidgetId : std::uint8_t { FindInput, GoToLineInput, ImageScroll };
namespace effect {
struct SetTheme {
  bool dark;
};
struct Clipboard {
  std::string text;
};
struct Focus {
  WidgetId id;
};
struct ScrollImageTo {
  Vec2 offset;
};
struct ScrollImageBy {
  Vec2 delta;
};
struct Exit {};
struct WindowCommand {
  std::optional<std::uint64_t> window;
};
}  // namespace effect
using UiEffect =
    std::variant<effect::SetTheme, effect::Clipboard, effect::Focus, effect::ScrollImageTo,
                 effect::ScrollImageBy, effect::Exit, effect::WindowCommand>;

struct ViewerCommand {
  ViewerTask task;
  std::vector<UiEffect> effects;
};

inline constexpr auto SEARCH_DEBOUNCE = std::chrono::milliseconds(180);
inline constexpr auto SIZE_SAVE_DELAY = std::chrono::milliseconds(500);

// Asks the desktop's colour-scheme preference; true for dark. Injected so tests need no bus.
using DarkPreference = std::function<bool()>;

struct ViewerApp {
  SearchState search;
  std::optional<std::uint64_t> hex_scroll_to;
  std::optional<std::uint64_t> text_scroll_to;
  std::string title;
  std::optional<LevelState> levels;
  std::vector<Picture> frames;
  std::optional<std::shared_ptr<const plugin_protocol::ImgContainer>> image;
  ViewContent content;
  std::optional<std::filesystem::path> config_path;
  ViewerConfig config;
  std::optional<std::string> status;
  std::optional<std::string> goto_input;
  SharedBytes raw_bytes;
  Vec2 pan;
  std::uint64_t frame = 0;
  std::uint64_t size_generation = 0;
  std::optional<WindowSize> window_size;
  std::optional<Vec2> pan_anchor;
  float zoom = 1.0f;
  bool text_available = false;
  bool loading = false;
  bool panning = false;
  bool help_shown = false;
  ViewMode mode = ViewMode::Text;
  // The UI scale factor the level choice works with.
  float ui_scale = 1.0f;
  // Set when the update printed a settings write failure (tests read it).
  std::optional<std::string> last_save_error;

  // The first state and its tasks. `dark_preference` is asked only for the "system" theme.
  static std::pair<ViewerApp, ViewerCommand> init(const ViewerFlags& flags,
                                                  const DarkPreference& dark_preference);

  ViewerCommand update(ViewerMessage message);

  // Moves the selected hit; negative is backwards.
  void step_match(int direction);

  // The level and region requests the current view needs (either may be none).
  ViewerTask ensure_level_task();
  ViewerTask ensure_region_task();
  ViewerTask refresh_image_requests();
  // The view changed: a failed level or region may be asked once more.
  void view_changed();
  ViewGeometry geometry() const;

  // The bytes the find bar searches in the current mode, or none.
  SharedBytes search_bytes() const;
};

// The first render of `path` by the preview plugin `exe`, as a task yielding RenderFinished.
ViewerTask render_task(std::string exe, std::string path);

// Opens the access manifest as a task yielding SourceOpened.
ViewerTask open_source_task(std::string manifest, std::optional<std::string> plugin);

// The last component of `path` as text, or the whole path when it has none.
std::string display_file_name(const std::string& path);

// The search as a task that yields SearchFinished.
ViewerTask search_task(std::string query, SharedBytes bytes, std::uint64_t generation,
                       bool case_sensitive, bool unicode, bool hex);

// The counter text of the find bar.
std::string match_counter(const ViewerApp& app);

// Whether the theme name picks the dark theme, asking the desktop only for other names.
bool theme_is_dark(const std::string& theme, const DarkPreference& dark_preference);

}  // namespace plimbar::viewer
