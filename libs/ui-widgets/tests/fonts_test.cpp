/*
 * Checks that the fonts compiled into the program can be loaded by family name and cover what the
 * widgets draw. Tests that query QFontDatabase load the fonts first, since a family is listed
 * there after it has been registered with the application.
 */
#include "ui_widgets/fonts.hpp"

#include <QFontDatabase>
#include <QRawFont>

#include <gtest/gtest.h>

namespace ui_widgets {
namespace {

TEST(Fonts, BothFamiliesAreBuiltIn) {
  ASSERT_TRUE(load_embedded_fonts());
  EXPECT_TRUE(load_embedded_fonts());  // a second call changes nothing
  const auto families = QFontDatabase::families();
  EXPECT_TRUE(families.contains(QString::fromLatin1(MONO_FAMILY)));
  EXPECT_TRUE(families.contains(QString::fromLatin1(ICON_FAMILY)));
}

TEST(Fonts, IconFontHoldsTheGlyphsTheProgramDraws) {
  ASSERT_TRUE(load_embedded_fonts());
  QFont icons(QString::fromLatin1(ICON_FAMILY));
  icons.setPixelSize(13);
  // QRawFont stands for a single physical font, so supportsCharacter below answers for this face
  // alone; a glyph borrowed from another installed font cannot hide a gap.
  const QRawFont raw = QRawFont::fromFont(icons);
  ASSERT_TRUE(raw.isValid());
  // folder, plain file, zip/7z, tar family, rar/iso
  for (unsigned cp : {0xE5FFu, 0xEA7Bu, 0xF410u, 0xF0FFAu, 0xEDE9u}) {
    EXPECT_TRUE(raw.supportsCharacter(cp)) << std::hex << cp;
  }
}

TEST(Fonts, MonospaceFaceFallsBackToTheIconFont) {
  const QFont f = monospace_font(13, true);
  ASSERT_EQ(f.families().size(), 2);
  EXPECT_EQ(f.families()[0], QString::fromLatin1(MONO_FAMILY));
  EXPECT_EQ(f.families()[1], QString::fromLatin1(ICON_FAMILY));
  EXPECT_TRUE(f.bold());
  EXPECT_EQ(f.pixelSize(), 13);
  // The raw font is the face Qt picks for the main family, so its name shows that the request did
  // not end in a system substitute.
  const QRawFont raw = QRawFont::fromFont(f);
  EXPECT_TRUE(raw.familyName().contains("JetBrains"));
}

TEST(Fonts, MonospaceFamilyHasAllFourFaces) {
  ASSERT_TRUE(load_embedded_fonts());
  const QStringList styles = QFontDatabase::styles(QString::fromLatin1(MONO_FAMILY));
  for (const char* style : {"Regular", "Bold", "Italic", "Bold Italic"})
    EXPECT_TRUE(styles.contains(QString::fromLatin1(style)))
        << style << " in " << styles.join(',').toStdString();
}

}  // namespace
}  // namespace ui_widgets
