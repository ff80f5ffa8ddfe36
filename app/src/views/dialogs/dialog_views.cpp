/*
 * Maps the open dialog's record to a widget tree and later decides whether that tree can be kept.
 * dialog_view() picks the builder by the variant's alternative and stamps the result with the
 * variant index. update_dialog_view() compares that stamp with the new record, and for a search
 * also a text describing which controls are showing; a mismatch returns false, and the caller then
 * has to build again. The size format is shared state in this file, so set_dialog_size_format()
 * must run before the build that should use it.
 */
#include <plimbar/overloaded.hpp>

#include "views/dialogs/dialog_views.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>
#include <memory>
#include <type_traits>
#include <variant>

#include "i18n/localizer.hpp"
#include "views/dialogs/command_output_view.hpp"
#include "views/dialogs/file_dialog_views.hpp"
#include "views/dialogs/help_dialog_view.hpp"
#include "views/dialogs/info_dialog_views.hpp"
#include "views/dialogs/mask_dialog_views.hpp"
#include "views/dialogs/multi_rename_view.hpp"
#include "views/dialogs/network_dialog_views.hpp"
#include "views/dialogs/pack_dialog_view.hpp"
#include "views/dialogs/search_dialog_view.hpp"
#include "views/dialogs/settings_dialog_view.hpp"
#include "views/dialogs/synchronize_view.hpp"
#include "views/dialogs/update_view.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A column of contents over a right-aligned row of buttons.
struct Body {
  QWidget* box;
  QVBoxLayout* layout;
  QHBoxLayout* buttons;
};

// The button row starts with a stretch, which pushes whatever is added later to the right. It
// belongs to no layout yet: the caller fills the column first and then adds the row with
// addLayout(), which puts it at the bottom and gives it an owner.
Body body(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  return {box, layout, buttons};
}

// The box is the connection's context, so the handler goes away with it. The message is captured
// by value and copied on each click.
void add_button(const Body& b, const std::string& text, app::DialogMessage message,
                const SendDialog& send) {
  auto* button = new QPushButton(control_text(text), b.box);
  QObject::connect(button, &QPushButton::clicked, b.box, [send, message] { send(message); });
  b.buttons->addWidget(button);
}

// Translates the application's scroll request into the list widget's own type. Without a row, only
// the token is carried over and the mode and value keep their defaults; row 12 becomes
// MAKE_VISIBLE with value 12.0.
ui_widgets::ListScrollRequest list_scroll(const app::ListScrollRequest& r) {
  ui_widgets::ListScrollRequest out;
  out.token = r.token;
  if (r.row) {
    out.mode = ui_widgets::ListScrollRequest::MAKE_VISIBLE;
    out.value = static_cast<double>(*r.row);
  }
  return out;
}

// Only the error state carries text; the others travel as a bare kind. std::visit needs a handler
// for every alternative, so adding a search status breaks the build here until it is mapped.
SearchViewStatus search_view_status(const app::SearchStatus& status) {
  using K = SearchViewStatus::Kind;
  return std::visit(Overloaded{
                        [](const app::search_status::Idle&) {
                          return SearchViewStatus{K::Idle, {}};
                        },
                        [](const app::search_status::Running&) {
                          return SearchViewStatus{K::Running, {}};
                        },
                        [](const app::search_status::Done&) {
                          return SearchViewStatus{K::Done, {}};
                        },
                        [](const app::search_status::Cancelled&) {
                          return SearchViewStatus{K::Cancelled, {}};
                        },
                        [](const app::search_status::Error& e) {
                          return SearchViewStatus{K::Error, e.text};
                        },
                    },
                    status);
}

// Copies the record, results included, so the view state is independent of the dialog it came from
// and its contents can be moved onward without touching the application's data.
SearchViewState search_view_state(const app::dlg::Search& d) {
  SearchViewState s;
  s.mask = d.mask;
  s.exclude = d.exclude;
  s.root = d.root;
  s.results = d.results;
  s.query = d.query;
  s.failed_paths = d.failed_paths;
  s.crashed_paths = d.crashed_paths;
  s.log_path = d.log_path;
  s.status = search_view_status(d.status);
  s.scroll_request = list_scroll(d.scroll_request);
  s.selected = d.selected;
  s.find_content = d.find_content;
  s.case_sensitive = d.case_sensitive;
  s.whole_word = d.whole_word;
  s.negative = d.negative;
  // A cast by number: the two enums must list their modes with the same values, or the view shows
  // a different mode from the one stored.
  s.mode = static_cast<search_host::ContentMode>(d.mode);
  return s;
}

// What decides which controls the search dialog shows; a change builds it anew, anything else
// is brought up to date in place.
QString search_shape(const app::dlg::Search& d) {
  // The last four characters are flags. A finished search with hits, no content search, mode 0 and
  // no failures ends in "-0r-"; turning on the content search makes it "c0r-". Going from no hits
  // to one flips '-' to 'r' and forces a rebuild, while going from one to 500 leaves the shape
  // alone. During a running search that flag stays '-', so arriving hits do not rebuild the
  // dialog. The mask and the query are left out, so typing in them does not force a rebuild
  // either.
  const bool running = std::holds_alternative<app::search_status::Running>(d.status);
  const bool failures = !d.failed_paths.empty() || !d.crashed_paths.empty();
  std::string shape = std::to_string(d.status.index());
  // The error text is part of the shape, so a second error with different wording also gives a new
  // view.
  if (const auto* e = std::get_if<app::search_status::Error>(&d.status)) shape += "\n" + e->text;
  shape += "\n" + d.root + "\n" + d.log_path.value_or("") + "\n";
  shape += d.find_content ? 'c' : '-';
  shape += static_cast<char>('0' + static_cast<int>(d.mode));
  shape += !running && !d.results.empty() ? 'r' : '-';
  // Needs both a failed or crashed path and a log path; either one alone leaves the flag at '-'.
  shape += failures && d.log_path ? 'f' : '-';
  return q(shape);
}

constexpr const char* SEARCH_SHAPE = "searchShape";

}  // namespace

namespace {
// Holds the defaults, binary units and one decimal, until the setter is called. A view already
// built keeps the values it was given.
DialogSizeFormat size_format;
}  // namespace

void set_dialog_size_format(DialogSizeFormat format) {
  size_format = format;
}

// Any dialog outside these four yields nullopt, which marks it as fixed-size.
std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog) {
  if (std::holds_alternative<app::dlg::Search>(dialog)) return app::DialogKind::Search;
  if (std::holds_alternative<app::dlg::Synchronize>(dialog)) return app::DialogKind::Synchronize;
  if (std::holds_alternative<app::dlg::MultiRename>(dialog)) return app::DialogKind::MultiRename;
  if (std::holds_alternative<app::dlg::Settings>(dialog)) return app::DialogKind::Settings;
  return std::nullopt;
}

namespace {

// The property naming which kind of dialog a view was built for.
constexpr const char* BUILT_FOR = "plimbarDialogIndex";

// A chain of type tests in which the first match returns. The resizable dialogs come first and are
// wrapped in a ResizableHost, which receives the saved sizes; the remaining builders take the
// parent directly. A new dialog type needs its own branch, otherwise it ends in the plain card
// with just a Cancel button at the bottom.
QWidget* build_dialog_view(QWidget* parent, const app::Dialog& dialog,
                           const std::map<std::string, config::DialogSize>& sizes,
                           const SendDialog& send, const cmd::Keymap* keymap) {
  if (const auto* sync = std::get_if<app::dlg::Synchronize>(&dialog)) {
    // The lambda holds a raw pointer into the dialog. That works because the host calls it before
    // its constructor returns and does not keep it; storing it for later would leave the pointer
    // dangling once the record changes.
    return new ResizableHost(
        parent, app::DialogKind::Synchronize, sizes,
        [sync, send](QWidget* p) { return new SynchronizeView(p, *sync, send); }, send);
  }
  if (const auto* rename = std::get_if<app::dlg::MultiRename>(&dialog)) {
    return new ResizableHost(
        parent, app::DialogKind::MultiRename, sizes,
        [rename, send](QWidget* p) { return new MultiRenameView(p, *rename, send); }, send);
  }
  if (const auto* search = std::get_if<app::dlg::Search>(&dialog)) {
    const QString shape = search_shape(*search);
    // std::function requires a copyable callable, and a lambda's captures are const by default.
    // The shared pointer satisfies the first and still lets the body move the state out.
    auto state = std::make_shared<SearchViewState>(search_view_state(*search));
    return new ResizableHost(
        parent, app::DialogKind::Search, sizes,
        [state, shape, send](QWidget* p) {
          // The body is built once, right here: the state's rows move into the list.
          auto* content = search_dialog_content(p, std::move(*state), [send](app::SearchMessage m) {
            send(app::dmsg::Search{std::move(m)});
          });
          // Records the shape the controls were built from, so update_dialog_view() can compare it
          // with the shape of a newer record.
          content->setProperty(SEARCH_SHAPE, shape);
          return content;
        },
        send);
  }
  if (const auto* settings = std::get_if<app::dlg::Settings>(&dialog)) {
    // Takes a copy of the state behind the pointer, which must not be null here. The view is built
    // from that copy.
    app::SettingsState state = *settings->state;
    return new ResizableHost(
        parent, app::DialogKind::Settings, sizes,
        [state, send](QWidget* p) { return settings_dialog_view(p, state, send); }, send);
  }
  if (const auto* install = std::get_if<app::dlg::PluginInstall>(&dialog))
    return plugin_install_view(parent, *install, size_format.binary_units, size_format.decimals,
                               send);
  if (auto kind = resizable_kind(dialog)) {
    // The body of each resizable dialog comes with its own view.
    return new ResizableHost(
        parent, *kind, sizes, [](QWidget* p) { return new QWidget(p); }, send);
  }
  if (const auto* alert = std::get_if<app::dlg::Alert>(&dialog))
    return alert_view(parent, *alert, send);
  if (const auto* quit = std::get_if<app::dlg::QuitConfirm>(&dialog))
    return quit_confirm_view(parent, *quit, send);
  if (const auto* mask = std::get_if<app::dlg::SelectMask>(&dialog))
    return select_mask_view(parent, *mask, send);
  if (const auto* filter = std::get_if<app::dlg::Filter>(&dialog))
    return filter_view(parent, *filter, send);
  if (const auto* setup = std::get_if<app::dlg::EditorSetup>(&dialog))
    return editor_setup_view(parent, *setup, send);
  if (std::holds_alternative<app::dlg::About>(dialog)) return about_view(parent, send);
  if (std::holds_alternative<app::dlg::Help>(dialog)) {
    // Static, so the empty keymap outlives this call in case the view holds on to a reference. It
    // is used when the caller passed no keymap.
    static const cmd::Keymap no_keys;
    return help_dialog_view(parent, keymap ? *keymap : no_keys, send);
  }
  if (const auto* conflict = std::get_if<app::dlg::Conflict>(&dialog))
    return conflict_view(parent, *conflict, send);
  if (const auto* connect = std::get_if<app::dlg::Connect>(&dialog))
    return connect_view(parent, *connect, send);
  if (const auto* shares = std::get_if<app::dlg::NetworkShares>(&dialog))
    return network_shares_view(parent, *shares, send);
  if (const auto* bookmarks = std::get_if<app::dlg::Bookmarks>(&dialog))
    return bookmarks_view(parent, *bookmarks, send);
  if (const auto* password = std::get_if<app::dlg::Password>(&dialog))
    return password_view(parent, *password, send);
  if (const auto* mkdir = std::get_if<app::dlg::Mkdir>(&dialog))
    return mkdir_view(parent, *mkdir, send);
  if (const auto* rename = std::get_if<app::dlg::Rename>(&dialog))
    return rename_view(parent, *rename, send);
  if (const auto* rename_conflict = std::get_if<app::dlg::RenameConflict>(&dialog))
    return rename_conflict_view(parent, *rename_conflict, send);
  if (const auto* del = std::get_if<app::dlg::Delete>(&dialog))
    return delete_view(parent, *del, send);
  if (const auto* copy = std::get_if<app::dlg::CopyMove>(&dialog))
    return copy_move_view(parent, *copy, send);
  if (const auto* attributes = std::get_if<app::dlg::Attributes>(&dialog))
    return attributes_view(parent, *attributes, send);
  if (const auto* update = std::get_if<app::dlg::UpdateAvailable>(&dialog))
    return update_view(parent, *update, send);
  if (const auto* output = std::get_if<app::dlg::CommandOutput>(&dialog))
    return command_output_view(parent, *output, send);
  if (const auto* pack = std::get_if<app::dlg::Pack>(&dialog))
    return pack_view(parent, *pack, send);
  if (const auto* links = std::get_if<app::dlg::PackSymlinks>(&dialog))
    return pack_symlinks_view(parent, *links, send);
  // A dialog whose view is not drawn yet: its card with a way out.
  Body b = body(parent);
  add_button(b, i18n::tr("button-cancel"), app::dmsg::Cancel{}, send);
  b.layout->addLayout(b.buttons);
  return dialog_card(parent, b.box);
}

}  // namespace

QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog,
                     const std::map<std::string, config::DialogSize>& sizes, const SendDialog& send,
                     const cmd::Keymap* keymap) {
  QWidget* view = build_dialog_view(parent, dialog, sizes, send, keymap);
  // The index identifies the kind of dialog, not its contents: two different alerts carry the same
  // number. Every view has to pass through here, because update_dialog_view() rejects one without
  // the property.
  view->setProperty(BUILT_FOR, static_cast<int>(dialog.index()));
  return view;
}

// Returns true when the view may stay, which includes views that were left unchanged. A null view,
// a missing stamp or another dialog kind returns false before anything is modified.
bool update_dialog_view(QWidget* view, const app::Dialog& dialog) {
  if (view == nullptr) return false;
  const QVariant built_for = view->property(BUILT_FOR);
  if (!built_for.isValid() || built_for.toInt() != static_cast<int>(dialog.index())) return false;
  if (const auto* search = std::get_if<app::dlg::Search>(&dialog)) {
    // The search content sits inside the host and its frame, so it is looked up by name through
    // the whole tree. If it is not found, or its stored shape differs from the new one, the
    // controls no longer fit the record and the caller must rebuild.
    auto* content = view->findChild<QWidget*>(QStringLiteral("searchContent"));
    if (content == nullptr || content->property(SEARCH_SHAPE).toString() != search_shape(*search))
      return false;
    // Passes on just the parts that can change while the shape stays equal: status, hits,
    // selection and scroll request.
    return update_search_dialog_content(content, search_view_status(search->status),
                                        search->results, search->selected,
                                        list_scroll(search->scroll_request));
  }
  // A body that follows its record takes the new one; any other view has nothing to redraw.
  for (auto* child : view->findChildren<QWidget*>()) {
    // The live body may be nested at any depth, and LiveDialogBody is reached by dynamic_cast from
    // each child widget. The first one found gets the record and the search stops, so a view
    // should contain no more than one.
    if (auto* live = dynamic_cast<LiveDialogBody*>(child)) {
      live->sync(dialog);
      break;
    }
  }
  return true;
}

}  // namespace plimbar::views::dialogs
