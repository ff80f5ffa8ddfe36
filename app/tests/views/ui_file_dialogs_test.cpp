// The file operation dialogs and the attributes form on Qt's offscreen platform: the texts they
// show for their records, the one highlighted button per focus, and the messages their controls
// send.
#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/file_dialog_views.hpp"

namespace plimbar::views::dialogs {
namespace {

// Builds one dialog from its record, shows it and keeps what its controls send. The tests below
// make a Shown for each record, look up labels and buttons by text or object name, then click or
// type and read sent in order. Nothing feeds the messages back into the record, so a dialog stays
// open after Cancel or Confirm and several controls can be tried on one card.
struct Shown {
  // Declared before the layer, so it is destroyed after it: a message sent while the widgets go
  // away would still find the vector.
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  QWidget* card = nullptr;

  explicit Shown(const app::Dialog& dialog) {
    // The callback holds this, so a Shown has to stay where it was built; its QWidget member
    // already rules out copying and moving.
    card = dialog_view(&layer, dialog, {},
                       [this](app::DialogMessage m) { sent.push_back(std::move(m)); });
    // Shown only once the card is in it: Qt shows children along with their parent, while a child
    // added to a visible parent stays hidden until shown itself.
    layer.show();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto* l : card->findChildren<QLabel*>())
      out.push_back(l->text().toStdString());
    return out;
  }
  // Compares whole label texts, so "to" is not found inside "to directory", and button texts do
  // not count.
  bool shows(const std::string& text) const {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Gives null when no label has the name, which the tests also use to check that a label is
  // absent.
  QLabel* label(const char* name) const {
    return card->findChild<QLabel*>(QString::fromLatin1(name));
  }
  std::vector<std::string> buttons() const {
    std::vector<std::string> out;
    for (auto* b : card->findChildren<QPushButton*>())
      out.push_back(b->text().toStdString());
    return out;
  }
  // Returns the first button whose whole text matches, so "Skip" does not find "Skip all"; null
  // when there is none.
  QPushButton* button(const std::string& text) const {
    for (auto* b : card->findChildren<QPushButton*>())
      if (b->text().toStdString() == text) return b;
    return nullptr;
  }
  // Returns a list rather than one button, so comparing it with a single text also fails when a
  // second button is highlighted.
  std::vector<std::string> suggested() const {
    std::vector<std::string> out;
    for (auto* b : card->findChildren<QPushButton*>())
      if (is_suggested(b)) out.push_back(b->text().toStdString());
    return out;
  }
};

TEST(FileDialogViews, DeleteSummaryTitleNoteAndButton) {
  // A path of 320 characters, to show that the summary holds it whole instead of shortening it.
  const std::string long_path = "/very/" + std::string(300, 'x') + "/file name.txt";
  {
    // One path is shown as itself. The 1 is the focus, which highlights the deleting button; the 0
    // in the next block highlights Cancel.
    Shown v(app::dlg::Delete{{long_path}, false, 1, {}});
    ASSERT_NE(v.label("deleteSummary"), nullptr);
    EXPECT_EQ(v.label("deleteSummary")->text().toStdString(), long_path);
    EXPECT_EQ(v.label("deleteSummary")->font().pixelSize(), 13);
    EXPECT_TRUE(v.shows("Move to trash"));
    EXPECT_TRUE(v.shows("Items will be moved to the system trash."));
    EXPECT_EQ(v.suggested(), std::vector<std::string>{"Trash"});
    QTest::mouseClick(v.button("Trash"), Qt::LeftButton);
    QTest::mouseClick(v.button("Cancel"), Qt::LeftButton);
    ASSERT_EQ(v.sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(v.sent[0]));
    EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(v.sent[1]));
  }
  {
    // An empty list takes the counted form, "0 items", just as two paths do further down; only a
    // single path is named.
    Shown v(app::dlg::Delete{{}, true, 0, {}});
    EXPECT_EQ(v.label("deleteSummary")->text().toStdString(), "0 items");
    EXPECT_TRUE(v.shows("Delete permanently"));
    EXPECT_TRUE(v.shows("This cannot be undone."));
    EXPECT_EQ(v.suggested(), std::vector<std::string>{"Cancel"});
    EXPECT_NE(v.button("Delete"), nullptr);
  }
  Shown two(app::dlg::Delete{{"/a", "/b"}, true, 1, {}});
  EXPECT_EQ(two.label("deleteSummary")->text().toStdString(), "2 items");
}

TEST(FileDialogViews, CopyMoveSourceTargetAndConfirm) {
  {
    Shown v(app::dlg::CopyMove{{"/a/b.txt"}, "/x/b.txt", false, 1, {}});
    EXPECT_TRUE(v.shows("Copy"));
    EXPECT_TRUE(v.shows("from /a/b.txt"));
    EXPECT_TRUE(v.shows("to"));
    EXPECT_TRUE(v.shows("/x/b.txt"));
    EXPECT_EQ(v.suggested(), std::vector<std::string>{"Copy"});
  }
  // Several sources change two texts: the path gives way to a count, and "to" becomes "to
  // directory".
  Shown v(app::dlg::CopyMove{{"/a/1", "/a/2", "/a/3"}, "/x", true, 1, {}});
  EXPECT_TRUE(v.shows("Move"));
  EXPECT_TRUE(v.shows("3 items"));
  EXPECT_TRUE(v.shows("to directory"));
  EXPECT_EQ(v.suggested(), std::vector<std::string>{"Move"});
  EXPECT_EQ(v.card->findChildren<QLineEdit*>().size(), 0);  // shown, not edited
}

TEST(FileDialogViews, RenameConflictNamesBothEntries) {
  Shown v(app::dlg::RenameConflict{"/a/b/old.txt", "/a/b/new.txt", 1, {}});
  EXPECT_TRUE(v.shows("Target exists"));
  // Both messages name only the last part of the paths, new.txt and old.txt, without /a/b.
  EXPECT_TRUE(v.shows("\"new.txt\" already exists in this folder."));
  EXPECT_TRUE(v.shows("Renaming old.txt will overwrite it."));
  EXPECT_EQ(v.suggested(), std::vector<std::string>{"Overwrite"});
}

TEST(FileDialogViews, ConflictTitleAndOneHighlightedButtonPerFocus) {
  {
    // With a total of 1 the title has no counter. The position counts from 0, so 0 of 5 in the
    // next record reads "1 of 5".
    Shown v(app::dlg::Conflict{"/x/a.txt", 0, 1, 2});
    EXPECT_TRUE(v.shows("Target already exists"));
    EXPECT_TRUE(v.shows("/x/a.txt"));
    EXPECT_EQ(v.suggested(), std::vector<std::string>{"Overwrite"});
  }
  Shown counted(app::dlg::Conflict{"/x/a.txt", 0, 5, 2});
  EXPECT_TRUE(counted.shows("Target already exists  (1 of 5)"));
  // In the order of the focus values, so that labels[focus] is the button to be highlighted: 2 is
  // "Overwrite".
  const std::vector<std::string> labels = {"Skip", "Skip all", "Overwrite", "Overwrite all",
                                           "Cancel"};
  for (std::uint8_t focus = 0; focus <= 4; ++focus) {
    Shown v(app::dlg::Conflict{"/t", 1, 3, focus});
    EXPECT_EQ(v.suggested(), std::vector<std::string>{labels[focus]});
  }
  Shown v(app::dlg::Conflict{"/t", 1, 3, 2});
  for (const auto& l : labels)
    QTest::mouseClick(v.button(l), Qt::LeftButton);
  std::vector<int> choices;
  for (const auto& m : v.sent)
    choices.push_back(std::get<app::dmsg::ConflictChoice>(m).choice);
  // The first four choices equal the focus values, but Cancel sends 255, although its focus value
  // is 4.
  EXPECT_EQ(choices, (std::vector<int>{0, 1, 2, 3, 255}));
}

TEST(FileDialogViews, MkdirAndRenameForms) {
  {
    Shown v(app::dlg::Mkdir{"/home/u", "", {}});
    EXPECT_TRUE(v.shows("Create directory"));
    EXPECT_TRUE(v.shows("in /home/u"));
    auto* input = v.card->findChild<QLineEdit*>(QString::fromLatin1(DIALOG_INPUT_ID));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->placeholderText(), "name");
    input->setFocus();
    QTest::keyClicks(input, "ab");
    QTest::keyClick(input, Qt::Key_Return);
    // Two edits and one Confirm: Return adds no TextInput, and the second edit holds "ab", the
    // whole text.
    ASSERT_EQ(v.sent.size(), 3u);
    EXPECT_EQ(std::get<app::dmsg::TextInput>(v.sent[1]).text, "ab");
    EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(v.sent[2]));
    EXPECT_NE(v.button("Create"), nullptr);
  }
  Shown v(app::dlg::Rename{"/d/a.txt", "a.txt", {}});
  EXPECT_TRUE(v.shows("Rename"));
  EXPECT_TRUE(v.shows("/d/a.txt"));
  auto* input = v.card->findChild<QLineEdit*>(QString::fromLatin1(DIALOG_INPUT_ID));
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->text(), "a.txt");
  EXPECT_EQ(input->placeholderText(), "new name");
}

TEST(FileDialogViews, AttributesNamesGridOctalAndMessage) {
  auto paths = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back("/d/f" + std::to_string(i));
    return out;
  };
  // Collects only the labels named attrName, so the heading and the "more" line, which has a name
  // of its own, are not counted.
  auto names = [](const Shown& v) {
    std::vector<std::string> out;
    for (auto* l : v.card->findChildren<QLabel*>(QStringLiteral("attrName")))
      out.push_back(l->text().toStdString());
    return out;
  };
  {
    // Eight names are the most that are listed, so there is no "more" line yet; the ninth in the
    // next block is only counted, as 9 - 8 = 1.
    Shown v(app::dlg::Attributes{paths(8), "0644", std::nullopt, 0644, {}});
    EXPECT_TRUE(v.shows("8 files selected:"));
    EXPECT_EQ(names(v).size(), 8u);
    EXPECT_EQ(v.label("attrMore"), nullptr);
  }
  {
    Shown v(app::dlg::Attributes{paths(9), "0644", std::nullopt, 0644, {}});
    EXPECT_EQ(names(v).size(), 8u);
    EXPECT_EQ(names(v).front(), "  f0");
    ASSERT_NE(v.label("attrMore"), nullptr);
    EXPECT_EQ(v.label("attrMore")->text().toStdString(), "  … and 1 more");
  }
  {
    Shown v(app::dlg::Attributes{{}, "0644", std::nullopt, 0644, {}});
    EXPECT_TRUE(v.shows("(no files selected)"));
  }
  {
    // The root has no last part to show, so it appears as "/" and without the two spaces that
    // stand before f0 above.
    Shown v(app::dlg::Attributes{{"/"}, "0644", std::nullopt, 0644, {}});
    EXPECT_EQ(names(v), std::vector<std::string>{"/"});
  }

  // The grid follows the mode, the input the text; SUID is checked though the text says 0644.
  Shown v(app::dlg::Attributes{{"/d/x"}, "0644", std::string("bad text"), 04640, {}});
  // The boxes are named by their bit in octal. The mode 04640 is 4000 + 400 + 200 + 40, so these
  // four are checked and 100, 4 and 1000 are not.
  auto bit = [&](const char* name) {
    auto* c = v.card->findChild<QCheckBox*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  };
  EXPECT_TRUE(bit("attrBit4000")->isChecked());
  EXPECT_TRUE(bit("attrBit400")->isChecked());
  EXPECT_TRUE(bit("attrBit200")->isChecked());
  EXPECT_FALSE(bit("attrBit100")->isChecked());
  EXPECT_TRUE(bit("attrBit40")->isChecked());
  // This bit tells the two sources apart: the text 0644 has it, the mode 04640 does not, and the
  // box follows the mode.
  EXPECT_FALSE(bit("attrBit4")->isChecked());
  EXPECT_FALSE(bit("attrBit1000")->isChecked());
  EXPECT_EQ(bit("attrBit1000")->text(), "Sticky");
  auto* octal = v.card->findChild<QLineEdit*>(QString::fromLatin1(DIALOG_INPUT_ID));
  ASSERT_NE(octal, nullptr);
  EXPECT_EQ(octal->text(), "0644");
  ASSERT_NE(v.label("attrMessage"), nullptr);
  EXPECT_EQ(v.label("attrMessage")->text(), "bad text");

  QTest::mouseClick(bit("attrBit100"), Qt::LeftButton);
  octal->setFocus();
  QTest::keyClicks(octal, "7");
  QTest::keyClick(octal, Qt::Key_Return);
  QTest::mouseClick(v.button("Apply"), Qt::LeftButton);
  QTest::mouseClick(v.button("Cancel"), Qt::LeftButton);
  using namespace app::attributes_msg;
  ASSERT_EQ(v.sent.size(), 5u);
  // Messages of this form arrive wrapped in dmsg::Attributes, so each one is unwrapped before its
  // kind is looked at.
  auto member = [&](std::size_t i) { return std::get<app::dmsg::Attributes>(v.sent[i]).message; };
  // The click reports the one bit to flip, 0100, not a new mode.
  EXPECT_EQ(std::get<ToggleBits>(member(0)).mask, 0100u);
  // The 7 is added at the end of 0644, and the five digits are sent as typed. The toggle before it
  // did not change the text, since no one applies the messages here.
  EXPECT_EQ(std::get<OctalChanged>(member(1)).text, "06447");
  EXPECT_TRUE(std::holds_alternative<Confirm>(member(2)));
  // Return in the octal input and the Apply button both give Confirm, so the two messages look the
  // same and only their order tells them apart.
  EXPECT_TRUE(std::holds_alternative<Confirm>(member(3)));
  EXPECT_TRUE(std::holds_alternative<Cancel>(member(4)));
}

}  // namespace
}  // namespace plimbar::views::dialogs
