/*
 * Checks which viewer message a key press turns into, and that the table of shortcuts keeps its
 * rows and sections in order. The cases compare only the kind of message, and the values carried
 * by two of them are looked at separately.
 */
#include "shortcuts.hpp"

#include <gtest/gtest.h>

namespace plimbar::viewer {
namespace {

// The index of the message kind, or -1 for none.
int kind(const std::optional<ViewerMessage>& m) {
  // The index follows the order of the alternatives in ViewerMessage, so moving one shifts the
  // numbers the cases below expect.
  return m ? static_cast<int>(m->index()) : -1;
}

TEST(MapKey, Cases) {
  const auto C = Qt::ControlModifier;
  const auto S = Qt::ShiftModifier;
  const auto M = Qt::MetaModifier;
  // Text as it arrives with Ctrl held: 'g' is 0x67, and 0x67 & 0x1f gives the control character
  // 0x07, not a letter.
  const auto ctrl_char = [](char c) { return QString(QChar(c & 0x1f)); };
  const struct {
    const char* name;
    KeyPress key;
    int want;
  } cases[] = {
      {"Ctrl+Shift+G", {Qt::Key_G, ctrl_char('g'), C | S}, 13},
      {"Ctrl+G", {Qt::Key_G, ctrl_char('g'), C}, 12},
      {"Shift+F3", {Qt::Key_F3, {}, S}, 13},
      {"F3", {Qt::Key_F3, {}, {}}, 12},
      {"Ctrl+Shift+F3", {Qt::Key_F3, {}, C | S}, 13},
      {"Ctrl+F", {Qt::Key_F, ctrl_char('f'), C}, 15},
      {"Cmd+F", {Qt::Key_F, QStringLiteral("f"), M}, 15},
      {"f alone", {Qt::Key_F, QStringLiteral("f"), {}}, -1},
      {"Ctrl+L", {Qt::Key_L, ctrl_char('l'), C}, 21},
      {"= alone", {Qt::Key_Equal, QStringLiteral("="), {}}, -1},
      {"Ctrl+=", {Qt::Key_Equal, QStringLiteral("="), C}, 1},
      {"+ alone", {Qt::Key_Plus, QStringLiteral("+"), {}}, 1},
      {"-", {Qt::Key_Minus, QStringLiteral("-"), {}}, 1},
      {"0 alone", {Qt::Key_0, QStringLiteral("0"), {}}, -1},
      {"Ctrl+0", {Qt::Key_0, QStringLiteral("0"), C}, 2},
      {"ArrowLeft", {Qt::Key_Left, {}, {}}, 3},
      {"ArrowRight+Shift", {Qt::Key_Right, {}, S}, 3},
      {"F1", {Qt::Key_F1, {}, C}, 25},
      {"Esc", {Qt::Key_Escape, {}, {}}, 31},
      {"a", {Qt::Key_A, QStringLiteral("a"), {}}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind(map_key(c.key)), c.want) << c.name;
  // Plus and minus share index 1 and both arrows index 3, so the direction must be read from the
  // step.
  const auto minus = map_key({Qt::Key_Minus, QStringLiteral("-"), {}});
  EXPECT_EQ(std::get<msg::ZoomBy>(*minus).step, -1.0f);
  const auto left = map_key({Qt::Key_Left, {}, {}});
  EXPECT_EQ(std::get<msg::StepFrame>(*left).step, -1);
}

TEST(Shortcuts, TableHasItsSectionsInOrder) {
  ASSERT_EQ(SHORTCUTS.size(), 21u);
  std::vector<std::string_view> sections;
  // Only a change of section adds a name, so a section split by another would appear twice and
  // fail the comparison.
  for (const auto& row : SHORTCUTS) {
    if (sections.empty() || sections.back() != row.section) sections.push_back(row.section);
  }
  EXPECT_EQ(sections, (std::vector<std::string_view>{"Navigation", "Search", "Text mode",
                                                     "Hex mode", "Image mode", "Window"}));
  EXPECT_EQ(SHORTCUTS[15].keys, "Ctrl/Cmd + \xE2\x88\x92");
  EXPECT_EQ(SHORTCUTS[6].keys, "F3  \xC2\xB7  Ctrl/Cmd+G");
}

}  // namespace
}  // namespace plimbar::viewer
