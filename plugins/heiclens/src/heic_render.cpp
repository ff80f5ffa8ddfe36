// Level tables and level bitmaps of HEIC pictures.
#include "heic_render.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include <plugin_protocol/img_container.hpp>

namespace heiclens {
namespace {

namespace pp = plugin_protocol;

// The container says 3 channels of 8 bits whatever the picture holds; the pixels are RGBA.
constexpr std::uint8_t CHANNELS = 3;
constexpr std::uint8_t BITS = 8;

// Wraps code and text as the error side of a RenderOutcome, so callers can return it directly.
pp::RenderOutcome fail(pp::ErrorCode code, std::string text) {
  return plimbar::unexpected(pp::RenderFailure{code, std::move(text)});
}

// Writes the low byte first whatever the host's byte order: 640 (0x280) becomes 80 02 00 00.
// Shifting bytes also avoids unaligned writes, since the offsets used below are odd.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A one-bitmap container of `size` whose pixels `fill` writes in place (one buffer, no copy).
template <class Fill>
std::vector<std::uint8_t> bitmap_container(Size size, Fill&& fill) {
  // Pixels start at this offset, so it must stay in step with the fixed offsets written below,
  // whose last field ends at byte 31.
  constexpr std::size_t head = pp::IMG_HEADER_SIZE + pp::IMG_ENTRY_HEAD_SIZE;
  std::vector<std::uint8_t> out(head + std::size_t{size.width} * size.height * 4);
  std::uint8_t* p = out.data();
  std::memcpy(p, pp::IMG_MAGIC, 4);
  p[4] = 0;
  put_u32(p + 5, size.width);
  put_u32(p + 9, size.height);
  p[13] = CHANNELS;
  p[14] = BITS;
  put_u32(p + 15, 1);
  put_u32(p + 19, 0);
  put_u32(p + 23, size.width);
  put_u32(p + 27, size.height);
  // The callback gets room for exactly width × height × 4 bytes and must stay within it.
  fill(p + head);
  return out;
}

}  // namespace

// `reason` is put in as a sentence of its own and gets its full stop here, so it should come
// without one.
std::string unavailable_notice(const std::string& reason) {
  return fmt::format(
      "HEIC / HEIF preview is not available on this system.\n\n{}.\n\nPlimbar decodes HEIC "
      "through the system libheif library and its\nHEVC codec (libde265); nothing is bundled, "
      "so install them with your\npackage manager and open the file again:\n\nFedora:         "
      "sudo dnf install libheif libheif-freeworld  (RPM Fusion)\nDebian/Ubuntu:  sudo apt "
      "install libheif1 libheif-plugin-libde265\nArch:           sudo pacman -S libheif "
      "libde265\nopenSUSE:       sudo zypper install libheif1 libheif-plugin-libde265  "
      "(Packman)\n",
      reason);
}

// Keeps just the path, so the file is opened again when a level is first asked for.
pp::RenderOutcome HeicLens::render_path(const std::string& path) {
  HeifSource source;
  source.from_file = true;
  source.path = path;
  return render(std::move(source));
}

// Copies the bytes, because the later decode in render_level reads them after the caller's span
// may be gone.
pp::RenderOutcome HeicLens::render_bytes(std::span<const std::uint8_t> bytes) {
  HeifSource source;
  source.bytes.assign(bytes.begin(), bytes.end());
  return render(std::move(source));
}

// The decoder check comes before the binding is dereferenced. A notice or a failed probe returns
// without touching state_, so level requests still answer for the previous successful render.
pp::RenderOutcome HeicLens::render(HeifSource source) {
  const LibheifBinding& binding = binding_();
  if (auto reason = check_hevc_decoder(binding)) {
    const std::string notice = unavailable_notice(*reason);
    // The notice goes out as a successful outcome holding plain text, not as a failure.
    return std::vector<std::uint8_t>(notice.begin(), notice.end());
  }
  auto probe = probe_heif(*binding, source);
  if (!probe) return fail(pp::ErrorCode::Other, probe.error());
  return build_level_table(std::move(source), *probe);
}

// Builds the state aside and moves it in once the sizes are known. The fresh state has no
// kept_size, which makes the next level request decode the new picture. A 4000×3000 probe gives
// levels 500, 1000 and 2000, announced as 500×375, 1000×750 and 2000×1500.
std::vector<std::uint8_t> HeicLens::build_level_table(HeifSource source, Size probe) {
  HeicState next;
  next.source = std::move(source);
  next.probe = probe;
  next.levels = plan_levels(probe.width, probe.height);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (std::uint32_t L : next.levels) {
    const Size s = scale_to_long_edge(probe.width, probe.height, L);
    sizes.emplace_back(s.width, s.height);
  }
  state_ = std::move(next);
  return pp::write_img_container(pp::level_table(sizes, pp::IMG_FLAG_LEVEL_TABLE, CHANNELS, BITS));
}

// `level` is an index into the table from the last render, so 0 is the smallest size.
pp::RenderOutcome HeicLens::render_level(std::uint32_t level) {
  if (!state_) return fail(pp::ErrorCode::Other, "render_level before render");
  HeicState& st = *state_;
  if (level >= st.levels.size())
    return fail(pp::ErrorCode::NotFound, fmt::format("no level {}", level));

  // kept_size is set after a decode has succeeded, so a failed one is tried again on the next
  // request.
  if (!st.kept_size) {
    // The one decode of this render; it needs the binding the render found working.
    const LibheifBinding& binding = binding_();
    if (!binding) return fail(pp::ErrorCode::Other, binding.error());
    auto decoded = decode_heif(*binding, st.source, st.probe);
    if (!decoded) return fail(pp::ErrorCode::Other, decoded.error());
    // The largest level is what gets kept: 4000×3000 shrinks to 2000×1500, or 12,000,000 bytes of
    // RGBA. The full decoded picture is released at the end of this block.
    const auto plan = plan_levels(decoded->width, decoded->height);
    const Size keep = scale_to_long_edge(decoded->width, decoded->height, plan.back());
    std::vector<std::uint8_t> kept(std::size_t{keep.width} * keep.height * 4);
    resample_level_into(decoded->plane, decoded->stride, decoded->bytes_per_pixel, decoded->width,
                        decoded->height, kept.data(), keep.width, keep.height);
    st.kept = std::move(kept);
    st.kept_size = keep;
  }

  const Size kept = *st.kept_size;
  const Size want = scale_to_long_edge(st.probe.width, st.probe.height, st.levels[level]);
  // The largest level is the kept picture itself and needs no filtering.
  if (want == kept)
    return bitmap_container(
        want, [&](std::uint8_t* dst) { std::memcpy(dst, st.kept.data(), st.kept.size()); });
  if (want.width > kept.width || want.height > kept.height)
    return fail(pp::ErrorCode::Other,
                fmt::format("level {}×{} is finer than the decoded {}×{}", want.width, want.height,
                            kept.width, kept.height));
  // Smaller levels are filtered from the kept RGBA rather than from a new decode: 500×375 averages
  // 4×4 boxes of 2000×1500.
  return bitmap_container(want, [&](std::uint8_t* dst) {
    resample_level_into(st.kept.data(), std::size_t{kept.width} * 4, 4, kept.width, kept.height,
                        dst, want.width, want.height);
  });
}

}  // namespace heiclens
