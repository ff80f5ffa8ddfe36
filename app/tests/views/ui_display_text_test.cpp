// Texts on screen on Qt's offscreen platform: every text of both catalogues shows exactly as
// written in every kind of widget the views use, and every dialog view shows its texts and the
// state's (file names with "&" or "<" among them) without losing or gaining a character.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "cmd/keymap.hpp"
#include "i18n/fluent.hpp"
#include "i18n/localizer.hpp"
#include "shown_text.hpp"
#include "views/dialogs/dialog_views.hpp"
#include "views/display_text.hpp"

namespace plimbar::views {
namespace {

using plimbar::testing::shown_text;
using plimbar::testing::shown_texts;
using plimbar::testing::without_mnemonics;

// Every message of a catalogue, formatted with each variable it names set to "2" (a number, so
// that plural selections resolve); the id with its text.
std::vector<std::pair<std::string, std::string>> catalogue_texts(std::string_view language,
                                                                 std::string_view ftl) {
  auto bundle = i18n::Bundle::parse(language, ftl);
  EXPECT_TRUE(bundle) << language;
  if (!bundle) return {};
  i18n::FluentArgs args;
  const std::string text(ftl);
  const std::regex variable(R"(\$([a-z_]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), variable);
       it != std::sregex_iterator(); ++it)
    args[(*it)[1]] = "2";
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : bundle->message_ids()) {
    auto formatted = bundle->format(id, args);
    EXPECT_TRUE(formatted) << language << " " << id;
    if (formatted) out.emplace_back(id, *formatted);
  }
  return out;
}

// Each kind of widget the views show a catalogue text in, given the text the way the views give
// it; returns what the widget shows.
struct WidgetKind {
  const char* name;
  std::function<QString(QWidget* parent, const std::string& text)> show;
};

const std::vector<WidgetKind>& widget_kinds() {
  static const std::vector<WidgetKind> kinds = {
      {"button",
       [](QWidget* p, const std::string& t) {
         return *shown_text(new QPushButton(control_text(t), p));
       }},
      {"check box",
       [](QWidget* p, const std::string& t) {
         return *shown_text(new QCheckBox(control_text(t), p));
       }},
      {"radio button",
       [](QWidget* p, const std::string& t) {
         return *shown_text(new QRadioButton(control_text(t), p));
       }},
      {"button set later",
       [](QWidget* p, const std::string& t) {
         auto* b = new QPushButton(p);
         set_shown_text(b, t);
         return *shown_text(b);
       }},
      {"label", [](QWidget* p, const std::string& t) { return *shown_text(plain_label(t, p)); }},
      {"label set later",
       [](QWidget* p, const std::string& t) {
         auto* l = new QLabel(p);
         set_shown_text(l, t);
         return *shown_text(l);
       }},
      {"wrapped text",
       [](QWidget* p, const std::string& t) { return *shown_text(new WrappedText(t, p)); }},
      {"tab",
       [](QWidget* p, const std::string& t) {
         auto* tabs = new QTabBar(p);
         set_shown_tab_text(tabs, tabs->addTab(QString()), t);
         return plimbar::testing::shown_tab_texts(*tabs).front();
       }},
  };
  return kinds;
}

TEST(DisplayText, EveryCatalogueTextShowsAsWrittenInEveryKindOfWidget) {
  for (const auto& [language, ftl] :
       {std::pair{"en", i18n::english_catalogue()}, std::pair{"pl", i18n::polish_catalogue()}}) {
    const auto texts = catalogue_texts(language, ftl);
    ASSERT_FALSE(texts.empty()) << language;
    QWidget parent;
    for (const auto& [id, text] : texts)
      for (const WidgetKind& kind : widget_kinds())
        EXPECT_EQ(kind.show(&parent, text).toStdString(), text)
            << language << " " << id << " in a " << kind.name;
  }
}

// What the toolkit makes of a text handed over as it stands, which the views must never do: the
// reader above would see it.
TEST(DisplayText, TheToolkitAloneDropsTheAmpersandAndReadsMarkup) {
  const std::string quit = i18n::tr("quit-confirm");
  ASSERT_EQ(quit, "Cancel & Quit");
  QWidget parent;
  EXPECT_EQ(*shown_text(new QPushButton(qtext(quit), &parent)), "Cancel  Quit");
  EXPECT_EQ(*shown_text(new QPushButton(control_text(quit), &parent)), "Cancel & Quit");
  EXPECT_EQ(*shown_text(new QLabel(QStringLiteral("<b>bold</b>.txt"), &parent)), "bold.txt");
  EXPECT_EQ(*shown_text(plain_label("<b>bold</b>.txt", &parent)), "<b>bold</b>.txt");
  EXPECT_EQ(without_mnemonics(QStringLiteral("a && b &c &")), "a & b c ");
}

// A widget's text is intact when what it shows is what it was meant to show: a control shows
// every "&" it holds doubled as one, and nothing else of it is taken as a marker; a label shows
// its text as plain text.
std::string damage(const QWidget* w) {
  auto shown = shown_text(w);
  if (!shown) return {};
  QString meant;
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
    meant = b->text();
    meant.replace(QStringLiteral("&&"), QStringLiteral("&"));
  } else if (const auto* l = qobject_cast<const QLabel*>(w)) {
    meant = l->text();
  } else {
    return {};
  }
  if (*shown == meant) return {};
  return w->metaObject()->className() + std::string(" '") + meant.toStdString() + "' shows '" +
         shown->toStdString() + "'";
}

// Names that a file system allows and that the toolkit would read as markers.
const std::string ODD = "/tmp/Tom & Jerry/<b>notes</b> &x.txt";

app::dlg::Settings settings_record(app::SettingsCategory category) {
  config::Config c = config::Config::defaults();
  c.editors = {{"text/*", "editor & co <x>"}};
  c.terminal_command = "term & <b>x</b>";
  return {app::Boxed<app::SettingsState>(app::SettingsState::make(
      c, {}, cmd::default_keymap(), category, std::nullopt, app::TerminalEnv{}))};
}

struct DialogCase {
  const char* name;
  app::Dialog dialog;
  std::vector<std::string> expected;  // texts that must show exactly, among others
};

std::vector<DialogCase> dialog_cases() {
  using namespace app::dlg;
  using i18n::tr;
  std::vector<DialogCase> cases;
  cases.push_back({"quit confirm",
                   QuitConfirm{"Copy " + ODD, 0},
                   {tr("quit-confirm"), tr("quit-wait"), "Copy " + ODD}});
  cases.push_back({"editor setup",
                   EditorSetup{ODD, "text/x-c&c", ""},
                   {tr("editor-confirm"), tr("button-cancel"),
                    i18n::tr_args("editor-type", {{"mime", "text/x-c&c"}})}});
  cases.push_back({"mkdir",
                   Mkdir{ODD, "", {}},
                   {tr("mkdir-title"), i18n::tr_args("mkdir-in", {{"dir", ODD}})}});
  cases.push_back({"rename", Rename{ODD, "x", {}}, {tr("rename-title"), ODD}});
  cases.push_back(
      {"delete one", Delete{{ODD}, true, 1, {}}, {ODD, tr("delete-confirm-permanent")}});
  cases.push_back({"copy",
                   CopyMove{{ODD}, ODD, false, 1, {}},
                   {ODD, i18n::tr_args("copy-move-from", {{"path", ODD}})}});
  cases.push_back({"conflict", Conflict{ODD, 0, 3, 2}, {ODD, tr("conflict-overwrite-all")}});
  cases.push_back({"alert", Alert{"<b>title</b> & co", ODD}, {"<b>title</b> & co", ODD}});
  cases.push_back({"help", Help{}, {tr("help-title"), tr("help-close"), "F5"}});
  cases.push_back({"about", About{}, {tr("about-close")}});
  cases.push_back({"select mask", SelectMask{"", true, false}, {tr("search-case")}});
  cases.push_back({"filter", Filter{""}, {tr("filter-apply")}});
  cases.push_back({"bookmarks",
                   Bookmarks{{{"<b>mark</b> & co", ODD, "Work & play"}}, 0},
                   {"<b>mark</b> & co", ODD, "Work & play", tr("button-close")}});
  cases.push_back({"bookmarks empty", Bookmarks{}, {tr("bookmarks-empty")}});
  cases.push_back({"shares",
                   NetworkShares{{{"Work & <b>play</b>", "ftp", "host", 21, {}, {}}}, 0},
                   {"Work & <b>play</b>  \u2014  ftp://host:21", tr("network-edit")}});
  cases.push_back({"shares empty", NetworkShares{}, {tr("network-empty")}});
  cases.push_back({"command output", CommandOutput{"echo a&b", "a&b"}, {"$ echo a&b"}});
  cases.push_back({"password",
                   Password{"/x.zip", ODD, "", std::string("Wrong & again"), {}, 0, false, false},
                   {ODD, "Wrong & again", tr("password-show")}});
  cases.push_back({"attributes",
                   Attributes{{ODD}, "644", std::string("<b>no</b> & no"), 0644, {}},
                   {"<b>no</b> & no"}});
  cases.push_back({"update",
                   UpdateAvailable{"9.9 & more", "notes & <b>more</b>", {}},
                   {"notes & <b>more</b>"}});
  cases.push_back({"pack symlinks", PackSymlinks{{ODD}, 1, 1}, {}});
  using C = app::SettingsCategory;
  for (C category : {C::General, C::Theme, C::Plugins, C::Editors, C::Keybindings, C::Misc})
    cases.push_back({"settings", settings_record(category), {tr("settings-title")}});
  return cases;
}

TEST(DisplayText, EveryDialogShowsItsTextsAndTheStatesNamesIntact) {
  const cmd::Keymap keymap = cmd::default_keymap();
  for (const DialogCase& c : dialog_cases()) {
    QWidget layer;
    layer.resize(1600, 1000);
    QWidget* view = dialogs::dialog_view(
        &layer, c.dialog, {}, [](app::DialogMessage) {}, &keymap);
    view->show();
    for (const QWidget* w : view->findChildren<QWidget*>())
      EXPECT_EQ(damage(w), "") << c.name;
    const auto shown = shown_texts(view);
    for (const std::string& text : c.expected)
      EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromStdString(text)), shown.end())
          << c.name << ": '" << text << "' is not shown";
  }
}

}  // namespace
}  // namespace plimbar::views
