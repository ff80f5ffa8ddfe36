// The update dialog on Qt's offscreen platform: the buttons each status offers and what they
// send, the progress bar or its "…", and release notes shown only when there are some.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "views/dialogs/update_view.hpp"

namespace plimbar::views::dialogs {
namespace {

namespace st = app::update_status;

struct Shown {
  std::vector<std::string> buttons;  // labels, left to right
  std::vector<int> sent;             // the action each button sends when clicked
  bool notes = false;
  bool bar = false;
  bool ellipsis = false;
};

Shown show(const app::dlg::UpdateAvailable& update) {
  Shown out;
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  QWidget* card =
      update_view(&layer, update, [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
  layer.show();
  QApplication::processEvents();
  for (auto* b : card->findChildren<QPushButton*>()) {
    out.buttons.push_back(b->text().toStdString());
    QTest::mouseClick(b, Qt::LeftButton);
  }
  for (const auto& m : sent)
    out.sent.push_back(std::get<app::dmsg::Update>(m).action);
  out.notes = card->findChild<QScrollArea*>(UPDATE_NOTES_ID) != nullptr;
  out.bar = card->findChild<QProgressBar*>(UPDATE_PROGRESS_ID) != nullptr;
  for (auto* l : card->findChildren<QLabel*>())
    out.ellipsis = out.ellipsis || l->text() == QStringLiteral("…");
  return out;
}

TEST(UpdateDialog, EachStatusOffersItsButtons) {
  const auto available = show({"9.1.0", "Fixes.", st::Available{}});
  EXPECT_EQ(available.buttons, (std::vector<std::string>{"Later", "Download"}));
  EXPECT_EQ(available.sent, (std::vector<int>{2, 0}));
  EXPECT_TRUE(available.notes);

  const auto ready = show({"9.1.0", "Fixes.", st::Ready{}});
  EXPECT_EQ(ready.buttons, (std::vector<std::string>{"Later", "Restart now"}));
  EXPECT_EQ(ready.sent, (std::vector<int>{2, 1}));

  const auto failed = show({"9.1.0", "", st::Failed{"network error: refused"}});
  EXPECT_EQ(failed.buttons, (std::vector<std::string>{"Close", "Retry"}));
  EXPECT_EQ(failed.sent, (std::vector<int>{2, 0}));

  // While a download runs there is no button: a bar with a fraction, "…" without one.
  const auto with_fraction = show({"9.1.0", "", st::Downloading{0.4f}});
  EXPECT_TRUE(with_fraction.buttons.empty());
  EXPECT_TRUE(with_fraction.bar);
  EXPECT_FALSE(with_fraction.ellipsis);
  const auto without = show({"9.1.0", "", st::Downloading{}});
  EXPECT_TRUE(without.buttons.empty());
  EXPECT_FALSE(without.bar);
  EXPECT_TRUE(without.ellipsis);
}

TEST(UpdateDialog, BlankNotesShowNoHeadingOrArea) {
  EXPECT_FALSE(show({"9.1.0", " \n\t ", st::Available{}}).notes);
  EXPECT_FALSE(show({"9.1.0", "", st::Available{}}).notes);
}

}  // namespace
}  // namespace plimbar::views::dialogs
