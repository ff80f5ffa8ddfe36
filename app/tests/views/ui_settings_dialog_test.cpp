// The settings dialog and the plugin install confirmation on Qt's offscreen platform: what each
// page shows for its record, and the messages its controls send.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/settings_dialog_view.hpp"

namespace plimbar::views::dialogs {
namespace {

namespace sm = app::settings_msg;

// Builds on the default configuration and key map, so expected values such as ctrl+h for
// cm_SwitchHidden rest on those defaults and change with them.
app::SettingsState state_on(app::SettingsCategory category) {
  config::Config config = config::Config::defaults();
  return app::SettingsState::make(config, {}, cmd::default_keymap(), category, std::nullopt, {});
}

// Members are destroyed in reverse order, so the host goes first and deletes the view it parents
// while sent still exists for the callback. The callback captures `this`, so a Shown must not be
// moved once send() has been used.
struct Shown {
  std::vector<app::DialogMessage> sent;
  QWidget host;
  QWidget* view = nullptr;
  SendDialog send() {
    return [this](app::DialogMessage m) { sent.push_back(std::move(m)); };
  }
  // Expects a view created with host as its parent. The host has no layout, so the view is sized
  // by hand. Showing it and processing events gives the controls real positions, which mouse
  // clicks need to hit them.
  void show(QWidget* w) {
    view = w;
    host.resize(900, 700);
    w->resize(900, 700);
    host.show();
    QApplication::processEvents();
  }
  // Looks below the view, so show() has to come first: until then view is null.
  template <class T>
  T* find(const QString& name) {
    return view->findChild<T*>(name);
  }
  // The settings messages sent so far.
  std::vector<app::SettingsMessage> settings() const {
    // Returns copies and skips messages of other dialogs. A reference into the result is valid
    // only as long as the caller keeps the returned vector.
    std::vector<app::SettingsMessage> out;
    for (const auto& m : sent)
      if (const auto* s = std::get_if<app::dmsg::Settings>(&m)) out.push_back(s->message);
    return out;
  }
};

TEST(SettingsView, CaptureShowsOnlyOnItsRow) {
  auto state = state_on(app::SettingsCategory::Keybindings);
  // Capturing one command changes just its own row; the other rows keep their chord and a usable
  // Rebind button, which the clicks below rely on.
  state.capturing = "cm_Copy";
  Shown s;
  s.show(settings_dialog_view(&s.host, state, s.send()));
  auto* copy = s.find<QLabel>("chord:cm_Copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QString::fromUtf8("press a key…  (Esc cancels)"));
  EXPECT_EQ(s.find<QPushButton>("rebind:cm_Copy")->text(), QString::fromUtf8("…"));
  EXPECT_EQ(s.find<QLabel>("chord:cm_SwitchHidden")->text(), "ctrl+h");
  EXPECT_EQ(s.find<QPushButton>("rebind:cm_SwitchHidden")->text(), "Rebind");
  // A command without a chord shows a dash.
  EXPECT_EQ(s.find<QLabel>("chord:cm_About")->text(), QString::fromUtf8("—"));
  QTest::mouseClick(s.find<QPushButton>("rebind:cm_SwitchHidden"), Qt::LeftButton);
  QTest::mouseClick(s.find<QPushButton>("settingsCategory5"), Qt::LeftButton);
  QTest::mouseClick(s.find<QPushButton>("settingsClose"), Qt::LeftButton);
  auto sent = s.settings();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<sm::StartRebind>(sent[0]).command, "cm_SwitchHidden");
  // The category buttons are named by number, and number 5 is the Misc page.
  EXPECT_EQ(std::get<sm::SelectCategory>(sent[1]).category, app::SettingsCategory::Misc);
  EXPECT_TRUE(std::holds_alternative<sm::Close>(sent[2]));
}

TEST(SettingsView, PluginsPage) {
  auto state = state_on(app::SettingsCategory::Plugins);
  {
    Shown s;
    s.show(settings_dialog_view(&s.host, state, s.send()));
    EXPECT_EQ(s.find<QPushButton>("settingsInstall")->text(), QString::fromUtf8("Install plugin…"));
    bool none = false;
    // The test looks for this line by its text among all labels of the page.
    for (auto* l : s.view->findChildren<QLabel*>())
      none = none || l->text() == "No plugins discovered.";
    EXPECT_TRUE(none);
    QTest::mouseClick(s.find<QPushButton>("settingsInstall"), Qt::LeftButton);
    ASSERT_EQ(s.settings().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sm::InstallPlugin>(s.settings()[0]));
  }
  state.installing = true;
  state.install_error = "boom";
  // The two entries differ in both flags. The first is the state of the check box, set for zip and
  // clear for mine. The second decides whether there is a Remove button, so zip has none.
  state.plugins = {{"zip", "Zip   (packer)", "1.4.4", true, false},
                   {"mine", "Mine   (viewer)", std::nullopt, false, true}};
  Shown s;
  s.show(settings_dialog_view(&s.host, state, s.send()));
  auto* install = s.find<QPushButton>("settingsInstall");
  EXPECT_EQ(install->text(), QString::fromUtf8("Installing…"));
  EXPECT_FALSE(install->isEnabled());
  // A click on the disabled button sends nothing, which is why two messages are expected at the
  // end and not three.
  QTest::mouseClick(install, Qt::LeftButton);
  EXPECT_EQ(s.find<QLabel>("settingsInstallError")->text(), "Install failed: boom");
  EXPECT_EQ(s.find<QPushButton>("remove:zip"), nullptr);
  ASSERT_NE(s.find<QPushButton>("remove:mine"), nullptr);
  EXPECT_FALSE(s.find<QCheckBox>("plugin:mine")->isChecked());
  QTest::mouseClick(s.find<QCheckBox>("plugin:zip"), Qt::LeftButton);
  QTest::mouseClick(s.find<QPushButton>("remove:mine"), Qt::LeftButton);
  auto sent = s.settings();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<sm::TogglePlugin>(sent[0]).id, "zip");
  // The box of zip starts checked, so the click reports it as switched off.
  EXPECT_FALSE(std::get<sm::TogglePlugin>(sent[0]).enabled);
  EXPECT_EQ(std::get<sm::RemovePlugin>(sent[1]).id, "mine");
}

TEST(SettingsView, GeneralThemeAndMiscFollowTheirRecord) {
  auto state = state_on(app::SettingsCategory::General);
  state.size_decimals = 5;
  {
    Shown s;
    s.show(settings_dialog_view(&s.host, state, s.send()));
    // Five decimals show as one.
    EXPECT_EQ(s.find<QLabel>("settingsSizePreview")->text(), "Preview: 1.4 GiB");
  }
  state.category = app::SettingsCategory::Theme;
  // A name that matches none of the offered themes leaves every radio button clear instead of
  // falling back to one of them. The colour swatches appear only for the custom theme.
  state.theme = "Dark";
  {
    Shown s;
    s.show(settings_dialog_view(&s.host, state, s.send()));
    for (auto* r : s.view->findChildren<QRadioButton*>())
      EXPECT_FALSE(r->isChecked()) << r->text().toStdString();
    EXPECT_EQ(s.find<QPushButton>("swatch0"), nullptr);
  }
  state.theme = "custom";
  // This is the colour of the first swatch, so that one is marked as the current choice and the
  // second is not.
  state.primary_color = {0.98f, 0.55f, 0.15f, 1};
  {
    Shown s;
    s.show(settings_dialog_view(&s.host, state, s.send()));
    auto* first = s.find<QPushButton>("swatch0");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(is_suggested(first));
    EXPECT_FALSE(is_suggested(s.find<QPushButton>("swatch1")));
    QTest::mouseClick(s.find<QPushButton>("swatch3"), Qt::LeftButton);
    ASSERT_EQ(s.settings().size(), 1u);
    // Kept in a variable because pick refers into it; a reference into the temporary returned by
    // settings() would dangle after the statement.
    const auto sent = s.settings();
    const auto& pick = std::get<sm::PickPrimaryColor>(sent[0]);
    EXPECT_FLOAT_EQ(pick.color.g, 0.71f);
  }
  state.category = app::SettingsCategory::Misc;
  // As with the theme, a log level that matches no button leaves them all clear.
  state.log_level = "WARN";
  Shown s;
  s.show(settings_dialog_view(&s.host, state, s.send()));
  for (auto* r : s.view->findChildren<QRadioButton*>())
    EXPECT_FALSE(r->isChecked()) << r->text().toStdString();
  auto* delay = s.find<QLineEdit>("settingsRefreshDelay");
  ASSERT_NE(delay, nullptr);
  delay->setFocus();
  QTest::keyClicks(delay, "7");
  ASSERT_FALSE(s.settings().empty());
  // The field holds 10 before the key press. The message carries the whole new text, not the key:
  // "10" and "7" give "107".
  EXPECT_EQ(std::get<sm::RefreshDelayChanged>(s.settings().back()).text, "107");
}

TEST(PluginInstallView, InstallNeedsTheAcknowledgementAndTheDigestIsSplit) {
  // The digest is 64 characters, half a's and half b's, so each of the two labels must show one
  // uniform half. The target path ends in the file itself, while its label shows the folder around
  // it.
  app::dlg::PluginInstall install{"/tmp/x/tool", "/home/u/.config/plimbar/plugins/tool/tool",
                                  std::string(32, 'a') + std::string(32, 'b'), 2048, false};
  Shown s;
  s.show(plugin_install_view(&s.host, install, true, 1, s.send()));
  EXPECT_EQ(s.find<QLabel>("pluginInstallSha1")->text().toStdString(), std::string(32, 'a'));
  EXPECT_EQ(s.find<QLabel>("pluginInstallSha2")->text().toStdString(), std::string(32, 'b'));
  EXPECT_EQ(s.find<QLabel>("pluginInstallTarget")->text(), "/home/u/.config/plimbar/plugins/tool");
  auto* confirm = s.find<QPushButton>("pluginInstallConfirm");
  EXPECT_FALSE(confirm->isEnabled());
  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_TRUE(s.sent.empty());
  // The view enables the button on its own: the record is not changed and nothing is rebuilt
  // between the clicks.
  QTest::mouseClick(s.find<QCheckBox>("pluginInstallAck"), Qt::LeftButton);
  EXPECT_TRUE(confirm->isEnabled());
  QTest::mouseClick(confirm, Qt::LeftButton);
  QTest::mouseClick(s.find<QCheckBox>("pluginInstallAck"), Qt::LeftButton);
  EXPECT_FALSE(confirm->isEnabled());
  QTest::mouseClick(s.find<QPushButton>("pluginInstallBack"), Qt::LeftButton);
  // The four are box on, install, box off and back. The first click on the disabled button must
  // not be among them.
  ASSERT_EQ(s.sent.size(), 4u);
  namespace pim = app::plugin_install_msg;
  auto member = [&](std::size_t i) {
    return std::get<app::dmsg::PluginInstall>(s.sent[i]).message;
  };
  EXPECT_TRUE(std::get<pim::Acknowledge>(member(0)).on);
  EXPECT_TRUE(std::holds_alternative<pim::Install>(member(1)));
  EXPECT_FALSE(std::get<pim::Acknowledge>(member(2)).on);
  EXPECT_TRUE(std::holds_alternative<pim::Back>(member(3)));

  // Twenty characters are fewer than the 32 of the first part, so the message stays whole and the
  // second part is empty.
  EXPECT_EQ(split_digest("error computing hash"),
            (std::pair<std::string, std::string>{"error computing hash", ""}));
  // The "é" takes two bytes in UTF-8, the 32nd and the 33rd, so a cut after 32 bytes would split
  // the character. The text is then left in one piece.
  const std::string multibyte = std::string(31, 'a') + "é" + "tail";
  EXPECT_EQ(split_digest(multibyte).first, multibyte);
  EXPECT_EQ(split_digest(std::string(33, 'c')),
            (std::pair<std::string, std::string>{std::string(32, 'c'), "c"}));
}

TEST(SettingsView, TheDialogLayerHostsTheSettingsInItsResizableFrame) {
  app::Dialog dialog =
      app::dlg::Settings{app::Boxed<app::SettingsState>(state_on(app::SettingsCategory::General))};
  Shown s;
  s.show(dialog_view(&s.host, dialog, {}, s.send()));
  EXPECT_NE(dynamic_cast<ResizableHost*>(s.view), nullptr);
  EXPECT_NE(s.find<QWidget>("settingsDialog"), nullptr);
  // Typed texts do not change the rebuild key; a changed setting does.
  auto a = state_on(app::SettingsCategory::Misc);
  // A key that followed the typed text would ask for a rebuild on each key press. The capture
  // state has to be part of it, since it changes the label and button of a row.
  auto b = a;
  b.refresh_delay_text = "99";
  EXPECT_EQ(settings_view_key(a), settings_view_key(b));
  b.capturing = "cm_Copy";
  EXPECT_NE(settings_view_key(a), settings_view_key(b));
}

}  // namespace
}  // namespace plimbar::views::dialogs
