/*
 * Shows the job queue as a drawer: the current job on top, the waiting ones below, and a footer
 * button that cancels everything. sync is the single entry for new state and works in three steps:
 * it rebuilds the current row when the kind of row changes, matches the waiting rows to the queue
 * by job id, then writes the changing texts and the bar value into the widgets that exist. Nothing
 * here changes a job; clicks and the drag handle only send messages through the sink, and the
 * result comes back with a later sync.
 */
#include "views/job_drawer_view.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "i18n/localizer.hpp"
#include "util/format_size.hpp"
#include "views/display_text.hpp"
#include "views/view_styles.hpp"

namespace plimbar::views {

namespace {

constexpr char32_t CURRENT_GLYPH = 0x25B6;  // ▶
constexpr char32_t WAITING_GLYPH = 0x25F7;  // ◷

QString q(const std::string& s) {
  return qtext(s);
}

void set_pixel_size(QWidget* w, int px) {
  QFont f = w->font();
  f.setPixelSize(px);
  w->setFont(f);
}

QLabel* glyph(char32_t c, QWidget* parent) {
  auto* l = new QLabel(QString::fromUcs4(&c, 1), parent);
  set_pixel_size(l, 11);
  // A fixed width makes the labels of the current and the waiting rows start at the same x,
  // whichever glyph stands before them.
  l->setFixedWidth(14);
  return l;
}

QLabel* text_label(const std::string& text, int px, QWidget* parent) {
  QLabel* l = plain_label(text, parent);
  set_pixel_size(l, px);
  return l;
}

// Buttons of the destructive class stand out in red; the standard ones keep the palette.
QPushButton* button(const std::string& text, int px, int pad_v, int pad_h, bool destructive,
                    QWidget* parent) {
  auto* b = new QPushButton(control_text(text), parent);
  set_pixel_size(b, px);
  b->setFocusPolicy(Qt::NoFocus);
  // The rule is left open here and each branch below closes it; the destructive one adds its
  // colours first and then the hover and pressed rules.
  QString sheet =
      QStringLiteral("QPushButton { padding: %1px %2px; border-radius: 3px;").arg(pad_v).arg(pad_h);
  if (destructive)
    sheet += QStringLiteral(
        " background-color: #c0392b; color: white; }"
        " QPushButton:hover { background-color: #d5473a; }"
        " QPushButton:pressed { background-color: #a93226; }");
  else
    sheet += QStringLiteral(" }");
  b->setStyleSheet(sheet);
  return b;
}

// What the current job's row is built for: which job, and whether it prepares, runs or ended.
std::string current_key(const DrawerInput& input) {
  // The key changes only when the row needs other widgets, for example "job 7 preparing", "job 7
  // running", then "job 7 ended" with the outcome's index. Label and progress stay out of it, so
  // ordinary progress never rebuilds the row and its Cancel button survives under the mouse.
  if (!input.current) return {};
  const auto& job = *input.current;
  std::string key = fmt::format("job {} ", job.id);
  if (!job.outcome)
    key += job.phase == app::JobPhase::Preparing ? "preparing" : "running";
  else
    key += fmt::format("ended {}", job.outcome->index());
  return key;
}

}  // namespace

bool drawer_shown(const DrawerInput& input) {
  // An ended job still counts for as long as the input carries it as current, so its result can be
  // read with an empty queue.
  return input.current.has_value() || !input.waiting.empty();
}

int drawer_height(float setting) {
  return static_cast<int>(std::lround(std::max(setting, app::DRAWER_MIN_HEIGHT)));
}

std::string job_progress_text(const app::Job& job, bool binary_units, std::uint8_t decimals) {
  // Bytes are preferred when a total is known. Otherwise a job of several files shows a
  // percentage, capped at 100, and a job of at most one file shows nothing, leaving the bar to
  // speak alone.
  if (job.bytes_total != 0)
    return fmt::format("{} / {}", util::format_size(binary_units, decimals, job.bytes_done),
                       util::format_size(binary_units, decimals, job.bytes_total));
  if (job.files_total > 1) return fmt::format("{:.0f}%", std::min(job.fraction() * 100.0, 100.0));
  return {};
}

std::string job_status_text(const app::Job& job, bool binary_units, std::uint8_t decimals) {
  // The outcome is tested before the phase, so a job that ended while preparing reports its end. A
  // running job gives an empty text; its row has a progress bar in place of the status label.
  if (job.outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, ops::outcome::Done>)
            return i18n::tr("drawer-done");
          else if constexpr (std::is_same_v<T, ops::outcome::Cancelled>)
            return i18n::tr("drawer-cancelled");
          else
            return i18n::tr_args("drawer-error", {{"error", o.text}});
        },
        *job.outcome);
  }
  if (job.phase == app::JobPhase::Preparing)
    return i18n::tr_args("drawer-preparing",
                         {{"files", std::to_string(job.files_counted)},
                          {"bytes", util::format_size(binary_units, decimals, job.bytes_counted)}});
  return {};
}

JobDrawerView::JobDrawerView(ViewSink sink, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink)) {
  setObjectName(QStringLiteral("jobDrawer"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(1, 1, 1, 1);  // inside the 1 px border
  col->setSpacing(0);

  handle_ = new QWidget(this);
  handle_->setObjectName(QStringLiteral("drawerHandle"));
  handle_->setAttribute(Qt::WA_StyledBackground);
  handle_->setFixedHeight(6);
  handle_->setCursor(Qt::SizeVerCursor);
  // The handle is a plain widget without a class of its own, so its mouse presses reach the drawer
  // through eventFilter.
  handle_->installEventFilter(this);
  col->addWidget(handle_);

  // Nothing in the drawer takes the keyboard, the list's scroll area included (it would take it
  // from a click on a button inside it): when the drawer goes away, the keyboard is still where
  // it was, in the file list, and not passed on to whatever control comes next.
  setFocusPolicy(Qt::NoFocus);
  auto* scroll = new QScrollArea(this);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  list_ = new QWidget(scroll);
  // One style for every Remove button, set here once: a style sheet of each button's own would
  // be read again for every row of a long queue.
  list_->setStyleSheet(
      QStringLiteral("QPushButton#removeJob { padding: 1px 6px; border-radius: 3px; }"));
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(4, 2, 4, 2);
  rows_->setSpacing(2);
  // The stretch takes the spare height and keeps the rows at the top. It must stay the last item:
  // sync_waiting removes it with the waiting rows and adds a new one.
  rows_->addStretch(1);
  scroll->setWidget(list_);
  col->addWidget(scroll, 1);

  auto* footer = new QWidget(this);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(4, 2, 4, 2);
  footer_row->setSpacing(4);
  footer_row->addStretch(1);
  cancel_all_ = button(i18n::tr("drawer-cancel-all"), 11, 2, 8, true, footer);
  connect(cancel_all_, &QPushButton::clicked, this, [this] { send(view_msg::CancelAllJobs{}); });
  footer_row->addWidget(cancel_all_);
  col->addWidget(footer);

  apply_style();
}

void JobDrawerView::apply_style() {
  // The drawer's own style sheet does not change the palette it is read from.
  const ThemeRoles roles =
      ThemeRoles::from_palette(parentWidget() ? parentWidget()->palette() : palette());
  const QString sheet =
      container_style_sheet(drawer_style(roles), QStringLiteral("QWidget#jobDrawer")) +
      container_style_sheet(handle_style(roles), QStringLiteral("QWidget#drawerHandle"));
  // Setting a style sheet makes Qt style the whole subtree again, and this runs on each sync, so
  // an unchanged sheet is skipped.
  if (sheet != styleSheet()) setStyleSheet(sheet);
}

void JobDrawerView::send(ViewMessage m) {
  if (sink_) sink_(std::move(m));
}

bool JobDrawerView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == handle_ && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // Only the start of a drag is reported, and the press is consumed. Other buttons and events go
    // on to the normal handling.
    send(view_msg::DrawerDragStarted{});
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void JobDrawerView::sync(const DrawerInput& input) {
  apply_style();  // follows a theme change
  setFixedHeight(drawer_height(input.height));
  const std::string key = current_key(input);
  // The order matters: sync_waiting looks at current_row_ to know where the waiting rows begin,
  // and update_values fills labels that rebuild_current creates empty. A current job that went
  // away gives an empty key, which also leads to a rebuild and so removes the row.
  if (key != current_key_ || (input.current && !current_label_)) rebuild_current(input);
  sync_waiting(input.waiting);
  update_values(input);
}

std::vector<QLabel*> JobDrawerView::waiting_labels() const {
  // The labels come in queue order and still belong to their rows; a later sync that drops a job
  // also deletes its label.
  std::vector<QLabel*> out;
  for (const WaitingRow& w : waiting_)
    out.push_back(w.text);
  return out;
}

std::vector<QPushButton*> JobDrawerView::remove_buttons() const {
  std::vector<QPushButton*> out;
  for (const WaitingRow& w : waiting_)
    out.push_back(w.remove);
  return out;
}

void JobDrawerView::rebuild_current(const DrawerInput& input) {
  current_key_ = current_key(input);
  if (current_row_) {
    rows_->removeWidget(current_row_);
    // Deletion waits for the event loop, because a sync may be reached from a click on this row's
    // own Cancel button, which must outlive its signal.
    current_row_->deleteLater();
    current_row_ = nullptr;
  }
  // These widgets are children of the old row and go with it. Null also tells update_values which
  // parts the present row has, so each pointer must be cleared before the early return below.
  current_label_ = nullptr;
  status_ = nullptr;
  bar_ = nullptr;
  progress_text_ = nullptr;
  cancel_ = nullptr;
  if (!input.current) return;
  const app::Job& job = *input.current;
  auto* row = new QWidget(list_);
  row->setObjectName(QStringLiteral("currentJob"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(glyph(CURRENT_GLYPH, row));
  current_label_ = text_label(job.label, 12, row);
  // The label takes the room the status leaves, however long it is: an error must stay legible.
  current_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  h->addWidget(current_label_, 1);
  // A row has either a status label or a progress bar, never both. Each change between the two
  // changes the key, which is what brings control back here.
  if (job.outcome || job.phase == app::JobPhase::Preparing) {
    status_ = text_label({}, 11, row);
    // The colour is set only at build time, which is enough because the outcome's index is part of
    // the key.
    if (job.outcome && std::holds_alternative<ops::outcome::Error>(*job.outcome))
      status_->setStyleSheet(
          QStringLiteral("color: %1;").arg(QColor::fromRgbF(0.9f, 0.3f, 0.3f, 1.0f).name()));
    h->addWidget(status_);
  } else {
    auto* progress = new QWidget(row);
    auto* v = new QVBoxLayout(progress);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    bar_ = new QProgressBar(progress);
    // A thousand steps make the bar move in tenths of a percent: a fraction of 0.4567 becomes 457.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    v->addWidget(bar_);
    progress_text_ = text_label({}, 10, progress);
    v->addWidget(progress_text_);
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    h->addWidget(progress, 1);
  }
  if (!job.outcome) {
    cancel_ = button(i18n::tr("button-cancel"), 10, 1, 6, true, row);
    // The id is copied into the handler because job refers to the caller's input, which need not
    // live until the click.
    const std::uint64_t id = job.id;
    connect(cancel_, &QPushButton::clicked, this, [this, id] { send(view_msg::CancelJob{id}); });
    h->addWidget(cancel_);
  }
  // Index 0 keeps the current job above the waiting rows, which are already in the layout when a
  // new job starts.
  rows_->insertWidget(0, row);
  current_row_ = row;
}

// Builds the row without placing it; sync_waiting adds it to the layout at its position in the
// queue.
JobDrawerView::WaitingRow JobDrawerView::make_waiting_row(const WaitingJob& job) {
  WaitingRow w{job.id, job.label};
  w.row = new QWidget(list_);
  w.row->setObjectName(QStringLiteral("waitingJob"));
  auto* h = new QHBoxLayout(w.row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(glyph(WAITING_GLYPH, w.row));
  w.text = text_label(job.label, 12, w.row);
  w.text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  h->addWidget(w.text, 1);
  w.remove = new QPushButton(control_text(i18n::tr("drawer-remove")), w.row);
  // This name is what the shared style sheet on list_ selects, so renaming it would lose the
  // padding. The button helper is not used, as it would give each button a sheet of its own.
  w.remove->setObjectName(QStringLiteral("removeJob"));
  set_pixel_size(w.remove, 10);
  w.remove->setFocusPolicy(Qt::NoFocus);
  const std::uint64_t id = job.id;
  connect(w.remove, &QPushButton::clicked, this, [this, id] { send(view_msg::DequeueJob{id}); });
  h->addWidget(w.remove);
  return w;
}

void JobDrawerView::sync_waiting(const std::vector<WaitingJob>& waiting) {
  // Ids and labels are compared in order, so a reordered queue counts as changed. Most syncs bring
  // only progress, and this exit spares them the layout work.
  const bool same = waiting.size() == waiting_.size() &&
                    std::equal(waiting.begin(), waiting.end(), waiting_.begin(),
                               [](const WaitingJob& j, const WaitingRow& w) {
                                 return j.id == w.id && j.label == w.label;
                               });
  if (same) return;
  std::unordered_map<std::uint64_t, WaitingRow> old;
  for (WaitingRow& w : waiting_)
    old.emplace(w.id, w);
  // The layout holds the current job's row, the waiting rows and the closing stretch: the
  // waiting rows are taken out from the back (cheap at that end) and put back in queue order.
  const int first_waiting = current_row_ ? 1 : 0;
  // Deleting a layout item does not delete its widget, so the rows stay alive as children of
  // list_. With a current job and three waiting ones the layout holds five items, and four are
  // taken, the stretch among them.
  while (rows_->count() > first_waiting)
    delete rows_->takeAt(rows_->count() - 1);
  std::vector<WaitingRow> rows;
  rows.reserve(waiting.size());
  for (const WaitingJob& job : waiting) {
    auto it = old.find(job.id);
    if (it == old.end()) {
      rows.push_back(make_waiting_row(job));
    } else {
      WaitingRow w = it->second;
      // A reused row leaves the map, so what remains at the end belongs to jobs no longer waiting.
      // Going from 3, 4, 5 to 4, 5, 6 keeps two rows, builds one for 6 and deletes that of 3.
      old.erase(it);
      if (w.label != job.label) {
        w.label = job.label;
        w.text->setText(q(job.label));
      }
      rows.push_back(w);
    }
    rows_->addWidget(rows.back().row);
  }
  rows_->addStretch(1);
  for (auto& [id, w] : old)
    w.row->deleteLater();
  waiting_ = std::move(rows);
}

void JobDrawerView::update_values(const DrawerInput& input) {
  if (!input.current) return;
  const app::Job& job = *input.current;
  // Each value is compared before it is set, here and below, so that a sync without a visible
  // change causes no new layout or repaint.
  if (current_label_ && current_label_->text() != q(job.label))
    current_label_->setText(q(job.label));
  if (status_) {
    const QString s = q(job_status_text(job, input.size_binary_units, input.size_decimals));
    if (status_->text() != s) status_->setText(s);
  }
  if (bar_) {
    const int value = static_cast<int>(std::lround(job.fraction() * 1000.0));
    if (bar_->value() != value) bar_->setValue(value);
  }
  if (progress_text_) {
    const QString s = q(job_progress_text(job, input.size_binary_units, input.size_decimals));
    if (progress_text_->text() != s) progress_text_->setText(s);
  }
}

}  // namespace plimbar::views
