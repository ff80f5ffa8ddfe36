/*
 * Lays out and paints the picture area from the application state. show_state and resizeEvent both
 * lead to layout_picture, which picks the picture, its displayed size and an optional region
 * layer, stores them in the canvas and sets the scroll bars; the canvas paints from those fields
 * later. Input runs the other way: scrolling, wheel zoom, middle-button drags and the step buttons
 * only dispatch messages. The syncing_ flag keeps bar movements caused by layout from being sent
 * back as user scrolling.
 */
#include "image_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

#include "ui_widgets/virtual_hex.hpp"

namespace plimbar::viewer {

namespace pp = plugin_protocol;

namespace {

// The QImage wraps the picture's own pixels without copying, so the picture must outlive it. A
// missing or incomplete picture gives a null image, which draw_part skips.
QImage as_qimage(const Picture& p) {
  if (!p || !has_whole_pixels(*p)) return {};
  return QImage(p->pixels.data(), static_cast<int>(p->width), static_cast<int>(p->height),
                static_cast<qsizetype>(p->width) * 4, QImage::Format_RGBA8888);
}

// Draws the part of `img` that falls into `exposed` when the whole image fills `target`.
void draw_part(QPainter& p, const QRect& exposed, const QImage& img, const QRectF& target) {
  if (img.isNull() || target.isEmpty()) return;
  const QRectF part = target.intersected(QRectF(exposed));
  if (part.isEmpty()) return;
  // Image pixels per displayed pixel. A 4000 px wide image on a 1000 px target gives sx = 4, so an
  // exposed strip 100 px in and 200 px wide reads 800 image pixels from x = 400.
  const double sx = img.width() / target.width(), sy = img.height() / target.height();
  const QRectF source((part.left() - target.left()) * sx, (part.top() - target.top()) * sy,
                      part.width() * sx, part.height() * sy);
  p.drawImage(part, img, source);
}

}  // namespace

// Draws the base picture stretched to its displayed size, the region layer over it, and a
// checkerboard under pictures with an alpha channel.
class ImageCanvas : public QWidget {
 public:
  explicit ImageCanvas(std::function<void(ViewerMessage)> dispatch)
      : dispatch_(std::move(dispatch)) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
  }

  Picture base;
  const CachedRegion* region = nullptr;
  Picture region_image;
  // Displayed pixels per pixel of the region's level; region_rect is in that level's pixels, and
  // paintEvent multiplies the two.
  float region_sx = 1, region_sy = 1;
  Rect region_rect;
  bool checker = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    // Only the exposed part is drawn: a zoomed-in picture may be far larger than the window.
    const QRect exposed = event->rect();
    if (checker) {
      p.fillRect(exposed, Qt::white);
      const QColor grey = QColor::fromRgbF(0.898f, 0.898f, 0.898f);
      // Tiles start on multiples of 8 in canvas coordinates (left = 13 starts at 8), so partial
      // repaints join up with the pattern already on screen.
      const int y0 = exposed.top() / 8 * 8, x0 = exposed.left() / 8 * 8;
      for (int y = y0; y <= exposed.bottom(); y += 8)
        for (int x = x0; x <= exposed.right(); x += 8)
          if (((x / 8) + (y / 8)) % 2 == 1) p.fillRect(x, y, 8, 8, grey);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    draw_part(p, exposed, as_qimage(base), QRectF(rect()));
    if (const QImage img = as_qimage(region_image); !img.isNull()) {
      // Region pixels are drawn as they are, so that what the plugin rendered is what shows.
      p.setRenderHint(QPainter::SmoothPixmapTransform, false);
      const QRectF target(region_rect.x * region_sx, region_rect.y * region_sy,
                          region_rect.width * region_sx, region_rect.height * region_sy);
      draw_part(p, exposed, img, target);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::MiddleButton) dispatch_(msg::PanStart{});
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::MiddleButton) dispatch_(msg::PanEnd{});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // A move event names no single button, so the held buttons are tested instead.
    if (!(e->buttons() & Qt::MiddleButton)) return;
    // Global coordinates, because the canvas itself moves under the pointer while it is panned.
    const QPointF g = e->globalPosition();
    dispatch_(msg::PanMove{{static_cast<float>(g.x()), static_cast<float>(g.y())}});
  }

 private:
  std::function<void(ViewerMessage)> dispatch_;
};

ImageView::ImageView(std::function<void(ViewerMessage)> dispatch, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  scroll_ = new QScrollArea;
  scroll_->setAlignment(Qt::AlignCenter);
  // The canvas keeps the size layout_picture gives it instead of being stretched to the viewport.
  scroll_->setWidgetResizable(false);
  canvas_ = new ImageCanvas(dispatch_);
  scroll_->setWidget(canvas_);
  const auto on_scroll = [this] {
    if (syncing_) return;
    dispatch_(msg::ImageScrolled{{static_cast<float>(scroll_->horizontalScrollBar()->value()),
                                  static_cast<float>(scroll_->verticalScrollBar()->value())}});
  };
  connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, on_scroll);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, on_scroll);
  auto* zoom =
      new ui_widgets::WheelZoom(scroll_, [this](float step) { dispatch_(msg::ZoomBy{step}); });
  col->addWidget(zoom, 1);
  placeholder_ = new QLabel;
  QFont f13 = placeholder_->font();
  f13.setPixelSize(13);
  placeholder_->setFont(f13);
  placeholder_->setAlignment(Qt::AlignCenter);
  col->addWidget(placeholder_, 1);

  auto* row = new QHBoxLayout;
  prev_ = new QPushButton(QStringLiteral("←"));
  next_ = new QPushButton(QStringLiteral("→"));
  // Clicking a step button must not take the keyboard focus away.
  prev_->setFocusPolicy(Qt::NoFocus);
  next_->setFocusPolicy(Qt::NoFocus);
  connect(prev_, &QPushButton::clicked, this, [this] { dispatch_(msg::StepFrame{-1}); });
  connect(next_, &QPushButton::clicked, this, [this] { dispatch_(msg::StepFrame{+1}); });
  caption_ = new QLabel;
  QFont f11 = caption_->font();
  f11.setPixelSize(11);
  caption_->setFont(f11);
  caption_->setAlignment(Qt::AlignCenter);
  row->addStretch(1);
  row->addWidget(prev_);
  row->addWidget(caption_);
  row->addWidget(next_);
  row->addStretch(1);
  col->addLayout(row);
}

QWidget* ImageView::canvas() const {
  return canvas_;
}

void ImageView::show_state(const ViewerApp& app) {
  // Only the address is kept, for later resizes, so the state must stay alive as long as this view
  // can be resized.
  app_ = &app;
  layout_picture();
}

void ImageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (app_) layout_picture();
}

void ImageView::layout_picture() {
  const ViewerApp& a = *app_;
  // Set before the canvas or the bars change, since a new size can also move a bar by clamping it.
  // Both ways out of this function clear it again.
  syncing_ = true;
  // Cleared first, so that the early return below leaves no old picture in the canvas.
  canvas_->base.reset();
  canvas_->region_image.reset();
  canvas_->checker = false;
  const pp::ImgContainer* c = a.image && *a.image ? a.image->get() : nullptr;
  std::uint32_t W = 0, H = 0;
  Picture base;
  std::optional<std::string> missing;
  const CachedRegion* region = nullptr;
  if (c && a.levels) {
    const LevelState& s = *a.levels;
    if (c->flags & pp::IMG_FLAG_SEPARATE_LEVELS) {
      // With separate levels the displayed size comes from the chosen level. Otherwise it is the
      // container's full size, and whichever level is shown gets stretched to it.
      std::tie(W, H) = level_size(*c, s.chosen_level);
    } else {
      W = c->width;
      H = c->height;
    }
    if (auto shown = shown_level(s))
      base = s.level_cache.at(*shown).image;
    else
      missing = s.level_error ? "Level failed — " + *s.level_error : std::string("Loading level…");
    region = shown_region(s);
  } else if (!a.frames.empty()) {
    // A frame number past the end shows the last frame: 7 of 3 frames gives index 2.
    base = a.frames[std::min<std::size_t>(a.frame, a.frames.size() - 1)];
    W = base->width;
    H = base->height;
  } else {
    missing = "No image data";
  }
  prev_->setVisible(false);
  next_->setVisible(false);
  if (missing) {
    placeholder_->setText(QString::fromStdString(*missing));
    placeholder_->show();
    scroll_->parentWidget()->hide();
    caption_->clear();
    syncing_ = false;
    return;
  }
  placeholder_->hide();
  scroll_->parentWidget()->show();
  // The room without scroll bars, so that a bar appearing or vanishing does not change the fit and
  // trigger another size.
  const QSize room = scroll_->maximumViewportSize();
  const float aw = static_cast<float>(room.width()), ah = static_cast<float>(room.height());
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  // Fit to the room, never enlarging by itself, then apply the zoom. A 1600x900 picture in 800x600
  // fits at 0.5, and zoom 2 shows it at 1.0; a 400x300 one starts at 1.0. The floor keeps the
  // scale above zero when there is no room.
  const float f = std::max(std::min(std::min(aw / fw, ah / fh), 1.0f) * a.zoom, 0.001f);
  const float dw = fw * f, dh = fh * f;
  canvas_->base = base;
  canvas_->checker = c && (c->channels == 2 || c->channels == 4);
  if (region) {
    const auto [lw, lh] = level_size(*c, region->level);
    canvas_->region_image = region->image;
    canvas_->region_rect = region->rect;
    // With dw = 1000 and a level 4000 px wide the factor is 0.25, so a region at x = 800 is drawn
    // at 200. The lower bound of 1 avoids dividing by zero.
    canvas_->region_sx = dw / static_cast<float>(std::max<std::uint32_t>(lw, 1));
    canvas_->region_sy = dh / static_cast<float>(std::max<std::uint32_t>(lh, 1));
  }
  // Resized before the bars are set, because their ranges follow the canvas size.
  canvas_->resize(std::max(1, static_cast<int>(std::lround(dw))),
                  std::max(1, static_cast<int>(std::lround(dh))));
  canvas_->update();
  // The scroll position follows the state (zooming scales the pan); Qt clamps it to the range.
  scroll_->horizontalScrollBar()->setValue(static_cast<int>(a.pan.x));
  scroll_->verticalScrollBar()->setValue(static_cast<int>(a.pan.y));
  if (c) {
    CaptionInput in;
    in.image = c;
    in.levels = a.levels ? &*a.levels : nullptr;
    in.frame = a.frame;
    in.width = W;
    in.height = H;
    in.scale = f;
    caption_->setText(QString::fromStdString(image_caption(in)));
    // Stepping needs separate levels and at least two entries; otherwise the buttons stay hidden.
    const bool steps = (c->flags & pp::IMG_FLAG_SEPARATE_LEVELS) && c->entries.size() >= 2;
    prev_->setVisible(steps);
    next_->setVisible(steps);
  }
  syncing_ = false;
}

// Signals stay on here, so a changed position is reported through ImageScrolled.
void ImageView::scroll_to(Vec2 offset) {
  scroll_->horizontalScrollBar()->setValue(static_cast<int>(offset.x));
  scroll_->verticalScrollBar()->setValue(static_cast<int>(offset.y));
}

void ImageView::scroll_by(Vec2 delta) {
  auto* h = scroll_->horizontalScrollBar();
  auto* v = scroll_->verticalScrollBar();
  const QSignalBlocker bh(h), bv(v);
  h->setValue(h->value() + static_cast<int>(delta.x));
  v->setValue(v->value() + static_cast<int>(delta.y));
}

}  // namespace plimbar::viewer
