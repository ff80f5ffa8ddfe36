/*
 * Turns an ICO/CUR or ICNS file into a table of picture sizes, then decodes single pictures from
 * it on request. Loading parses the bytes, sorts the pictures from small to large and stores that
 * order in the IconSet; rendering takes a level number and looks it up in the same order, so level
 * n of the table and picture n agree. A load has to succeed before a level can be rendered, and a
 * failed load leaves the earlier set usable.
 */
#include "icon_set.hpp"

#include <fmt/format.h>
#include <plugin_protocol/img_container.hpp>

#include <algorithm>

namespace iconlens {

using plugin_protocol::ErrorCode;
using plugin_protocol::RenderFailure;

namespace {

plimbar::unexpected<RenderFailure> failure(ErrorCode code, std::string text) {
  return plimbar::unexpected(RenderFailure{code, std::move(text)});
}

// Smallest pixel count first, then narrower first; equal sizes keep their file order.
template <class T>
std::vector<T> level_order(std::vector<T> items,
                           const std::function<image_codecs::Size(const T&)>& size) {
  // The sort has to be stable, or pictures of equal size could swap places. 64x32 and 32x64 both
  // have 2048 pixels, so the width decides and 32x64 comes first.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const auto sa = size(a), sb = size(b);
    // Widening one factor first makes the product 64-bit; in 32 bits 65536 x 65536 would wrap to 0
    // and sort first.
    const std::uint64_t pa = static_cast<std::uint64_t>(sa.width) * sa.height;
    const std::uint64_t pb = static_cast<std::uint64_t>(sb.width) * sb.height;
    if (pa != pb) return pa < pb;
    return sa.width < sb.width;
  });
  return items;
}

// Builds a table of sizes without pixels, for 4 channels and 32 bits in total; the pictures follow
// one by one through render_icon_level.
std::vector<std::uint8_t> table(const std::vector<image_codecs::Size>& sizes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(sizes.size());
  for (auto s : sizes)
    pairs.emplace_back(s.width, s.height);
  return plugin_protocol::write_img_container(plugin_protocol::level_table(
      pairs, plugin_protocol::IMG_FLAG_LEVEL_TABLE | plugin_protocol::IMG_FLAG_SEPARATE_LEVELS, 4,
      32));
}

}  // namespace

plugin_protocol::RenderOutcome load_icon_entries(std::span<const std::uint8_t> input,
                                                 IconSet& set) {
  // Work goes into a local set, so the early error returns below cannot disturb the caller's.
  IconSet next;
  // The spans below point into `next.bytes`, whose heap buffer moves with it.
  next.bytes.assign(input.begin(), input.end());
  const image_codecs::Bytes bytes(next.bytes);
  std::vector<image_codecs::Size> sizes;
  if (image_codecs::is_ico(bytes)) {
    auto ico = image_codecs::read_ico(bytes);
    if (!ico) return failure(ErrorCode::Other, "read ico: " + ico.error());
    if (ico->entries.empty()) return failure(ErrorCode::Other, "ico file has no entries");
    std::vector<std::uint32_t> indices(ico->entries.size());
    for (std::uint32_t i = 0; i < indices.size(); ++i)
      indices[i] = i;
    const auto& entries = ico->entries;
    // Sorts entry numbers, not entries, so the parsed file keeps its own order.
    indices = level_order<std::uint32_t>(std::move(indices),
                                         [&](const std::uint32_t& i) { return entries[i].size; });
    // Sizes are copied out before the move below, which empties what `entries` refers to.
    for (auto i : indices)
      sizes.push_back(entries[i].size);
    next.state = IconSet::Ico{std::move(*ico), std::move(indices)};
  } else if (image_codecs::is_icns(bytes)) {
    auto family = image_codecs::read_icns(bytes);
    if (!family) return failure(ErrorCode::Other, "read icns: " + family.error());
    auto types = image_codecs::offered_icns_types(*family);
    if (types.empty()) return failure(ErrorCode::Other, "icns file has no icons");
    types = level_order<const image_codecs::IcnsType*>(
        std::move(types), [](const image_codecs::IcnsType* const& t) { return t->size; });
    for (auto* t : types)
      sizes.push_back(t->size);
    next.state = IconSet::Icns{std::move(*family), std::move(types)};
  } else {
    return failure(ErrorCode::Other, "unknown icon format");
  }
  // The commit point: nothing after it depends on the input parsing.
  set = std::move(next);
  return table(sizes);
}

plugin_protocol::RenderOutcome render_icon_level(const IconSet& set, std::uint32_t level) {
  if (std::holds_alternative<IconSet::Empty>(set.state))
    return failure(ErrorCode::Other, "render_level before render");
  image_codecs::Result<image_codecs::Image> img;
  if (const auto* ico = std::get_if<IconSet::Ico>(&set.state)) {
    // Levels count from 0, so with three pictures level 3 is the first to be refused.
    if (level >= ico->order.size())
      return failure(ErrorCode::NotFound, fmt::format("no level {}", level));
    // Goes from level to file entry: with order {1, 0, 2}, level 0 decodes entry 1.
    const auto& entry = ico->file.entries[ico->order[level]];
    img = image_codecs::decode_icon_picture(entry.data, entry.size);
    if (!img) return failure(ErrorCode::NotFound, "decode ico entry: " + img.error());
  } else {
    const auto& icns = std::get<IconSet::Icns>(set.state);
    if (level >= icns.order.size())
      return failure(ErrorCode::NotFound, fmt::format("no level {}", level));
    const auto* type = icns.order[level];
    // The family may hold JPEG 2000 data, so the decoder for it is passed in as a callback.
    img = image_codecs::decode_icns_type(icns.family, *type, decode_jpeg2000);
    if (!img)
      return failure(ErrorCode::NotFound,
                     fmt::format("decode icns {}: {}", type->code, img.error()));
  }
  return plugin_protocol::write_img_container(
      plugin_protocol::still_picture(img->width, img->height, std::move(img->rgba), 4, 32));
}

}  // namespace iconlens
