// The pack dialog and the links question on Qt's offscreen platform: the sections each packer's
// flags bring, the Pack button following the form check, edits that keep the input being typed
// in, and the messages every control sends.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/pack_dialog_view.hpp"

namespace plimbar::views::dialogs {
namespace {

using app::PackerChoice;
namespace pm = app::pack_msg;

// The three trailing flags stand for passwords, a chunk size and encrypted names, in that order,
// as the case table further down shows. An empty level list means no level buttons.
const PackerChoice TAR{"tar", "Tar", "tar", {}, false, false, false};
const PackerChoice TGZ{"tar.gz", "Tar.gz", "tar.gz", {"Fast", "Normal", "Best"},
                       false,    false,    false};
const PackerChoice SEVEN{"7z", "7-Zip", "7z", {"Store", "Fast", "Normal", "Best"},
                         true, false,   true};
const PackerChoice ZIP{"zip", "Zip", "zip", {"Store", "Best"}, true, false, false};
const PackerChoice SPLIT{"split", "Split", "spl", {}, false, true, false};

// Passes the index through unchecked, so a test can point past the last packer. Fields not set
// here keep the record's defaults, and the form must be valid as built.
app::dlg::Pack form_with(std::vector<PackerChoice> packers, std::uint64_t index) {
  app::dlg::Pack d;
  d.paths = {"/home/u/docs"};
  d.folder = "/home/u";
  d.name = "docs";
  d.packers = std::move(packers);
  d.packer_index = index;
  return d;
}

// Builds the dialog on its own layer and records what it sends. The callback holds this, so the
// object has to stay where it was built. Members are destroyed in reverse order, so the layer goes
// before sent, which the callback writes to.
struct Shown {
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  QWidget* card = nullptr;
  PackDialogBody* body = nullptr;

  explicit Shown(const app::dlg::Pack& form) {
    card = dialog_view(&layer, app::Dialog{form}, {},
                       [this](app::DialogMessage m) { sent.push_back(std::move(m)); });
    body = dynamic_cast<PackDialogBody*>(
        card->findChild<QWidget*>(QString::fromLatin1(LIVE_DIALOG_BODY_ID)));
    layer.show();
    QApplication::processEvents();
  }
  void sync(const app::dlg::Pack& form) {
    // ASSERT leaves this method only; the calling test carries on after a failure here.
    ASSERT_NE(body, nullptr);
    body->sync(app::Dialog{form});
    // A widget released with deleteLater stays a child until its DeferredDelete event is
    // delivered, and no event loop runs here to do that. Sending those events now lets find return
    // nullptr for a section that a sync removed.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  template <class W = QWidget>
  W* find(const char* name) const {
    return card->findChild<W*>(QString::fromLatin1(name));
  }
  // Empty both when nothing was sent and when the newest message is not a Pack one. Returned by
  // copy, so a reference into it lasts only for the calling statement.
  std::optional<app::PackMessage> last() const {
    if (sent.empty()) return std::nullopt;
    if (const auto* p = std::get_if<app::dmsg::Pack>(&sent.back())) return p->message;
    return std::nullopt;
  }
};

TEST(PackView, SectionsFollowTheChosenPackersFlags) {
  struct Case {
    PackerChoice packer;
    bool levels, encrypt, names, chunk;
  };
  const Case cases[] = {
      {TAR, false, false, false, false},  {TGZ, true, false, false, false},
      {SEVEN, true, true, true, false},   {ZIP, true, true, false, false},
      {SPLIT, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto form = form_with({c.packer}, 0);
    // Turned on for packers without passwords too: with tar the record asks for encryption, yet
    // the inputs must be absent, because the packer's flag decides.
    form.encrypt = true;
    Shown v(form);
    EXPECT_EQ(v.find("pack-level-0") != nullptr, c.levels) << c.packer.id;
    EXPECT_EQ(v.find("pack-encrypt") != nullptr, c.encrypt) << c.packer.id;
    EXPECT_EQ(v.find("pack-password") != nullptr, c.encrypt) << c.packer.id;
    EXPECT_EQ(v.find("pack-confirm-password") != nullptr, c.encrypt) << c.packer.id;
    EXPECT_EQ(v.find("pack-encrypt-names") != nullptr, c.names) << c.packer.id;
    EXPECT_EQ(v.find("pack-chunk") != nullptr, c.chunk) << c.packer.id;
    ASSERT_NE(v.find(DIALOG_INPUT_ID), nullptr);
    const auto labels = v.card->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
      return l->text() == QString::fromStdString("." + c.packer.extension);
    })) << c.packer.id;
  }
}

// Packer index 9 of two falls back to 1, and level 9 to 2, the last of that packer's three. The
// level has to be limited against the packer finally picked, since the other one, tar, has no
// levels.
TEST(PackView, IndicesPastTheListsSelectTheLastEntry) {
  auto form = form_with({TAR, TGZ}, 9);
  form.level_index = 9;
  Shown v(form);
  EXPECT_FALSE(is_suggested(v.find<QPushButton>("pack-packer-0")));
  EXPECT_TRUE(is_suggested(v.find<QPushButton>("pack-packer-1")));
  EXPECT_TRUE(is_suggested(v.find<QPushButton>("pack-level-2")));
  EXPECT_FALSE(is_suggested(v.find<QPushButton>("pack-level-0")));
}

TEST(PackView, PackIsDisabledWhileTheFormIsInvalid) {
  auto form = form_with({SEVEN}, 0);
  Shown v(form);
  auto* pack = v.find<QPushButton>("pack-confirm");
  EXPECT_TRUE(pack->isEnabled());
  QLineEdit* name = v.find<QLineEdit>(DIALOG_INPUT_ID);
  // Records as the handler makes them, taken in place: the inputs stay the same widgets.
  form.name = " ";
  v.sync(form);
  EXPECT_FALSE(pack->isEnabled());
  EXPECT_EQ(v.find<QLineEdit>(DIALOG_INPUT_ID), name);
  form.name = "docs";
  form.encrypt = true;
  v.sync(form);
  pack = v.find<QPushButton>("pack-confirm");
  EXPECT_FALSE(pack->isEnabled());  // no password yet
  auto* mismatch = v.find<QLabel>("pack-passwords-mismatch");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_TRUE(mismatch->isHidden());  // nothing typed in the confirmation yet
  form.password = "pw";
  form.password_confirm = "p";
  v.sync(form);
  // "pw" against "p" both shows the complaint and blocks packing. The same label and button are
  // read after the next sync, so password edits have to keep these widgets.
  EXPECT_FALSE(mismatch->isHidden());
  EXPECT_FALSE(pack->isEnabled());
  form.password_confirm = "pw";
  v.sync(form);
  EXPECT_TRUE(mismatch->isHidden());
  EXPECT_TRUE(pack->isEnabled());
  EXPECT_EQ(v.find<QLineEdit>("pack-password")->echoMode(), QLineEdit::Password);
  // Shown in clear: the confirmation and its complaint go.
  form.reveal_password = true;
  // The password "pw" no longer equals the confirmation, yet Pack must stay enabled, so the
  // comparison has to be left out while the password is shown in clear.
  form.password_confirm.clear();
  v.sync(form);
  EXPECT_EQ(v.find("pack-confirm-password"), nullptr);
  EXPECT_EQ(v.find("pack-passwords-mismatch"), nullptr);
  EXPECT_EQ(v.find<QLineEdit>("pack-password")->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(v.find<QPushButton>("pack-confirm")->isEnabled());
  // A packer without passwords hides the whole section, the typed password stays in the form.
  form.packers = {TAR, SEVEN};
  form.packer_index = 0;
  v.sync(form);
  EXPECT_EQ(v.find("pack-encrypt"), nullptr);
  EXPECT_TRUE(v.find<QPushButton>("pack-confirm")->isEnabled());
}

TEST(PackView, ControlsSendTheirMessages) {
  // Index 1 is 7z, whose four levels bring pack-level-3. The form is not synced in this test:
  // controls send messages while the view keeps drawing the first record, so the 7z controls are
  // still there after tar.gz is clicked.
  auto form = form_with({TGZ, SEVEN}, 1);
  form.encrypt = true;
  Shown v(form);
  auto* name = v.find<QLineEdit>(DIALOG_INPUT_ID);
  name->setFocus();
  QTest::keyClicks(name, "x");
  ASSERT_TRUE(v.last());
  EXPECT_EQ(std::get<pm::NameChanged>(*v.last()).text, "docsx");
  // Return sends Confirm although encryption is on and no password is set, a form for which the
  // Pack button is disabled. Confirm by itself does not mean that the form is valid.
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_TRUE(std::holds_alternative<pm::Confirm>(*v.last()));
  QTest::keyClicks(v.find<QLineEdit>("pack-password"), "s");
  EXPECT_EQ(std::get<pm::PasswordChanged>(*v.last()).text, "s");
  QTest::keyClicks(v.find<QLineEdit>("pack-confirm-password"), "t");
  EXPECT_EQ(std::get<pm::PasswordConfirmChanged>(*v.last()).text, "t");
  QTest::keyClick(v.find<QLineEdit>("pack-confirm-password"), Qt::Key_Return);
  EXPECT_TRUE(std::holds_alternative<pm::Confirm>(*v.last()));
  QTest::mouseClick(v.find<QPushButton>("pack-packer-0"), Qt::LeftButton);
  EXPECT_EQ(std::get<pm::PackerSelected>(*v.last()).index, 0u);
  QTest::mouseClick(v.find<QPushButton>("pack-level-3"), Qt::LeftButton);
  EXPECT_EQ(std::get<pm::LevelSelected>(*v.last()).index, 3u);
  v.find<QCheckBox>("pack-encrypt-names")->click();
  EXPECT_TRUE(std::get<pm::EncryptNamesToggled>(*v.last()).on);
  v.find<QCheckBox>("pack-reveal")->click();
  EXPECT_TRUE(std::get<pm::RevealToggled>(*v.last()).on);
  v.find<QCheckBox>("pack-encrypt")->click();
  EXPECT_FALSE(std::get<pm::EncryptToggled>(*v.last()).on);
  QTest::mouseClick(v.find<QPushButton>("button-cancel"), Qt::LeftButton);
  EXPECT_TRUE(std::holds_alternative<pm::Cancel>(*v.last()));

  auto split = form_with({SPLIT}, 0);
  Shown w(split);
  QTest::keyClicks(w.find<QLineEdit>("pack-chunk"), "4G");
  EXPECT_EQ(std::get<pm::ChunkSizeChanged>(*w.last()).text, "4G");
}

TEST(PackView, SummaryAndTheViewWithoutPackers) {
  // Returns strings, not labels, because the Shown temporaries passed in below are destroyed at
  // the end of their statement.
  auto texts = [](const Shown& v) {
    QStringList out;
    for (auto* l : v.card->findChildren<QLabel*>())
      out << l->text();
    return out;
  };
  auto one = form_with({TAR}, 0);
  // The root path has no last component to show, so this single item falls back to the count.
  one.paths = {"/"};
  EXPECT_TRUE(texts(Shown(one)).contains("Packing 1 item"));
  one.paths = {"/a", "/b", "/c"};
  EXPECT_TRUE(texts(Shown(one)).contains("Packing 3 items"));
  one.paths = {"/home/u/report.txt"};
  EXPECT_TRUE(texts(Shown(one)).contains("Packing report.txt"));

  Shown none(form_with({}, 0));
  EXPECT_TRUE(texts(none).contains("No packer plugin is installed or enabled."));
  QTest::mouseClick(none.find<QPushButton>("button-close"), Qt::LeftButton);
  ASSERT_TRUE(none.last());
  EXPECT_TRUE(std::holds_alternative<pm::Cancel>(*none.last()));
}

TEST(PackSymlinksView, ListsTheLinksCountsTheRestAndAnswers) {
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  // Five links are listed out of a total of 7, so the "more" line says 7 - 5 = 2. The last number
  // picks the highlighted button: 1 is continue and 0 is cancel.
  app::Dialog question = app::dlg::PackSymlinks{{"/a/1", "/a/2", "/a/3", "/a/4", "/a/5"}, 7, 1};
  QWidget* card = dialog_view(&layer, question, {},
                              [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
  EXPECT_EQ(card->findChildren<QLabel*>(QStringLiteral("pack-symlink")).size(), 5);
  auto* more = card->findChild<QLabel*>(QStringLiteral("pack-symlinks-and-more"));
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->text(), QStringLiteral("… and 2 more"));
  auto* go = card->findChild<QPushButton*>(QStringLiteral("pack-symlinks-continue"));
  auto* cancel = card->findChild<QPushButton*>(QStringLiteral("button-cancel"));
  EXPECT_TRUE(is_suggested(go));
  EXPECT_FALSE(is_suggested(cancel));
  QTest::mouseClick(cancel, Qt::LeftButton);
  QTest::mouseClick(go, Qt::LeftButton);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(sent[0]));
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(sent[1]));

  // One listed of one leaves nothing to count, and the label is then absent instead of saying 0.
  // Searching from small keeps the first card out of the result.
  app::Dialog all_listed = app::dlg::PackSymlinks{{"/a/1"}, 1, 0};
  QWidget* small = dialog_view(&layer, all_listed, {}, [](app::DialogMessage) {});
  EXPECT_EQ(small->findChild<QLabel*>(QStringLiteral("pack-symlinks-and-more")), nullptr);
  EXPECT_TRUE(is_suggested(small->findChild<QPushButton*>(QStringLiteral("button-cancel"))));
}

}  // namespace
}  // namespace plimbar::views::dialogs
