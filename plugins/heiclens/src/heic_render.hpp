#pragma once
// heiclens's render functions: a render probes the picture and answers a level table (or the
// notice that HEIC cannot be decoded here); a level request decodes the picture once and
// answers one level's bitmap.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <plugin_protocol/render_service.hpp>

#include "heif_decode.hpp"
#include "levels.hpp"
#include "libheif_binding.hpp"

namespace heiclens {

// The text answered instead of a level table when libheif or its HEVC decoder is missing.
std::string unavailable_notice(const std::string& reason);

// What the last successful render left for level requests.
struct HeicState {
  HeifSource source;
  Size probe;
  std::vector<std::uint32_t> levels;  // long edges, smallest first
  // The decoded picture, at most PIXEL_BUDGET pixels of RGBA, once a level was asked for.
  std::optional<Size> kept_size;
  std::vector<std::uint8_t> kept;
};

class HeicLens {
 public:
  // `binding` gives the libheif binding; it is first called by the first render (so that
  // the library is loaded then, not at start-up), and what it returns must outlive this.
  explicit HeicLens(std::function<const LibheifBinding&()> binding)
      : binding_(std::move(binding)) {}

  // A render of the file at `path` (read by libheif itself) or of `bytes`.
  plugin_protocol::RenderOutcome render_path(const std::string& path);
  plugin_protocol::RenderOutcome render_bytes(std::span<const std::uint8_t> bytes);
  plugin_protocol::RenderOutcome render_level(std::uint32_t level);

  const std::optional<HeicState>& state() const { return state_; }

 private:
  plugin_protocol::RenderOutcome render(HeifSource source);
  // Stores the new state and answers its level table.
  std::vector<std::uint8_t> build_level_table(HeifSource source, Size probe);

  std::function<const LibheifBinding&()> binding_;
  std::optional<HeicState> state_;
};

}  // namespace heiclens
