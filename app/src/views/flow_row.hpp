#pragma once
// A row that goes on in a new line when its width runs out: its items side by side with a
// spacing, each line as high as its highest item with the others centred in it, the lines 4 px
// apart. A row of options with long labels stays whole in a narrow dialog instead of being cut
// at its edge.
#include <QLayout>
#include <QList>

namespace plimbar::views {

class FlowRow : public QLayout {
 public:
  FlowRow(QWidget* parent, int spacing);
  ~FlowRow() override;
  // Where lines after the first begin, from the left: under the first option when the row
  // starts with a caption.
  void set_indent(int indent) { indent_ = indent; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // One line: every item side by side.
  QSize sizeHint() const override;
  // The widest item.
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (moving them when `apply`); returns the height they take.
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int gap_;
  int indent_ = 0;
};

}  // namespace plimbar::views
