// The connection form, the saved shares and bookmarks lists and the Password dialog on Qt's
// offscreen platform: what they show and what their controls send.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "shown_text.hpp"
#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/network_dialog_views.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {
namespace {

namespace nm = app::network_msg;
namespace bm = app::bookmarks_msg;
namespace pw = app::password_msg;
using plugin_host::FieldKind;

// Records the messages of the dialogs. The callback from `fn` keeps the address of this object, so
// the tests declare it before the layer, and it outlives the widgets that call it.
struct Sent {
  std::vector<app::DialogMessage> all;
  SendDialog fn() {
    return [this](app::DialogMessage m) { all.push_back(std::move(m)); };
  }
  // Looks only at the newest message and returns null if there is none, if it belongs to another
  // dialog or if it is of another kind. A non-null result therefore also proves that nothing else
  // was sent after it.
  template <class M>
  const M* last_network() const {
    if (all.empty()) return nullptr;
    const auto* n = std::get_if<app::dmsg::Network>(&all.back());
    return n ? std::get_if<M>(&n->message) : nullptr;
  }
};

// Finds a widget by both type and object name and puts the name into the failure message, so a
// renamed or missing widget can be told apart from a wrong value.
template <class T = QWidget>
T* child(QWidget* root, const QString& name) {
  auto* w = root->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name.toStdString();
  return w;
}

QString style_of(const QPushButton* b) {
  return b->property(BUTTON_STYLE_PROPERTY).toString();
}

// A form with one field of each kind: a required text, an optional number with a default and a
// secret. The second plugin is the chosen one.
app::dlg::Connect three_plugin_form() {
  app::dlg::Connect f;
  f.plugins = {{"ftp", "FTP"}, {"sftp", "SFTP"}, {"smb", "SMB"}};
  f.fields = {{"host", "Host", FieldKind::Text, "", true},
              {"port", "Port", FieldKind::Number, "22", false},
              {"password", "Password", FieldKind::Secret, "", false}};
  f.values = {"example.org", "22"};  // one value short: the third shows empty
  f.plugin_index = 1;
  return f;
}

TEST(ConnectView, ChooserCaptionsAndMaskedSecrets) {
  Sent sent;
  QWidget layer;
  auto f = three_plugin_form();
  QWidget* card = connect_view(&layer, f, sent.fn());
  // The chosen plugin is shown by style alone: index 1 is "suggested" and the others are
  // "standard".
  EXPECT_EQ(style_of(child<QPushButton>(card, "connectPlugin1")), "suggested");
  EXPECT_EQ(style_of(child<QPushButton>(card, "connectPlugin0")), "standard");
  // The star comes from the required flag of the field and is added to the caption; the hint
  // inside the input stays plain "Host".
  EXPECT_EQ(child<QLabel>(card, "connectCaption0")->text(), "Host *");
  EXPECT_EQ(child<QLabel>(card, "connectCaption1")->text(), "Port");
  auto* host = child<QLineEdit>(card, "connectField0");
  EXPECT_EQ(host->placeholderText(), "Host");
  EXPECT_EQ(host->text(), "example.org");
  EXPECT_EQ(host->echoMode(), QLineEdit::Normal);
  auto* secret = child<QLineEdit>(card, "connectField2");
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  EXPECT_EQ(secret->text(), "");
  EXPECT_EQ(child<QLabel>(card, "connectCaption2")->text(), "Password");
  // No input of the form takes the id that the Password dialog gives to its single input.
  EXPECT_EQ(card->findChild<QWidget*>(QString::fromLatin1(DIALOG_INPUT_ID)), nullptr);
  EXPECT_EQ(card->findChild<QLineEdit*>("connectName"), nullptr);  // save is off

  QTest::mouseClick(child<QPushButton>(card, "connectPlugin0"), Qt::LeftButton);
  ASSERT_NE(sent.last_network<nm::PluginSelected>(), nullptr);
  EXPECT_EQ(sent.last_network<nm::PluginSelected>()->index, 0u);
  // Each key press sends a message with the full text so far, so the last one carries "pw" and not
  // just "w". The field number tells which value it replaces.
  QTest::keyClicks(secret, "pw");
  ASSERT_NE(sent.last_network<nm::FieldChanged>(), nullptr);
  EXPECT_EQ(sent.last_network<nm::FieldChanged>()->text, "pw");
  EXPECT_EQ(sent.last_network<nm::FieldChanged>()->field, 2u);
  const std::size_t before = sent.all.size();
  QTest::keyClick(secret, Qt::Key_Return);  // Enter sends nothing
  EXPECT_EQ(sent.all.size(), before);
  // The click only reports the wish to save; the name field belongs to a form drawn with `save`
  // set, as the next test does.
  child<QCheckBox>(card, "connectSave")->click();
  ASSERT_NE(sent.last_network<nm::SaveToggled>(), nullptr);
  EXPECT_TRUE(sent.last_network<nm::SaveToggled>()->on);
  QTest::mouseClick(child<QPushButton>(card, "connectConfirm"), Qt::LeftButton);
  EXPECT_NE(sent.last_network<nm::Confirm>(), nullptr);
  QTest::mouseClick(child<QPushButton>(card, "connectCancel"), Qt::LeftButton);
  EXPECT_NE(sent.last_network<nm::Cancel>(), nullptr);
}

TEST(ConnectView, TheNameBlockShowsWithSaveAndAnEmptyFormKeepsTheRest) {
  Sent sent;
  QWidget layer;
  auto f = three_plugin_form();
  f.save = true;
  f.name = "Work";
  QWidget* card = connect_view(&layer, f, sent.fn());
  auto* name = child<QLineEdit>(card, "connectName");
  EXPECT_EQ(name->text(), "Work");
  EXPECT_EQ(name->placeholderText(), "e.g. Work file server");
  // The typed character goes to the end of the text already there, and the message again holds the
  // whole name.
  QTest::keyClicks(name, "!");
  ASSERT_NE(sent.last_network<nm::NameChanged>(), nullptr);
  EXPECT_EQ(sent.last_network<nm::NameChanged>()->text, "Work!");

  // A plugin without fields leaves no inputs at all, but the save box and the confirm button must
  // remain so that such a connection can still be made.
  app::dlg::Connect empty;
  empty.plugins = {{"x", "X"}};
  QWidget* bare = connect_view(&layer, empty, sent.fn());
  EXPECT_TRUE(bare->findChildren<QLineEdit*>().empty());
  EXPECT_NE(bare->findChild<QCheckBox*>("connectSave"), nullptr);
  EXPECT_NE(bare->findChild<QPushButton*>("connectConfirm"), nullptr);
}

TEST(NetworkSharesView, RowsHighlightAndSendTheirIndex) {
  Sent sent;
  QWidget layer;
  app::dlg::NetworkShares d;
  // The second share has port 0 and no user. The port is printed as it is, so the label ends in
  // ":0".
  d.shares = {{"NAS", "smb", "nas", 445, "ann", {}}, {"Box", "ftp", "box", 0, "", {}}};
  // With two shares, 9 is reduced to index 1, so the highlight is expected on "Box". The record
  // itself is not corrected; the view does this when drawing.
  d.selected = 9;  // beyond the end: the last row
  QWidget* card = network_shares_view(&layer, d, sent.fn());
  auto* second = child<QPushButton>(card, "shareRow1");
  // The row's label is drawn inside its button, wrapping when it is long.
  EXPECT_EQ(plimbar::testing::shown_text(child<WrappedText>(second, "shareLabel")),
            "Box  \u2014  ftp://box:0");
  EXPECT_EQ(style_of(second), "standard");
  EXPECT_EQ(style_of(child<QPushButton>(card, "shareRow0")), "text");
  EXPECT_EQ(child<QPushButton>(card, "shareDelete0")->text(), "\u2715");
  EXPECT_EQ(style_of(child<QPushButton>(card, "shareDelete0")), "destructive");
  // A click on the row connects at once, while the buttons beside it edit or delete. Each message
  // carries the index of its own row, which need not be the highlighted one.
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_EQ(sent.last_network<nm::ConnectShare>()->index, 1u);
  QTest::mouseClick(child<QPushButton>(card, "shareEdit0"), Qt::LeftButton);
  EXPECT_EQ(sent.last_network<nm::EditShare>()->index, 0u);
  QTest::mouseClick(child<QPushButton>(card, "shareDelete1"), Qt::LeftButton);
  EXPECT_EQ(sent.last_network<nm::DeleteShare>()->index, 1u);
  QTest::mouseClick(child<QPushButton>(card, "dialogClose"), Qt::LeftButton);
  EXPECT_NE(sent.last_network<nm::Cancel>(), nullptr);

  auto* list = child<QScrollArea>(card, "dialogList");
  EXPECT_EQ(list->height(), 240);

  app::dlg::NetworkShares none;
  // The empty list is replaced by a hint, and the close button has to stay or the dialog could not
  // be left with the mouse.
  QWidget* empty = network_shares_view(&layer, none, sent.fn());
  EXPECT_EQ(child<QLabel>(empty, "dialogListEmpty")->text(),
            "No saved shares. Use Connect\u2026 to add one.");
  EXPECT_NE(empty->findChild<QPushButton*>("dialogClose"), nullptr);
}

// The list reports its scroll state in pixels so that the receiver can work out which rows are in
// view.
TEST(NetworkSharesView, ScrollingReportsOffsetViewportAndRowHeight) {
  Sent sent;
  QWidget layer;
  layer.resize(600, 800);
  app::dlg::NetworkShares d;
  for (int i = 0; i < 30; ++i)
    d.shares.push_back({"S" + std::to_string(i), "ftp", "h", 21, "", {}});
  QWidget* card = network_shares_view(&layer, d, sent.fn());
  // No layout manages the card here, so it is given a size by hand; it has to be low enough for 30
  // rows to overflow, or the scroll bar would have no range for the 50.
  card->resize(560, 400);
  layer.show();
  QApplication::processEvents();
  auto* list = child<QScrollArea>(card, "dialogList");
  // Changing the bar's value emits its signal directly, so the message is already the newest one
  // in the next statement.
  list->verticalScrollBar()->setValue(50);
  const auto* n = std::get_if<app::dmsg::Network>(&sent.all.back());
  ASSERT_NE(n, nullptr);
  const auto* s = std::get_if<nm::ListScrolled>(&n->message);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->offset, 50.0f);
  EXPECT_GT(s->viewport_height, 0.0f);
  // The row height is the content height divided by the number of rows: a content of 960 for 30
  // rows would give 32, the smallest height accepted below.
  EXPECT_FLOAT_EQ(s->row_height, static_cast<float>(list->widget()->height()) / 30.0f);
  EXPECT_GE(s->row_height, 32.0f);
}

// Groups are ordered by their first member, and members of one group are brought together even if
// others stand between them in the list. The index in a widget name and in a message is still the
// position in the full list.
TEST(BookmarksView, GroupsInFirstAppearanceOrderSendingWholeListIndices) {
  Sent sent;
  QWidget layer;
  app::dlg::Bookmarks d;
  d.bookmarks = {{"a", "/a", "Work"}, {"b", "/b", ""}, {"c", "/c", "Home"}, {"d", "/d", "Work"}};
  d.selected = 3;
  QWidget* card = bookmarks_view(&layer, d, sent.fn());
  std::vector<std::string> order;
  // Collects headings and rows in one pass, in the order the view created them. Headings get a "#"
  // to keep them apart; the unnamed group has none, so its row follows the Work rows directly.
  for (QWidget* w : card->findChildren<QWidget*>()) {
    if (w->objectName() == "bookmarkGroup")
      order.push_back("#" + static_cast<QLabel*>(w)->text().toStdString());
    else if (w->objectName().startsWith("bookmarkRow"))
      order.push_back(w->objectName().toStdString());
  }
  // Work (a, d), the unnamed group (b), Home (c).
  EXPECT_EQ(order, (std::vector<std::string>{"#Work", "bookmarkRow0", "bookmarkRow3",
                                             "bookmarkRow1", "#Home", "bookmarkRow2"}));
  EXPECT_EQ(style_of(child<QPushButton>(card, "bookmarkRow3")), "standard");
  EXPECT_EQ(style_of(child<QPushButton>(card, "bookmarkRow0")), "text");
  // Row 3 is drawn second. Had the view counted drawn rows, this click would send 1 and delete
  // another bookmark.
  QTest::mouseClick(child<QPushButton>(card, "bookmarkDelete3"), Qt::LeftButton);
  const auto* b = std::get_if<app::dmsg::Bookmarks>(&sent.all.back());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::get<bm::Delete>(b->message).index, 3u);
  QTest::mouseClick(child<QPushButton>(card, "bookmarkRow2"), Qt::LeftButton);
  b = std::get_if<app::dmsg::Bookmarks>(&sent.all.back());
  EXPECT_EQ(std::get<bm::Open>(b->message).index, 2u);
  QTest::mouseClick(child<QPushButton>(card, "dialogClose"), Qt::LeftButton);
  EXPECT_TRUE(
      std::holds_alternative<bm::Close>(std::get<app::dmsg::Bookmarks>(sent.all.back()).message));
  EXPECT_EQ(child<QScrollArea>(card, "dialogList")->height(), 260);

  // The list is empty, so the hint names the key that adds a bookmark instead of showing an empty
  // area.
  app::dlg::Bookmarks none;
  QWidget* empty = bookmarks_view(&layer, none, sent.fn());
  EXPECT_EQ(child<QLabel>(empty, "dialogListEmpty")->text(),
            "No bookmarks yet \u2014 press Ctrl+D in a directory to add one.");
}

// A list dialog as the window shows it: centred in a layer of the window's size.
struct Layer {
  QWidget layer;
  QWidget* card = nullptr;
  // `make` builds the card under the given parent, which lets one helper serve both kinds of list.
  // The card is then centred at its own size instead of being stretched over the layer.
  Layer(QSize size, const std::function<QWidget*(QWidget*)>& make) {
    layer.resize(size);
    auto* layout = new QVBoxLayout(&layer);
    card = make(&layer);
    layout->addWidget(card, 0, Qt::AlignCenter);
    // The layer must be shown and the events processed before the constructor returns, as the
    // tests read positions and widths right away.
    layer.show();
    QApplication::processEvents();
  }
};

// Every line of a wrapped text lies inside its own box, and the box inside `within`.
void expect_whole(const WrappedText* t, const QWidget* within, const std::string& what) {
  // A box lower than the height its text needs at this width would lose its last lines without any
  // other sign.
  EXPECT_GE(t->height(), t->heightForWidth(t->width())) << what << ": lines cut off below";
  // The box is moved into the coordinates of `within` first, because the text may sit several
  // widgets deep.
  const QRect box(t->mapTo(within, QPoint(0, 0)), t->size());
  EXPECT_TRUE(within->rect().contains(box)) << what << ": outside its row";
}

const std::string LONG_NAME = "A bookmark with a rather long name that needs more than one line";
const std::string LONG_PATH =
    "/home/someone/projects/a/very/deeply/nested/folder/structure/that/keeps/going/somewhere";
// One long component has no space or further slash to break at, so it wraps only if the view
// allows a break between any two characters.
const std::string UNBROKEN_PATH =
    "/tmp/averyveryveryveryveryveryveryveryverylongpathcomponentwithoutanyslashorspaceatall";

// At the window's smallest size and at 1600×1000 the card is 560 wide; a bookmark's name takes 2
// parts and its path 3 parts of its row, 12 apart, and long ones wrap (a path without spaces
// between any two characters) so that every line shows whole.
TEST(BookmarksView, RowsSplitTwoToThreeAndWrapWhole) {
  Sent sent;
  app::dlg::Bookmarks d;
  // The first bookmark has no group and the other two share one, so the drawn order equals the
  // list order and the row numbers below match the vector.
  d.bookmarks = {
      {"Short", "/tmp", ""}, {LONG_NAME, LONG_PATH, "Work"}, {"Short", UNBROKEN_PATH, "Work"}};
  for (const QSize size : {QSize(800, 600), QSize(1600, 1000)}) {
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    Layer shown(size, [&](QWidget* p) { return bookmarks_view(p, d, sent.fn()); });
    EXPECT_EQ(shown.card->width(), CARD_MAX_WIDTH) << at;
    for (std::size_t i = 0; i < d.bookmarks.size(); ++i) {
      const std::string row_name = at + " row " + std::to_string(i);
      auto* row = child<QPushButton>(shown.card, QStringLiteral("bookmarkRow%1").arg(i));
      auto* name = child<WrappedText>(row, "bookmarkName");
      auto* path = child<WrappedText>(row, "bookmarkPath");
      EXPECT_EQ(name->text().toStdString(), d.bookmarks[i].label);
      EXPECT_EQ(path->text().toStdString(), d.bookmarks[i].path);
      // 2 : 3 of the width left beside the 12 between them, give or take a pixel of rounding.
      EXPECT_NEAR(name->width() * 3.0, path->width() * 2.0, 3.0) << row_name;
      // The ratio check alone would also pass for two widths of zero, so the name has to have a
      // real width too.
      EXPECT_GT(name->width(), 150) << row_name;
      // Both positions are relative to the same row, so their difference is the gap itself.
      EXPECT_EQ(path->x() - (name->x() + name->width()), 12) << row_name;
      expect_whole(name, row, row_name + " name");
      expect_whole(path, row, row_name + " path");
    }
    // The long texts take more than one line.
    const int line = QFontMetrics(child<WrappedText>(shown.card, "bookmarkName")->font()).height();
    // Row 1 has a long name and a long path, and both have to wrap by themselves; the row must
    // then be as high as the taller one.
    auto* long_row = child<QPushButton>(shown.card, "bookmarkRow1");
    EXPECT_GT(child<WrappedText>(long_row, "bookmarkName")->height(), line) << at;
    EXPECT_GT(child<WrappedText>(long_row, "bookmarkPath")->height(), line) << at;
    // Its name is short, so here only the path can make the row grow.
    auto* unbroken = child<QPushButton>(shown.card, "bookmarkRow2");
    EXPECT_GT(child<WrappedText>(unbroken, "bookmarkPath")->height(), line) << at;
  }
}

// A share's long label wraps inside its row, beside Edit and ✕, at either window size.
TEST(NetworkSharesView, LongRowsWrapWholeBesideTheirButtons) {
  Sent sent;
  app::dlg::NetworkShares d;
  d.shares = {{"Office", "ftp", "files", 21, "", {}},
              {"A share with a long label that goes on and on for quite a while",
               "sftp",
               "a-very-long-host-name.subdomain.example.org",
               2222,
               "",
               {}}};
  for (const QSize size : {QSize(800, 600), QSize(1600, 1000)}) {
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    Layer shown(size, [&](QWidget* p) { return network_shares_view(p, d, sent.fn()); });
    EXPECT_EQ(shown.card->width(), CARD_MAX_WIDTH) << at;
    for (std::size_t i = 0; i < d.shares.size(); ++i) {
      auto* row = child<QPushButton>(shown.card, QStringLiteral("shareRow%1").arg(i));
      auto* label = child<WrappedText>(row, "shareLabel");
      // The expected label comes from the same function that forms share texts, so this checks
      // that wrapping leaves the text unchanged; its exact form is checked in the test of the rows
      // above.
      EXPECT_EQ(label->text().toStdString(), share_row_text(d.shares[i]));
      expect_whole(label, row, at + " share " + std::to_string(i));
      auto* edit = child<QPushButton>(shown.card, QStringLiteral("shareEdit%1").arg(i));
      // The row and its Edit button are compared in the card's coordinates: the button has to
      // begin at or after the right edge of the row, however long the label is.
      EXPECT_GE(edit->mapTo(shown.card, QPoint(0, 0)).x(),
                row->mapTo(shown.card, QPoint(row->width(), 0)).x())
          << at;
    }
    auto* long_label =
        child<WrappedText>(child<QPushButton>(shown.card, "shareRow1"), "shareLabel");
    // Proves that the long label did wrap, since a label on one line would pass the checks before
    // it as well.
    EXPECT_GT(long_label->height(), QFontMetrics(long_label->font()).height()) << at;
  }
}

TEST(PasswordView, MaskedInputErrorAndBusy) {
  Sent sent;
  QWidget layer;
  app::dlg::Password d;
  d.label = "locked.7z";
  // The view starts with text already in the field, so one more key gives "abcd" in the message.
  d.password = "abc";
  QWidget* card = password_view(&layer, d, sent.fn());
  auto* input = child<QLineEdit>(card, QString::fromLatin1(DIALOG_INPUT_ID));
  EXPECT_EQ(input->echoMode(), QLineEdit::Password);
  EXPECT_EQ(input->placeholderText(), "password");
  // Without an error there is no error label at all, not an empty one.
  EXPECT_EQ(card->findChild<QLabel*>("passwordError"), nullptr);
  EXPECT_EQ(child<QLabel>(card, "passwordLabel")->text(), "locked.7z");
  QTest::keyClicks(input, "d");
  const auto* p = std::get_if<app::dmsg::Password>(&sent.all.back());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::get<pw::PasswordChanged>(p->message).text, "abcd");
  // Enter unlocks here, unlike in the connection form, where it sends nothing.
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(
      std::holds_alternative<pw::Unlock>(std::get<app::dmsg::Password>(sent.all.back()).message));

  // The same record is drawn again as after a failed try: the error appears, the password is
  // readable and the dialog is busy.
  d.error = "Wrong password \u2014 try again.";
  d.show_password = true;
  d.busy = true;
  QWidget* busy = password_view(&layer, d, sent.fn());
  EXPECT_EQ(child<QLabel>(busy, "passwordError")->text(), "Wrong password \u2014 try again.");
  auto* shown = child<QLineEdit>(busy, QString::fromLatin1(DIALOG_INPUT_ID));
  EXPECT_EQ(shown->echoMode(), QLineEdit::Normal);
  // While busy, neither Enter nor the disabled button may send another Unlock. The count is taken
  // before both, so one comparison covers them.
  const std::size_t before = sent.all.size();
  QTest::keyClick(shown, Qt::Key_Return);
  EXPECT_FALSE(child<QPushButton>(busy, "passwordUnlock")->isEnabled());
  QTest::mouseClick(child<QPushButton>(busy, "passwordUnlock"), Qt::LeftButton);
  EXPECT_EQ(sent.all.size(), before);
  // Cancel stays usable while busy, so a slow attempt can be given up.
  QTest::mouseClick(child<QPushButton>(busy, "passwordCancel"), Qt::LeftButton);
  EXPECT_TRUE(
      std::holds_alternative<pw::Cancel>(std::get<app::dmsg::Password>(sent.all.back()).message));
}

// The dialog layer draws each of these dialogs through its own view.
TEST(NetworkDialogViews, TheDialogLayerDrawsThem) {
  Sent sent;
  QWidget layer;
  // No stored sizes are given, so every dialog has to be drawn without one.
  const std::map<std::string, config::DialogSize> sizes;
  // Each check looks for a widget that the dialog's own view creates; it would be absent if the
  // common entry point drew something else for that record.
  EXPECT_NE(dialog_view(&layer, three_plugin_form(), sizes, sent.fn())
                ->findChild<QPushButton*>("connectConfirm"),
            nullptr);
  EXPECT_NE(dialog_view(&layer, app::dlg::NetworkShares{}, sizes, sent.fn())
                ->findChild<QScrollArea*>("dialogList"),
            nullptr);
  EXPECT_NE(dialog_view(&layer, app::dlg::Bookmarks{}, sizes, sent.fn())
                ->findChild<QScrollArea*>("dialogList"),
            nullptr);
  EXPECT_NE(dialog_view(&layer, app::dlg::Password{}, sizes, sent.fn())
                ->findChild<QPushButton*>("passwordUnlock"),
            nullptr);
}

}  // namespace
}  // namespace plimbar::views::dialogs
