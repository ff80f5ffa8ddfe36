#pragma once
// iconlens's state and its two render functions: the level table of an ICO/CUR or ICNS file,
// and one level's picture.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <image_codecs/icns.hpp>
#include <image_codecs/ico.hpp>
#include <plugin_protocol/render_service.hpp>

namespace iconlens {

// The last icon file that parsed. Entries and elements are spans of `bytes`, which the set
// owns, so many entries may share one span without copies.
struct IconSet {
  struct Empty {};
  struct Ico {
    image_codecs::IcoFile file;
    std::vector<std::uint32_t> order;  // entry index per level
  };
  struct Icns {
    image_codecs::IcnsFamily family;
    std::vector<const image_codecs::IcnsType*> order;  // type per level
  };
  std::vector<std::uint8_t> bytes;
  std::variant<Empty, Ico, Icns> state;
};

// Parses `input`; on success replaces `set` and answers the level table, else leaves it.
plugin_protocol::RenderOutcome load_icon_entries(std::span<const std::uint8_t> input, IconSet& set);

// One level of the current set as an RGBA bitmap container.
plugin_protocol::RenderOutcome render_icon_level(const IconSet& set, std::uint32_t level);

// JPEG 2000 through OpenJPEG, the header checked against `expected` before decoding.
image_codecs::Result<image_codecs::Image> decode_jpeg2000(image_codecs::Bytes data,
                                                          image_codecs::Size expected);

}  // namespace iconlens
