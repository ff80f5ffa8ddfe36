#pragma once
// The drive bar widget: a row of buttons drawn from the drive bar's entries, rebuilt when they
// change. Home and trash are glyph buttons; a removable or unmounted drive is a split button
// whose right half ejects or mounts.
#include <string>
#include <vector>

#include <QPushButton>
#include <QWidget>

#include "app/drive_bar.hpp"
#include "views/view_message.hpp"

namespace plimbar::views {

class DriveBarView : public QWidget {
 public:
  DriveBarView(ViewSink sink, QWidget* parent = nullptr);
  void sync(const std::vector<app::DriveBarEntry>& entries);
  // The buttons in row order (a split button gives two), for tests.
  std::vector<QPushButton*> buttons() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void apply_styles();
  QPushButton* make_button(const std::string& text, bool glyph,
                           const std::optional<app::AppMessage>& press);
  ViewSink sink_;
  std::string key_;
};

}  // namespace plimbar::views
