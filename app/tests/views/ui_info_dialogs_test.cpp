// The mask, information and keyboard-shortcut dialog views on Qt's offscreen platform: what they
// show for their records and what their controls send.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include <plimbar/version.hpp>

#include "cmd/keymap.hpp"
#include "shown_text.hpp"
#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/help_dialog_view.hpp"
#include "views/dialogs/info_dialog_views.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {
namespace {

// Builds one dialog and records what it sends. The callback holds the address of this object, so
// an instance has to stay where it was constructed. Members are destroyed in reverse order: the
// layer and the widgets it owns go before the vector their callback writes to.
struct Shown {
  std::vector<app::DialogMessage> sent;
  std::unique_ptr<QWidget> layer = std::make_unique<QWidget>();
  QWidget* card = nullptr;

  // The key map may be null; the shortcut help is the one dialog here that is given one.
  explicit Shown(const app::Dialog& dialog, const cmd::Keymap* keymap = nullptr) {
    card = dialog_view(
        layer.get(), dialog, {}, [this](app::DialogMessage m) { sent.push_back(std::move(m)); },
        keymap);
  }
  // Texts as the user sees them on the labels and buttons.
  bool shows(const QString& text) const {
    // The whole text has to match, so a title inside a longer sentence does not count.
    for (const QString& shown : plimbar::testing::shown_texts(card))
      if (shown == text) return true;
    return false;
  }
  // Searches all levels below the card and returns null if no button carries the text; tests
  // assert on that before they click where the button itself is in question.
  QPushButton* button(const QString& text) const {
    for (auto* b : card->findChildren<QPushButton*>())
      if (plimbar::testing::shown_text(b) == text) return b;
    return nullptr;
  }
  // The button has to exist, as the result of the search is used directly. The style is a dynamic
  // property, and a button without one would give an empty string.
  QString style(const QString& text) const {
    return button(text)->property("buttonStyle").toString();
  }
};

// The same record type serves both dialogs, and its flag picks the title and the confirm button.
TEST(MaskDialogViews, SelectAndUnselectTitlesButtonsAndPlaceholders) {
  struct Case {
    bool select;
    const char* title;
    const char* confirm;
  };
  for (const Case& c :
       {Case{true, "Select files", "Select"}, Case{false, "Unselect files", "Unselect"}}) {
    Shown view(app::dlg::SelectMask{"", c.select, false});
    EXPECT_TRUE(view.shows(c.title)) << c.title;
    ASSERT_NE(view.button(c.confirm), nullptr) << c.confirm;
    auto* input = view.card->findChild<QLineEdit*>(DIALOG_INPUT_ID);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->placeholderText(), "*");
    // The asterisk is only a hint in the empty field: the mask itself remains empty.
    EXPECT_TRUE(input->text().isEmpty());
    // An empty mask is confirmed as it is; execution decides what it means.
    QTest::mouseClick(view.button(c.confirm), Qt::LeftButton);
    ASSERT_EQ(view.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(view.sent[0]));
  }
  // The filter dialog has a hint of its own, "*.*" instead of "*".
  Shown filter(app::dlg::Filter{});
  EXPECT_TRUE(filter.shows("Set display filter"));
  ASSERT_NE(filter.button("Apply"), nullptr);
  EXPECT_EQ(filter.card->findChild<QLineEdit*>(DIALOG_INPUT_ID)->placeholderText(), "*.*");
}

TEST(MaskDialogViews, CaseCheckboxSendsItsStateAndLeavesTheText) {
  Shown view(app::dlg::SelectMask{"*.txt", true, false});
  auto* box = view.card->findChild<QCheckBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Case sensitive");
  EXPECT_FALSE(box->isChecked());
  // A real click toggles the box and reports the new state, so one message with `on` set is
  // expected. The mask is not part of that message, and the field must keep what it held.
  box->click();
  ASSERT_EQ(view.sent.size(), 1u);
  EXPECT_TRUE(std::get<app::dmsg::MaskCaseToggled>(view.sent[0]).on);
  EXPECT_EQ(view.card->findChild<QLineEdit*>(DIALOG_INPUT_ID)->text(), "*.txt");
}

// The second field of the record is the highlighted choice: 0 is Wait, 1 is Cancel & Quit. The
// highlight has a different style on each, "suggested" for the harmless answer and "destructive"
// for the other.
TEST(InfoDialogViews, QuitQuestionHighlightMovesFromWaitToDestructiveCancelAndQuit) {
  Shown waiting(app::dlg::QuitConfirm{"Copying 3 files", 0});
  EXPECT_TRUE(waiting.shows("Operation in progress"));
  EXPECT_TRUE(waiting.shows("Copying 3 files"));
  EXPECT_EQ(waiting.style("Wait"), "suggested");
  EXPECT_EQ(waiting.style("Cancel & Quit"), "standard");
  // The label is bold even while the highlight is on Wait, so weight does not tell which button is
  // chosen.
  EXPECT_TRUE(waiting.button("Cancel & Quit")->font().bold());
  Shown quitting(app::dlg::QuitConfirm{"Copying 3 files", 1});
  EXPECT_EQ(quitting.style("Wait"), "standard");
  EXPECT_EQ(quitting.style("Cancel & Quit"), "destructive");
  QTest::mouseClick(quitting.button("Wait"), Qt::LeftButton);
  QTest::mouseClick(quitting.button("Cancel & Quit"), Qt::LeftButton);
  ASSERT_EQ(quitting.sent.size(), 2u);
  // The names are easy to mix up: Wait dismisses the question and so sends Cancel, while the
  // button labelled Cancel & Quit agrees to it and sends Confirm.
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(quitting.sent[0]));
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(quitting.sent[1]));
}

TEST(InfoDialogViews, EditorSetupNamesTheFileAndItsType) {
  Shown view(app::dlg::EditorSetup{"/home/u/notes.md", "text/markdown", ""});
  EXPECT_TRUE(view.shows("No editor configured"));
  // The record holds the full path, but the dialog shows just its last component; the type appears
  // both on a line of its own and inside the instruction.
  EXPECT_TRUE(view.shows("File: notes.md"));
  EXPECT_TRUE(view.shows("Type: text/markdown"));
  EXPECT_TRUE(
      view.shows("Enter the command for editing 'text/markdown' files (the file path is "
                 "appended automatically):"));
  auto* input = view.card->findChild<QLineEdit*>(DIALOG_INPUT_ID);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->placeholderText(), "e.g.  code  or  subl  or  gedit");
  ASSERT_NE(view.button("Save & Open"), nullptr);
  QTest::mouseClick(view.button("Cancel"), Qt::LeftButton);
  ASSERT_EQ(view.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(view.sent[0]));
}

// The title is checked twice: with a fixed version for its form, then with the version of the
// build for what the card shows.
TEST(InfoDialogViews, AboutShowsVersionLinkAndLicencesAndSendsItsActions) {
  EXPECT_EQ(about_title("1.2.0"), "Plimbar 1.2.0");
  Shown view(app::dlg::About{});
  EXPECT_TRUE(view.shows(QString::fromStdString(about_title(PLIMBAR_VERSION))));
  auto* link = view.button(PLIMBAR_WEBSITE);
  ASSERT_NE(link, nullptr);
  QTest::mouseClick(link, Qt::LeftButton);
  QTest::mouseClick(view.button("Close"), Qt::LeftButton);
  ASSERT_EQ(view.sent.size(), 2u);
  // The link and the Close button share one message type and differ in the number: 0 for the link,
  // 1 for closing. Swapping the numbers would make each do the other's work.
  EXPECT_EQ(std::get<app::dmsg::AboutAction>(view.sent[0]).action, 0);
  EXPECT_EQ(std::get<app::dmsg::AboutAction>(view.sent[1]).action, 1);
  // The notices come from the build: a heading naming the product, then the packages' texts.
  const QString notices = licence_notices();
  EXPECT_TRUE(notices.startsWith("Plimbar")) << notices.left(80).toStdString();
  // The lower bound on the length catches notices that are present but cut down to the heading or
  // a few packages.
  EXPECT_GT(notices.size(), 100000);
  for (const char* part : {"libqt6core6", "fonts-jetbrains-mono", "pure-nerd-font"})
    EXPECT_TRUE(notices.contains(part)) << part;
  // The text box is found by its object name, so renaming it in the view breaks this lookup rather
  // than the layout.
  auto* text = view.card->findChild<QPlainTextEdit*>("aboutLicences");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->height(), 360);
}

TEST(InfoDialogViews, AlertShowsItsTextsVerbatimAndOkCloses) {
  Shown view(app::dlg::Alert{"Copy failed", "<b>raw</b>: No such file (os error 2)"});
  EXPECT_TRUE(view.shows("Copy failed"));
  auto* body = view.card->findChild<QLabel*>("alertBody");
  ASSERT_NE(body, nullptr);
  // An error text may contain anything, such as a file name that looks like markup. A label left
  // to detect the format itself would draw "raw" in bold and hide the tags, so the plain format is
  // checked besides the text.
  EXPECT_EQ(body->text(), "<b>raw</b>: No such file (os error 2)");
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  EXPECT_EQ(view.style("OK"), "suggested");
  QTest::mouseClick(view.button("OK"), Qt::LeftButton);
  ASSERT_EQ(view.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Close>(view.sent[0]));
}

// Turns a written chord into the key of the map. The text has to be one that `parse_chord`
// accepts; a rejected one is named in the failure message.
cmd::KeyChord chord(const char* text) {
  auto c = cmd::parse_chord(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

// Labels use short key names and arrows, and the modifiers have a fixed order whatever order they
// were given in.
TEST(HelpDialogView, ChordLabels) {
  struct Case {
    cmd::KeyChord chord;
    const char* label;
  };
  const Case cases[] = {
      {chord("ctrl+d"), "Ctrl+D"},
      {chord("shift+delete"), "Shift+Del"},
      {chord("ctrl+="), "Ctrl+="},
      {chord("f5"), "F5"},
      {chord("ctrl+shift+tab"), "Ctrl+Shift+Tab"},
      // Every modifier, given in another order, reads Ctrl, Alt, Shift, Win.
      {cmd::KeyChord::make(cmd::NamedKey::Up, /*shift=*/true, /*ctrl=*/true, /*alt=*/true,
                           /*logo=*/true),
       "Ctrl+Alt+Shift+Win+↑"},
      {chord("pagedown"), "PgDn"},
      {chord("escape"), "Esc"},
      {chord("insert"), "Ins"},
      {chord("space"), "Space"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(help_chord_label(c.chord), c.label) << c.label;
}

TEST(HelpDialogView, KeyColumnsComeFromTheLiveKeyMap) {
  cmd::Keymap keys = cmd::default_keymap();
  // Assigning to a chord replaces the command it had, so F5 now switches panels and no longer does
  // what the default map says. With Tab erased as well, the two new chords are the only ones left
  // for the command.
  keys[chord("ctrl+shift+tab")] = cmd::Command(cmd::CommandId::SwitchPanels);
  keys[chord("f5")] = cmd::Command(cmd::CommandId::SwitchPanels);
  keys.erase(chord("tab"));
  EXPECT_EQ(help_key_column(keys, cmd::CommandId::SwitchPanels), "Ctrl+Shift+Tab  ·  F5");
  // A command whose only key went to another command keeps its line with an empty key column.
  std::erase_if(keys, [](const auto& kv) { return kv.second.id == cmd::CommandId::Copy; });
  EXPECT_EQ(help_key_column(keys, cmd::CommandId::Copy), "");

  // The view is given the address of the map changed above, not the default one, so its lines have
  // to agree with the columns just computed.
  Shown view(app::dlg::Help{}, &keys);
  EXPECT_TRUE(view.shows("Keyboard shortcuts"));
  EXPECT_TRUE(view.shows("Function keys"));
  EXPECT_TRUE(view.shows("(prompted)"));
  // The sections give the expected number of lines: each row must produce one, including rows
  // whose command has no key.
  std::size_t rows = 0;
  for (const auto& s : HELP_SECTIONS)
    rows += s.rows.size();
  const auto lines = view.card->findChildren<QWidget*>("helpLine");
  ASSERT_EQ(static_cast<std::size_t>(lines.size()), rows);
  // Reads the drawn text of one named part of a line, so a description and its key are taken from
  // the same line.
  auto shown = [](const QWidget* line, const char* part) {
    return *plimbar::testing::shown_text(line->findChild<QWidget*>(part));
  };
  // Returns "missing" when no line has the description. Without it, an absent line would look the
  // same as a line with an empty key column, which is the result expected for Copy.
  auto key_of = [&](const QString& description) -> QString {
    for (auto* line : lines)
      if (shown(line, "helpDescription") == description) return shown(line, "helpKey");
    return "missing";
  };
  EXPECT_EQ(key_of("Switch active panel"), "Ctrl+Shift+Tab  ·  F5");
  EXPECT_EQ(key_of("Copy"), "");
  // F1 was not touched by the changes, so it shows that the untouched part of the default map
  // still reaches the view.
  EXPECT_EQ(key_of("This help"), "F1");
  // A rebinding shows at the next drawing; the view keeps nothing of its own.
  keys[chord("ctrl+d")] = cmd::Command(cmd::CommandId::Copy);
  // A second view is built from the same map object; the first one is not expected to follow the
  // change.
  Shown again(app::dlg::Help{}, &keys);
  for (auto* line : again.card->findChildren<QWidget*>("helpLine"))
    if (shown(line, "helpDescription") == "Copy") {
      EXPECT_EQ(shown(line, "helpKey"), "Ctrl+D");
    }
  QTest::mouseClick(again.button("Close (Esc)"), Qt::LeftButton);
  ASSERT_EQ(again.sent.size(), 1u);
  // The close button of the help sends Cancel, not the Close message that the alert uses.
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(again.sent[0]));
}

// Long lines wrap inside their two columns at the window's smallest size and at 1600×1000: the
// key column is 180 wide with the description 8 to its right, every line of both shows whole
// inside the scrolling area, and the scrolling area keeps its 420.
TEST(HelpDialogView, LongLinesWrapInsideTheirColumns) {
  // The default map is used here because it contains chord lists long enough to wrap in the key
  // column.
  const cmd::Keymap keys = cmd::default_keymap();
  for (const QSize size : {QSize(800, 600), QSize(1600, 1000)}) {
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    QWidget layer;
    layer.resize(size);
    auto* layout = new QVBoxLayout(&layer);
    QWidget* card = dialog_view(
        &layer, app::dlg::Help{}, {}, [](app::DialogMessage) {}, &keys);
    layout->addWidget(card, 0, Qt::AlignCenter);
    // Geometry is only settled once the layer is shown and its pending events have run; sizes read
    // earlier would not be those of the layout.
    layer.show();
    QApplication::processEvents();
    auto* scroll = card->findChild<QScrollArea*>("helpScroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->height(), 420) << at;
    const QWidget* viewport = scroll->viewport();
    // Counts key columns taller than one line. Without it the test could pass with nothing
    // wrapped, and the checks on whole lines would prove little.
    int wrapped = 0;
    for (auto* line : card->findChildren<QWidget*>("helpLine")) {
      auto* key = line->findChild<views::WrappedText*>("helpKey");
      auto* description = line->findChild<views::WrappedText*>("helpDescription");
      ASSERT_TRUE(key && description) << at;
      const std::string what = at + " " + description->text().toStdString();
      EXPECT_EQ(key->width(), HELP_KEY_WIDTH) << what;
      EXPECT_EQ(description->x(), key->x() + key->width() + 8) << what;
      for (const views::WrappedText* t : {key, description}) {
        // `heightForWidth` gives the height the text needs at its present width, so a box lower
        // than that would cut off its last line.
        EXPECT_GE(t->height(), t->heightForWidth(t->width())) << what << ": lines cut off";
        // The right edge of each text is converted into the viewport's coordinates, since the line
        // itself could be wider than the area the user sees.
        EXPECT_LE(t->mapTo(viewport, QPoint(t->width(), 0)).x(), viewport->width())
            << what << ": runs past the right edge";
      }
      if (key->height() > QFontMetrics(key->font()).height()) ++wrapped;
    }
    // "Ctrl+←  ·  Ctrl+→  ·  Alt+Shift+←  ·  Alt+Shift+→" is longer than its column.
    EXPECT_GE(wrapped, 1) << at;
  }
}

}  // namespace
}  // namespace plimbar::views::dialogs
