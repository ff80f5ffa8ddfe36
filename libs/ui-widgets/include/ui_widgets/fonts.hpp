#pragma once
// The fonts built into the program: JetBrains Mono for names and lists, and a symbols-only icon
// font whose private-use glyphs serve as file, folder, archive and drive icons. The icon font is
// the fallback family of the monospace face, so one font draws both.
#include <QFont>
#include <QString>

namespace ui_widgets {

inline constexpr const char* MONO_FAMILY = "JetBrains Mono";
inline constexpr const char* ICON_FAMILY = "Pure Nerd Font";

// Registers the built-in fonts with the font database once; later calls do nothing. Returns
// whether both families are available.
bool load_embedded_fonts();

// The monospace face with the icon font as fallback, at a pixel size.
QFont monospace_font(int pixel_size = 13, bool bold = false);

}  // namespace ui_widgets
