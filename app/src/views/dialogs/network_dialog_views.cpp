/*
 * Builds the widget trees of four dialogs, the connection form, the saved shares, the bookmarks
 * and the password prompt, each from the record passed in and wrapped by dialog_card. Nothing here
 * updates a tree once it is built: a user action sends a message through a copy of `send`, and a
 * changed record shows when its view is built again. Indices in the messages are positions in the
 * record's lists at build time. The two list dialogs share one sequence, list_area first, then
 * add_item for each entry, then finish_list, which closes the list and starts the scroll reports.
 */
#include "views/dialogs/network_dialog_views.hpp"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <vector>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

namespace nm = app::network_msg;
namespace bm = app::bookmarks_msg;
namespace pw = app::password_msg;

// The width of a list: the card's inner width (the card's 560 less its padding of 16 a side).
constexpr int LIST_WIDTH = CARD_MAX_WIDTH - 2 * 16;

// The grey of hints and secondary texts, rgba(0.6, 0.6, 0.6, 1.0).
const QColor HINT_GREY = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 1.0f);
// The colour of a bookmark group's header, rgba(0.55, 0.70, 0.95, 1.0).
const QColor GROUP_BLUE = QColor::fromRgbF(0.55f, 0.70f, 0.95f, 1.0f);

// Starts from the widget's current font, so family and weight survive and just the size changes.
void set_pixel_size(QWidget* w, int size) {
  QFont font = w->font();
  font.setPixelSize(size);
  w->setFont(font);
}

// Replaces the widget's whole style sheet, so a second call, or any other sheet set later, drops
// this colour. The channels are written as 0 to 255: HINT_GREY becomes rgba(153, 153, 153, 255).
void set_text_colour(QWidget* w, const QColor& colour) {
  w->setStyleSheet(QStringLiteral("color: rgba(%1, %2, %3, %4);")
                       .arg(colour.red())
                       .arg(colour.green())
                       .arg(colour.blue())
                       .arg(colour.alpha()));
}

QLabel* text(QWidget* parent, const std::string& s, int size) {
  QLabel* label = plain_label(s, parent);
  set_pixel_size(label, size);
  return label;
}

QLabel* grey_text(QWidget* parent, const std::string& s, int size) {
  auto* label = text(parent, s, size);
  set_text_colour(label, HINT_GREY);
  return label;
}

// A text inside a list row at `size` that wraps at word or character boundaries and lets
// clicks through to the row's button.
WrappedText* row_text(QWidget* parent, const std::string& s, int size, const char* name) {
  auto* t = new WrappedText(s, parent);
  t->setObjectName(QString::fromLatin1(name));
  set_pixel_size(t, size);
  t->setAttribute(Qt::WA_TransparentForMouseEvents);
  return t;
}

// `v` is the vertical and `h` the horizontal padding, so 2 and 8 give "padding: 2px 8px;". A style
// name not matched here, such as "standard", gets the padding alone and no colours of its own.
QString button_sheet(const QString& style, int v, int h) {
  const QString padding = QStringLiteral("padding: %1px %2px;").arg(v).arg(h);
  if (style == QLatin1String("suggested"))
    return QStringLiteral(
               "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
               "border-radius: 4px; %1 }")
        .arg(padding);
  if (style == QLatin1String("destructive"))
    return QStringLiteral(
               "QPushButton { background: rgb(200, 60, 60); color: white; border-radius: 4px; "
               "%1 }")
        .arg(padding);
  if (style == QLatin1String("text"))
    return QStringLiteral(
               "QPushButton { background: transparent; border: none; text-align: left; %1 } "
               "QPushButton:hover { background: palette(midlight); }")
        .arg(padding);
  return QStringLiteral("QPushButton { %1 }").arg(padding);
}

// A plain button of `style` with its padding, sending `message` when clicked.
QPushButton* button(QWidget* parent, const std::string& label, const char* style, int v, int h,
                    int size, app::DialogMessage message, const SendDialog& send) {
  auto* b = new QPushButton(control_text(label), parent);
  // A size of 0 keeps the default font, which the Cancel, confirm and Close buttons use.
  if (size > 0) set_pixel_size(b, size);
  b->setProperty(BUTTON_STYLE_PROPERTY, QString::fromLatin1(style));
  // Compares the characters through a string_view; comparing the two `const char*` values directly
  // would compare addresses.
  b->setProperty("suggested", std::string_view(style) == "suggested");
  b->setStyleSheet(button_sheet(QString::fromLatin1(style), v, h));
  // Clicking a button leaves the keyboard focus where it was, so the user can go on typing in an
  // input.
  b->setFocusPolicy(Qt::NoFocus);
  // Both are captured by copy because the click comes long after the references passed to this
  // function have ended. The message is sent as a copy too, so the button works for repeated
  // clicks.
  QObject::connect(b, &QPushButton::clicked, b, [send, message] { send(message); });
  return b;
}

QPushButton* delete_button(QWidget* parent, app::DialogMessage message, const SendDialog& send) {
  auto* b = button(parent, "\u2715", "destructive", 2, 8, 11, std::move(message), send);
  // Takes the font after button() has set its 11 pixels, so bold is added without losing the size.
  QFont font = b->font();
  font.setBold(true);
  b->setFont(font);
  return b;
}

// The row closing a form: Cancel and the form's own action on the right, named for the tests.
QPushButton* cancel_and_confirm(QVBoxLayout* layout, QWidget* body, app::DialogMessage cancel,
                                const char* cancel_name, const std::string& confirm_label,
                                app::DialogMessage confirm, const char* confirm_name,
                                const SendDialog& send) {
  auto* buttons = new QWidget(body);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  auto* no =
      button(buttons, i18n::tr("button-cancel"), "standard", 4, 12, 0, std::move(cancel), send);
  no->setObjectName(QString::fromLatin1(cancel_name));
  auto* yes = button(buttons, confirm_label, "suggested", 4, 12, 0, std::move(confirm), send);
  yes->setObjectName(QString::fromLatin1(confirm_name));
  row->addWidget(no);
  row->addWidget(yes);
  layout->addWidget(buttons);
  // The confirm button is returned so that a caller can adjust it; password_view disables it while
  // an unlock is running.
  return yes;
}

// Returns the box for the caller to place and hands its layout out through `layout` for the caller
// to fill. Margins are zero so that nested columns do not add indents.
QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout) {
  auto* box = new QWidget(parent);
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  *layout = l;
  return box;
}

// The close row under a list: a filler and "button-close".
QWidget* close_row(QWidget* parent, app::DialogMessage message, const SendDialog& send) {
  auto* row = new QWidget(parent);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addStretch(1);
  auto* close =
      button(row, i18n::tr("button-close"), "standard", 4, 12, 0, std::move(message), send);
  close->setObjectName(QStringLiteral("dialogClose"));
  l->addWidget(close);
  return row;
}

// The list of a list dialog: items separated by divider lines, each at least 32 high, in a
// scroll area of fixed height carrying the dialogs' shared list name, which reports its scroll
// state with the row height `content / rows`.
struct ListArea {
  // Rows are created as children of `content` and added through `items`, while `area` is what goes
  // into the dialog's own layout.
  QScrollArea* area;
  QVBoxLayout* items;
  QWidget* content;
};

ListArea list_area(QWidget* parent, int height) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("dialogList"));
  area->setFixedHeight(height);
  // The rows' buttons fill the width, so the list takes the card's whole width.
  area->setMinimumWidth(LIST_WIDTH);
  // The content follows the viewport's width, and with the horizontal bar off, long texts have to
  // wrap within it instead of widening the list.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  auto* content = new QWidget(area);
  content->setObjectName(QStringLiteral("dialogListContent"));
  auto* items = new QVBoxLayout(content);
  // The scroll bar keeps its own 8 px beside the rows.
  items->setContentsMargins(0, 0, 8, 0);
  items->setSpacing(0);
  area->setWidget(content);
  return {area, items, content};
}

void add_item(const ListArea& list, QWidget* item) {
  // A divider goes in front of every item but the first, so three items make three holders and two
  // lines. The count includes whatever the layout holds, so items belong before finish_list adds
  // its stretch.
  if (list.items->count() > 0) {
    auto* line = new QFrame(list.content);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    list.items->addWidget(line);
  }
  auto* holder = new QWidget(list.content);
  // This is a minimum, so an item whose text wraps over several lines can grow past it.
  holder->setMinimumHeight(32);
  auto* l = new QHBoxLayout(holder);
  l->setContentsMargins(8, 2, 8, 2);
  l->addWidget(item, 1, Qt::AlignVCenter);
  list.items->addWidget(holder);
}

void finish_list(const ListArea& list, std::size_t rows, app::DialogMessage scrolled_template,
                 const SendDialog& send) {
  // The stretch takes up spare height, keeping a short list packed at the top instead of spread
  // over the area.
  list.items->addStretch(1);
  QScrollArea* area = list.area;
  QObject::connect(area->verticalScrollBar(), &QScrollBar::valueChanged, area,
                   [area, rows, send, scrolled_template](int value) {
                     // The height is read at scroll time, when the layout is settled. Content 640
                     // high with 20 rows reports a row height of 32. It is an average: wrapped
                     // rows and headers may differ from it, and zero rows report 0 rather than
                     // dividing by zero.
                     const float content = static_cast<float>(area->widget()->height());
                     const float row = rows == 0 ? 0.0f : content / static_cast<float>(rows);
                     app::search_msg::ListScrolled s{static_cast<float>(value),
                                                     static_cast<float>(area->viewport()->height()),
                                                     row};
                     // The handler fills in a fresh copy for each scroll step and leaves the
                     // captured template as it was. The template decides whether the report goes
                     // to the network or the bookmarks dialog.
                     app::DialogMessage m = scrolled_template;
                     if (auto* n = std::get_if<app::dmsg::Network>(&m))
                       n->message = s;
                     else if (auto* b = std::get_if<app::dmsg::Bookmarks>(&m))
                       b->message = s;
                     send(std::move(m));
                   });
}

// A list row's button whose label is laid out inside it (`label_row`, margins as the button's
// padding, 2 px vertical and 4 px horizontal): its texts wrap, and the button grows with them.
QPushButton* row_button(QWidget* parent, const char* style, app::DialogMessage message,
                        const SendDialog& send, QHBoxLayout** label_row) {
  // The button's own text stays empty because QPushButton does not wrap its label; the texts are
  // placed in the layout inside it.
  auto* b = button(parent, "", style, 2, 4, 12, std::move(message), send);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Lets the surrounding layout ask how high the button must be at a given width, and the inner
  // layout answers from its wrapped texts.
  policy.setHeightForWidth(true);
  b->setSizePolicy(policy);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(4, 2, 4, 2);
  *label_row = row;
  return b;
}

// A text that takes `parts` shares of its row's width, whatever its length.
void share_width(QWidget* w, int parts) {
  // Ignored drops the text's natural width from the calculation, so the stretch factors alone
  // divide the row. Parts 2 and 3 over 500 free pixels give 200 and 300, however long either text
  // is.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  policy.setHorizontalStretch(parts);
  w->setSizePolicy(policy);
}

// Clamps a selection that points past the end, for instance after the last entry was deleted: 7
// with three entries gives 2. An empty list gives 0, which matches nothing because there are no
// rows to compare.
std::uint64_t highlighted(std::uint64_t selected, std::size_t count) {
  return count == 0 ? 0 : std::min<std::uint64_t>(selected, count - 1);
}

}  // namespace

std::string share_row_text(const config::NetworkShare& share) {
  return share.label + "  \u2014  " + share.scheme + "://" + share.host + ":" +
         std::to_string(share.port);
}

// The connection form ----------------------------------------------------------------------

QWidget* connect_view(QWidget* parent, const app::dlg::Connect& form, const SendDialog& send) {
  QVBoxLayout* layout = nullptr;
  QWidget* body = column(parent, 10, &layout);
  layout->addWidget(text(body, i18n::tr("connection-title"), 18));

  auto* chooser = new QWidget(body);
  auto* chooser_row = new QHBoxLayout(chooser);
  chooser_row->setContentsMargins(0, 0, 0, 0);
  chooser_row->setSpacing(4);
  // Each button sends its position in `plugins`, and the one at `plugin_index` is drawn as the
  // current choice. If the index is past the end, none is marked.
  for (std::size_t i = 0; i < form.plugins.size(); ++i) {
    auto* b =
        button(chooser, form.plugins[i].second, i == form.plugin_index ? "suggested" : "standard",
               2, 8, 11, app::dmsg::Network{nm::PluginSelected{i}}, send);
    b->setObjectName(QStringLiteral("connectPlugin%1").arg(i));
    chooser_row->addWidget(b);
  }
  chooser_row->addStretch(1);
  layout->addWidget(chooser);

  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    const auto& field = form.fields[i];
    QVBoxLayout* block_layout = nullptr;
    QWidget* block = column(body, 2, &block_layout);
    // The star is just a mark for the user: Confirm is sent whatever the fields contain.
    auto* caption = text(block, field.label + (field.required ? " *" : ""), 11);
    caption->setObjectName(QStringLiteral("connectCaption%1").arg(i));
    block_layout->addWidget(caption);
    // `values` may be shorter than `fields`, so a field without a value starts empty instead of
    // reading past the end.
    auto* input =
        new QLineEdit(qtext(i < form.values.size() ? form.values[i] : std::string()), block);
    input->setObjectName(QStringLiteral("connectField%1").arg(i));
    input->setPlaceholderText(qtext(field.label));
    input->setTextMargins(6, 6, 6, 6);
    if (field.kind == plugin_host::FieldKind::Secret) input->setEchoMode(QLineEdit::Password);
    // The handler sends the field's position with the text, matching the order of `form.fields`.
    // textEdited ignores texts set by code, so the starting value is not reported back as a
    // change.
    QObject::connect(input, &QLineEdit::textEdited, input, [send, i](const QString& t) {
      send(app::dmsg::Network{nm::FieldChanged{t.toStdString(), i}});
    });
    block_layout->addWidget(input);
    layout->addWidget(block);
  }

  auto* save = new QCheckBox(control_text(i18n::tr("connection-save")), body);
  save->setObjectName(QStringLiteral("connectSave"));
  {
    QFont font = save->font();
    font.setPixelSize(13);
    save->setFont(font);
    save->setStyleSheet(
        QStringLiteral("QCheckBox { spacing: 8px; } QCheckBox::indicator { width: 16px; "
                       "height: 16px; }"));
  }
  // Set before the signal is connected, otherwise building a form with saving turned on would
  // itself send SaveToggled.
  save->setChecked(form.save);
  QObject::connect(save, &QCheckBox::toggled, save,
                   [send](bool on) { send(app::dmsg::Network{nm::SaveToggled{on}}); });
  layout->addWidget(save);

  // The name is asked for when the connection is to be saved. Ticking the box just sends a
  // message; this input comes or goes when the form is next built from a record with the new
  // value.
  if (form.save) {
    QVBoxLayout* name_layout = nullptr;
    QWidget* name_block = column(body, 2, &name_layout);
    name_layout->addWidget(text(name_block, i18n::tr("connection-name") + " *", 11));
    auto* name = new QLineEdit(qtext(form.name), name_block);
    name->setObjectName(QStringLiteral("connectName"));
    name->setPlaceholderText(qtext(i18n::tr("connection-name-placeholder")));
    name->setTextMargins(6, 6, 6, 6);
    QObject::connect(name, &QLineEdit::textEdited, name, [send](const QString& t) {
      send(app::dmsg::Network{nm::NameChanged{t.toStdString()}});
    });
    name_layout->addWidget(name);
    layout->addWidget(name_block);
  }

  cancel_and_confirm(layout, body, app::dmsg::Network{nm::Cancel{}}, "connectCancel",
                     i18n::tr("connection-connect"), app::dmsg::Network{nm::Confirm{}},
                     "connectConfirm", send);
  return dialog_card(parent, body);
}

// Saved shares -------------------------------------------------------------------------------

QWidget* network_shares_view(QWidget* parent, const app::dlg::NetworkShares& d,
                             const SendDialog& send) {
  QVBoxLayout* layout = nullptr;
  QWidget* body = column(parent, 10, &layout);
  layout->addWidget(text(body, i18n::tr("network-title"), 18));
  ListArea list = list_area(body, 240);
  if (d.shares.empty()) {
    // The notice is added like a row, yet it is not counted: finish_list still gets the number of
    // shares, which is 0.
    auto* empty = grey_text(list.content, i18n::tr("network-empty"), 12);
    empty->setObjectName(QStringLiteral("dialogListEmpty"));
    empty->setWordWrap(true);
    add_item(list, empty);
  }
  // Clamped once before the loop, so a list with entries has exactly one highlighted row.
  const std::uint64_t h = highlighted(d.selected, d.shares.size());
  for (std::size_t i = 0; i < d.shares.size(); ++i) {
    auto* row = new QWidget(list.content);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    QHBoxLayout* label_row = nullptr;
    // The label is part of the button, so a click on the text connects as well. Edit and delete
    // sit beside it as separate buttons and do not trigger the connection.
    auto* open = row_button(row, i == h ? "standard" : "text",
                            app::dmsg::Network{nm::ConnectShare{i}}, send, &label_row);
    open->setObjectName(QStringLiteral("shareRow%1").arg(i));
    auto* label = row_text(open, share_row_text(d.shares[i]), 12, "shareLabel");
    // With a single text the number of parts does not matter; the call is needed so that a long
    // share text wraps instead of pushing the edit and delete buttons out.
    share_width(label, 1);
    label_row->addWidget(label);
    auto* edit = button(row, i18n::tr("network-edit"), "standard", 2, 8, 11,
                        app::dmsg::Network{nm::EditShare{i}}, send);
    edit->setObjectName(QStringLiteral("shareEdit%1").arg(i));
    auto* remove = delete_button(row, app::dmsg::Network{nm::DeleteShare{i}}, send);
    remove->setObjectName(QStringLiteral("shareDelete%1").arg(i));
    l->addWidget(open, 1, Qt::AlignVCenter);
    l->addWidget(edit, 0, Qt::AlignVCenter);
    l->addWidget(remove, 0, Qt::AlignVCenter);
    add_item(list, row);
  }
  // The empty ListScrolled is a placeholder that marks the dialog; its figures are filled in at
  // each scroll.
  finish_list(list, d.shares.size(), app::dmsg::Network{nm::ListScrolled{}}, send);
  layout->addWidget(list.area);
  layout->addWidget(close_row(body, app::dmsg::Network{nm::Cancel{}}, send));
  return dialog_card(parent, body);
}

// Bookmarks ----------------------------------------------------------------------------------

QWidget* bookmarks_view(QWidget* parent, const app::dlg::Bookmarks& d, const SendDialog& send) {
  QVBoxLayout* layout = nullptr;
  QWidget* body = column(parent, 10, &layout);
  layout->addWidget(text(body, i18n::tr("bookmarks-title"), 18));
  ListArea list = list_area(body, 260);
  if (d.bookmarks.empty()) {
    auto* empty = grey_text(list.content, i18n::tr("bookmarks-empty"), 12);
    empty->setObjectName(QStringLiteral("dialogListEmpty"));
    empty->setWordWrap(true);
    add_item(list, empty);
  }
  // Groups in the order their names first appear; the bookmarks of each in list order.
  std::vector<std::string> groups;
  // Groups A, B, A give the list A, B. Bookmarks without a group form a group with an empty name,
  // which takes its place by first appearance like the others but gets no header.
  for (const auto& b : d.bookmarks)
    if (std::find(groups.begin(), groups.end(), b.group) == groups.end()) groups.push_back(b.group);
  std::size_t named_groups = 0;
  const std::uint64_t h = highlighted(d.selected, d.bookmarks.size());
  for (const auto& group : groups) {
    if (!group.empty()) {
      ++named_groups;
      auto* header = text(list.content, group, 11);
      header->setObjectName(QStringLiteral("bookmarkGroup"));
      header->setWordWrap(true);
      set_text_colour(header, GROUP_BLUE);
      add_item(list, header);
    }
    // Goes through the whole list for each group so that `i` remains the bookmark's position in
    // the record, which Open, Delete and the highlight use. With groups A, B, A the rows appear in
    // the order 0, 2, 1, so a selection of 1 is drawn on the last row.
    for (std::size_t i = 0; i < d.bookmarks.size(); ++i) {
      const auto& b = d.bookmarks[i];
      if (b.group != group) continue;
      auto* row = new QWidget(list.content);
      auto* l = new QHBoxLayout(row);
      l->setContentsMargins(0, 0, 0, 0);
      l->setSpacing(4);
      QHBoxLayout* label_row = nullptr;
      auto* open = row_button(row, i == h ? "standard" : "text", app::dmsg::Bookmarks{bm::Open{i}},
                              send, &label_row);
      open->setObjectName(QStringLiteral("bookmarkRow%1").arg(i));
      label_row->setSpacing(12);
      auto* name = row_text(open, b.label, 12, "bookmarkName");
      share_width(name, 2);
      auto* path = row_text(open, b.path, 12, "bookmarkPath");
      set_text_colour(path, HINT_GREY);
      share_width(path, 3);
      // Top alignment keeps the first lines of name and path level when one of them wraps over
      // more lines than the other.
      label_row->addWidget(name, 2, Qt::AlignTop);
      label_row->addWidget(path, 3, Qt::AlignTop);
      auto* remove = delete_button(row, app::dmsg::Bookmarks{bm::Delete{i}}, send);
      remove->setObjectName(QStringLiteral("bookmarkDelete%1").arg(i));
      l->addWidget(open, 1, Qt::AlignVCenter);
      l->addWidget(remove, 0, Qt::AlignVCenter);
      add_item(list, row);
    }
  }
  // Headers take up height like rows, so they count in the average: three bookmarks in groups A,
  // B, A make 3 + 2 = 5 rows.
  finish_list(list, d.bookmarks.size() + named_groups, app::dmsg::Bookmarks{bm::ListScrolled{}},
              send);
  layout->addWidget(list.area);
  layout->addWidget(close_row(body, app::dmsg::Bookmarks{bm::Close{}}, send));
  return dialog_card(parent, body);
}

// The password prompt ------------------------------------------------------------------------

QWidget* password_view(QWidget* parent, const app::dlg::Password& d, const SendDialog& send) {
  QVBoxLayout* layout = nullptr;
  QWidget* body = column(parent, 10, &layout);
  QVBoxLayout* head_layout = nullptr;
  QWidget* head = column(body, 2, &head_layout);
  head_layout->addWidget(text(head, i18n::tr("password-title"), 18));
  auto* label = grey_text(head, d.label, 12);
  label->setObjectName(QStringLiteral("passwordLabel"));
  head_layout->addWidget(label);
  layout->addWidget(head);
  // The error line exists only when the record carries one, so a prompt without an error keeps no
  // gap for it.
  if (d.error) {
    auto* error = text(body, *d.error, 12);
    error->setObjectName(QStringLiteral("passwordError"));
    set_text_colour(error, QColor::fromRgbF(0.9f, 0.3f, 0.3f, 1.0f));
    layout->addWidget(error);
  }

  // Starts with the password from the record, so what was typed is still there when the prompt is
  // built again, for example to show an error.
  auto* input = new QLineEdit(qtext(d.password), body);
  input->setObjectName(QString::fromLatin1(DIALOG_INPUT_ID));
  input->setPlaceholderText(qtext(i18n::tr("password-placeholder")));
  input->setTextMargins(6, 6, 6, 6);
  input->setEchoMode(d.show_password ? QLineEdit::Normal : QLineEdit::Password);
  QObject::connect(input, &QLineEdit::textEdited, input, [send](const QString& t) {
    send(app::dmsg::Password{pw::PasswordChanged{t.toStdString()}});
  });
  const bool busy = d.busy;
  // Return reaches this handler without going through the Unlock button, so disabling the button
  // is not enough. The check here keeps a second Unlock from being sent while one is running.
  QObject::connect(input, &QLineEdit::returnPressed, input, [send, busy] {
    if (!busy) send(app::dmsg::Password{pw::Unlock{}});
  });
  layout->addWidget(input);

  auto* show = new QCheckBox(control_text(i18n::tr("password-show")), body);
  show->setObjectName(QStringLiteral("passwordShow"));
  show->setStyleSheet(QStringLiteral("QCheckBox::indicator { width: 13px; height: 13px; }"));
  // As with the save box, the state is set before connecting so that building the prompt sends no
  // ShowToggled. The input's echo mode follows when the view is built again.
  show->setChecked(d.show_password);
  QObject::connect(show, &QCheckBox::toggled, show,
                   [send](bool on) { send(app::dmsg::Password{pw::ShowToggled{on}}); });
  layout->addWidget(show);

  // Just the Unlock button is disabled while busy; Cancel stays usable, so the user can leave a
  // prompt that is still working.
  cancel_and_confirm(layout, body, app::dmsg::Password{pw::Cancel{}}, "passwordCancel",
                     i18n::tr("password-unlock"), app::dmsg::Password{pw::Unlock{}},
                     "passwordUnlock", send)
      ->setEnabled(!busy);
  return dialog_card(parent, body);
}

}  // namespace plimbar::views::dialogs
