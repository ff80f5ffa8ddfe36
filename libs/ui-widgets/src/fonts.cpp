/*
 * Registers the embedded fonts with Qt on first use and builds the monospace font from them.
 */
#include "ui_widgets/fonts.hpp"

#include <QFontDatabase>
#include <QStringList>

// The resource file is compiled into this static library; without a reference from code the
// linker would drop it.
static void init_font_resources() {
  // The macro declares a function of its own, so it has to expand outside any namespace.
  Q_INIT_RESOURCE(ui_widgets_fonts);
}

namespace ui_widgets {

bool load_embedded_fonts() {
  // Runs once per process; later calls get the same result, even a failed one.
  static const bool loaded = [] {
    init_font_resources();
    bool ok = true;
    for (const char* file : {":/ui_widgets/fonts/JetBrainsMono-Regular.ttf",
                             ":/ui_widgets/fonts/JetBrainsMono-Bold.ttf",
                             ":/ui_widgets/fonts/JetBrainsMono-Italic.ttf",
                             ":/ui_widgets/fonts/JetBrainsMono-BoldItalic.ttf",
                             ":/ui_widgets/fonts/PureNerdFont.woff2"}) {
      // The call stands left of &&, so one failure does not stop the remaining files from being
      // tried.
      ok = QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0 && ok;
    }
    return ok;
  }();
  return loaded;
}

QFont monospace_font(int pixel_size, bool bold) {
  load_embedded_fonts();
  QFont f;
  // The second family supplies glyphs that the first one lacks.
  f.setFamilies(QStringList{QString::fromLatin1(MONO_FAMILY), QString::fromLatin1(ICON_FAMILY)});
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  f.setStretch(QFont::Unstretched);
  f.setStyle(QFont::StyleNormal);
  return f;
}

}  // namespace ui_widgets
