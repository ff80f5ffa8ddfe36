/*
 * Builds two Qt widget trees, the settings dialog and the plugin install prompt, from a state
 * passed in, and turns what the user does into messages sent through the SendDialog callback. The
 * settings view puts category buttons beside a scrolled page and a footer; one page function runs
 * per build, filling its column through the shared helpers at the top. The handlers here do not
 * write to the state, so a new value shows in full once the caller builds again, and
 * settings_view_key yields a string to compare for that. Handlers hold copies of the callback and
 * their messages, so they do not need the state after the build returns.
 */
#include "views/dialogs/settings_dialog_view.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "i18n/localizer.hpp"
#include "util/format_size.hpp"
#include "views/display_text.hpp"
#include "views/flow_row.hpp"

namespace plimbar::views::dialogs {

namespace {

namespace sm = app::settings_msg;
using app::SettingsCategory;

QString q(const std::string& s) {
  return qtext(s);
}

enum class Style { Standard, Suggested, Destructive, Text };

// Makes the padding part first and puts it into the chosen sheet's %1: v = 4, h = 12 gives
// "padding: 4px 12px;". Standard leaves the switch by its break and gets padding alone, so the
// button's colours stay those of the platform style.
QString button_style(Style style, int v, int h) {
  const QString pad = QStringLiteral("padding: %1px %2px;").arg(v).arg(h);
  switch (style) {
    case Style::Suggested:
      return QStringLiteral(
                 "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
                 "border-radius: 4px; %1 }")
          .arg(pad);
    case Style::Destructive:
      return QStringLiteral(
                 "QPushButton { background: #c0392b; color: white; border-radius: 4px; %1 }")
          .arg(pad);
    case Style::Text:
      return QStringLiteral("QPushButton { background: transparent; border: none; %1 }").arg(pad);
    case Style::Standard:
      break;
  }
  return QStringLiteral("QPushButton { %1 }").arg(pad);
}

// Sets the font size in pixels on a copy of the widget's font, keeping family and weight, and
// returns the same pointer so that the call can wrap a `new` expression.
template <class W>
W* sized(W* w, int px) {
  QFont f = w->font();
  f.setPixelSize(px);
  w->setFont(f);
  return w;
}

// A column or row without margins.
QVBoxLayout* column(QWidget* w, int spacing) {
  // Passing w to the constructor installs the layout on it, so w must not have a layout yet.
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}
// The layout starts without a parent or widget: the caller must hand it to addLayout or setLayout,
// which then owns it and gives its widgets their parent.
QHBoxLayout* row_layout(int spacing) {
  auto* l = new QHBoxLayout;
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

// Wrapping is on by default so that long translations grow downwards; callers that need a single
// line turn it off again on the returned label.
QLabel* text(QWidget* parent, const std::string& s, int px) {
  auto* l = sized(plain_label(s, parent), px);
  l->setWordWrap(true);
  return l;
}
QLabel* label(QWidget* parent, const std::string& s) {
  return text(parent, s, 13);
}
QLabel* description(QWidget* parent, const std::string& s) {
  auto* l = text(parent, s, 11);
  l->setStyleSheet(QStringLiteral("color: rgb(153, 153, 153);"));
  return l;
}
// Replaces the label's whole style sheet, so a colour set earlier, such as the grey of
// description(), is lost rather than combined.
QLabel* colored(QLabel* l, int r, int g, int b) {
  l->setStyleSheet(QStringLiteral("color: rgb(%1, %2, %3);").arg(r).arg(g).arg(b));
  return l;
}

// What the page helpers share. It is a local of settings_dialog_view and is gone when the build
// ends, so a handler must copy `send` out of it and never keep a reference to the Ctx.
struct Ctx {
  QWidget* parent;
  SendDialog send;
  void msg(app::SettingsMessage m) const { send(app::dmsg::Settings{std::move(m)}); }
};

// Makes a button that sends a fixed message on each click. Passing nullopt for the message gives a
// disabled button with no handler, which is how the install button is drawn while an installation
// runs.
QPushButton* button(const Ctx& c, QWidget* parent, const std::string& s, int px, int v, int h,
                    Style style, std::optional<app::SettingsMessage> message) {
  auto* b = sized(new QPushButton(control_text(s), parent), px);
  b->setStyleSheet(button_style(style, v, h));
  b->setProperty("suggested", style == Style::Suggested);
  // Tab reaches the button but a click does not move the focus to it, so a click leaves the focus
  // where it was, for example in a text input.
  b->setFocusPolicy(Qt::TabFocus);
  if (message) {
    auto send = c.send;
    QObject::connect(b, &QPushButton::clicked, b,
                     [send, m = *message] { send(app::dmsg::Settings{m}); });
  } else {
    b->setEnabled(false);
  }
  return b;
}

// Makes a check box whose message depends on its new state: `make` is called with the value just
// toggled to, and its result is sent.
QCheckBox* checkbox(const Ctx& c, QWidget* parent, const std::string& s, bool checked,
                    std::function<app::SettingsMessage(bool)> make) {
  auto* box = sized(new QCheckBox(control_text(s), parent), 13);
  // Set before the handler is connected; the other way round, drawing a ticked box would itself
  // send a message.
  box->setChecked(checked);
  box->setFocusPolicy(Qt::TabFocus);
  auto send = c.send;
  QObject::connect(box, &QCheckBox::toggled, box,
                   [send, make](bool on) { send(app::dmsg::Settings{make(on)}); });
  return box;
}

// A row of radio buttons; `selected` names the filled one (none: -1). A row too wide for the
// page goes on in a new line rather than running past the page's edge.
QWidget* radio_row(const Ctx& c, QWidget* parent, int spacing,
                   const std::vector<std::pair<std::string, app::SettingsMessage>>& options,
                   int selected, QWidget* lead = nullptr, bool vertical = false) {
  auto* w = new QWidget(parent);
  // Both branches must have one type for the conditional, hence the cast. Only the horizontal form
  // can wrap; the vertical one puts one button on each line.
  QLayout* l = vertical ? static_cast<QLayout*>(column(w, spacing)) : new FlowRow(w, spacing);
  if (lead) {
    l->addWidget(lead);
    // A fixed width is also the minimum width, so a lead of 110 with spacing 16 gives an indent of
    // 126, the place where the first option starts. For a vertical row the cast yields null and no
    // indent is set.
    if (auto* flow = dynamic_cast<FlowRow*>(l)) flow->set_indent(lead->minimumWidth() + spacing);
  }
  // Belonging to a group also switches off the automatic exclusivity that radio buttons with a
  // common parent have by default, so the setting on the next line decides alone.
  auto* group = new QButtonGroup(w);
  group->setExclusive(false);  // none may be selected
  for (std::size_t i = 0; i < options.size(); ++i) {
    auto* r = sized(new QRadioButton(control_text(options[i].first), w), 12);
    r->setChecked(static_cast<int>(i) == selected);
    r->setFocusPolicy(Qt::TabFocus);
    group->addButton(r);
    auto send = c.send;
    // Listens to clicked and not to toggled, so that setChecked, both above and inside the
    // handler, sends nothing by itself.
    QObject::connect(r, &QRadioButton::clicked, r, [send, m = options[i].second, r] {
      // In a group that is not exclusive, a click on the filled button would empty it; this fills
      // it again. The group does not clear the button filled before, so the row shows one choice
      // again when it is built from the new state.
      r->setChecked(true);
      send(app::dmsg::Settings{m});
    });
    l->addWidget(r);
  }
  return w;
}

// Makes a text input that sends the full text after each edit, wrapped by `edit` into the page's
// message. With `enter` given, the Return key sends that message too; without it, Return sends
// nothing.
QLineEdit* input(const Ctx& c, QWidget* parent, const char* id, const std::string& placeholder,
                 const std::string& value, std::function<app::SettingsMessage(std::string)> edit,
                 std::optional<app::SettingsMessage> enter = std::nullopt) {
  auto* e = sized(new QLineEdit(q(value), parent), 12);
  e->setObjectName(QString::fromLatin1(id));
  e->setPlaceholderText(q(placeholder));
  e->setTextMargins(4, 4, 4, 4);
  auto send = c.send;
  // textEdited fires for the user's typing but not for setText, so code that fills the field from
  // the state causes no message in return.
  QObject::connect(e, &QLineEdit::textEdited, e, [send, edit](const QString& t) {
    send(app::dmsg::Settings{edit(t.toStdString())});
  });
  if (enter)
    QObject::connect(e, &QLineEdit::returnPressed, e,
                     [send, m = *enter] { send(app::dmsg::Settings{m}); });
  return e;
}

QFrame* divider(QWidget* parent, bool vertical) {
  auto* f = new QFrame(parent);
  f->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  return f;
}

// A list column: rows separated by dividers.
QVBoxLayout* list_column(QVBoxLayout* page, QWidget* parent) {
  // The list gets a widget of its own so that its spacing of 4 is independent of the page's. Row
  // widgets may be created as children of the page: adding their layout here moves them under this
  // box.
  auto* box = new QWidget(parent);
  auto* l = column(box, 4);
  page->addWidget(box);
  return l;
}
void add_list_row(QVBoxLayout* list, QWidget* parent, QLayout* row) {
  // The divider goes before a row and not after it, so the first row has none above and the last
  // none below. With three rows the layout holds five items.
  if (list->count() > 0) list->addWidget(divider(parent, false));
  list->addLayout(row);
}

// Pages ------------------------------------------------------------------------------------

void general_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(label(page, tr("settings-language")));
  l->addWidget(description(page, tr("settings-language-desc")));
  // Any language other than "pl" fills the English button, so this row always has a choice.
  l->addWidget(radio_row(c, page, 16,
                         {{"English", sm::SetLanguage{"en"}}, {"Polski", sm::SetLanguage{"pl"}}},
                         s.language == "pl" ? 1 : 0));
  l->addWidget(text(page, tr("settings-behaviour"), 13));
  l->addWidget(checkbox(c, page, tr("settings-auto-close"), s.auto_close_progress,
                        [](bool on) { return sm::SetAutoClose{on}; }));
  l->addWidget(text(page, tr("settings-startup"), 13));
  l->addWidget(checkbox(c, page, tr("settings-single-instance"), s.single_instance,
                        [](bool on) { return sm::SetSingleInstance{on}; }));
  l->addWidget(description(page, tr("settings-single-instance-desc")));
  l->addWidget(text(page, tr("settings-size-format"), 13));
  l->addWidget(description(page, tr("settings-size-format-desc")));
  // Only 0, 1 and 2 have a button, and anything else counts as 1: a stored 5 becomes 1. The result
  // serves both as the index of the filled button and as the precision of the preview, so the two
  // agree.
  const int decimals = s.size_decimals == 0 ? 0 : s.size_decimals == 2 ? 2 : 1;
  // Makes the caption in front of a radio row. The same fixed width in both rows lines their
  // options up, and radio_row reads that width to work out its indent.
  auto lead = [&](const char* id) {
    auto* t = text(page, tr(id), 12);
    t->setFixedWidth(110);
    t->setWordWrap(false);
    return t;
  };
  l->addWidget(radio_row(
      c, page, 16,
      {{"0", sm::SetSizeDecimals{0}}, {"1", sm::SetSizeDecimals{1}}, {"2", sm::SetSizeDecimals{2}}},
      decimals, lead("settings-size-decimals")));
  l->addWidget(radio_row(c, page, 16,
                         {{tr("settings-size-unit-decimal"), sm::SetBinaryUnits{false}},
                          {tr("settings-size-unit-binary"), sm::SetBinaryUnits{true}}},
                         s.size_binary_units ? 1 : 0, lead("settings-size-unit-base")));
  // The sample size is 1.536 times 10^9, or about 1.43 times 2^30, so the choice of base and the
  // number of decimals both have something to show.
  auto* preview = description(
      page, i18n::tr_args(
                "settings-size-preview",
                {{"example", util::format_size(s.size_binary_units,
                                               static_cast<std::uint8_t>(decimals), 1536000000)}}));
  preview->setObjectName(QStringLiteral("settingsSizePreview"));
  l->addWidget(preview);
  // A widget of its own keeps the caption, the description and the input 4 pixels apart, closer
  // than the items of the page.
  auto* terminal = new QWidget(page);
  auto* tl = column(terminal, 4);
  tl->addWidget(label(terminal, tr("settings-terminal")));
  tl->addWidget(description(terminal, tr("settings-terminal-desc")));
  tl->addWidget(input(c, terminal, "settingsTerminal", s.terminal_hint, s.terminal_command,
                      [](std::string t) { return sm::TerminalChanged{std::move(t)}; }));
  l->addWidget(terminal);
}

void theme_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(label(page, tr("settings-theme")));
  l->addWidget(description(page, tr("settings-theme-desc")));
  const std::array<const char*, 4> names = {"system", "light", "dark", "custom"};
  // Stays -1 when the stored theme is none of the four names, and then no button is filled.
  int selected = -1;
  std::vector<std::pair<std::string, app::SettingsMessage>> options;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s.theme == names[i]) selected = static_cast<int>(i);
    options.emplace_back(tr(std::string("settings-theme-") + names[i]), sm::SetTheme{names[i]});
  }
  l->addWidget(radio_row(c, page, 16, options, selected));
  // The colour controls belong to the custom theme alone, so for the others the page ends here.
  if (s.theme != "custom") return;
  l->addWidget(text(page, tr("settings-custom-colors"), 13));
  l->addWidget(description(page, tr("settings-custom-colors-desc")));
  auto* swatches = new QWidget(page);
  auto* row = row_layout(8);
  swatches->setLayout(row);
  auto* primary = text(swatches, tr("settings-color-primary"), 12);
  primary->setFixedWidth(110);
  row->addWidget(primary, 0, Qt::AlignVCenter);
  auto* inner = row_layout(6);
  static constexpr std::array<std::array<float, 3>, 9> COLORS = {{{0.98f, 0.55f, 0.15f},
                                                                  {0.39f, 0.51f, 0.98f},
                                                                  {0.54f, 0.71f, 0.98f},
                                                                  {0.24f, 0.71f, 0.55f},
                                                                  {0.96f, 0.76f, 0.26f},
                                                                  {0.91f, 0.35f, 0.32f},
                                                                  {0.79f, 0.46f, 0.91f},
                                                                  {0.95f, 0.55f, 0.66f},
                                                                  {0.62f, 0.63f, 0.66f}}};
  for (std::size_t i = 0; i < COLORS.size(); ++i) {
    const auto& col = COLORS[i];
    // The channels are floats that may have been stored and read back, so they are compared with a
    // tolerance: 250/255 is about 0.9804 and still matches 0.98. No two colours of the table are
    // that close in all three channels, so at most one swatch is marked. Alpha is not compared.
    const bool near = std::fabs(col[0] - s.primary_color.r) < 0.01f &&
                      std::fabs(col[1] - s.primary_color.g) < 0.01f &&
                      std::fabs(col[2] - s.primary_color.b) < 0.01f;
    auto* b = button(c, swatches, "", 12, 3, 3, near ? Style::Suggested : Style::Text,
                     sm::PickPrimaryColor{{col[0], col[1], col[2], 1.0f}});
    b->setObjectName(QStringLiteral("swatch%1").arg(i));
    // The frame paints the colour and the button around it takes the click, since a plain QFrame
    // ignores mouse events and Qt passes them on to its parent. The marked swatch shows its
    // highlight in the rim around the frame.
    auto* box = new QFrame(b);
    box->setFixedSize(22, 22);
    // Channels from 0 to 1 are scaled to 0 to 255 and rounded: 0.98 gives 249.9 and so 250.
    box->setStyleSheet(QStringLiteral("background: rgb(%1, %2, %3); border: 1px solid rgb(102, "
                                      "102, 102); border-radius: 3px;")
                           .arg(std::lround(col[0] * 255))
                           .arg(std::lround(col[1] * 255))
                           .arg(std::lround(col[2] * 255)));
    auto* bl = new QHBoxLayout(b);
    bl->setContentsMargins(3, 3, 3, 3);
    bl->addWidget(box);
    // The frame's 22 pixels and a margin of 3 on each side; change the three numbers together.
    b->setFixedSize(28, 28);
    inner->addWidget(b);
  }
  row->addLayout(inner);
  row->addStretch(1);
  l->addWidget(swatches);
  auto* reset =
      button(c, page, tr("settings-reset-colors"), 11, 3, 8, Style::Standard, sm::ResetColors{});
  l->addWidget(reset, 0, Qt::AlignLeft);
  // Any base other than "light" shows as dark.
  l->addWidget(radio_row(c, page, 4,
                         {{tr("settings-theme-dark"), sm::SetCustomBase{"dark"}},
                          {tr("settings-theme-light"), sm::SetCustomBase{"light"}}},
                         s.custom_base == "light" ? 1 : 0, nullptr, true));
}

void plugins_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(text(page, tr("settings-plugins"), 13));
  l->addWidget(description(page, tr("settings-plugins-desc")));
  l->addWidget(colored(text(page, tr("settings-plugins-trust"), 11), 217, 166, 0));
  // While an installation runs the text changes and the message is nullopt, so button() disables
  // it and a second installation cannot be started from here.
  auto* install = button(
      c, page, tr(s.installing ? "settings-installing" : "settings-install"), 12, 4, 12,
      Style::Standard,
      s.installing ? std::nullopt : std::optional<app::SettingsMessage>(sm::InstallPlugin{}));
  install->setObjectName(QStringLiteral("settingsInstall"));
  l->addWidget(install, 0, Qt::AlignLeft);
  // The error row exists only while the state holds an error. The ✕ just sends a message; the row
  // goes when the view is built from a state without the error.
  if (s.install_error) {
    auto* row = row_layout(4);
    auto* err = colored(
        text(page, i18n::tr_args("settings-install-failed", {{"error", *s.install_error}}), 11),
        217, 51, 51);
    err->setObjectName(QStringLiteral("settingsInstallError"));
    row->addWidget(err, 1);
    row->addWidget(button(c, page, "✕", 10, 1, 4, Style::Standard, sm::DismissInstallError{}));
    l->addLayout(row);
  }
  auto* list = list_column(l, page);
  if (s.plugins.empty()) {
    list->addWidget(description(page, tr("settings-plugins-none")));
    return;
  }
  for (const auto& p : s.plugins) {
    auto* row = row_layout(p.removable ? 8 : 6);
    // The id is copied into the handler, because p refers into the caller's state, which may be
    // gone by the time the box is toggled.
    auto* box = checkbox(c, page, p.label, p.enabled, [id = p.id](bool on) {
      return sm::TogglePlugin{id, on};
    });
    // The id in the object name tells the rows apart, so that one plugin's box can be found with
    // findChild.
    box->setObjectName(q("plugin:" + p.id));
    row->addWidget(box, 0, Qt::AlignVCenter);
    if (p.version) {
      auto* v = description(page, "v" + *p.version);
      v->setWordWrap(false);
      row->addWidget(v, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    if (p.removable) {
      auto* remove = button(c, page, tr("settings-remove"), 11, 1, 8, Style::Destructive,
                            sm::RemovePlugin{p.id});
      remove->setObjectName(q("remove:" + p.id));
      row->addWidget(remove, 0, Qt::AlignVCenter);
    }
    add_list_row(list, page, row);
  }
}

void editors_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(text(page, tr("settings-editors"), 13));
  l->addWidget(description(page, tr("settings-editors-desc")));
  auto* list = list_column(l, page);
  // No return is needed after this notice: the loop below has nothing to do, and the row for
  // adding an editor must appear even when the list is empty.
  if (s.editors.empty()) list->addWidget(description(page, tr("settings-editors-none")));
  for (std::size_t i = 0; i < s.editors.size(); ++i) {
    auto* row = row_layout(8);
    auto* mime = text(page, s.editors[i].mime, 12);
    mime->setFixedWidth(160);
    row->addWidget(mime, 0, Qt::AlignVCenter);
    row->addWidget(text(page, s.editors[i].command, 12), 1, Qt::AlignVCenter);
    // The message carries the row's position and not its MIME type, so it is valid only for the
    // list this view was built from. When the editors change, the view has to be built again
    // before another removal, or the index would name a different entry.
    row->addWidget(
        button(c, page, tr("settings-remove"), 11, 1, 8, Style::Destructive, sm::RemoveEditor{i}),
        0, Qt::AlignVCenter);
    add_list_row(list, page, row);
  }
  auto* add = row_layout(8);
  // Return in either input sends the same AddEditor as the button. The message carries no text:
  // the two fields have already reached the state through their own edit messages.
  auto* mime = input(
      c, page, "settingsEditorMime", tr("settings-editors-mime-placeholder"), s.new_editor_mime,
      [](std::string t) { return sm::NewEditorMimeChanged{std::move(t)}; }, sm::AddEditor{});
  mime->setFixedWidth(200);
  add->addWidget(mime);
  add->addWidget(
      input(
          c, page, "settingsEditorCommand", tr("settings-editors-cmd-placeholder"),
          s.new_editor_command,
          [](std::string t) { return sm::NewEditorCommandChanged{std::move(t)}; }, sm::AddEditor{}),
      1);
  add->addWidget(button(c, page, tr("settings-add"), 11, 4, 12, Style::Suggested, sm::AddEditor{}));
  l->addLayout(add);
}

void keybindings_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(text(page, tr("settings-shortcuts"), 13));
  l->addWidget(description(page, tr("settings-shortcuts-desc")));
  auto* holder = new QWidget(page);
  auto* hl = column(holder, 0);
  // Replaces the zero margins set by column(), keeping the rebind buttons 14 pixels clear of the
  // right edge.
  hl->setContentsMargins(0, 0, 14, 0);
  auto* list = list_column(hl, holder);
  for (const auto& r : s.keybindings) {
    // An empty optional equals no string, so no row is in capture when the state names no command.
    const bool capturing = s.capturing == r.command;
    auto* row = row_layout(8);
    auto* name = text(holder, r.label, 12);
    name->setFixedWidth(210);
    name->setWordWrap(false);
    row->addWidget(name, 0, Qt::AlignVCenter);
    // The middle column shows one of three things: the prompt while this row waits for keys, a
    // dash when no chord is bound, or else the chord. All three get the same object name below.
    QLabel* chord = nullptr;
    if (capturing)
      chord = colored(text(holder, tr("settings-capturing"), 11), 128, 184, 255);
    else if (r.chord.empty())
      chord = description(holder, "—");
    else
      chord = text(holder, r.chord, 12);
    chord->setObjectName(q("chord:" + r.command));
    row->addWidget(chord, 1, Qt::AlignVCenter);
    // The button stays enabled during capture and still sends StartRebind for its command; only
    // its text changes.
    auto* rebind = button(c, holder, capturing ? "…" : tr("settings-rebind"), 11, 1, 8,
                          Style::Standard, sm::StartRebind{r.command});
    rebind->setObjectName(q("rebind:" + r.command));
    row->addWidget(rebind, 0, Qt::AlignVCenter);
    add_list_row(list, holder, row);
  }
  l->addWidget(holder);
}

void misc_page(const Ctx& c, QWidget* page, QVBoxLayout* l, const app::SettingsState& s) {
  using i18n::tr;
  l->addWidget(text(page, tr("settings-performance"), 13));
  l->addWidget(label(page, tr("settings-refresh-delay")));
  l->addWidget(description(page, tr("settings-refresh-delay-desc")));
  // The field works on text and not on a number, so a half-typed or empty value can be shown as it
  // is. The "10" is only the placeholder seen while the field is empty.
  auto* delay = input(c, page, "settingsRefreshDelay", "10", s.refresh_delay_text,
                      [](std::string t) { return sm::RefreshDelayChanged{std::move(t)}; });
  delay->setFixedWidth(80);
  l->addWidget(delay);
  l->addWidget(label(page, tr("settings-size-jobs")));
  l->addWidget(description(page, tr("settings-size-jobs-desc")));
  auto* jobs = input(c, page, "settingsSizeJobs", "4", s.size_jobs_text,
                     [](std::string t) { return sm::SizeJobsChanged{std::move(t)}; });
  jobs->setFixedWidth(80);
  l->addWidget(jobs);
  l->addWidget(label(page, tr("settings-log-level")));
  l->addWidget(description(page, tr("settings-log-level-desc")));
  // Each pair holds the text shown, which is not translated, and the value that is compared with
  // the state and sent. A stored level that matches none of the values leaves the row without a
  // filled button.
  const std::array<std::pair<const char*, const char*>, 5> levels = {{{"Error", "error"},
                                                                      {"Warn", "warn"},
                                                                      {"Info", "info"},
                                                                      {"Debug", "debug"},
                                                                      {"Trace", "trace"}}};
  std::vector<std::pair<std::string, app::SettingsMessage>> options;
  int selected = -1;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (s.log_level == levels[i].second) selected = static_cast<int>(i);
    options.emplace_back(levels[i].first, sm::SetLogLevel{levels[i].second});
  }
  l->addWidget(radio_row(c, page, 16, options, selected));
  l->addWidget(text(page, tr("settings-log-filters"), 13));
  l->addWidget(checkbox(c, page, tr("settings-quiet-ui"), s.quiet_ui_logs,
                        [](bool on) { return sm::SetQuietUiLogs{on}; }));
  l->addWidget(description(page, tr("settings-quiet-ui-desc")));
  l->addWidget(text(page, tr("settings-updates"), 13));
  l->addWidget(checkbox(c, page, tr("settings-auto-check-updates"), s.auto_check_updates,
                        [](bool on) { return sm::SetAutoCheckUpdates{on}; }));
  l->addWidget(description(page, tr("settings-auto-check-updates-desc")));
}

}  // namespace

// Builds the dialog from top to bottom: title, then categories beside the page, then footer. The
// returned widget is a child of `parent` and owns everything made here, so deleting it also drops
// the handlers.
QWidget* settings_dialog_view(QWidget* parent, const app::SettingsState& state,
                              const SendDialog& send) {
  using i18n::tr;
  const Ctx c{parent, send};
  auto* root = new QWidget(parent);
  root->setObjectName(QStringLiteral("settingsDialog"));
  auto* l = column(root, 10);
  l->addWidget(text(root, tr("settings-title"), 18));

  auto* middle = row_layout(12);
  auto* cats = new QWidget(root);
  cats->setFixedWidth(180);
  auto* cl = column(cats, 2);
  // The position in this table is cast to SettingsCategory below, so the order must follow the
  // numbering of that enum; a name put elsewhere would open another category's page.
  const std::array<const char*, 6> names = {"settings-cat-general",     "settings-cat-theme",
                                            "settings-cat-plugins",     "settings-cat-editors",
                                            "settings-cat-keybindings", "settings-cat-misc"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto cat = static_cast<SettingsCategory>(i);
    auto* b =
        button(c, cats, tr(names[i]), 12, 4, 10,
               cat == state.category ? Style::Suggested : Style::Standard, sm::SelectCategory{cat});
    // The page's own button takes the keyboard when the dialog is drawn; Tab and Space
    // move through the controls from there.
    b->setObjectName(cat == state.category ? QString::fromLatin1(DIALOG_INPUT_ID)
                                           : QStringLiteral("settingsCategory%1").arg(i));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cl->addWidget(b);
  }
  cl->addStretch(1);
  middle->addWidget(cats);
  middle->addWidget(divider(root, true));

  auto* scroll = new QScrollArea(root);
  scroll->setObjectName(QStringLiteral("settingsPage"));
  // The page takes the width of the viewport, which makes labels and radio rows wrap. That is why
  // the horizontal scroll bar can stay off without hiding them.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // A scroll area accepts focus by default and would be an extra stop for the Tab key between the
  // categories and the page's controls.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  auto* page = new QWidget(scroll);
  auto* pl = column(page, 8);
  pl->setContentsMargins(0, 0, 8, 0);
  // Only the selected category's page is built. Choosing another sends SelectCategory, and its
  // page appears with the next build.
  switch (state.category) {
    case SettingsCategory::General:
      general_page(c, page, pl, state);
      break;
    case SettingsCategory::Theme:
      theme_page(c, page, pl, state);
      break;
    case SettingsCategory::Plugins:
      plugins_page(c, page, pl, state);
      break;
    case SettingsCategory::Editors:
      editors_page(c, page, pl, state);
      break;
    case SettingsCategory::Keybindings:
      keybindings_page(c, page, pl, state);
      break;
    case SettingsCategory::Misc:
      misc_page(c, page, pl, state);
      break;
  }
  // Takes up the spare height, so a short page stays at the top instead of spreading its rows.
  pl->addStretch(1);
  // Hands the page over to the scroll area, which owns it from here on. The page must have its
  // layout by now, or it would not be sized properly.
  scroll->setWidget(page);
  middle->addWidget(scroll, 1);
  l->addLayout(middle, 1);

  // The footer lies outside the scroll area, so both buttons stay in view for every category and
  // scroll position.
  auto* footer = row_layout(8);
  auto* reset = button(c, root, tr("settings-reset-keybindings"), 12, 4, 12, Style::Standard,
                       sm::ResetKeybindings{});
  reset->setObjectName(QStringLiteral("settingsResetKeybindings"));
  footer->addWidget(reset);
  footer->addStretch(1);
  auto* close = button(c, root, tr("button-close"), 13, 4, 12, Style::Suggested, sm::Close{});
  close->setObjectName(QStringLiteral("settingsClose"));
  footer->addWidget(close);
  l->addLayout(footer);
  return root;
}

// Cuts a digest into two parts for two lines; a SHA-256 in hex has 64 characters and gives 32 and
// 32. A text of up to 32 bytes, or one where the cut would fall inside a UTF-8 character, comes
// back whole with an empty second part. The two parts joined always give the input.
std::pair<std::string, std::string> split_digest(const std::string& digest) {
  if (digest.size() <= 32) return {digest, ""};
  // A byte 10xxxxxx continues a character: no split there.
  if ((static_cast<unsigned char>(digest[32]) & 0xC0) == 0x80) return {digest, ""};
  return {digest.substr(0, 32), digest.substr(32)};
}

QWidget* plugin_install_view(QWidget* parent, const app::dlg::PluginInstall& install,
                             bool size_binary_units, std::uint8_t size_decimals,
                             const SendDialog& send) {
  using i18n::tr;
  namespace pim = app::plugin_install_msg;
  auto* body = new QWidget(parent);
  body->setObjectName(QStringLiteral("pluginInstallDialog"));
  auto* l = column(body, 10);
  l->addWidget(text(body, tr("plugin-install-title"), 16));
  l->addWidget(text(body, tr("plugin-install-trust"), 13));
  auto* warn = new QWidget(body);
  auto* wl = column(warn, 1);
  for (const char* id : {"plugin-install-warn-1", "plugin-install-warn-2", "plugin-install-warn-3"})
    wl->addWidget(text(warn, tr(id), 11));
  l->addWidget(warn);

  auto* facts = new QWidget(body);
  auto* fl = column(facts, 4);
  // Adds one line to the facts: a caption 80 pixels wide, held at the top so that it stays level
  // with the first line of a longer value, then the value itself.
  auto fact = [&](const char* id, QWidget* value) {
    auto* row = row_layout(4);
    auto* name = text(facts, tr(id), 11);
    name->setFixedWidth(80);
    row->addWidget(name, 0, Qt::AlignTop);
    row->addWidget(value, 1);
    fl->addLayout(row);
  };
  auto* source = text(facts, install.source, 11);
  source->setObjectName(QStringLiteral("pluginInstallSource"));
  fact("plugin-install-source", source);
  fact("plugin-install-size",
       text(facts, util::format_size(size_binary_units, size_decimals, install.size), 11));
  auto* sha = new QWidget(facts);
  auto* sl = column(sha, 0);
  // The second label is added even when `rest` is empty, so its object name can be found for any
  // digest.
  const auto [first, rest] = split_digest(install.sha256);
  auto* line1 = text(sha, first, 11);
  line1->setObjectName(QStringLiteral("pluginInstallSha1"));
  auto* line2 = text(sha, rest, 11);
  line2->setObjectName(QStringLiteral("pluginInstallSha2"));
  for (auto* line : {line1, line2}) {
    // Each half must stay on its own line, as wrapping would break the digest at other places; the
    // selection by mouse lets the user copy it.
    line->setWordWrap(false);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sl->addWidget(line);
  }
  fact("plugin-install-sha", sha);
  // Shows the folder that holds the target: "/a/b" gives "/a". A bare name has no parent, and the
  // root is its own parent, so in both cases the target itself is shown.
  const std::filesystem::path target(install.target);
  const std::string folder = target.has_parent_path() && target.parent_path() != target
                                 ? target.parent_path().string()
                                 : install.target;
  auto* where = text(facts, folder, 11);
  where->setObjectName(QStringLiteral("pluginInstallTarget"));
  fact("plugin-install-target", where);
  l->addWidget(facts);

  auto* ack = new QCheckBox(control_text(tr("plugin-install-ack")), body);
  ack->setObjectName(QStringLiteral("pluginInstallAck"));
  ack->setChecked(install.acknowledged);
  // Neither Tab nor a click gives the box or the two buttons the focus, unlike the controls of the
  // settings pages.
  ack->setFocusPolicy(Qt::NoFocus);
  QObject::connect(ack, &QCheckBox::toggled, ack,
                   [send](bool on) { send(app::dmsg::PluginInstall{pim::Acknowledge{on}}); });
  l->addWidget(ack);

  auto* buttons = row_layout(8);
  buttons->addStretch(1);
  auto* back = sized(new QPushButton(control_text(tr("button-cancel")), body), 12);
  back->setObjectName(QStringLiteral("pluginInstallBack"));
  back->setStyleSheet(button_style(Style::Standard, 4, 12));
  back->setFocusPolicy(Qt::NoFocus);
  QObject::connect(back, &QPushButton::clicked, back,
                   [send] { send(app::dmsg::PluginInstall{pim::Back{}}); });
  auto* confirm = sized(new QPushButton(control_text(tr("plugin-install-confirm")), body), 12);
  confirm->setObjectName(QStringLiteral("pluginInstallConfirm"));
  confirm->setStyleSheet(button_style(Style::Suggested, 4, 12));
  confirm->setProperty("suggested", true);
  confirm->setFocusPolicy(Qt::NoFocus);
  confirm->setEnabled(install.acknowledged);
  // Checks the box itself at the moment of the click and not the `install` record, which belongs
  // to the build and does not follow later ticks. The box and the button sit under the same body,
  // so the pointer lives as long as the handler needs it.
  QObject::connect(confirm, &QPushButton::clicked, confirm, [send, ack] {
    if (ack->isChecked()) send(app::dmsg::PluginInstall{pim::Install{}});
  });
  // The button follows the box at once; the record follows through Acknowledge.
  QObject::connect(ack, &QCheckBox::toggled, confirm, &QPushButton::setEnabled);
  buttons->addWidget(back);
  buttons->addWidget(confirm);
  l->addLayout(buttons);
  return dialog_card(parent, body);
}

// Joins the listed settings into one string, so two states can be compared by comparing keys. The
// texts being typed are not part of it: a caller that rebuilds on a changed key then keeps the
// input, with its cursor and focus, while the user types.
std::string settings_view_key(const app::SettingsState& state) {
  app::SettingsState s = state;
  // Typed texts are left out; a rebuild resets them anyway, and other fields change with it.
  s.terminal_command.clear();
  s.refresh_delay_text.clear();
  s.size_jobs_text.clear();
  s.new_editor_mime.clear();
  s.new_editor_command.clear();
  std::string key = std::to_string(static_cast<int>(s.category));
  // The separator in front of each field keeps neighbours apart: "ab" then "c" differs from "a"
  // then "bc".
  auto add = [&](const std::string& t) {
    key += '\x1f';
    key += t;
  };
  add(s.language);
  add(s.terminal_hint);
  // Each bool becomes 0 or 1, so the flags can share one field without separators. With auto
  // close, one decimal, quiet logs and update checks on and the rest off, it reads 1010011.
  add(std::to_string(s.auto_close_progress) + std::to_string(s.single_instance) +
      std::to_string(s.size_decimals) + std::to_string(s.size_binary_units) +
      std::to_string(s.installing) + std::to_string(s.quiet_ui_logs) +
      std::to_string(s.auto_check_updates));
  add(s.theme);
  add(s.custom_base);
  // std::to_string writes six decimals, so 0.98 becomes "0.980000" and a smaller difference than
  // that leaves the key as it was.
  add(std::to_string(s.primary_color.r) + "," + std::to_string(s.primary_color.g) + "," +
      std::to_string(s.primary_color.b));
  // An enabled, removable plugin "foo" adds "foo+r", and a disabled one that cannot be removed
  // adds "foo-".
  for (const auto& p : s.plugins)
    add(p.id + (p.enabled ? "+" : "-") + (p.removable ? "r" : ""));
  add(s.install_error.value_or("\x01"));
  // A second separator divides the two texts inside one entry, so moving a character from the type
  // to the command changes the key.
  for (const auto& e : s.editors)
    add(e.mime + "\x1e" + e.command);
  for (const auto& k : s.keybindings)
    add(k.chord);
  add(s.capturing.value_or("\x01"));
  add(s.log_level);
  return key;
}

}  // namespace plimbar::views::dialogs
