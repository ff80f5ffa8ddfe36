#pragma once
// The fonts every drawing is laid out with: the system's fonts as fontconfig's configuration
// names them, plus one monospace font built into the program under the family
// "JetBrainsMono NFM". Built once per process, on the first render, and never reloaded.
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace svgleam {

inline constexpr std::string_view EMBEDDED_FAMILY = "JetBrainsMono NFM";

// The bytes of the built-in monospace font (a TrueType file).
std::span<const std::uint8_t> embedded_font();

// Builds the font configuration on the first call and makes it fontconfig's current one, so
// that the SVG renderer's text layout uses it; later calls return the same configuration.
//
// The generic family monospace always names the built-in font; serif, sans-serif, cursive
// and fantasy name it when none of the families the configuration prefers for them is
// installed, so that a system without fonts still renders all text.
FcConfig* init_font_database();

// True when some loaded face lists exactly `family` (byte for byte) among its family names.
bool has_family(FcConfig* config, std::string_view family);

}  // namespace svgleam
