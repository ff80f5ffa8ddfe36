/*
 * Shows one panel as a header row, a status line and a virtual list, inside an area that scrolls
 * sideways when the view is narrow. Data enters through sync, which keeps the input, refreshes the
 * texts and then passes widths and rows to the list; a resize repeats the width part from the kept
 * input. The panel is fetched through a function each time and may be null. Header clicks, row
 * clicks and scrolling leave as messages through sink_.
 */
#include "views/file_list_view.hpp"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"

namespace plimbar::views {
namespace {

constexpr float ROW_HEIGHT = 19;
constexpr float TEXT_SIZE = 13;
// Widths of the extension, size and date headers, in that order. Together with ATTRS_WIDTH they
// make 80 + 100 + 150 + 110 = 440 pixels.
constexpr int HEADER_WIDTHS[3] = {80, 100, 150};
constexpr int ATTRS_WIDTH = 110;
constexpr const char* HEADER_IDS[4] = {"panel-col-name", "panel-col-ext", "panel-col-size",
                                       "panel-col-date"};

QString q(const std::string& s) {
  return qtext(s);
}

QFont text_font() {
  QFont f = QApplication::font();
  f.setPixelSize(static_cast<int>(TEXT_SIZE));
  return f;
}

}  // namespace

// Below the minimum the name column stops shrinking, and the view scrolls sideways instead.
float name_column_width(float available) {
  return std::max(available, FILE_LIST_MIN_WIDTH) - FILE_LIST_FIXED_COLUMNS;
}

std::string column_header_label(const panel::PanelState& panel, std::string_view title_id,
                                panel::SortColumn column) {
  std::string label = i18n::tr(title_id);
  // The arrow follows the title of the sorted column alone: up for ascending, down for descending.
  if (panel.sort_column == column) label += panel.sort_ascending ? " ▲" : " ▼";
  return label;
}

FileListView::FileListView(Sink sink, QWidget* parent) : QWidget(parent), sink_(std::move(sink)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // The list scrolls its own rows, so the outer area handles the sideways direction only.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll_);

  inner_ = new QWidget;
  auto* column = new QVBoxLayout(inner_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    auto* b = new QPushButton(inner_);
    b->setFlat(true);
    b->setFont(text_font());
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 6px; text-align: left; }"));
    // The index doubles as the sort column, so headers_, HEADER_IDS and the values of
    // panel::SortColumn must keep the same order.
    const auto col = static_cast<panel::SortColumn>(i);
    connect(b, &QPushButton::clicked, this, [this, col] {
      if (!syncing_ && sink_) sink_(panel::msg::SortBy{col});
    });
    // The name header, index 0, gets its width from apply_width, as it varies with the view.
    if (i > 0) b->setFixedWidth(HEADER_WIDTHS[i - 1]);
    headers_[i] = b;
    header->addWidget(b);
  }
  attrs_ = plain_label({}, inner_);
  attrs_->setFont(text_font());
  attrs_->setFixedWidth(ATTRS_WIDTH);
  header->addWidget(attrs_);
  header->addStretch(1);
  column->addLayout(header);

  status_ = plain_label({}, inner_);
  status_->setFont(text_font());
  status_->setWordWrap(true);  // an error (a refused host key says a lot) is read whole
  status_->hide();
  column->addWidget(status_);

  list_ = new ui_widgets::VirtualList(inner_);
  list_->setFocusPolicy(Qt::StrongFocus);
  column->addWidget(list_, 1);
  scroll_->setWidget(inner_);
  // Focus given to this view lands on the list.
  setFocusProxy(list_);
}

void FileListView::sync(const FileListInput& input) {
  // Header clicks send nothing while this is set. The function has no early return, so the flag is
  // cleared at the end.
  syncing_ = true;
  // Kept as a copy because resizeEvent configures the list again later, without a new input.
  input_ = input;
  const panel::PanelState* panel = input_.panel ? input_.panel() : nullptr;
  // Without a panel the headers and the status keep their last texts.
  if (panel) {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      set_shown_text(headers_[i],
                     column_header_label(*panel, HEADER_IDS[i], static_cast<panel::SortColumn>(i)));
    }
    const QString attrs = q(i18n::tr("panel-col-attrs"));
    if (attrs_->text() != attrs) attrs_->setText(attrs);
    QString status;
    QString css;
    // Loading is announced only while there is nothing to show; a reload keeps the old entries
    // without a notice. It also wins over an error: a panel that is loading, empty and has an
    // error shows the loading text.
    if (panel->loading && panel->entries.empty()) {
      status = q(i18n::tr("panel-loading"));
    } else if (panel->error) {
      status = q(i18n::tr_args("panel-error", {{"error", *panel->error}}));
      css = QStringLiteral("color: rgba(230,77,77,1);");
    }
    if (status_->text() != status) status_->setText(status);
    if (status_->styleSheet() != css) status_->setStyleSheet(css);
    status_->setVisible(!status.isEmpty());
  }
  // Must precede configure_list, which copies name_width_ into the row context.
  apply_width();
  configure_list();
  syncing_ = false;
}

void FileListView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const float before = name_width_;
  apply_width();
  // A change of height alone, or of width below the minimum, leaves the name width as it was and
  // needs no new configuration.
  if (name_width_ != before) configure_list();
}

void FileListView::apply_width() {
  const float w = static_cast<float>(width());
  name_width_ = name_column_width(w);
  headers_[0]->setFixedWidth(static_cast<int>(name_width_));
  // Holding the content at the minimum width is what makes the horizontal bar appear in a narrower
  // view.
  inner_->setMinimumWidth(static_cast<int>(std::max(w, FILE_LIST_MIN_WIDTH)));
  // The status wraps within what is shown, not within the wider scrolled content.
  status_->setMaximumWidth(static_cast<int>(w));
}

void FileListView::configure_list() {
  const panel::PanelState* panel = input_.panel ? input_.panel() : nullptr;
  ui_widgets::VirtualListConfig c;
  c.default_font = QApplication::font();
  c.row_height = ROW_HEIGHT;
  c.text_size = TEXT_SIZE;
  c.inset_x = 0;
  c.striped = true;
  c.row_style = panel_row_style;
  if (panel) {
    c.row_count = panel->row_count();
    c.cursor = panel->cursor;
    const auto& req = panel->scroll_request;
    // One number serves two meanings: a row index for MAKE_VISIBLE, a scroll offset for the other
    // modes.
    c.scroll_request = {req.mode,
                        req.mode == panel::ScrollRequest::MAKE_VISIBLE
                            ? static_cast<double>(req.row)
                            : static_cast<double>(req.offset),
                        req.token};
  }
  // The name width is stored by value, so rows keep the old one until this function runs again.
  FileRowContext ctx{input_.panel, input_.extension_icons, name_width_, input_.binary_units,
                     input_.decimals};
  c.row_builder = [ctx = std::move(ctx)](std::uint64_t row) { return file_row(ctx, row); };
  // Capturing this works because the list is a descendant of this view and is destroyed along with
  // it.
  c.on_click = [this](std::uint64_t r) {
    if (sink_) sink_(panel::msg::RowClicked{static_cast<std::size_t>(r)});
  };
  c.on_double_click = [this](std::uint64_t r) {
    if (sink_) sink_(panel::msg::RowDoubleClicked{static_cast<std::size_t>(r)});
  };
  c.on_right_click = [this](std::uint64_t r) {
    if (sink_) sink_(panel::msg::RowRightClicked{static_cast<std::size_t>(r)});
  };
  c.on_scroll = [this](float offset, float viewport) {
    if (sink_) sink_(panel::msg::ListScrolled{offset, viewport});
  };
  list_->set_config(std::move(c));
}

}  // namespace plimbar::views
