#pragma once
// Pictures too large to send whole: a preview plugin answers with a table of level sizes, and
// the viewer asks for the level that suits the zoom and window, and for the visible part of a
// very large level. The level state, its choices and caches, as plain C++.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plugin_protocol/img_container.hpp>

#include "render_link.hpp"

namespace plimbar::viewer {

inline constexpr std::uint64_t LEVEL_BUDGET = 8'000'000;
inline constexpr float REGION_MARGIN = 0.25f;
inline constexpr std::uint32_t REGION_GRID = 64;
inline constexpr std::size_t LEVEL_CACHE = 4;
inline constexpr std::size_t REGION_CACHE = 3;

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(const Rect& r) const {
    return std::uint64_t{x} <= r.x && std::uint64_t{y} <= r.y &&
           std::uint64_t{r.x} + r.width <= std::uint64_t{x} + width &&
           std::uint64_t{r.y} + r.height <= std::uint64_t{y} + height;
  }
};

// One decoded picture: RGBA rows without padding, width × height × 4 bytes.
using Picture = std::shared_ptr<const plugin_protocol::ImgEntry>;

struct CachedRegion {
  Picture image;
  std::uint32_t level = 0;
  Rect rect;
};

struct CachedLevel {
  Picture image;
  std::uint32_t width = 0, height = 0;
};

struct LevelState {
  std::optional<std::pair<std::uint32_t, Rect>> region_in_flight;
  std::optional<std::pair<std::uint32_t, Rect>> wanted_region;
  std::vector<CachedRegion> region_cache;  // oldest first
  std::optional<std::string> region_error;
  std::optional<std::uint32_t> level_in_flight;
  std::vector<std::uint32_t> order;  // by pixel count ascending, ties in table order
  std::map<std::uint32_t, CachedLevel> level_cache;
  std::optional<std::string> level_error;
  RenderSessionHandle link;
  std::shared_ptr<const plugin_protocol::ImgContainer> table;
  std::uint32_t chosen_level = 0;
  // The view for which a failed level or region was last asked: a failure is asked again only
  // once the view has changed, never on every answer.
  std::optional<std::uint32_t> failed_level;
  std::optional<std::pair<std::uint32_t, Rect>> failed_region;

  LevelState(RenderSessionHandle link, std::shared_ptr<const plugin_protocol::ImgContainer> table);
};

struct ViewGeometry {
  std::optional<std::pair<float, float>> window;  // the window size when known
  float zoom = 1.0f;
  float scale = 1.0f;
  float pan_x = 0, pan_y = 0;
};

// (max(width - 16, 64), max(height - 90, 64)), or (1024, 768) without a window size.
std::pair<float, float> view_size(const std::optional<std::pair<float, float>>& window);

std::pair<float, float> needed_pixel_size(float picture_w, float picture_h, float view_w,
                                          float view_h, float zoom, float scale);

std::uint32_t pick_level(const plugin_protocol::ImgContainer& table,
                         const std::vector<std::uint32_t>& candidates,
                         std::pair<float, float> needed);

Rect visible_region(float picture_w, float picture_h, std::uint32_t level_w, std::uint32_t level_h,
                    float view_w, float view_h, float zoom, float pan_x, float pan_y, float margin);

std::pair<std::uint32_t, std::uint32_t> level_size(const plugin_protocol::ImgContainer& table,
                                                   std::uint32_t index);

// Whether an entry carries exactly width × height × 4 pixel bytes (counted in 64 bits).
bool has_whole_pixels(const plugin_protocol::ImgEntry& entry);

// The first entry of a level or region reply, checked.
std::expected<CachedLevel, std::string> check_level_reply(std::string_view reply);

// What the view asks next; none when nothing is to be asked. `frame` is the shown frame.
std::optional<std::uint32_t> ensure_level(LevelState& state, const ViewGeometry& view,
                                          std::uint64_t frame);
std::optional<std::pair<std::uint32_t, Rect>> ensure_region(LevelState& state,
                                                            const ViewGeometry& view);

// Cache updates of the answers.
void store_level(LevelState& state, std::uint32_t level, CachedLevel image);
void store_region(LevelState& state, std::uint32_t level, Rect rect, Picture image);

// The level to draw as the base picture: among the cached levels the one nearest to the chosen
// level in size order (ties: the lower index); none when nothing is cached.
std::optional<std::uint32_t> shown_level(const LevelState& state);

// The region layer to draw: the newest cached region of the wanted level.
const CachedRegion* shown_region(const LevelState& state);

// The caption line under the picture.
struct CaptionInput {
  const plugin_protocol::ImgContainer* image = nullptr;
  const LevelState* levels = nullptr;
  std::uint64_t frame = 0;
  std::uint32_t width = 0, height = 0;  // picture size shown
  float scale = 1.0f;                   // displayed size / picture size
};
std::string image_caption(const CaptionInput& in);

// "Grayscale", "Gray+Alpha", "RGB" or "RGBA".
std::string channel_name(std::uint8_t channels);

}  // namespace plimbar::viewer
