/*
 * Chooses which level of a multi-size picture to ask for, which part of a very large level, and
 * what to draw from the answers held so far. ensure_level and ensure_region turn the view into a
 * request and mark it in flight in the shared LevelState. A level reply is checked by
 * check_level_reply, and store_level and store_region put pictures into bounded caches.
 * shown_level, shown_region and image_caption then read those caches against the latest choice.
 * The store functions leave the in-flight marks set, so the caller must clear them before another
 * request can be issued.
 */
#include "image_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace plimbar::viewer {

namespace pp = plugin_protocol;

namespace {

// Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits.
std::uint64_t pixel_count(const pp::ImgEntry& e) {
  return std::uint64_t{e.width} * e.height;
}

// A level that is not in the order counts as position 0, the same as the smallest level.
std::size_t position_in_order(const LevelState& s, std::uint32_t level) {
  const auto it = std::find(s.order.begin(), s.order.end(), level);
  return it == s.order.end() ? 0 : static_cast<std::size_t>(it - s.order.begin());
}

std::size_t distance(std::size_t a, std::size_t b) {
  return a > b ? a - b : b - a;
}

// Float to unsigned 32 bits, saturating (NaN gives 0).
std::uint32_t to_u32(float v) {
  // Written as a negation so that NaN, which fails every comparison, is caught along with zero and
  // negatives.
  if (!(v > 0)) return 0;
  // The float constant rounds to 2^32, so whatever passes this test fits; converting a larger
  // float would be undefined.
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// One axis of visible_region: the span in level pixels, on the 64-pixel grid.
std::pair<std::uint32_t, std::uint32_t> axis(float start, float end, std::uint32_t level_len) {
  // The start rounds down and the end up, so the span only grows: 100 to 300 becomes 64 to 320,
  // and a level 310 long cuts that to start 64, length 246.
  const auto x0 = static_cast<std::uint64_t>(to_u32(std::floor(std::max(start, 0.0f) / 64) * 64));
  const auto x1 = static_cast<std::uint64_t>(to_u32(std::ceil(std::max(end, 0.0f) / 64) * 64));
  // A start beyond the level is pulled back to its last pixel.
  const std::uint64_t x = level_len == 0 ? 0 : std::min<std::uint64_t>(x0, level_len - 1);
  std::uint64_t e = std::clamp<std::uint64_t>(x1, 1, std::max<std::uint64_t>(level_len, 1));
  // Keeps the length at least 1, which also stops the subtraction below from wrapping.
  e = std::max(e, x + 1);
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(e - x)};
}

}  // namespace

LevelState::LevelState(RenderSessionHandle l, std::shared_ptr<const pp::ImgContainer> t)
    : link(std::move(l)), table(std::move(t)) {
  order.resize(table->entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Eviction, shown_level and pick_level rely on this ascending order; the stable sort keeps equal
  // sizes in table order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return pixel_count(table->entries[a]) < pixel_count(table->entries[b]);
  });
  chosen_level = order.empty() ? 0 : order.front();
}

std::pair<float, float> view_size(const std::optional<std::pair<float, float>>& window) {
  if (!window) return {1024, 768};
  return {std::max(window->first - 16, 64.0f), std::max(window->second - 90, 64.0f)};
}

// The fit never enlarges a small picture; only zoom and scale do. A 4000×3000 picture in a
// 1000×600 view has fit 0.2, so zoom 2 at scale 1 needs 1600×1200.
std::pair<float, float> needed_pixel_size(float w, float h, float vw, float vh, float zoom,
                                          float scale) {
  float fit = std::min(vw / w, vh / h);
  if (std::isnan(fit)) fit = vw / w;
  const float f = std::max(std::min(fit, 1.0f) * zoom * std::max(scale, 0.1f), 0.001f);
  return {w * f, h * f};
}

// An index past the end reads the last entry, and an empty table gives 0×0.
std::pair<std::uint32_t, std::uint32_t> level_size(const pp::ImgContainer& table,
                                                   std::uint32_t index) {
  if (table.entries.empty()) return {0, 0};
  const auto& e = table.entries[std::min<std::size_t>(index, table.entries.size() - 1)];
  return {e.width, e.height};
}

// Candidates must be in ascending size: the first that covers both axes is then the smallest that
// needs no enlarging. If none does, the last and largest is used.
std::uint32_t pick_level(const pp::ImgContainer& table,
                         const std::vector<std::uint32_t>& candidates,
                         std::pair<float, float> needed) {
  if (candidates.empty()) return 0;
  const float nw = std::max(needed.first, 1.0f), nh = std::max(needed.second, 1.0f);
  for (const std::uint32_t c : candidates) {
    const auto [w, h] = level_size(table, c);
    if (static_cast<float>(w) >= nw && static_cast<float>(h) >= nh) return c;
  }
  return candidates.back();
}

// Pan is in displayed pixels, the result in level pixels. For an 8000×8000 picture and level, an
// 800×800 view, zoom 2 and pan 400, the display is 1600 wide and shows 400 to 1200, which is 2000
// to 6000 in the level. Margin 0.25 widens that to 1000 to 7000, and the grid to 960 to 7040.
Rect visible_region(float W, float H, std::uint32_t lw, std::uint32_t lh, float vw, float vh,
                    float zoom, float pan_x, float pan_y, float margin) {
  const float f = std::max(std::min(std::min(vw / W, vh / H), 1.0f) * zoom, 0.001f);
  const float dx = W * f, dy = H * f;
  const auto span = [](float v, float d, float p) -> std::pair<float, float> {
    if (v >= d) return {0, d};
    // The early return above ensures d > v, so the clamp bounds are in order and panning stops at
    // the picture's edge.
    const float start = std::clamp(p, 0.0f, d - v);
    return {start, start + v};
  };
  auto [x0, x1] = span(vw, dx, pan_x);
  auto [y0, y1] = span(vh, dy, pan_y);
  const float sx = static_cast<float>(lw) / std::max(dx, 0.001f);
  const float sy = static_cast<float>(lh) / std::max(dy, 0.001f);
  x0 *= sx;
  x1 *= sx;
  y0 *= sy;
  y1 *= sy;
  const float mx = margin * (x1 - x0), my = margin * (y1 - y0);
  const auto [x, width] = axis(x0 - mx, x1 + mx, lw);
  const auto [y, height] = axis(y0 - my, y1 + my, lh);
  Rect r{x, y, width, height};
  const std::uint64_t area = std::uint64_t{r.width} * r.height;
  if (area > LEVEL_BUDGET) {
    // Both sides shrink by the square root of the area ratio, which keeps the shape. A 6080×6080
    // region becomes 2828×2828, and a start of 960 moves to 2586 to stay centred. The result may
    // leave the 64-pixel grid.
    const double s = std::sqrt(static_cast<double>(LEVEL_BUDGET) / static_cast<double>(area));
    const auto shrink = [s](std::uint32_t v) {
      const double n = std::min(std::trunc(v * s), 4294967295.0);
      return std::max<std::uint32_t>(static_cast<std::uint32_t>(n), 1);
    };
    const std::uint32_t nw = shrink(r.width), nh = shrink(r.height);
    r.x += (r.width - nw) / 2;
    r.y += (r.height - nh) / 2;
    r.width = nw;
    r.height = nh;
  }
  return r;
}

// A picture with a zero side is refused even when its pixel data is empty too.
bool has_whole_pixels(const pp::ImgEntry& e) {
  const std::uint64_t need = std::uint64_t{e.width} * e.height * 4;
  return need > 0 && e.pixels.size() == need;
}

std::expected<CachedLevel, std::string> check_level_reply(std::string_view reply) {
  auto c = pp::read_img_container(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  if (!c) return std::unexpected(std::string("level reply is not an image"));
  if (c->flags & pp::IMG_FLAG_LEVEL_TABLE)
    return std::unexpected(std::string("level reply is itself a level table"));
  if (c->entries.empty() || !has_whole_pixels(c->entries.front()))
    return std::unexpected(std::string("empty level reply"));
  auto first = std::make_shared<pp::ImgEntry>(std::move(c->entries.front()));
  // Read before the move: braces are evaluated left to right, so first would already be null when
  // the sizes were taken.
  const std::uint32_t w = first->width, h = first->height;
  return CachedLevel{std::move(first), w, h};
}

// Returns a level only when a request should be sent now, and marks it in flight in the same step.
std::optional<std::uint32_t> ensure_level(LevelState& s, const ViewGeometry& view,
                                          std::uint64_t frame) {
  const auto& table = *s.table;
  const auto count = static_cast<std::uint32_t>(table.entries.size());
  std::uint32_t level = 0;
  // Here the entries are frames, so the frame number is the index, held to the last entry.
  if (table.flags & pp::IMG_FLAG_SEPARATE_LEVELS) {
    level = count == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(frame, count - 1));
  } else {
    // Levels over the budget are never fetched whole while a smaller one fits; ensure_region
    // covers their visible part.
    std::vector<std::uint32_t> candidates;
    for (const auto i : s.order)
      if (pixel_count(table.entries[i]) <= LEVEL_BUDGET) candidates.push_back(i);
    if (candidates.empty()) {
      level = s.order.empty() ? 0 : s.order.front();
    } else {
      const auto [vw, vh] = view_size(view.window);
      level = pick_level(
          table, candidates,
          needed_pixel_size(static_cast<float>(table.width), static_cast<float>(table.height), vw,
                            vh, view.zoom, view.scale));
    }
  }
  // Set before the early returns, because drawing, eviction and the caption must follow the view
  // even when nothing is asked.
  s.chosen_level = level;
  // One level request at a time: a different level in flight also blocks this one, so a later call
  // has to ask again.
  if (s.level_cache.contains(level) || s.level_in_flight) return std::nullopt;
  if (s.failed_level == level) return std::nullopt;  // asked again after the view changes
  if (count == 0) return std::nullopt;
  s.level_in_flight = level;
  return level;
}

std::optional<std::pair<std::uint32_t, Rect>> ensure_region(LevelState& s,
                                                            const ViewGeometry& view) {
  const auto& table = *s.table;
  // Goes on only when bit 0x08 is set and bit 0x02 is clear.
  if ((table.flags & 0x0A) != 0x08 || table.entries.empty()) return std::nullopt;
  const auto [vw, vh] = view_size(view.window);
  const float W = static_cast<float>(table.width), H = static_cast<float>(table.height);
  // Picks from the full order, without the budget filter of ensure_level, so a level too large to
  // send whole can be chosen.
  const std::uint32_t level =
      pick_level(table, s.order, needed_pixel_size(W, H, vw, vh, view.zoom, view.scale));
  const auto [lw, lh] = level_size(table, level);
  // Such a level can be fetched whole; clearing the wanted region also stops shown_region from
  // drawing an old one.
  if (std::uint64_t{lw} * lh <= LEVEL_BUDGET) {
    s.wanted_region.reset();
    return std::nullopt;
  }
  // A cached region is good enough if it holds the part without margin, while requests include the
  // margin. Small pans therefore need no new request.
  const Rect exact = visible_region(W, H, lw, lh, vw, vh, view.zoom, view.pan_x, view.pan_y, 0);
  const Rect wanted =
      visible_region(W, H, lw, lh, vw, vh, view.zoom, view.pan_x, view.pan_y, REGION_MARGIN);
  s.wanted_region = std::pair{level, wanted};
  for (auto it = s.region_cache.rbegin(); it != s.region_cache.rend(); ++it)
    if (it->level == level && it->rect.contains(exact)) return std::nullopt;
  if (s.region_in_flight) return std::nullopt;
  // Grid rounding gives small pans the same rectangle, so they do not repeat a failed request.
  if (s.failed_region == std::pair{level, wanted}) return std::nullopt;
  s.region_in_flight = std::pair{level, wanted};
  return s.region_in_flight;
}

void store_level(LevelState& s, std::uint32_t level, CachedLevel image) {
  // Any stored level clears the error and the failure mark, even those of another level.
  s.level_error.reset();
  s.failed_level.reset();
  s.level_cache[level] = std::move(image);
  // Drops the level farthest from the chosen one in size order, sparing the chosen and the new
  // one. With levels 0 to 4 cached in index order, 2 chosen and 3 new, levels 0 and 4 tie at
  // distance 2 and 4 goes.
  while (s.level_cache.size() > LEVEL_CACHE) {
    const std::size_t chosen_pos = position_in_order(s, s.chosen_level);
    std::optional<std::uint32_t> victim;
    std::size_t victim_distance = 0;
    for (const auto& [index, _] : s.level_cache) {
      if (index == level || index == s.chosen_level) continue;
      const std::size_t d = distance(position_in_order(s, index), chosen_pos);
      // Iteration is by ascending index, so ">=" lets the higher index win a tie.
      if (!victim || d >= victim_distance) {
        victim = index;
        victim_distance = d;
      }
    }
    if (!victim) break;
    s.level_cache.erase(*victim);
  }
}

void store_region(LevelState& s, std::uint32_t level, Rect rect, Picture image) {
  s.region_error.reset();
  s.failed_region.reset();
  // An equal region is removed first, so the new copy takes no second slot and moves to the newest
  // end.
  std::erase_if(s.region_cache,
                [&](const CachedRegion& r) { return r.level == level && r.rect == rect; });
  s.region_cache.push_back(CachedRegion{std::move(image), level, rect});
  while (s.region_cache.size() > REGION_CACHE)
    s.region_cache.erase(s.region_cache.begin());
}

std::optional<std::uint32_t> shown_level(const LevelState& s) {
  std::optional<std::uint32_t> best;
  std::size_t best_d = 0;
  const std::size_t chosen_pos = position_in_order(s, s.chosen_level);
  for (const auto& [index, _] : s.level_cache) {
    const std::size_t d = distance(position_in_order(s, index), chosen_pos);
    // The strict comparison over ascending indices keeps the lower index on a tie, unlike the
    // eviction in store_level.
    if (!best || d < best_d) {
      best = index;
      best_d = d;
    }
  }
  return best;
}

// The region may not cover the current view yet; it is still drawn until a newer one arrives. The
// pointer leads into region_cache, so store_region can invalidate it.
const CachedRegion* shown_region(const LevelState& s) {
  if (!s.wanted_region) return nullptr;
  for (auto it = s.region_cache.rbegin(); it != s.region_cache.rend(); ++it)
    if (it->level == s.wanted_region->first) return &*it;
  return nullptr;
}

// Any count other than 1 to 3, including 0, is named RGBA.
std::string channel_name(std::uint8_t channels) {
  switch (channels) {
    case 1:
      return "Grayscale";
    case 2:
      return "Gray+Alpha";
    case 3:
      return "RGB";
    default:
      return "RGBA";
  }
}

std::string image_caption(const CaptionInput& in) {
  const auto& c = *in.image;
  // Negative scales are cut to 0 before the unsigned conversion; 0.333 shows as 33%.
  const auto zoom_pct = static_cast<std::uint64_t>(std::llround(std::max(in.scale, 0.0f) * 100));
  const std::string base = fmt::format("{}×{}  {}  {}bpp  zoom:{}%", in.width, in.height,
                                       channel_name(c.channels), c.bits, zoom_pct);
  const bool separate = (c.flags & pp::IMG_FLAG_SEPARATE_LEVELS) != 0;
  if (in.levels != nullptr && !separate) {
    const LevelState& s = *in.levels;
    const CachedRegion* region = shown_region(s);
    // The region's level is named first, then the cached base level, and the chosen level when
    // neither exists. Numbers are shown from 1.
    const std::uint32_t shown = region ? region->level : shown_level(s).value_or(s.chosen_level);
    const auto [lw, lh] = level_size(c, shown);
    bool pending = false;
    if (region)
      pending = s.region_in_flight && (!s.wanted_region || region->rect != s.wanted_region->second);
    else
      pending = shown != s.chosen_level || s.wanted_region.has_value();
    const std::optional<std::string>& err = s.level_error ? s.level_error : s.region_error;
    return fmt::format("{}  level {}/{} {}×{}{}{}", base, shown + 1, c.entries.size(), lw, lh,
                       pending ? "…" : "", err ? "  " + *err : std::string());
  }
  if (c.entries.size() < 2) return base;
  if (separate)
    return fmt::format("frame {}/{}  {}×{}  {}  {}bpp  zoom:{}%", in.frame + 1, c.entries.size(),
                       in.width, in.height, channel_name(c.channels), c.bits, zoom_pct);
  return fmt::format("{}  frame:{}/{}", base, in.frame + 1, c.entries.size());
}

}  // namespace plimbar::viewer
