// One QApplication for the window tests (offscreen, set by CTest) and the English texts.
#include <QApplication>

#include <gtest/gtest.h>

#include "i18n/localizer.hpp"

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  plimbar::i18n::init_localizer("en");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
