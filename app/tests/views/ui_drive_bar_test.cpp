#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/drive_bar.hpp"
#include "view_fixture.hpp"
#include "views/drive_bar_view.hpp"
#include "views/panel_view.hpp"

namespace plimbar::views {
namespace {

using testing::TempDir;

drives::Drive drive(std::string name, std::optional<std::string> dev, std::optional<std::string> at,
                    bool rm) {
  return drives::Drive{std::move(name), std::move(dev), std::move(at), rm};
}

const std::vector<drives::Drive> DRIVES{
    drive("/", std::nullopt, "/", false),
    drive("STICK", "/dev/sdb1", "/run/media/u/STICK", true),
    drive("DATA", "/dev/sda3", "/data", false),
    drive("sdc1", "/dev/sdc1", std::nullopt, true),
};

// A panel side showing `dir`, its drive bar drawn from DRIVES.
struct Side {
  panel::PanelState panel;
  std::vector<ViewMessage> sent;
  PanelView view{1, [this](ViewMessage m) { sent.push_back(std::move(m)); }};

  explicit Side(const std::string& dir) : panel(testing::listed_panel(dir)) {}
  void sync(const std::string& home, const std::optional<std::string>& busy = std::nullopt) {
    PanelViewInput in;
    in.side = 1;
    in.panel = [this]() -> const panel::PanelState* { return &panel; };
    in.drive_bar = app::drive_bar(1, panel, DRIVES, busy, home);
    view.sync(in);
  }
  std::vector<QPushButton*> buttons() const { return view.drive_bar()->buttons(); }
  QPushButton* named(const char* object_name, int nth = 0) const {
    for (auto* b : buttons())
      if (b->objectName() == QLatin1String(object_name) && nth-- == 0) return b;
    return nullptr;
  }
};

TEST(DriveBarView, HomeAndRootBothSelectedFixedDiskIsOneButton) {
  TempDir dir;
  Side s(dir.path.string());
  s.sync(dir.path.parent_path().string());
  // home, "/", STICK + eject, DATA, sdc1 + mount, trash
  ASSERT_EQ(s.buttons().size(), 8u);
  EXPECT_TRUE(s.named("homeButton")->property("selected").toBool());
  EXPECT_EQ(s.named("driveButton", 0)->text(), "/");
  EXPECT_TRUE(s.named("driveButton", 0)->property("selected").toBool());
  EXPECT_FALSE(s.named("driveButton", 1)->property("selected").toBool());
  EXPECT_EQ(s.named("driveAction", 0)->text().toStdString(), std::string(app::GLYPH_EJECT));
  EXPECT_EQ(s.named("driveAction", 0)->toolTip(), "Eject");
  EXPECT_EQ(s.named("driveAction", 1)->text().toStdString(), std::string(app::GLYPH_MOUNT));
  // DATA has no action half: the button after it is the unmounted partition.
  auto all = s.buttons();
  auto data = std::find_if(all.begin(), all.end(), [](auto* b) { return b->text() == "DATA"; });
  ASSERT_NE(data, all.end());
  EXPECT_EQ((*(data + 1))->text(), "sdc1");
  EXPECT_FALSE(s.named("trashButton")->property("selected").toBool());
  EXPECT_EQ(s.named("trashButton")->toolTip(), "Trash");
}

TEST(DriveBarView, BusyDisablesEjectHalfAndBothMountHalves) {
  TempDir dir;
  Side s(dir.path.string());
  s.sync("/nonexistent-home", "/dev/sdb1");
  EXPECT_TRUE(s.named("driveButton", 1)->isEnabled());  // STICK still navigates
  EXPECT_FALSE(s.named("driveAction", 0)->isEnabled());
  EXPECT_TRUE(s.named("driveAction", 1)->isEnabled());
  EXPECT_FALSE(s.named("homeButton")->property("selected").toBool());
  s.sync("/nonexistent-home", "/dev/sdc1");
  EXPECT_TRUE(s.named("driveAction", 0)->isEnabled());
  EXPECT_FALSE(s.named("driveButton", 3)->isEnabled());
  EXPECT_FALSE(s.named("driveAction", 1)->isEnabled());
}

TEST(DriveBarView, TrashSelectedInsideADotTrashFolder) {
  TempDir dir;
  dir.folder(".Trash");
  Side s((dir.path / ".Trash").string());
  s.sync(dir.path.string());
  EXPECT_TRUE(s.named("trashButton")->property("selected").toBool());
}

TEST(DriveBarView, ClicksSendTheirMessages) {
  TempDir dir;
  Side s(dir.path.string());
  s.sync("/home/u");
  for (auto* b : {s.named("homeButton"), s.named("driveButton", 1), s.named("driveAction", 0),
                  s.named("driveButton", 3), s.named("driveAction", 1), s.named("trashButton")})
    QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_EQ(s.sent.size(), 6u);
  auto app_msg = [&](std::size_t i) -> app::AppMessage& {
    return std::get<view_msg::App>(s.sent[i]).message;
  };
  auto nav = [&](std::size_t i) {
    const auto& p = std::get<app::msg::Panel>(app_msg(i));
    EXPECT_EQ(p.side, 1);
    return std::get<panel::msg::NavigateLocal>(p.message).path;
  };
  EXPECT_EQ(nav(0), "/home/u");
  EXPECT_EQ(nav(1), "/run/media/u/STICK");
  EXPECT_EQ(std::get<app::msg::EjectDrive>(app_msg(2)).device, "/dev/sdb1");
  EXPECT_EQ(std::get<app::msg::MountDrive>(app_msg(3)).device, "/dev/sdc1");
  EXPECT_EQ(std::get<app::msg::MountDrive>(app_msg(4)).side, 1);
  EXPECT_EQ(std::get<app::msg::OpenTrash>(app_msg(5)).side, 1);
}

// The bar's buttons have the theme's colours from their first paint. The program builds its
// window, sets the theme's palette on the application and syncs the window before showing it;
// a hidden widget sees the new palette only once it shows, so a bar styled from the palette it
// had while built would start in the toolkit's light grey, its glyphs hardly visible.
TEST(DriveBarView, ButtonsHaveTheThemesColoursFromTheFirstPaint) {
  const QPalette before = QApplication::palette();
  QPalette dark = before;
  const QColor button(0x35, 0x35, 0x39), text(0xe6, 0xe6, 0xe6);
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Button, button);
  dark.setColor(QPalette::ButtonText, text);
  TempDir dir;
  {
    Side s(dir.path.string());
    QApplication::setPalette(dark);
    s.sync("/nonexistent-home");
    s.view.resize(600, 300);
    s.view.show();
    QApplication::processEvents();  // what the event loop delivers before the first paint
    const QImage first = s.view.grab().toImage();
    for (const char* name : {"homeButton", "trashButton"}) {
      QPushButton* b = s.named(name);
      ASSERT_NE(b, nullptr) << name;
      const QRect r(b->mapTo(&s.view, QPoint(0, 0)), b->size());
      // The left padding shows the background; somewhere inside, the glyph stands out from it.
      const QColor background = first.pixelColor(r.left() + 3, r.center().y());
      EXPECT_EQ(background, button) << name << " " << background.name().toStdString();
      int contrast = 0;
      for (int x = r.left(); x <= r.right(); ++x)
        for (int y = r.top(); y <= r.bottom(); ++y) {
          const QColor c = first.pixelColor(x, y);
          contrast = std::max(contrast, std::abs(c.lightness() - background.lightness()));
        }
      EXPECT_GT(contrast, 100) << name;
    }
  }
  QApplication::setPalette(before);
}

}  // namespace
}  // namespace plimbar::views
